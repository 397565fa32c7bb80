%% Reads of many keys in one snapshot, and the updates that are one write
%% transaction each (replace, pop, put_if, delete_range): their answers on
%% both routes (the calling scheduler and the worker), several processes
%% updating one key, and a close while they wait for the writer.
-module(vonak_update_tests).
-include_lib("eunit/include/eunit.hrl").

-import(vonak_test_util, [open/1, db/3, rmdir/1]).

-define(TIMEOUT, 10000).

%% --- reads of many keys ----------------------------------------------------

many_test_() ->
    {foreach, fun() -> open([{max_dbs, 4}, no_sync]) end,
     fun({Env, Dir}) -> ok = vonak:env_close(Env), rmdir(Dir) end,
     [fun(S) -> {Name, {timeout, 60, fun() -> F(S) end}} end
      || {Name, F} <- [{"answers, in order, as get/2 gives them", fun many_answers/1},
                       {"long lists and large values, on a dirty scheduler", fun many_long/1},
                       {"in one snapshot", fun many_snapshot/1},
                       {"bad arguments and closed handles", fun many_bad/1}]]}.

many_answers({Env, _}) ->
    {ok, Dbi} = db(Env, <<"m">>, [create]),
    ok = vonak:write(Env, [{put, Dbi, <<"a">>, <<"1">>}, {put, Dbi, <<"b">>, binary:copy(<<"2">>, 100)}]),
    Keys = [<<"a">>, <<"zz">>, <<"b">>, <<"a">>, <<>>, binary:copy(<<"k">>, 512)],
    Want = [vonak:get(Dbi, K) || K <- Keys],
    ?assertEqual(Want, vonak:get_many(Dbi, Keys)),
    {ok, Snap} = vonak:ro_txn_begin(Env),
    ?assertEqual(Want, vonak:ro_txn_get_many(Snap, Dbi, Keys)),
    ?assertEqual([], vonak:get_many(Dbi, [])),
    ?assertEqual([], vonak:ro_txn_get_many(Snap, Dbi, [])).

many_long({Env, _}) ->
    {ok, Dbi} = db(Env, <<"m">>, [create]),
    Big = binary:copy(<<"b">>, 100000),
    ok = vonak:write(Env, [{put, Dbi, <<I:32>>, <<I:32>>} || I <- lists:seq(1, 3000)] ++ [{put, Dbi, <<"big">>, Big}]),
    Keys = [<<I:32>> || I <- lists:seq(0, 3001)],
    Want = [not_found] ++ [{ok, <<I:32>>} || I <- lists:seq(1, 3000)] ++ [not_found],
    {ok, Snap} = vonak:ro_txn_begin(Env),
    %% 3,002 keys; a short list holding one large value; values of more
    %% than 256 KiB in all.
    Cases = [{Keys, Want},
             {[<<1:32>>, <<"big">>], [{ok, <<1:32>>}, {ok, Big}]},
             {lists:duplicate(3, <<"big">>), lists:duplicate(3, {ok, Big})}],
    [begin
         ?assertEqual(W, vonak:get_many(Dbi, Ks)),
         ?assertEqual(W, vonak:ro_txn_get_many(Snap, Dbi, Ks))
     end || {Ks, W} <- Cases].

many_snapshot({Env, _}) ->
    {ok, Dbi} = db(Env, <<"m">>, [create]),
    ok = vonak:put(Dbi, <<"a">>, <<"1">>),
    {ok, Snap} = vonak:ro_txn_begin(Env),
    ok = vonak:write(Env, [{put, Dbi, <<"a">>, <<"2">>}, {put, Dbi, <<"b">>, <<"2">>}]),
    ?assertEqual([{ok, <<"1">>}, not_found], vonak:ro_txn_get_many(Snap, Dbi, [<<"a">>, <<"b">>])),
    ?assertEqual([{ok, <<"2">>}, {ok, <<"2">>}], vonak:get_many(Dbi, [<<"a">>, <<"b">>])).

