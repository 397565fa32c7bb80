%% The key encoding of the mnesia backend: byte order against the VM's
%% term order, prefix-freeness, round trips, pattern prefixes, refusals.
-module(vonak_key_tests).
-include_lib("proper/include/proper.hrl").
-include_lib("eunit/include/eunit.hrl").

-export([prop_order_ordered/0, prop_order_exact/0, prop_order_opaque/0, prop_round_trip/0, key/1,
         prop_prefix/0, prop_prefix_longest/0]).

-define(K, vonak_key).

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
             {1 bsl 1023, math:pow(2, 1023), true, false},
             %% the smallest fixnum, whose float trunc/1 turns into a bignum
             {-(1 bsl 59), -5.764607523034235e17, true, false}],
    [{label("~w vs ~w", [A, B]),
      fun() ->
          ?assertEqual(Ord, ?K:encode(A, ordered) =:= ?K:encode(B, ordered)),
          ?assertEqual(Exact, ?K:encode(A, exact) =:= ?K:encode(B, exact)),
          [?assert(?K:decode(?K:encode(T, exact)) =:= T) || T <- [A, B]]
      end} || {A, B, Ord, Exact} <- Cases].

%% Byte strings short and long (they are scanned for zeros in two ways),
%% zeros first, inside, last and in a row, in atoms too.
byte_strings_test() ->
    Lens = [0, 1, 2, 31, 32, 33, 63, 64, 65, 200],
    Bins = lists:usort(lists:append(
             [[binary:copy(<<"a">>, N), <<0, (binary:copy(<<"a">>, N))/binary>>,
               <<(binary:copy(<<"a">>, N))/binary, 0>>, <<(binary:copy(<<"a">>, N))/binary, 0, 0, "b">>,
               <<(binary:copy(<<"a">>, N div 2))/binary, 0, (binary:copy(<<"a">>, N - N div 2))/binary>>]
              || N <- Lens])),
    Terms = Bins ++ [binary_to_atom(B, utf8) || B <- Bins, byte_size(B) < 256]
            ++ [<<B/binary, 5:3>> || B <- Bins],
    Sorted = lists:sort(Terms),
    [?assertEqual(Sorted, [T || {_, T} <- lists:sort([{?K:encode(T, Mode), T} || T <- Terms])])
     || Mode <- [ordered, exact]],
    [?assert(?K:decode(?K:encode(T, exact)) =:= T) || T <- Terms],
    Es = [?K:encode(T, ordered) || T <- Terms],
    ?assertEqual([], [{A, B} || A <- Es, B <- Es, proper_prefix(A, B)]).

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
    [{label("~w", [T]),
      fun() ->
          ?assertEqual(Ord, ?K:validate(T, ordered)),
          ?assertEqual(Exact, ?K:validate(T, exact))
      end} || {T, Ord, Exact} <- Cases]
    ++ [{"a limit of the caller's",
         fun() ->
             ?assertEqual(ok, ?K:validate(<<"abcd">>, exact, 7)),
             ?assertEqual({error, {key_too_large, 8}}, ?K:validate(<<"abcde">>, exact, 7))
         end}].

%% The first 60 characters of a case's description.
label(Format, Args) ->
    string:slice(lists:flatten(io_lib:format(Format, Args)), 0, 60).

encode_refuses_test() ->
    ?assertError({unsupported_key, {unordered_type, pid}}, ?K:encode({self()}, ordered)),
    ?assertError({unsupported_key, {map_too_large, 40}},
                 ?K:encode(maps:from_list([{I, I} || I <- lists:seq(1, 40)]), exact)).

