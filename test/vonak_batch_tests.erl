%% Write batches: write/2 applies a list of writes in one transaction, all
%% or nothing, and refuses a bad list before writing anything; async_write/2
%% does the same on the worker, where a batch may share a commit.
-module(vonak_batch_tests).
-include_lib("eunit/include/eunit.hrl").

-import(vonak_test_util, [open/1, open/2, db/1, db/3, rmdir/1]).

-define(TIMEOUT, 10000).

with_env(Options, Fun) ->
    vonak_test_util:with_env(Options, [{dups, <<"dups">>, [create, dup_sort]}], Fun).

%% Both ways of applying a batch, which must answer alike.
writers() ->
    [{"write/2", fun vonak:write/2}, {"async_write/2", fun vonak:async_write/2}].

%% And a batch in a write transaction, committed after it: alike when it
%% succeeds.
applying_writers() ->
    writers() ++ [{"txn_write/2, committed", fun(Env, Ops) ->
                                                 {ok, R} = vonak:transaction(Env, fun(T) -> vonak:txn_write(T, Ops) end),
                                                 R
                                             end}].

entries(Env, Dbi) ->
    {ok, L} = vonak:fold(Env, Dbi, fun(K, V, A) -> [{K, V} | A] end, []),
    lists:reverse(L).