many_bad({Env, Dir}) ->
    {ok, Dbi} = db(Env, <<"m">>, [create]),
    {ok, Snap} = vonak:ro_txn_begin(Env),
    [?assertError(badarg, Call())
     || Call <- [fun() -> vonak:get_many(Dbi, [<<"a">> | <<"b">>]) end,
                 fun() -> vonak:get_many(Dbi, [<<"a">>, b]) end,
                 fun() -> vonak:get_many(Dbi, <<"a">>) end,
                 fun() -> vonak:get_many(Snap, [<<"a">>]) end,
                 fun() -> vonak:ro_txn_get_many(Dbi, Dbi, [<<"a">>]) end,
                 fun() -> vonak:ro_txn_get_many(Snap, Dbi, [<<"a">>, "b"]) end]],
    ok = vonak:ro_txn_abort(Snap),
    ?assertEqual({error, txn_closed}, vonak:ro_txn_get_many(Snap, Dbi, [<<"a">>])),
    {Env2, _} = vonak_test_util:open(Dir, [{max_dbs, 4}, no_sync]),
    {ok, Dbi2} = vonak:db_open(Env2, <<"m">>, []),
    ok = vonak:env_close(Env2),
    ?assertEqual({error, env_closed}, vonak:get_many(Dbi2, [<<"a">>])),
    ok = vonak:db_delete(Dbi),
    ?assertEqual({error, db_deleted}, vonak:get_many(Dbi, [<<"a">>])).

%% --- updates, on both routes ----------------------------------------------------

%% The same cases on an environment whose writes run on the calling
%% scheduler (no_sync) and on one whose writes the worker runs (its commits
%% sync).
updates_test_() ->
    [{Route, {foreach, fun() -> open([{max_dbs, 4} | Flags]) end,
              fun({Env, Dir}) -> ok = vonak:env_close(Env), rmdir(Dir) end,
              [fun(S) -> {Name, {timeout, 60, fun() -> F(S) end}} end
               || {Name, F} <- [{"answers", fun update_answers/1},
                                {"timed forms", fun update_timed/1},
                                {"range deletes", fun range_deletes/1},
                                {"a range delete too long for a scheduler", fun long_range/1},
                                {"the unnamed database's records stay", fun unnamed_records/1},
                                {"refusals", fun refusals/1}]]}}
     || {Route, Flags} <- [{"direct", [no_sync]}, {"worker", []}]].

update_answers({Env, _}) ->
    {ok, Dbi} = db(Env, <<"u">>, [create]),
    ok = vonak:put(Dbi, <<"k">>, <<"1">>),
    Table = [{fun() -> vonak:replace(Dbi, <<"k">>, <<"2">>) end, {ok, <<"1">>}, <<"2">>},
             {fun() -> vonak:replace(Dbi, <<"new">>, <<"n">>) end, not_found, <<"2">>},
             {fun() -> vonak:put_if(Dbi, <<"k">>, <<"2">>, <<"3">>) end, ok, <<"3">>},
             {fun() -> vonak:put_if(Dbi, <<"k">>, <<"2">>, <<"4">>) end, {mismatch, <<"3">>}, <<"3">>},
             {fun() -> vonak:put_if(Dbi, <<"gone">>, <<"2">>, <<"4">>) end, not_found, <<"3">>},
             {fun() -> vonak:put_if(Dbi, <<"k">>, <<"3">>, <<>>) end, ok, <<>>},
             {fun() -> vonak:pop(Dbi, <<"k">>) end, {ok, <<>>}, none},
             {fun() -> vonak:pop(Dbi, <<"k">>) end, not_found, none}],
    [begin
         ?assertEqual({N, Want}, {N, Call()}),
         ?assertEqual({N, case After of none -> not_found; V -> {ok, V} end}, {N, vonak:get(Dbi, <<"k">>)})
     end || {N, {Call, Want, After}} <- lists:zip(lists:seq(1, length(Table)), Table)],
    ?assertEqual({ok, <<"n">>}, vonak:get(Dbi, <<"new">>)),
    ?assertEqual(not_found, vonak:get(Dbi, <<"gone">>)),
    %% A value past what a direct write copies goes on the worker, and
    %% comes back whole.
    Big = binary:copy(<<"x">>, 200000),
    ok = vonak:put(Dbi, <<"big">>, Big),
    ?assertEqual({ok, Big}, vonak:replace(Dbi, <<"big">>, <<"small">>)),
    ?assertEqual({ok, <<"small">>}, vonak:replace(Dbi, <<"big">>, Big)),
    ?assertEqual({mismatch, Big}, vonak:put_if(Dbi, <<"big">>, <<"small">>, <<>>)),
    ?assertEqual({ok, Big}, vonak:pop(Dbi, <<"big">>)).

