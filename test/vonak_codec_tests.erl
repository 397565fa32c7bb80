%% The native key codec against vonak_key, the reference: on random terms
%% and random or damaged bytes, whatever the native code answers is the
%% reference's answer byte for byte and term for term, what it declines
%% the reference takes over (vonak_coded), and it declines none of the
%% terms it is meant for. Then the reads that decode natively: folds,
%% iterators and txn_fold over entries it takes, declines, or cannot read.
-module(vonak_codec_tests).
-include_lib("proper/include/proper.hrl").
-include_lib("eunit/include/eunit.hrl").

-export([prop_encode/0, prop_decode/0, prop_hostile/0, prop_value/0, prop_value_hostile/0]).

-import(vonak_test_util, [open/1, rmdir/1]).

properties_test_() ->
    [{atom_to_list(Name),
      {timeout, 120,
       fun() ->
           ?assert(proper:quickcheck(?MODULE:Name(), [{numtests, N}, {max_shrinks, 200}, {to_file, user}]))
       end}}
     || {Name, N} <- [{prop_encode, 3000}, {prop_decode, 3000}, {prop_hostile, 5000},
                      {prop_value, 3000}, {prop_value_hostile, 5000}]].

%% Native or declined (badarg); the reference's error in either case where
%% it refuses the term.
native(F) ->
    try {ok, F()}
    catch error:badarg -> declined
    end.

reference(F) ->
    try {ok, F()}
    catch error:E -> {error, E}
    end.

prop_encode() ->
    ?FORALL({Term, Mode}, term_and_mode(),
            begin
                Native = native(fun() -> vonak:nif_key_encode(Term, Mode) end),
                Ref = reference(fun() -> vonak_key:encode(Term, Mode) end),
                ?WHENFAIL(io:format("~p ~p: native ~p, reference ~p~n", [Term, Mode, Native, Ref]),
                          case Native of
                              declined -> not meant_for(Term, Mode);
                              {ok, _} -> Native =:= Ref
                          end)
            end).

prop_decode() ->
    ?FORALL({Term, Mode}, term_and_mode(),
            begin
                Bin = vonak_key:encode(Term, Mode),
                Native = native(fun() -> vonak:nif_key_decode(Bin) end),
                Ref = reference(fun() -> vonak_key:decode(Bin) end),
                ?WHENFAIL(io:format("~p ~p: native ~p, reference ~p~n", [Term, Mode, Native, Ref]),
                          case Native of
                              declined -> not (Mode =:= exact andalso meant_for(Term, Mode));
                              {ok, _} -> Native =:= Ref
                          end andalso vonak_coded:decode_key(Bin) =:= element(2, Ref))
            end).

%% Random bytes, and encodings cut, lengthened or with a byte changed:
%% the native decode answers the reference's term or declines, and
%% declines all the reference refuses.
prop_hostile() ->
    ?FORALL(Bin, hostile(),
            begin
                Native = native(fun() -> vonak:nif_key_decode(Bin) end),
                Ref = reference(fun() -> vonak_key:decode(Bin) end),
                ?WHENFAIL(io:format("~p: native ~p, reference ~p~n", [Bin, Native, Ref]),
                          Native =:= declined orelse Native =:= Ref)
            end).

%% ordered mode refuses references, funs, ports and pids
term_and_mode() ->
    ?LET(Mode, oneof([exact, ordered]), {vonak_key_tests:key(Mode), Mode}).