%% Batches that succeed, each from a database holding a=1, b=2 and dups
%% k=x, k=y; what the main and dup_sort databases hold after.
applied_test_() ->
    Cases =
        [{"puts and a replace", fun(#{main := M}) -> [{put, M, <<"c">>, <<"3">>}, {put, M, <<"a">>, <<"9">>}] end,
          [{<<"a">>, <<"9">>}, {<<"b">>, <<"2">>}, {<<"c">>, <<"3">>}], [{<<"k">>, <<"x">>}, {<<"k">>, <<"y">>}]},
         {"put_new of a new key", fun(#{main := M}) -> [{put_new, M, <<"c">>, <<"3">>}] end,
          [{<<"a">>, <<"1">>}, {<<"b">>, <<"2">>}, {<<"c">>, <<"3">>}], [{<<"k">>, <<"x">>}, {<<"k">>, <<"y">>}]},
         {"deletes, one of a missing key", fun(#{main := M}) -> [{delete, M, <<"a">>}, {delete, M, <<"zz">>}] end,
          [{<<"b">>, <<"2">>}], [{<<"k">>, <<"x">>}, {<<"k">>, <<"y">>}]},
         {"delete of one dup value, and of a missing one",
          fun(#{dups := D}) -> [{delete, D, <<"k">>, <<"x">>}, {delete, D, <<"k">>, <<"nope">>}] end,
          [{<<"a">>, <<"1">>}, {<<"b">>, <<"2">>}], [{<<"k">>, <<"y">>}]},
         {"delete of a plain pair, and of a pair the key does not hold",
          fun(#{main := M}) -> [{delete, M, <<"a">>, <<"1">>}, {delete, M, <<"b">>, <<"9">>}] end,
          [{<<"b">>, <<"2">>}], [{<<"k">>, <<"x">>}, {<<"k">>, <<"y">>}]},
         {"delete of a dup key takes every value", fun(#{dups := D}) -> [{delete, D, <<"k">>}] end,
          [{<<"a">>, <<"1">>}, {<<"b">>, <<"2">>}], []},
         {"drop, then puts in the same batch",
          fun(#{dups := D}) -> [{drop, D}, {put, D, <<"n">>, <<"1">>}] end,
          [{<<"a">>, <<"1">>}, {<<"b">>, <<"2">>}], [{<<"n">>, <<"1">>}]},
         {"append in order, append_dup, no_dup_data of a new pair",
          fun(#{main := M, dups := D}) ->
                  %% After every key of the main database, the named one's record included.
                  [{put, M, <<"e">>, <<"3">>, [append]}, {put, M, <<"f">>, <<"4">>, [append]},
                   {put, D, <<"k">>, <<"z">>, [append_dup]}, {put, D, <<"l">>, <<"w">>, [no_dup_data]}]
          end,
          [{<<"a">>, <<"1">>}, {<<"b">>, <<"2">>}, {<<"e">>, <<"3">>}, {<<"f">>, <<"4">>}],
          [{<<"k">>, <<"x">>}, {<<"k">>, <<"y">>}, {<<"k">>, <<"z">>}, {<<"l">>, <<"w">>}]},
         {"drop of the main database keeps the named one's record",
          fun(#{main := M}) -> [{drop, M}] end,
          [], [{<<"k">>, <<"x">>}, {<<"k">>, <<"y">>}]},
         {"the empty batch", fun(_) -> [] end,
          [{<<"a">>, <<"1">>}, {<<"b">>, <<"2">>}], [{<<"k">>, <<"x">>}, {<<"k">>, <<"y">>}]}],
    [{Name ++ ", " ++ WName, fun() ->
                    with_env([{max_dbs, 2}], fun(C = #{env := Env, main := M, dups := D}) ->
                        ok = seed(C),
                        ?assertEqual(ok, Write(Env, Ops(C))),
                        %% The named database's record stays in the main one.
                        ?assertEqual(Main, [E || E = {K, _} <- entries(Env, M), K =/= <<"dups">>]),
                        ?assertEqual(Dups, entries(Env, D))
                    end)
            end} || {Name, Ops, Main, Dups} <- Cases, {WName, Write} <- applying_writers()].

seed(#{env := Env, main := M, dups := D}) ->
    vonak:write(Env, [{put, M, <<"a">>, <<"1">>}, {put, M, <<"b">>, <<"2">>},
                      {put, D, <<"k">>, <<"x">>}, {put, D, <<"k">>, <<"y">>}]).

%% A failing operation: its 1-based position and reason, and nothing of the
%% batch applied, the writes before it included.
all_or_nothing_test_() ->
    Long = binary:copy(<<"k">>, 512),
    Cases =
        [{"put_new of a key that is there", fun(#{main := M}) -> {put_new, M, <<"a">>, <<"x">>} end,
          fun(R) -> R =:= exists end},
         {"append out of order", fun(#{main := M}) -> {put, M, <<"0">>, <<"x">>, [append]} end,
          fun(R) -> element(1, R) =:= key_exist end},
         {"no_dup_data of a pair that is there", fun(#{dups := D}) -> {put, D, <<"k">>, <<"x">>, [no_dup_data]} end,
          fun(R) -> element(1, R) =:= key_exist end},
         {"a key over LMDB's limit", fun(#{main := M}) -> {put, M, Long, <<"x">>} end,
          fun({_, Text}) -> lists:prefix("MDB_BAD_VALSIZE", Text) end},
         {"an empty key", fun(#{main := M}) -> {put, M, <<>>, <<"x">>} end,
          fun({_, Text}) -> lists:prefix("MDB_BAD_VALSIZE", Text) end}],
    [{Name ++ ", " ++ WName, fun() ->
                    with_env([{max_dbs, 2}], fun(C = #{env := Env, main := M}) ->
                        ok = seed(C),
                        Before = entries(Env, M),
                        Ops = [{put, M, <<"new">>, <<"1">>}, {delete, M, <<"b">>}, Bad(C),
                               {put, M, <<"after">>, <<"2">>}],
                        {error, {3, Reason}} = Write(Env, Ops),
                        ?assert(Check(Reason)),
                        ?assertEqual(Before, entries(Env, M)),
                        %% Alone in its batch, the failing write fails as the first.
                        ?assertMatch({error, {1, _}}, Write(Env, [Bad(C)])),
                        ?assertEqual(Before, entries(Env, M))
                    end)
            end} || {Name, Bad, Check} <- Cases, {WName, Write} <- writers()].

%% In a held transaction a failing operation answers as in write/2, but
%% the writes before it stay applied in the transaction: a commit keeps
%% them, an abort drops them. A list that is not a batch raises before
%% anything is queued, and an ended transaction answers txn_closed.
txn_write_test() ->
    with_env([{max_dbs, 2}], fun(C = #{env := Env, main := M}) ->
        ok = seed(C),
        Ops = [{put, M, <<"new">>, <<"1">>}, {delete, M, <<"b">>}, {put_new, M, <<"a">>, <<"x">>},
               {put, M, <<"after">>, <<"2">>}],
        {ok, T1} = vonak:txn_begin(Env),
        ?assertEqual({error, {3, exists}}, vonak:txn_write(T1, Ops)),
        ?assertEqual({ok, <<"1">>}, vonak:txn_get(T1, M, <<"new">>)),
        ?assertEqual(not_found, vonak:txn_get(T1, M, <<"b">>)),
        ?assertEqual(not_found, vonak:txn_get(T1, M, <<"after">>)),
        ?assertError(badarg, vonak:txn_write(T1, [{put, M, <<"k">>, <<"v">>}, not_a_write])),
        ?assertError(badarg, vonak:txn_write(T1, [{put, M, <<"k">>, <<"v">>}], soon)),
        ?assertEqual(not_found, vonak:txn_get(T1, M, <<"k">>)),
        ok = vonak:txn_abort(T1),
        ?assertEqual([{<<"a">>, <<"1">>}, {<<"b">>, <<"2">>}], [E || E = {K, _} <- entries(Env, M), K =/= <<"dups">>]),
        {ok, T2} = vonak:txn_begin(Env),
        ?assertEqual({error, {3, exists}}, vonak:txn_write(T2, Ops, ?TIMEOUT)),
        ok = vonak:txn_commit(T2),
        ?assertEqual([{<<"a">>, <<"1">>}, {<<"new">>, <<"1">>}], [E || E = {K, _} <- entries(Env, M), K =/= <<"dups">>]),
        ?assertEqual({error, txn_closed}, vonak:txn_write(T2, [{put, M, <<"late">>, <<"1">>}]))
    end).

map_full_test_() ->
    [{WName, fun() ->
         with_env([{max_dbs, 2}, {map_size, 1 bsl 20}], fun(#{env := Env, main := M}) ->
             Big = binary:copy(<<"v">>, 4000),
             Ops = [{put, M, integer_to_binary(I), Big} || I <- lists:seq(1, 1000)],
             ?assertMatch({error, {N, {map_full, _}}} when N > 1, Write(Env, Ops)),
             ?assertEqual(not_found, vonak:get(M, <<"1">>)),
             %% The environment still takes a batch that fits.
             ?assertEqual(ok, Write(Env, lists:sublist(Ops, 10)))
         end)
     end} || {WName, Write} <- writers()].

%% Raised before anything is written: the valid put in front is not applied.
badarg_test() ->
    with_env([{max_dbs, 2}], fun(#{env := Env, main := M, dups := D}) ->
        {Other, OtherDir} = open([]),
        OtherDbi = db(Other),
        ok = vonak:env_close(Other),
        rmdir(OtherDir),
        {ok, Snap} = vonak:ro_txn_begin(Env),
        Good = {put, M, <<"good">>, <<"1">>},
        Bad = [not_a_tuple, {put, M, <<"k">>}, {put, M, "k", <<"v">>}, {put, M, <<"k">>, v},
               {put, M, <<"k">>, <<"v">>, [sorted]}, {put, M, <<"k">>, <<"v">>, append},
               {put_new, M, <<"k">>, <<"v">>, []}, {delete, M, [<<"k">>]}, {delete, M, <<"k">>, <<"v">>, x},
               {drop, M, <<"k">>}, {get, M, <<"k">>}, {put, OtherDbi, <<"k">>, <<"v">>},
               {put, Snap, <<"k">>, <<"v">>}, {put, Env, <<"k">>, <<"v">>}, {drop, D, x}],
        [?assertError(badarg, Write(Env, [Good, Op])) || Op <- Bad, {_, Write} <- writers()],
        [?assertError(badarg, Write(Env, [Good | {drop, M}])) || {_, Write} <- writers()],
        [?assertError(badarg, Write(Env, Good)) || {_, Write} <- writers()],
        [?assertError(badarg, Write(M, [Good])) || {_, Write} <- writers()],
        [?assertError(badarg, vonak:nif_async_write(R, Env, [Good, Op])) || R <- [make_ref()], Op <- Bad],
        ?assertError(badarg, vonak:nif_async_write(not_a_ref, Env, [Good])),
        ?assertError(badarg, vonak:async_write(Env, [Good], soon)),
        ok = vonak:ro_txn_abort(Snap),
        ?assertEqual(not_found, vonak:get(M, <<"good">>))
    end).

closed_and_read_only_test() ->
    {Env, Dir} = open([]),
    M = db(Env),
    ok = vonak:put(M, <<"k">>, <<"v">>),
    ok = vonak:env_close(Env),
    [?assertEqual({error, env_closed}, Write(Env, [{put, M, <<"k">>, <<"v">>}])) || {_, Write} <- writers()],
    {RoEnv, _} = open(Dir, [read_only]),
    RoM = db(RoEnv),
    %% LMDB refuses the write transaction itself: the plain error term.
    [?assertMatch({error, {eacces, _}}, Write(RoEnv, [{put, RoM, <<"k">>, <<"w">>}])) || {_, Write} <- writers()],
    ok = vonak:env_close(RoEnv),
    rmdir(Dir).

%% Writers race batches that each set every key of a group to one value,
%% half of them directly and half on the worker, where batches share
%% commits; a reader's snapshot sees each group either wholly before or
%% wholly after a batch, never half of one.
concurrent_batches_are_atomic_test() ->
    with_env([{max_dbs, 2}, no_sync], fun(#{env := Env, main := M}) ->
        Keys = [<<"g", (integer_to_binary(I))/binary>> || I <- lists:seq(1, 20)],
        ok = vonak:write(Env, [{put, M, K, <<"0">>} || K <- Keys]),
        Parent = self(),
        Writers = [spawn_link(fun() ->
                                      {_, Write} = lists:nth(W rem 2 + 1, writers()),
                                      [ok = Write(Env, [{put, M, K, integer_to_binary(W * 1000 + R)} || K <- Keys])
                                       || R <- lists:seq(1, 100)],
                                      Parent ! {done, self()}
                              end) || W <- lists:seq(1, 8)],
        Deadline = erlang:monotonic_time(millisecond) + ?TIMEOUT,
        Torn = read_groups(Env, M, Keys, Writers, Deadline, 0),
        ?assertEqual(0, Torn)
    end).

read_groups(_Env, _M, _Keys, [], _Deadline, Torn) ->
    Torn;
read_groups(Env, M, Keys, Writers, Deadline, Torn) ->
    erlang:monotonic_time(millisecond) < Deadline orelse erlang:error(writers_stuck),
    {ok, T} = vonak:ro_txn_begin(Env),
    Values = [begin {ok, V} = vonak:ro_txn_get(T, M, K), V end || K <- Keys],
    ok = vonak:ro_txn_abort(T),
    Torn1 = Torn + length(lists:usort(Values)) - 1,
    receive {done, W} -> read_groups(Env, M, Keys, lists:delete(W, Writers), Deadline, Torn1)
    after 0 -> read_groups(Env, M, Keys, Writers, Deadline, Torn1)
    end.