update_timed({Env, _}) ->
    {ok, Dbi} = db(Env, <<"u">>, [create]),
    ok = vonak:put(Dbi, <<"k">>, <<"1">>),
    ?assertEqual({ok, <<"1">>}, vonak:replace(Dbi, <<"k">>, <<"2">>, 5000)),
    ?assertEqual(ok, vonak:put_if(Dbi, <<"k">>, <<"2">>, <<"3">>, infinity)),
    ?assertEqual({ok, <<"3">>}, vonak:pop(Dbi, <<"k">>, 5000)),
    ok = vonak:write(Env, [{put, Dbi, <<I>>, <<>>} || I <- lists:seq(1, 9)]),
    ?assertEqual({ok, 3}, vonak:delete_range(Dbi, <<1>>, <<4>>, 5000)),
    ?assertEqual({ok, 6}, vonak:delete_range(Dbi, {prefix, <<>>}, 5000)),
    [?assertError(badarg, Call())
     || Call <- [fun() -> vonak:replace(Dbi, <<"k">>, <<"v">>, -1) end,
                 fun() -> vonak:pop(Dbi, <<"k">>, x) end,
                 fun() -> vonak:put_if(Dbi, <<"k">>, <<"v">>, <<"w">>, 1 bsl 40) end,
                 fun() -> vonak:delete_range(Dbi, <<"a">>, <<"b">>, -5) end]].

range_deletes({Env, _}) ->
    {ok, Plain} = db(Env, <<"p">>, [create]),
    {ok, Dups} = db(Env, <<"d">>, [create, dup_sort]),
    Keys = [<<"a">>, <<"ab">>, <<"abc">>, <<"b">>, <<"b", 255>>, <<"c">>, <<255, 255>>],
    Load = fun() ->
                   ok = vonak:write(Env, [{put, Plain, K, <<"v">>} || K <- Keys] ++
                                         [{put, Dups, K, V} || K <- Keys, V <- [<<"1">>, <<"2">>]])
           end,
    Left = fun(Dbi) -> {ok, L} = vonak:fold(Env, Dbi, fun(K, _, A) -> [K | A] end, []), lists:usort(L) end,
    Table = [{[<<"a">>, <<"b">>], 3, [<<"b">>, <<"b", 255>>, <<"c">>, <<255, 255>>]},
             {[<<>>, <<"b">>], 3, [<<"b">>, <<"b", 255>>, <<"c">>, <<255, 255>>]},
             {[<<"b">>, <<"b">>], 0, Keys},
             {[<<"c">>, <<"a">>], 0, Keys},
             {[<<"aa">>, <<>>], 0, Keys},
             {[<<"b">>, <<255, 255, 0>>], 4, [<<"a">>, <<"ab">>, <<"abc">>]},
             {[{prefix, <<"ab">>}], 2, [<<"a">>, <<"b">>, <<"b", 255>>, <<"c">>, <<255, 255>>]},
             {[{prefix, <<"b">>}], 2, [<<"a">>, <<"ab">>, <<"abc">>, <<"c">>, <<255, 255>>]},
             {[{prefix, <<255>>}], 1, lists:droplast(Keys)},
             {[{prefix, <<"z">>}], 0, Keys},
             {[{prefix, <<>>}], 7, []}],
    [begin
         ok = vonak:drop(Plain),
         ok = vonak:drop(Dups),
         Load(),
         ?assertEqual({Range, {ok, Count}}, {Range, apply(vonak, delete_range, [Plain | Range])}),
         ?assertEqual({Range, {ok, 2 * Count}}, {Range, apply(vonak, delete_range, [Dups | Range])}),
         ?assertEqual({Range, Want}, {Range, Left(Plain)}),
         ?assertEqual({Range, Want}, {Range, Left(Dups)})
     end || {Range, Count, Want} <- Table].