hostile() ->
    oneof([binary(),
           ?LET({{Term, Mode}, Cut}, {term_and_mode(), nat()},
                begin
                    B = vonak_key:encode(Term, Mode),
                    binary:part(B, 0, Cut rem (byte_size(B) + 1))
                end),
           ?LET({Term, Tail}, {vonak_key_tests:key(exact), binary()}, <<(vonak_key:encode(Term))/binary, Tail/binary>>),
           ?LET({Term, At, Byte}, {vonak_key_tests:key(exact), nat(), byte()},
                begin
                    B = vonak_key:encode(Term),
                    P = At rem byte_size(B),
                    <<Pre:P/binary, _, Post/binary>> = B,
                    <<Pre/binary, Byte, Post/binary>>
                end),
           %% tags and lengths in pieces that make sense to the decoder
           ?LET(L, list(oneof([elements([16#08, 16#09, 16#48, 16#49, 16#4A, 16#4B, 16#4C, 16#8B, 16#8C, 16#8D,
                                         16#90, 16#B8, 16#C0, 16#C8, 16#D0, 16#D8, 0, 1, 127, 128, 129, 136, 255]),
                               byte()])),
                list_to_binary(L))]).

%% Values: the native decode is binary_to_term/1, whatever the options
%% of term_to_binary (a compressed term is declined, for the Erlang side);
%% bytes binary_to_term/1 refuses, it refuses too.
prop_value() ->
    ?FORALL({Term, Opts}, {value(), elements([[], [{minor_version, 2}, deterministic], [{minor_version, 1}],
                                             [compressed], [{minor_version, 0}]])},
            begin
                Bin = term_to_binary(Term, Opts),
                Native = native(fun() -> vonak:nif_value_decode(Bin) end),
                ?WHENFAIL(io:format("~p ~p: native ~p~n", [Term, Opts, Native]),
                          Native =:= {ok, binary_to_term(Bin)}
                          %% enif_binary_to_term takes no compressed term
                          orelse Native =:= declined andalso binary:at(Bin, 1) =:= 80)
            end).

prop_value_hostile() ->
    ?FORALL(Bin, oneof([binary(),
                        ?LET(B, binary(), <<131, B/binary>>),
                        ?LET({T, Cut}, {value(), nat()},
                             begin B = term_to_binary(T), binary:part(B, 0, Cut rem (byte_size(B) + 1)) end),
                        ?LET({T, At, Byte}, {value(), nat(), byte()},
                             begin
                                 B = term_to_binary(T),
                                 P = At rem byte_size(B),
                                 <<Pre:P/binary, _, Post/binary>> = B,
                                 <<Pre/binary, Byte, Post/binary>>
                             end)]),
            begin
                Native = native(fun() -> vonak:nif_value_decode(Bin) end),
                Ref = reference(fun() -> binary_to_term(Bin) end),
                ?WHENFAIL(io:format("~p: native ~p, reference ~p~n", [Bin, Native, Ref]),
                          case Ref of
                              {ok, _} -> Native =:= Ref;
                              {error, badarg} -> Native =:= declined
                          end)
            end).

value() ->
    oneof([any(), vonak_key_tests:key(exact),
           ?LET(L, list(oneof([integer(), float(), atom(), binary(), elements([1 bsl 63, -(1 bsl 63), 1 bsl 64,
                                                                               -(1 bsl 64), 1 bsl 100, 255, 256,
                                                                               -(1 bsl 31), 1 bsl 31, 0.0, -0.0])])),
                {L, list_to_tuple(L), maps:from_list([{X, X} || X <- L]), [a | L], "string"})]).

%% The terms the native encoder takes: numbers of 64 bits, floats, atoms of
%% Latin-1, binaries, and tuples, lists and maps of them, up to its sizes.
meant_for(Term, Mode) ->
    plain(Term) andalso byte_size(vonak_key:encode(Term, Mode)) =< 1024.

plain(I) when is_integer(I) -> I >= -(1 bsl 63) andalso I < 1 bsl 64;
plain(F) when is_float(F) -> true;
plain(A) when is_atom(A) -> lists:all(fun(C) -> C < 256 end, atom_to_list(A));
plain(B) when is_bitstring(B) -> is_binary(B);
plain(T) when is_tuple(T) -> plain(tuple_to_list(T));
plain([H | T]) -> plain(H) andalso plain(T);
plain([]) -> true;
plain(M) when is_map(M) -> map_size(M) =< 32 andalso plain(maps:to_list(M));
plain(_) -> false.

%% --- named cases -----------------------------------------------------------------

cases_test_() ->
    Big = 1 bsl 64,
    [{lists:flatten(io_lib:format("~P", [T, 6])), ?_assertEqual(Want, native(fun() -> vonak:nif_key_encode(T, exact) end))}
     || {T, Want} <- [{0, {ok, vonak_key:encode(0)}},
                      {-(1 bsl 63), {ok, vonak_key:encode(-(1 bsl 63))}},
                      {Big - 1, {ok, vonak_key:encode(Big - 1)}},
                      {Big, declined},
                      {-(1 bsl 63) - 1, declined},
                      {<<1:3>>, declined},
                      {self(), declined},
                      {list_to_atom([256]), declined},
                      {maps:from_list([{I, I} || I <- lists:seq(1, 33)]), declined},
                      {lists:seq(1, 1000), declined},
                      {'a\0b', {ok, vonak_key:encode('a\0b')}},
                      {#{1 => a, 1.0 => b, {x} => [1.0 | 2]}, {ok, vonak_key:encode(#{1 => a, 1.0 => b, {x} => [1.0 | 2]})}}]]
    ++ [?_assertError(badarg, vonak:nif_key_encode(a, bogus)),
        ?_assertError(badarg, vonak:nif_key_decode(not_a_binary)),
        ?_assertError(badarg, vonak:nif_key_decode(binary:copy(<<16#C8>>, 4096))),
        %% a partial byte decodes in the reference only
        ?_assertEqual(<<1:3>>, vonak_coded:decode_key(vonak_key:encode(<<1:3>>))),
        ?_assertError(badarg, vonak_coded:decode_key(<<16#B8, 2>>))].

%% --- the reads that decode natively ------------------------------------------------

reads_test_() ->
    {setup,
     fun() ->
         {Env, Dir} = open([{max_dbs, 8}, no_sync]),
         {ok, Db} = vonak:db_open(Env, <<"t">>, [create, {key, term}, {value, term}]),
         {ok, U} = vonak:db_open(Env, <<"u">>, [create, {key, uint64}]),
         {Env, Dir, Db, U}
     end,
     fun({Env, Dir, _, _}) -> ok = vonak:env_close(Env), rmdir(Dir) end,
     fun({Env, _, Db, U}) ->
         [{"decoded, declined and mixed batches", fun() -> mixed(Env, Db) end},
          {"term values past the batch's decode bound", fun() -> large_values(Env, Db) end},
          {"bytes no encoding gives fail the read as the reference does", fun() -> bad_bytes(Env, Db, U) end}]
     end}.

%% Every way of reading the range answers the same entries, in term order.
read_all(Env, Db) ->
    {ok, Fold} = vonak:fold(Env, Db, fun(K, V, A) -> [{K, V} | A] end, []),
    {ok, Fold5} = vonak:fold(Env, Db, fun(K, V, A) -> [{K, V} | A] end, [], [{limit, 1 bsl 40}]),
    {ok, Snap} = vonak:ro_txn_begin(Env),
    {ok, It} = vonak:iterator(Snap, Db, []),
    One = iterate(It, []),
    {ok, It2} = vonak:iterator(Snap, Db, []),
    Many = iterate_n(It2, []),
    ok = vonak:ro_txn_abort(Snap),
    {ok, InTxn} = vonak:transaction(Env, fun(Txn) ->
        {ok, L} = vonak:txn_fold(Txn, Db, fun(K, V, A) -> [{K, V} | A] end, [], []),
        L
    end),
    Want = lists:reverse(Fold),
    ?assertEqual(Want, lists:reverse(Fold5)),
    ?assertEqual(Want, One),
    ?assertEqual(Want, Many),
    ?assertEqual(Want, lists:reverse(InTxn)),
    Want.

iterate(It, Acc) ->
    case vonak:iterator_next(It) of
        {ok, K, V} -> iterate(It, [{K, V} | Acc]);
        done -> lists:reverse(Acc)
    end.

iterate_n(It, Acc) ->
    case vonak:iterator_next(It, 3) of
        {ok, L} -> iterate_n(It, lists:reverse(L, Acc));
        done -> lists:reverse(Acc)
    end.

%% The first batch of the native iterator, as it answers it.
native_batch(Env, Db) ->
    {ok, Snap} = vonak:ro_txn_begin(Env),
    {ok, It} = vonak:nif_iterator(Snap, vonak_coded:plain(Db), [{key, term}, {value, term}]),
    Answer = vonak:nif_iterator_next(It, 100),
    ok = vonak:ro_txn_abort(Snap),
    Answer.

mixed(Env, Db) ->
    Plain = [{{k, I}, {v, I, <<"x">>}} || I <- lists:seq(1, 40)],
    ok = vonak:write(Env, [{put, Db, K, V} || {K, V} <- Plain]),
    ?assertEqual(lists:sort(Plain), read_all(Env, Db)),
    ?assertMatch({ok, [{{k, 1}, {v, 1, <<"x">>}} | _]}, native_batch(Env, Db)),
    %% keys the native codec declines among them: a pid, a bignum, a
    %% bitstring; their batches come to the Erlang side as bytes
    Odd = [{{k, 20, self()}, pid}, {{k, 30, 1 bsl 70}, big}, {{k, 35, <<1:5>>}, bits}, {{k, 45, 1.5}, float}],
    ok = vonak:write(Env, [{put, Db, K, V} || {K, V} <- Odd]),
    ?assertEqual(lists:sort(Plain ++ Odd), read_all(Env, Db)),
    ?assertMatch({encoded, [{<<_/binary>>, <<_/binary>>} | _]}, native_batch(Env, Db)),
    {ok, _} = vonak:transaction(Env, fun(Txn) -> [ok = vonak:txn_delete(Txn, Db, K) || {K, _} <- Plain ++ Odd] end).

large_values(Env, Db) ->
    Big = [{{big, I}, binary:copy(<<I>>, 20000)} || I <- lists:seq(1, 8)],
    ok = vonak:write(Env, [{put, Db, K, V} || {K, V} <- Big]),
    ?assertEqual(Big, read_all(Env, Db)),
    {ok, _} = vonak:transaction(Env, fun(Txn) -> [ok = vonak:txn_delete(Txn, Db, K) || {K, _} <- Big] end).

%% Stored bytes written through the plain handle: a read of them raises
%% what the reference raises, natively decoded batches or not.
bad_bytes(Env, Db, U) ->
    ok = vonak:put(vonak_coded:plain(Db), vonak_key:encode({ok, 1}), <<"no term">>),
    ?assertError(badarg, vonak:fold(Env, Db, fun(_, _, A) -> A end, ok)),
    ok = vonak:delete(vonak_coded:plain(Db), vonak_key:encode({ok, 1})),
    ok = vonak:put(vonak_coded:plain(Db), <<16#B8, 5>>, term_to_binary(x)),
    ?assertError(badarg, vonak:fold(Env, Db, fun(_, _, A) -> A end, ok)),
    ok = vonak:delete(vonak_coded:plain(Db), <<16#B8, 5>>),
    ok = vonak:put(U, 7, <<"seven">>),
    ?assertEqual({ok, [{7, <<"seven">>}]}, vonak:fold(Env, U, fun(K, V, A) -> [{K, V} | A] end, [])),
    ok = vonak:put(vonak_coded:plain(U), <<1, 2, 3>>, <<"short">>),
    ?assertError(function_clause, vonak:fold(Env, U, fun(_, _, A) -> A end, ok)).
