%% Iterators over a range in a snapshot (read ahead for iterator_next/1,
%% in batches for iterator_next/2, large values on a dirty scheduler), the
%% end of whatever they depend on, several processes on one iterator, and
%% folds in a held snapshot or a write transaction. The ranges themselves
%% are checked against a model in vonak_fold_tests.
-module(vonak_iter_tests).
-include_lib("eunit/include/eunit.hrl").

-import(vonak_test_util, [open/1, db/3, gc/0, wait_until/2, rmdir/1, free_slots/1, drain/1]).

-define(TIMEOUT, 10000).
%% LMDB's default number of reader slots, all free on a new environment.
-define(SLOTS, 126).

%% --- fixture ---------------------------------------------------------------

%% A database of N entries: keys <<I:32>>, values <<"v", I:32>>.
-define(N, 3000).

setup() ->
    {Env, Dir} = open([{max_dbs, 4}, no_sync]),
    {ok, Dbi} = db(Env, <<"d">>, [create]),
    ok = vonak:write(Env, [{put, Dbi, key(I), val(I)} || I <- lists:seq(1, ?N)]),
    #{env => Env, dbi => Dbi, dir => Dir}.

cleanup(#{env := Env, dir := Dir}) ->
    ok = vonak:env_close(Env),
    rmdir(Dir).

key(I) -> <<I:32>>.
val(I) -> <<"v", I:32>>.
entries(From, To) -> [{key(I), val(I)} || I <- lists:seq(From, To)].

fixture(Cases) ->
    {foreach, fun setup/0, fun cleanup/1,
     [fun(S) -> {Name, {timeout, 60, fun() -> F(S) end}} end || {Name, F} <- Cases]}.

snapshot(Env) ->
    {ok, T} = vonak:ro_txn_begin(Env),
    T.

iterator(Snap, Dbi, Options) ->
    {ok, It} = vonak:iterator(Snap, Dbi, Options),
    It.

%% Every entry left of It, read one at a time (N = 1) or N at a time.
drain_by(It, 1) -> drain(fun() -> vonak:iterator_next(It) end);
drain_by(It, N) -> drain(fun() -> vonak:iterator_next(It, N) end).

%% --- reads -------------------------------------------------------------------

reads_test_() ->
    fixture([{"iterator_next/1 across the growing reads ahead", fun one_at_a_time/1},
             {"iterator_next/2 of every size", fun batches/1},
             {"iterator_next/1 and /2 taking turns", fun mixed/1},
             {"done stays done", fun done_stays/1},
             {"values past 64 KiB, on a dirty scheduler", fun large_values/1},
             {"an empty range and a limit of 0", fun empty/1},
             {"bad arguments", fun bad_args/1},
             {"an integer_key database takes no bounds", fun integer_key/1}]).

one_at_a_time(#{env := Env, dbi := Dbi}) ->
    Snap = snapshot(Env),
    ?assertEqual(entries(1, ?N), drain_by(iterator(Snap, Dbi, []), 1)).

batches(#{env := Env, dbi := Dbi}) ->
    Snap = snapshot(Env),
    [?assertEqual({N, entries(1, ?N)}, {N, drain_by(iterator(Snap, Dbi, []), N)}) || N <- [1, 7, 512, 10000]],
    %% A call reads at most 2,048 entries, however many it is asked for.
    {ok, First} = vonak:iterator_next(iterator(Snap, Dbi, [{limit, 2500}]), 10000),
    ?assertEqual(2048, length(First)).

mixed(#{env := Env, dbi := Dbi}) ->
    Snap = snapshot(Env),
    It = iterator(Snap, Dbi, [{start_after, key(10)}, {stop, key(1500)}]),
    rand:seed(exsss, {7, 7, 7}),
    Next = fun() ->
                   case rand:uniform(3) of
                       1 -> vonak:iterator_next(It, rand:uniform(40));
                       _ -> vonak:iterator_next(It)
                   end
           end,
    ?assertEqual(entries(11, 1499), drain(Next)).

done_stays(#{env := Env, dbi := Dbi}) ->
    Snap = snapshot(Env),
    It = iterator(Snap, Dbi, [{start, key(?N)}]),
    ?assertEqual({ok, key(?N), val(?N)}, vonak:iterator_next(It)),
    [?assertEqual(done, Next()) || Next <- [fun() -> vonak:iterator_next(It) end,
                                          fun() -> vonak:iterator_next(It, 5) end,
                                          fun() -> vonak:iterator_next(It) end]].

large_values(#{env := Env}) ->
    {ok, Big} = db(Env, <<"big">>, [create]),
    Value = fun(I) -> binary:copy(<<I>>, 100000 + I) end,
    Want = [{key(I), case I rem 3 of 0 -> Value(I); _ -> val(I) end} || I <- lists:seq(1, 20)],
    ok = vonak:write(Env, [{put, Big, K, V} || {K, V} <- Want]),
    Snap = snapshot(Env),
    ?assertEqual(Want, drain_by(iterator(Snap, Big, []), 1)),
    ?assertEqual(Want, drain_by(iterator(Snap, Big, []), 4)),
    ?assertEqual({ok, lists:reverse(Want)},
                 vonak:ro_txn_fold(Snap, Big, fun(K, V, A) -> [{K, V} | A] end, [], [])).

empty(#{env := Env, dbi := Dbi}) ->
    {ok, None} = db(Env, <<"none">>, [create]),
    Snap = snapshot(Env),
    [?assertEqual(done, vonak:iterator_next(iterator(Snap, D, Opts)))
     || {D, Opts} <- [{None, []}, {Dbi, [{limit, 0}]}, {Dbi, [{prefix, <<"zz">>}]},
                      {Dbi, [{start, key(5)}, {stop, key(5)}]}]].

bad_args(#{env := Env, dbi := Dbi}) ->
    Snap = snapshot(Env),
    It = iterator(Snap, Dbi, []),
    {Other, OtherDir} = open([]),
    try
        OtherSnap = snapshot(Other),
        [?assertError(badarg, Call())
         || Call <- [fun() -> vonak:iterator(Snap, Dbi, [{start, "a"}]) end,
                     fun() -> vonak:iterator(Snap, Dbi, [backwards]) end,
                     fun() -> vonak:iterator(Snap, Dbi, [reverse | x]) end,
                     fun() -> vonak:iterator(OtherSnap, Dbi, []) end,
                     fun() -> vonak:iterator(Dbi, Snap, []) end,
                     fun() -> vonak:nif_iterator(Snap, Dbi, [{start, a}]) end,
                     fun() -> vonak:iterator_next(It, 0) end,
                     fun() -> vonak:iterator_next(It, 10001) end,
                     fun() -> vonak:iterator_next(Snap) end,
                     fun() -> vonak:iterator_close(Dbi) end,
                     fun() -> vonak:ro_txn_fold(Snap, Dbi, fun(_, _, A) -> A end, [], [{limit, -1}]) end,
                     fun() -> vonak:ro_txn_fold(Snap, Dbi, not_a_fun, [], []) end]],
        %% The native one ignores what it does not know.
        {ok, Lenient} = vonak:nif_iterator(Snap, Dbi, [backwards, {colour, red}, {limit, 1}]),
        ?assertEqual({ok, key(1), val(1)}, vonak:iterator_next(Lenient)),
        ?assertEqual(done, vonak:iterator_next(Lenient))
    after
        ok = vonak:env_close(Other),
        rmdir(OtherDir)
    end.

integer_key(#{env := Env}) ->
    {ok, Ints} = db(Env, <<"ints">>, [create, integer_key]),
    ok = vonak:put(Ints, <<1:32/native>>, <<"a">>),
    Snap = snapshot(Env),
    ?assertMatch({error, {incompatible, _}}, vonak:iterator_next(iterator(Snap, Ints, [{start, <<"a">>}]))),
    ?assertEqual({ok, <<1:32/native>>, <<"a">>}, vonak:iterator_next(iterator(Snap, Ints, [{limit, 1}]))).

%% --- what an iterator depends on --------------------------------------------------

lifecycle_test_() ->
    fixture([{"closed, once or twice", fun closed/1},
             {"its snapshot ended, with entries read ahead", fun snapshot_ended/1},
             {"its environment closed", fun env_closed/1},
             {"its database deleted", fun db_deleted/1},
             {"the snapshot's term dropped while it iterates", fun snapshot_dropped/1},
             {"collected without a close", fun collected/1},
             {"a close of the environment while processes iterate", fun close_under_readers/1}]).

closed(#{env := Env, dbi := Dbi}) ->
    Snap = snapshot(Env),
    It = iterator(Snap, Dbi, []),
    {ok, _, _} = vonak:iterator_next(It),
    ?assertEqual(ok, vonak:iterator_close(It)),
    ?assertEqual(ok, vonak:iterator_close(It)),
    ?assertEqual({error, cur_closed}, vonak:iterator_next(It)),
    ?assertEqual({error, cur_closed}, vonak:iterator_next(It, 5)),
    %% The snapshot is untouched.
    ?assertEqual({ok, val(1)}, vonak:ro_txn_get(Snap, Dbi, key(1))).

snapshot_ended(#{env := Env, dbi := Dbi}) ->
    Snap = snapshot(Env),
    It = iterator(Snap, Dbi, []),
    {ok, _, _} = vonak:iterator_next(It),
    ok = vonak:ro_txn_abort(Snap),
    ?assertEqual({error, txn_closed}, vonak:iterator_next(It)),
    ?assertEqual({error, txn_closed}, vonak:iterator_next(It, 5)),
    ?assertEqual(ok, vonak:iterator_close(It)).

env_closed(#{env := Env, dbi := Dbi, dir := Dir}) ->
    %% An environment of its own, so that the fixture's stays open.
    {Env2, _} = vonak_test_util:open(Dir, [{max_dbs, 4}, no_sync]),
    Dbi2 = vonak_test_util:db(Env2),
    {ok, D2} = vonak:db_open(Env2, <<"d">>, []),
    Snap = snapshot(Env2),
    It = iterator(Snap, D2, []),
    {ok, _, _} = vonak:iterator_next(It),
    ok = vonak:env_close(Env2),
    ?assertEqual({error, env_closed}, vonak:iterator_next(It)),
    ?assertEqual({error, env_closed}, vonak:iterator_next(It, 5)),
    ?assertEqual({error, env_closed}, vonak:iterator_close(It)),
    ?assertEqual({error, env_closed}, vonak:iterator(Snap, Dbi2, [])),
    %% The file's other handle reads on.
    ?assertEqual({ok, val(1)}, vonak:get(Dbi, key(1))),
    ?assertEqual(?SLOTS, free_slots(Env)).

db_deleted(#{env := Env, dbi := Dbi}) ->
    Snap = snapshot(Env),
    It = iterator(Snap, Dbi, []),
    {ok, _, _} = vonak:iterator_next(It),
    ok = vonak:db_delete(Dbi),
    ?assertEqual({error, db_deleted}, vonak:iterator_next(It)),
    ?assertEqual({error, db_deleted}, vonak:iterator_next(It, 3)),
    ?assertEqual({error, db_deleted}, vonak:iterator(Snap, Dbi, [])).

%% An iterator keeps its snapshot: with the snapshot's term gone it reads
%% on, and its slot is freed only once the iterator is collected too.
snapshot_dropped(#{env := Env, dbi := Dbi}) ->
    Parent = self(),
    Pid = spawn_link(fun() ->
                             It = in_new_snapshot(Env, Dbi),
                             gc(),
                             Parent ! {first, self(), vonak:iterator_next(It)},
                             receive rest -> Parent ! {rest, self(), drain_by(It, 100)} end,
                             receive stop -> ok end
                     end),
    receive {first, Pid, First} -> ?assertEqual({ok, key(1), val(1)}, First) after ?TIMEOUT -> error(no_first) end,
    ?assertEqual(?SLOTS - 1, free_slots(Env)),
    Pid ! rest,
    receive {rest, Pid, Rest} -> ?assertEqual(entries(2, ?N), Rest) after ?TIMEOUT -> error(no_rest) end,
    Mon = monitor(process, Pid),
    Pid ! stop,
    receive {'DOWN', Mon, process, Pid, _} -> ok after ?TIMEOUT -> error(no_down) end,
    gc(),
    wait_until(fun() -> free_slots(Env) =:= ?SLOTS end, 5000).

%% An iterator whose snapshot's term is gone once this returns.
in_new_snapshot(Env, Dbi) ->
    iterator(snapshot(Env), Dbi, []).

collected(#{env := Env, dbi := Dbi}) ->
    Parent = self(),
    {Pid, Mon} = spawn_monitor(fun() ->
                                       Snap = snapshot(Env),
                                       Its = [iterator(Snap, Dbi, [{start, key(I)}]) || I <- lists:seq(1, 50)],
                                       [{ok, _, _} = vonak:iterator_next(It) || It <- Its],
                                       Parent ! {read, self()}
                               end),
    receive {read, Pid} -> ok after ?TIMEOUT -> error(no_read) end,
    receive {'DOWN', Mon, process, Pid, normal} -> ok after ?TIMEOUT -> error(no_down) end,
    gc(),
    wait_until(fun() -> free_slots(Env) =:= ?SLOTS end, 5000),
    ?assertEqual({ok, ?N}, vonak:fold(Env, Dbi, fun(_, _, A) -> A + 1 end, 0)).

%% Processes iterating, each over its own iterators, while the environment
%% closes: every call answers an entry, done or env_closed, nothing hangs.
close_under_readers(#{dir := Dir}) ->
    {Env2, _} = vonak_test_util:open(Dir, [{max_dbs, 4}, no_sync]),
    {ok, D2} = vonak:db_open(Env2, <<"d">>, []),
    Parent = self(),
    Readers = [spawn_monitor(fun() -> Parent ! {ready, self()}, read_until_closed(Env2, D2, 0) end)
               || _ <- lists:seq(1, 8)],
    [receive {ready, P} -> ok after ?TIMEOUT -> error(not_ready) end || {P, _} <- Readers],
    ok = vonak:env_close(Env2),
    [receive {'DOWN', M, process, P, Why} -> ?assertEqual(closed, Why) after ?TIMEOUT -> error(reader_stuck) end
     || {P, M} <- Readers].

read_until_closed(Env, Dbi, Rounds) ->
    case vonak:ro_txn_begin(Env) of
        {ok, Snap} ->
            case vonak:iterator(Snap, Dbi, [{start, key(Rounds rem ?N + 1)}]) of
                {ok, It} -> iterate(It, 0);
                {error, env_closed} -> exit(closed)
            end,
            _ = vonak:ro_txn_abort(Snap),
            read_until_closed(Env, Dbi, Rounds + 1);
        {error, env_closed} ->
            exit(closed)
    end.

iterate(It, N) ->
    Answer = case N rem 2 of
                 0 -> vonak:iterator_next(It);
                 1 -> vonak:iterator_next(It, 7)
             end,
    case Answer of
        {ok, _, _} -> iterate(It, N + 1);
        {ok, [_ | _]} -> iterate(It, N + 1);
        done -> ok;
        {error, env_closed} -> exit(closed)
    end.

%% --- several processes ----------------------------------------------------------

concurrency_test_() ->
    fixture([{"one iterator shared: each entry answered once", fun shared/1},
             {"writes meanwhile are not seen", fun isolated/1}]).

shared(#{env := Env, dbi := Dbi}) ->
    Snap = snapshot(Env),
    It = iterator(Snap, Dbi, []),
    Parent = self(),
    Readers = [spawn_monitor(fun() ->
                                     rand:seed(exsss, {R, R, R}),
                                     Next = fun() ->
                                                    case rand:uniform(2) of
                                                        1 -> vonak:iterator_next(It);
                                                        2 -> vonak:iterator_next(It, rand:uniform(20))
                                                    end
                                            end,
                                     Parent ! {got, self(), drain(Next)}
                             end) || R <- lists:seq(1, 8)],
    Got = [receive {got, P, L} -> L after ?TIMEOUT -> error(no_entries) end || {P, _} <- Readers],
    %% Each reader's entries are in order, and together they are the range.
    [?assertEqual(L, lists:sort(L)) || L <- Got],
    ?assertEqual(entries(1, ?N), lists:sort(lists:append(Got))).

isolated(#{env := Env, dbi := Dbi}) ->
    Snap = snapshot(Env),
    It = iterator(Snap, Dbi, [{stop, key(100)}]),
    {ok, _, _} = vonak:iterator_next(It),
    ok = vonak:write(Env, [{delete, Dbi, key(I)} || I <- lists:seq(1, 50)] ++ [{put, Dbi, <<1:32, 0>>, <<"new">>}]),
    ?assertEqual(entries(2, 99), drain_by(It, 9)).

%% --- folds in a held snapshot or a write transaction -------------------------------

folds_test_() ->
    fixture([{"ro_txn_fold in a held snapshot", fun ro_txn_fold/1},
             {"txn_fold sees the transaction's own writes", fun txn_fold_own_writes/1},
             {"txn_fold with a fun that writes as it goes", fun txn_fold_writes/1},
             {"txn_fold of an ended transaction, and bad arguments", fun txn_fold_ended/1}]).

ro_txn_fold(#{env := Env, dbi := Dbi}) ->
    Snap = snapshot(Env),
    ok = vonak:delete(Dbi, key(1)),
    Count = fun(_, _, A) -> A + 1 end,
    ?assertEqual({ok, ?N}, vonak:ro_txn_fold(Snap, Dbi, Count, 0, [])),
    ?assertEqual({ok, 3}, vonak:ro_txn_fold(Snap, Dbi, fun(_, _, 2) -> {stop, 3}; (_, _, A) -> A + 1 end, 0, [])),
    ?assertEqual({ok, [key(3), key(2)]},
                 vonak:ro_txn_fold(Snap, Dbi, fun(K, _, A) -> [K | A] end, [], [{start, key(2)}, {limit, 2}])),
    %% The snapshot stays open for more reads.
    ?assertEqual({ok, val(1)}, vonak:ro_txn_get(Snap, Dbi, key(1))),
    ok = vonak:ro_txn_abort(Snap),
    ?assertEqual({error, txn_closed}, vonak:ro_txn_fold(Snap, Dbi, Count, 0, [])).

txn_fold_own_writes(#{env := Env, dbi := Dbi}) ->
    {ok, Got} = vonak:transaction(Env, fun(Txn) ->
        ok = vonak:txn_delete(Txn, Dbi, key(2)),
        ok = vonak:txn_put(Txn, Dbi, <<1:32, 0>>, <<"new">>),
        vonak:txn_fold(Txn, Dbi, fun(K, V, A) -> [{K, V} | A] end, [], [{stop, key(4)}])
    end),
    ?assertEqual({ok, [{key(3), val(3)}, {<<1:32, 0>>, <<"new">>}, {key(1), val(1)}]}, Got).

%% A fun that deletes each entry it visits, under the fold's cursor, and
%% puts one past the range's end: the fold visits every entry of the range
%% once, none skipped.
txn_fold_writes(#{env := Env, dbi := Dbi}) ->
    {ok, Got} = vonak:transaction(Env, fun(Txn) ->
        vonak:txn_fold(Txn, Dbi, fun(K, _, A) ->
                                         ok = vonak:txn_delete(Txn, Dbi, K),
                                         ok = vonak:txn_put(Txn, Dbi, <<"z", K/binary>>, <<>>),
                                         [K | A]
                                 end, [], [{stop, key(1001)}])
    end),
    {ok, Keys} = Got,
    ?assertEqual([K || {K, _} <- entries(1, 1000)], lists:reverse(Keys)),
    ?assertEqual(not_found, vonak:get(Dbi, key(500))),
    ?assertEqual({ok, <<>>}, vonak:get(Dbi, <<"z", (key(500))/binary>>)),
    ?assertEqual({ok, val(1001)}, vonak:get(Dbi, key(1001))).

txn_fold_ended(#{env := Env, dbi := Dbi}) ->
    {ok, Txn} = vonak:txn_begin(Env),
    ok = vonak:txn_commit(Txn),
    Count = fun(_, _, A) -> A + 1 end,
    ?assertEqual({error, txn_closed}, vonak:txn_fold(Txn, Dbi, Count, 0, [])),
    {Other, OtherDir} = open([]),
    try
        {ok, T2} = vonak:txn_begin(Env),
        [?assertError(badarg, Call())
         || Call <- [fun() -> vonak:txn_fold(T2, vonak_test_util:db(Other), Count, 0, []) end,
                     fun() -> vonak:txn_fold(T2, Dbi, Count, 0, [{stop, 1}]) end,
                     fun() -> vonak:txn_fold(T2, Dbi, Count, 0, x) end,
                     fun() -> vonak_test_util:q(fun(R) -> vonak:nif_txn_iterator(R, T2, Dbi, [{stop, 1}]) end) end]],
        %% A fold that stops early leaves the transaction usable.
        ?assertEqual({ok, 1}, vonak:txn_fold(T2, Dbi, fun(_, _, _) -> {stop, 1} end, 0, [])),
        ?assertEqual(ok, vonak:txn_put(T2, Dbi, key(1), <<"after">>)),
        ?assertEqual(ok, vonak:txn_commit(T2)),
        ?assertEqual({ok, <<"after">>}, vonak:get(Dbi, key(1)))
    after
        ok = vonak:env_close(Other),
        rmdir(OtherDir)
    end.