%% More entries than a scheduler deletes: the worker deletes them all.
long_range({Env, _}) ->
    {ok, Dbi} = db(Env, <<"long">>, [create]),
    ok = vonak:write(Env, [{put, Dbi, <<I:32>>, <<>>} || I <- lists:seq(1, 5000)]),
    ?assertEqual({ok, 4000}, vonak:delete_range(Dbi, <<1:32>>, <<4001:32>>)),
    ?assertEqual({ok, 1000}, vonak:fold(Env, Dbi, fun(_, _, A) -> A + 1 end, 0)),
    ?assertEqual({ok, 1000}, vonak:delete_range(Dbi, {prefix, <<0, 0>>})).

%% A range delete of the unnamed database leaves the named databases'
%% records, and their encodings', which live in it.
unnamed_records({Env, _}) ->
    Main = vonak_test_util:db(Env),
    {ok, Named} = db(Env, <<"named">>, [create]),
    {ok, Coded} = vonak:db_open(Env, <<"coded">>, [create, {key, term}]),
    ok = vonak:put(Named, <<"k">>, <<"v">>),
    ok = vonak:put(Coded, {k}, <<"v">>),
    ok = vonak:write(Env, [{put, Main, K, <<"plain">>} || K <- [<<0, "x">>, <<"a">>, <<"m">>, <<"z">>]]),
    ?assertEqual({ok, 4}, vonak:delete_range(Main, <<>>, <<255>>)),
    ?assertEqual({ok, 0}, vonak:delete_range(Main, {prefix, <<>>})),
    ?assertEqual({ok, <<"v">>}, vonak:get(Named, <<"k">>)),
    ?assertEqual({ok, <<"v">>}, vonak:get(Coded, {k})),
    ?assertMatch({error, {incompatible, _}}, vonak:db_open(Env, <<"coded">>, [])).

refusals({Env, _}) ->
    {ok, Dups} = db(Env, <<"d">>, [create, dup_sort]),
    {ok, Ints} = db(Env, <<"i">>, [create, integer_key]),
    Plain = vonak_test_util:db(Env),
    ok = vonak:put(Dups, <<"k">>, <<"1">>),
    [?assertMatch({error, {incompatible, _}}, Call())
     || Call <- [fun() -> vonak:replace(Dups, <<"k">>, <<"2">>) end,
                 fun() -> vonak:pop(Dups, <<"k">>) end,
                 fun() -> vonak:put_if(Dups, <<"k">>, <<"1">>, <<"2">>) end,
                 fun() -> vonak:delete_range(Ints, <<1:32/native>>, <<9:32/native>>) end]],
    ?assertEqual({ok, <<"1">>}, vonak:get(Dups, <<"k">>)),
    BadSize = {error, {unknown, "MDB_BAD_VALSIZE: Unsupported size of key/DB name/data, or wrong DUPFIXED size"}},
    [?assertEqual(BadSize, Call())
     || Call <- [fun() -> vonak:replace(Plain, <<>>, <<"v">>) end,
                 fun() -> vonak:pop(Plain, binary:copy(<<"k">>, 512)) end,
                 fun() -> vonak:put_if(Plain, <<>>, <<"v">>, <<"w">>) end]],
    [?assertError(badarg, Call())
     || Call <- [fun() -> vonak:replace(Plain, "k", <<"v">>) end,
                 fun() -> vonak:pop(Plain, k) end,
                 fun() -> vonak:put_if(Plain, <<"k">>, v, <<"w">>) end,
                 fun() -> vonak:delete_range(Plain, <<"a">>) end,
                 fun() -> vonak:delete_range(Plain, {prefix, "a"}) end,
                 fun() -> vonak:delete_range(Plain, <<"a">>, b) end,
                 fun() -> vonak:replace(Env, <<"k">>, <<"v">>) end]].

