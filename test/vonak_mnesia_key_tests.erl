%% The key encoding of the mnesia backend: byte order against the VM's
%% term order, prefix-freeness, round trips, pattern prefixes, refusals.
-module(vonak_mnesia_key_tests).
-include_lib("proper/include/proper.hrl").
-include_lib("eunit/include/eunit.hrl").

-export([prop_order_ordered/0, prop_order_exact/0, prop_round_trip/0, prop_prefix/0]).

-define(K, vonak_mnesia_key).

%%% Fixed cases

one_and_one_point_zero_test_() ->
    %% {A, B, same key in ordered, same key in exact}
    Cases = [{1, 1.0, true, false},
             {{1}, {1.0}, true, false},
             {[1 | 2.0], [1.0 | 2], true, false},
             {#{a => 1}, #{a => 1.0}, true, false},
             %% map keys compare exactly, so these are different maps
             {#{1 => a}, #{1.0 => a}, false, false},
             {0, -0.0, true, false},
             {0.0, -0.0, true, true},
             {9007199254740992, 9007199254740992.0, true, false},
             {9007199254740993, 9007199254740992.0, false, false},
             {1 bsl 1023, math:pow(2, 1023), true, false}],
    [{lists:flatten(io_lib:format("~w vs ~w", [A, B])),
      fun() ->
          ?assertEqual(Ord, ?K:encode(A, ordered) =:= ?K:encode(B, ordered)),
          ?assertEqual(Exact, ?K:encode(A, exact) =:= ?K:encode(B, exact))
      end} || {A, B, Ord, Exact} <- Cases].

validate_test_() ->
    Big = binary:copy(<<"x">>, 600),
    Map33 = maps:from_list([{I, I} || I <- lists:seq(1, 33)]),
    Map32 = maps:from_list([{I, I} || I <- lists:seq(1, 32)]),
    %% {Term, ordered, exact}
    Cases = [{<<"key">>, ok, ok},
             {binary:copy(<<"x">>, 508), ok, ok},
             {binary:copy(<<"x">>, 509), {error, {key_too_large, 512}}, {error, {key_too_large, 512}}},
             {Big, {error, {key_too_large, 603}}, {error, {key_too_large, 603}}},
             {self(), {error, {unordered_type, pid}}, ok},
             {{a, [make_ref()]}, {error, {unordered_type, reference}}, ok},
             {#{k => fun lists:map/2}, {error, {unordered_type, function}}, ok},
             {hd(erlang:ports()), {error, {unordered_type, port}}, ok},
             {Map32, ok, ok},
             {{x, Map33}, {error, {map_too_large, 33}}, {error, {map_too_large, 33}}},
             {#{Map33 => 1}, {error, {map_too_large, 33}}, {error, {map_too_large, 33}}}],
    [fun() ->
         ?assertEqual(Ord, ?K:validate(T, ordered)),
         ?assertEqual(Exact, ?K:validate(T, exact))
     end || {T, Ord, Exact} <- Cases].

encode_refuses_test() ->
    ?assertError({unsupported_key, {unordered_type, pid}}, ?K:encode({self()}, ordered)),
    ?assertError(badarg, ?K:decode(<<255>>)),
    ?assertError(badarg, ?K:decode(<<(?K:encode(abc, exact))/binary, 0>>)).

prefix_cases_test_() ->
    E = fun(T) -> ?K:encode(T, ordered) end,
    %% {Pattern, the term whose encoding the prefix is, cut off before its
    %% last N bytes} in both modes
    Cases = [{'_', <<>>},
             {'$1', <<>>},
             {{x, '_'}, cut(E({x, y}), E(y))},
             {{x, y}, E({x, y})},
             {{'_', y}, cut(E({x, y}), <<(E(x))/binary, (E(y))/binary>>)},
             {[a, b | '_'], cut(E([a, b]), E([]))},
             {[a, '$1', c], cut(E([a, b, c]), <<(E(b))/binary, (E([c]))/binary>>)},
             {{1.0, '_'}, cut(E({1, z}), E(z))},
             {{{k, 7}, '_', 3}, cut(E({{k, 7}, z, 3}), <<(E(z))/binary, (E(3))/binary>>)},
             {#{a => 1}, <<16#C0>>},
             {{u, #{}}, cut(E({u, #{}}), <<0>>)},
             {<<"bin">>, E(<<"bin">>)}],
    [{lists:flatten(io_lib:format("~w", [P])),
      fun() ->
          ?assertEqual(Want, ?K:prefix(P, ordered)),
          ?assertEqual(Want, binary:part(?K:prefix(P, exact), 0, byte_size(Want)))
      end} || {P, Want} <- Cases].

%% Bin without its tail Tail.
cut(Bin, Tail) ->
    binary:part(Bin, 0, byte_size(Bin) - byte_size(Tail)).

%%% Properties

properties_test_() ->
    {timeout, 60,
     [{atom_to_list(Name), fun() -> ?assert(proper:quickcheck(?MODULE:Name(), [{numtests, N}, {to_file, user}])) end}
      || {Name, N} <- [{prop_order_ordered, 300}, {prop_order_exact, 300}, {prop_round_trip, 500},
                       {prop_prefix, 400}]]}.

%% Every pair of a short list: the bytes compare as the terms; ordered
%% encodings are equal exactly when the terms are ==; none is a proper
%% prefix of another.
prop_order_ordered() ->
    ?FORALL(Ts, list(key(ordered)),
            all_pairs(Ts, fun(A, B) ->
                              EA = ?K:encode(A, ordered), EB = ?K:encode(B, ordered),
                              cmp(EA, EB) =:= cmp_term(A, B) andalso not proper_prefix(EA, EB)
                          end)).

%% Exact encodings: the term order, with ties between == terms broken
%% only when they are not =:=.
prop_order_exact() ->
    ?FORALL(Ts, list(key(exact)),
            all_pairs(Ts, fun(A, B) ->
                              EA = ?K:encode(A, exact), EB = ?K:encode(B, exact),
                              C = cmp(EA, EB),
                              Want = case cmp_term(A, B) of
                                         eq when A =:= B -> C =:= eq;
                                         eq -> C =/= eq;
                                         Other -> C =:= Other
                                     end,
                              Want andalso not proper_prefix(EA, EB)
                          end)).

prop_round_trip() ->
    ?FORALL({T, X}, {key(exact), key(ordered)},
            begin
                EX = ?K:encode(X, ordered),
                D = ?K:decode(EX),
                ?K:decode(?K:encode(T, exact)) =:= T andalso D == X andalso ?K:encode(D, ordered) =:= EX
            end).

%% A key matching a pattern (checked by the VM's own match) starts with
%% the pattern's prefix; a whole pattern gives the whole encoding.
prop_prefix() ->
    ?FORALL(Mode, oneof([ordered, exact]),
    ?FORALL(T, key(Mode),
    ?FORALL(P0, pattern(T),
            begin
                P = number_vars(P0),
                [{T}] = ets:match_spec_run([{T}], ets:match_spec_compile([{{P}, [], ['$_']}])),
                Pre = ?K:prefix(P, Mode),
                E = ?K:encode(T, Mode),
                ?WHENFAIL(io:format(user, "pattern ~p~nprefix ~w~nkey ~w~n", [P, Pre, E]),
                          binary:longest_common_prefix([Pre, E]) =:= byte_size(Pre)
                          andalso (P =/= T orelse has_map(T) orelse Pre =:= E))
            end))).

all_pairs(Ts, F) ->
    lists:all(fun({A, B}) -> F(A, B) end, [{A, B} || A <- Ts, B <- Ts]).

cmp(A, B) when A < B -> lt;
cmp(A, B) when A > B -> gt;
cmp(_, _) -> eq.

cmp_term(A, B) when A < B -> lt;
cmp_term(A, B) when A > B -> gt;
cmp_term(A, B) when A == B -> eq.

proper_prefix(A, B) when A =:= B -> false;
proper_prefix(A, B) ->
    binary:longest_common_prefix([A, B]) =:= min(byte_size(A), byte_size(B)).

has_map(T) when is_map(T) -> true;
has_map(T) when is_tuple(T) -> has_map(tuple_to_list(T));
has_map([H | T]) -> has_map(H) orelse has_map(T);
has_map(_) -> false.

%%% Generators

%% Small pools make near misses common: equal prefixes, == numbers.
key(Mode) -> ?SIZED(S, key(Mode, min(S, 12))).

key(Mode, 0) -> leaf(Mode);
key(Mode, S) ->
    frequency([{4, leaf(Mode)},
               {2, ?LAZY(?LET(L, list_of(Mode, S), list_to_tuple(L)))},
               {2, ?LAZY(list_of(Mode, S))},
               {1, ?LAZY(improper(Mode, S))},
               {1, ?LAZY(map_of(Mode, S))}]).

list_of(Mode, S) -> ?LET(N, range(0, 4), vector(N, key(Mode, S div 4))).

improper(Mode, S) ->
    ?LET({L, T}, {non_empty(list_of(Mode, S)), leaf(Mode)}, L ++ T).

map_of(Mode, S) ->
    ?LET(L, list_of(Mode, S), maps:from_list([{K, K} || K <- L] ++ [{V, x} || V <- L])).

leaf(_) ->
    frequency([{5, num()}, {3, atom_key()}, {3, bits()}, {1, exactly([])}]).

num() ->
    oneof([range(-3, 3), integer(), big(), float(), near_int(),
           elements([0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 2.0, 5.0e-324, -5.0e-324, 2.2250738585072014e-308,
                     1.7976931348623157e308, -1.7976931348623157e308])]).

big() -> ?LET({I, Sh}, {integer(), range(53, 1100)}, (I bsl Sh) + range_pick(I)).

range_pick(I) -> I rem 3.

%% Floats and integers next to each other around 2^53 and beyond.
near_int() ->
    ?LET({E, D, F}, {range(0, 80), range(-2, 2), boolean()},
         begin
             I = (1 bsl E) + D,
             case F of true -> float(I); false -> I end
         end).

atom_key() ->
    elements(['', a, b, ab, 'a\0', 'é', 'ÿ', list_to_atom([16#100]), list_to_atom([16#1F600]), zz]).

bits() ->
    oneof([elements([<<>>, <<0>>, <<0, 0>>, <<1>>, <<255>>, <<"a">>, <<"a", 0>>, <<1:1>>, <<0:1>>, <<6:3>>, <<192>>,
                     <<192, 0>>, <<"ab", 1:2>>]),
           binary(), bitstring()]).

%% Replaces some subterms of T by variables.
pattern(T) ->
    frequency([{1, elements(['_', '$1'])},
               {3, ?LAZY(pattern_of(T))}]).

pattern_of(T) when is_tuple(T) ->
    ?LET(L, [pattern(E) || E <- tuple_to_list(T)], list_to_tuple(L));
pattern_of([H | Tl]) ->
    ?LET({PH, PT}, {pattern(H), pattern(Tl)}, [PH | PT]);
pattern_of(T) -> T.

%% Each '$1' of a generated pattern becomes a variable of its own, so that
%% the pattern still matches the term it came from.
number_vars(P) ->
    {P1, _} = number_vars(P, 1),
    P1.

number_vars('$1', N) -> {list_to_atom("$" ++ integer_to_list(N)), N + 1};
number_vars(T, N) when is_tuple(T) ->
    {L, N1} = number_vars(tuple_to_list(T), N),
    {list_to_tuple(L), N1};
number_vars([H | T], N) ->
    {H1, N1} = number_vars(H, N),
    {T1, N2} = number_vars(T, N1),
    {[H1 | T1], N2};
number_vars(T, N) -> {T, N}.