%% Bytes that no encoding gives.
decode_refuses_test_() ->
    E = fun(T) -> ?K:encode(T, exact) end,
    Cases = [{"empty", <<>>},
             {"unknown tag", <<255>>},
             {"atom without its end", binary:part(E(abc), 0, 3)},
             {"tuple short of an element", binary:part(E({a, b}), 0, 6)},
             {"a byte after a term without numbers", <<(E(abc))/binary, 0>>},
             {"a flag byte too many", <<(E({1, 2}))/binary, 0>>},
             {"a flag in the padding", <<(?K:encode(1, ordered))/binary, 16#C0>>},
             {"a float flag on 2^53 + 1", <<(?K:encode(9007199254740993, ordered))/binary, 16#80>>},
             {"an integer flag on 1.5", <<(?K:encode(1.5, ordered))/binary, 0>>},
             {"a fraction as an integer map key", <<16#C0, 1, (?K:encode(1.5, ordered))/binary, 16#90, $a, 0, 1>>},
             {"bits below a partial byte's length", <<16#D8, 16#FF, 0, 0, 3>>}],
    [{Name, ?_assertError(badarg, ?K:decode(Bin))} || {Name, Bin} <- Cases].

%% Arguments of the wrong kind: badarg, with an error_info cause naming
%% the argument, and a text for it from format_error/2.
bad_arguments_test_() ->
    %% {Call, Args, Position, Why}
    Cases = [{decode, [a], 1, not_a_binary},
             {decode, [<<255>>], 1, bad_encoding},
             {encode, [x, bogus], 2, bad_mode},
             {validate, [x, bogus], 2, bad_mode},
             {validate, [x, bogus, 10], 2, bad_mode},
             {validate, [x, exact, 0], 3, bad_limit},
             {validate, [x, ordered, -1], 3, bad_limit},
             {validate, [x, exact, 1.5], 3, bad_limit},
             {prefix, [x, bogus], 2, bad_mode}],
    [{label("~w~w", [F, Args]),
      fun() ->
          try apply(?K, F, Args) of
              R -> erlang:error({answered, R})
          catch
              error:badarg:Stack ->
                  [{?K, F, Args, Info} | _] = Stack,
                  Term = lists:nth(Pos, Args),
                  ?assertMatch(#{module := ?K, argument := Pos, cause := {Why, Term}},
                               proplists:get_value(error_info, Info)),
                  #{Pos := Text} = ?K:format_error(badarg, Stack),
                  ?assert(is_list(Text) andalso Text =/= [])
          end
      end} || {F, Args, Pos, Why} <- Cases].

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
    [{label("~w", [P]),
      fun() ->
          ?assertEqual(Want, ?K:prefix(P, ordered)),
          ?assertEqual(Want, binary:part(?K:prefix(P, exact), 0, byte_size(Want)))
      end} || {P, Want} <- Cases].

%% Bin without its tail Tail.
cut(Bin, Tail) ->
    binary:part(Bin, 0, byte_size(Bin) - byte_size(Tail)).

%%% Properties

properties_test_() ->
    [{atom_to_list(Name),
      {timeout, 60,
       fun() ->
           ?assert(proper:quickcheck(?MODULE:Name(), [{numtests, N}, {max_shrinks, 200}, {to_file, user}]))
       end}}
     || {Name, N} <- [{prop_order_ordered, 300}, {prop_order_exact, 200}, {prop_order_opaque, 200},
                      {prop_round_trip, 500}, {prop_prefix, 400}, {prop_prefix_longest, 400}]].

%% Every pair of a short list: the bytes compare as the terms; ordered
%% encodings are equal exactly when the terms are ==; none is a proper
%% prefix of another.
prop_order_ordered() ->
    ?FORALL(Ts, list(key(ordered)),
            all_pairs(Ts, ordered,
                      fun({A, EA}, {B, EB}) -> cmp(EA, EB) =:= cmp_term(A, B) andalso not proper_prefix(EA, EB) end)).

%% Exact encodings: the term order, with ties between == terms broken
%% only when they are not =:=.
prop_order_exact() ->
    ?FORALL(Ts, list(key(exact)), all_pairs(Ts, exact, fun exact_pair/2)).

%% The same among references, funs, ports and pids alone, whose fields
%% the encoding orders as the VM does.
prop_order_opaque() ->
    ?FORALL(Ts, list(oneof([pid(), ref(), port(), a_fun(), {pid(), ref()}])), all_pairs(Ts, exact, fun exact_pair/2)).

exact_pair({A, EA}, {B, EB}) ->
    C = cmp(EA, EB),
    Want = case cmp_term(A, B) of
               eq when A =:= B -> C =:= eq;
               eq -> C =/= eq;
               Other -> C =:= Other
           end,
    Want andalso not proper_prefix(EA, EB).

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
    ?FORALL(T, key(pattern_kind(Mode)),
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

pattern_kind(ordered) -> ordered;
pattern_kind(exact) -> pattern.

%% The prefix is no shorter than it must be: two keys matching the
%% pattern, one with 0 and one with <<>> for every variable, part right
%% after it (a map pattern, which also matches bigger maps, excepted).
prop_prefix_longest() ->
    ?FORALL(Mode, oneof([ordered, exact]),
    ?FORALL(T, key(pattern_kind(Mode)),
    ?FORALL(P, pattern(T),
            begin
                Pre = ?K:prefix(P, Mode),
                E0 = ?K:encode(fill(P, 0), Mode),
                E1 = ?K:encode(fill(P, <<>>), Mode),
                ?WHENFAIL(io:format(user, "pattern ~p~nprefix ~w~nkeys ~w~n     ~w~n", [P, Pre, E0, E1]),
                          has_map(P) orelse binary:longest_common_prefix([E0, E1]) =:= byte_size(Pre))
            end))).

fill(V, X) when V =:= '_'; V =:= '$1' -> X;
fill(T, X) when is_tuple(T) -> list_to_tuple(fill(tuple_to_list(T), X));
fill([H | T], X) -> [fill(H, X) | fill(T, X)];
fill(T, _) -> T.

%% F holds for every pair of {Term, Encoding}.
all_pairs(Ts, Mode, F) ->
    Es = [{T, ?K:encode(T, Mode)} || T <- Ts],
    lists:all(fun({A, B}) -> F(A, B) end, [{A, B} || A <- Es, B <- Es]).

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

%% Small pools make near misses common: equal prefixes, == numbers, pids
%% and references that differ in one field. Kind is `ordered', `exact'
%% (every type) or `pattern' (every type but funs, which match
%% specifications cannot hold).
key(Kind) -> ?SIZED(S, key(Kind, min(S, 12))).

key(Kind, 0) -> leaf(Kind);
key(Kind, S) ->
    frequency([{6, leaf(Kind)},
               {2, ?LAZY(?LET(L, list_of(Kind, S), list_to_tuple(L)))},
               {2, ?LAZY(list_of(Kind, S))},
               {1, ?LAZY(improper(Kind, S))},
               {1, ?LAZY(map_of(Kind, S))},
               {1, number_map()},
               {1, ?LAZY(deep(Kind))}]).

list_of(Kind, S) -> ?LET(N, range(0, 4), vector(N, key(Kind, S div 4))).

improper(Kind, S) ->
    ?LET({L, T}, {non_empty(list_of(Kind, S)), leaf(Kind)}, L ++ T).

map_of(Kind, S) ->
    ?LET(L, list_of(Kind, S), maps:from_list([{K, K} || K <- L] ++ [{V, x} || V <- L])).

%% Maps whose keys are == numbers of both types, up to the size limit.
number_map() ->
    ?LET(Pairs, list({elements([0, 0.0, 1, 1.0, -1, -1.0, 2, 2.0, 2.5, 1 bsl 60, float(1 bsl 60), a]),
                      elements([0, 1, 1.0, a])}),
         maps:from_list(lists:sublist(Pairs, 32))).

%% A leaf under up to 40 one-child containers, map keys among them.
deep(Kind) ->
    ?LET({Wraps, Leaf}, {list(elements([list, tuple, pair, cons, map_value, map_key])), leaf(Kind)},
         lists:foldl(fun wrap/2, Leaf, lists:sublist(Wraps, 40))).

wrap(list, T) -> [T];
wrap(tuple, T) -> {T};
wrap(pair, T) -> {a, T};
wrap(cons, T) -> [x | T];
wrap(map_value, T) -> #{k => T};
wrap(map_key, T) -> #{T => 1}.

leaf(ordered) -> plain_leaf();
leaf(pattern) -> frequency([{6, plain_leaf()}, {1, pid()}, {1, ref()}, {1, port()}]);
leaf(exact) -> frequency([{6, plain_leaf()}, {1, pid()}, {1, ref()}, {1, port()}, {1, a_fun()}]).

plain_leaf() ->
    frequency([{5, num()}, {3, atom_key()}, {3, bits()}, {1, exactly([])}]).

num() ->
    oneof([range(-3, 3), integer(), big(), float(), near_int(),
           elements([0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 2.0, 5.0e-324, -5.0e-324, 2.2250738585072014e-308,
                     2.225073858507201e-308, 1.7976931348623157e308, -1.7976931348623157e308])]).

big() -> ?LET({I, Sh, D}, {integer(), range(53, 1100), range(-1, 1)}, (I bsl Sh) + D).

%% Floats and integers next to each other around 2^53 and beyond.
near_int() ->
    ?LET({E, D, Neg, F}, {range(0, 80), range(-2, 2), boolean(), boolean()},
         begin
             I = ((1 bsl E) + D) * (case Neg of true -> -1; false -> 1 end),
             case F of true -> float(I); false -> I end
         end).

atom_key() ->
    elements(['', a, b, ab, 'a\0', 'é', 'ÿ', list_to_atom([16#100]), list_to_atom([16#1F600]), zz]).

bits() ->
    oneof([elements([<<>>, <<0>>, <<0, 0>>, <<1>>, <<255>>, <<"a">>, <<"a", 0>>, <<1:1>>, <<0:1>>, <<6:3>>, <<192>>,
                     <<192, 0>>, <<"ab", 1:2>>, <<0:7>>, <<0, 0:1>>]),
           binary(), bitstring()]).

%% Pids, references and ports of this node and of others, built from
%% their external format with fields from small pools.
node_name() -> elements([nonode@nohost, 'a@h', 'b@h', 'é@h']).
field() -> elements([0, 1, 2, 16#FFFFFFFF]).

pid() ->
    oneof([?LET({N, S}, {range(0, 32767), range(0, 8191)},
                list_to_pid("<0." ++ integer_to_list(N) ++ "." ++ integer_to_list(S) ++ ">")),
           ?LET({Node, Num, Ser, Cr}, {node_name(), field(), field(), field()},
                %% the VM refuses big numbers for pids of its own node
                try binary_to_term(<<131, 88, (atom_ext(Node))/binary, Num:32, Ser:32, Cr:32>>)
                catch error:badarg -> self()
                end)]).

ref() ->
    oneof([?LET(_, boolean(), make_ref()),
           ?LET({Node, Cr, Words}, {node_name(), field(), ?LET(N, range(1, 5), vector(N, field()))},
                %% the VM refuses some words for references of its own node
                try binary_to_term(<<131, 90, (length(Words)):16, (atom_ext(Node))/binary, Cr:32,
                                     << <<W:32>> || W <- Words >>/binary>>)
                catch error:badarg -> make_ref()
                end)]).

port() ->
    oneof([elements(erlang:ports()),
           ?LET({Node, Cr, Id}, {elements(['a@h', 'b@h', 'é@h']), field(), elements([0, 1, 1 bsl 40])},
                binary_to_term(<<131, 120, (atom_ext(Node))/binary, Id:64, Cr:32>>))]).

%% Local funs of this module and of erl_eval (with environments),
%% external funs.
a_fun() ->
    oneof([elements([fun() -> ok end, fun(X) -> X end, fun lists:map/2]),
           ?LET(V, plain_leaf(), fun() -> V end),
           ?LET(V, plain_leaf(), eval_fun(V)),
           ?LET({M, F, A}, {atom_key(), atom_key(), range(0, 3)}, erlang:make_fun(M, F, A))]).

eval_fun(V) ->
    {ok, Tokens, _} = erl_scan:string("fun() -> V end."),
    {ok, [Expr]} = erl_parse:parse_exprs(Tokens),
    {value, F, _} = erl_eval:expr(Expr, erl_eval:add_binding('V', V, erl_eval:new_bindings())),
    F.

atom_ext(A) ->
    <<131, B/binary>> = term_to_binary(A, [{minor_version, 2}]),
    B.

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