%% --- several processes ------------------------------------------------------------

concurrency_test_() ->
    [{Route, {timeout, 120, fun() -> vonak_test_util:with_env([{max_dbs, 4} | Flags], fun contenders/2) end}}
     || {Route, Flags} <- [{"direct", [no_sync]}, {"worker", []}]] ++
    [{"a close while updates wait for the writer", {timeout, 60, fun close_while_waiting/0}}].

%% Processes that increment one counter with put_if, retrying on a
%% mismatch, and pop distinct keys: no increment is lost and every key is
%% popped once.
contenders(Env, _Dir) ->
    {ok, Dbi} = db(Env, <<"c">>, [create]),
    ok = vonak:put(Dbi, <<"n">>, <<0:32>>),
    ok = vonak:write(Env, [{put, Dbi, <<"q", I:32>>, <<I:32>>} || I <- lists:seq(1, 400)]),
    Procs = 8,
    Each = 25,
    Parent = self(),
    Pids = [spawn_monitor(fun() ->
                                  [increment(Dbi) || _ <- lists:seq(1, Each)],
                                  Popped = [I || I <- lists:seq(1, 400),
                                                 {ok, <<_:32>>} <- [vonak:pop(Dbi, <<"q", I:32>>)]],
                                  Parent ! {done, self(), Popped}
                          end) || _ <- lists:seq(1, Procs)],
    Popped = [receive {done, P, L} -> L after 60000 -> error(contender_stuck) end || {P, _} <- Pids],
    ?assertEqual({ok, <<(Procs * Each):32>>}, vonak:get(Dbi, <<"n">>)),
    ?assertEqual(lists:seq(1, 400), lists:sort(lists:append(Popped))).

increment(Dbi) ->
    {ok, <<N:32>> = Old} = vonak:get(Dbi, <<"n">>),
    case vonak:put_if(Dbi, <<"n">>, Old, <<(N + 1):32>>) of
        ok -> ok;
        {mismatch, _} -> increment(Dbi)
    end.

%% Updates that wait for the worker while another process holds the
%% writer are each answered once, env_closed, when the environment closes.
close_while_waiting() ->
    {Env, Dir} = open([{max_dbs, 4}, no_sync]),
    {ok, Dbi} = db(Env, <<"w">>, [create]),
    ok = vonak:put(Dbi, <<"k">>, <<"v">>),
    {ok, Txn} = vonak:txn_begin(Env),
    Parent = self(),
    Calls = [fun() -> vonak:replace(Dbi, <<"k">>, <<"x">>) end,
             fun() -> vonak:pop(Dbi, <<"k">>) end,
             fun() -> vonak:put_if(Dbi, <<"k">>, <<"v">>, <<"w">>) end,
             fun() -> vonak:delete_range(Dbi, <<"a">>, <<"z">>) end,
             fun() -> vonak:delete_range(Dbi, {prefix, <<"k">>}) end],
    Waiters = [spawn_monitor(fun() -> Parent ! {answer, self(), Call()} end) || Call <- Calls],
    %% Each has queued its write behind the held transaction.
    vonak_test_util:wait_until(fun() -> lists:all(fun({P, _}) -> waiting(P) end, Waiters) end, 5000),
    ok = vonak:env_close(Env),
    [receive {answer, P, A} -> ?assertEqual({error, env_closed}, A) after ?TIMEOUT -> error(no_answer) end
     || {P, _} <- Waiters],
    [receive {'DOWN', M, process, P, normal} -> ok after ?TIMEOUT -> error(no_down) end || {P, M} <- Waiters],
    ?assertEqual({error, env_closed}, vonak:txn_commit(Txn)),
    rmdir(Dir).

waiting(Pid) ->
    {status, waiting} =:= process_info(Pid, status).
