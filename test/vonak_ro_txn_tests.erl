%% Read-only transactions, their cursors, and fold.
-module(vonak_ro_txn_tests).
-include_lib("eunit/include/eunit.hrl").

-import(vonak_test_util, [open/1, db/1, db/3, gc/0, wait_until/2, rmdir/1, free_slots/1]).

-define(TIMEOUT, 10000).
-define(READERS_FULL,
        {error, {readers_full, "MDB_READERS_FULL: Environment maxreaders limit reached"}}).
%% LMDB's default number of reader slots, all free on a new environment.
-define(SLOTS, 126).

%% --- fixture ---------------------------------------------------------------

%% An environment whose unnamed database holds a=1, b=2, c=3.
data() ->
    [{<<"a">>, <<"1">>}, {<<"b">>, <<"2">>}, {<<"c">>, <<"3">>}].

fixture(Cases) ->
    vonak_test_util:fixture(foreach, [{max_dbs, 4}], [],
                            fun(Fx = #{main := Dbi}) ->
                                    [ok = vonak:put(Dbi, K, V) || {K, V} <- data()],
                                    Fx#{dbi => Dbi}
                            end, Cases).

%% A named database, empty or created on first use.
named(Env, Name, Flags) ->
    {ok, Dbi} = db(Env, Name, [create | Flags]),
    Dbi.

begin_txn(Env) ->
    {ok, T} = vonak:ro_txn_begin(Env),
    T.

cursor(T, Dbi) ->
    {ok, C} = vonak:ro_txn_cursor_open(T, Dbi),
    C.

%% Runs Fun in a new process and returns its result once the process has
%% ended, so that every term it held is gone.
in_process(Fun) ->
    Parent = self(),
    {Pid, Mon} = spawn_monitor(fun() -> Parent ! {self(), Fun()} end),
    Result = receive {Pid, R} -> R after ?TIMEOUT -> error(no_result) end,
    receive {'DOWN', Mon, process, Pid, normal} -> Result
    after ?TIMEOUT -> error(no_down)
    end.

%% --- read-only transactions ------------------------------------------------

ro_txn_test_() ->
    fixture([{"get of stored and missing keys", fun get_keys/1},
             {"snapshot against a later put", fun snapshot/1},
             {"ended twice, and used after the end", fun end_twice/1},
             {"Dbi of another environment", fun other_env/1},
             {"argument checks", fun bad_args/1},
             {"the transaction keeps its environment open", fun keeps_env/1},
             {"an environment opened read_only", fun read_only_env/1}]).

get_keys(#{env := Env, dbi := Dbi}) ->
    T = begin_txn(Env),
    ?assertEqual({ok, <<"1">>}, vonak:ro_txn_get(T, Dbi, <<"a">>)),
    ?assertEqual(not_found, vonak:ro_txn_get(T, Dbi, <<"zz">>)),
    %% LMDB refuses an empty key.
    ?assertMatch({error, {_, "MDB_BAD_VALSIZE" ++ _}}, vonak:ro_txn_get(T, Dbi, <<>>)),
    ?assertEqual({ok, <<"2">>}, vonak:ro_txn_get(T, Dbi, <<"b">>)),
    %% Another process may use it, one at a time.
    ?assertEqual({ok, <<"3">>}, in_process(fun() -> vonak:ro_txn_get(T, Dbi, <<"c">>) end)),
    ?assertEqual(ok, vonak:ro_txn_commit(T)).

snapshot(#{env := Env, dbi := Dbi}) ->
    Old = begin_txn(Env),
    ok = vonak:put(Dbi, <<"a">>, <<"new">>),
    ok = vonak:put(Dbi, <<"d">>, <<"4">>),
    ?assertEqual({ok, <<"1">>}, vonak:ro_txn_get(Old, Dbi, <<"a">>)),
    ?assertEqual(not_found, vonak:ro_txn_get(Old, Dbi, <<"d">>)),
    New = begin_txn(Env),
    ?assertEqual({ok, <<"new">>}, vonak:ro_txn_get(New, Dbi, <<"a">>)),
    ?assertEqual({ok, <<"4">>}, vonak:ro_txn_get(New, Dbi, <<"d">>)),
    %% The old snapshot is unchanged after the new one was taken.
    ?assertEqual({ok, <<"1">>}, vonak:ro_txn_get(Old, Dbi, <<"a">>)).

end_twice(#{env := Env, dbi := Dbi}) ->
    Ends = [ro_txn_commit, ro_txn_abort],
    lists:foreach(
      fun({First, Second}) ->
              T = begin_txn(Env),
              ?assertEqual(ok, vonak:First(T)),
              ?assertEqual({error, txn_closed}, vonak:Second(T)),
              ?assertEqual({error, txn_closed}, vonak:ro_txn_get(T, Dbi, <<"a">>)),
              ?assertEqual({error, txn_closed}, vonak:ro_txn_cursor_open(T, Dbi))
      end, [{F, S} || F <- Ends, S <- Ends]),
    %% Ending gave the slots back.
    ?assertEqual(?SLOTS, free_slots(Env)).

%% ro_txn_get tests the closing before the environment match;
%% ro_txn_cursor_open tests the match first.
other_env(#{env := Env, dbi := Dbi}) ->
    {Env2, Dir2} = open([]),
    Dbi2 = db(Env2),
    ok = vonak:put(Dbi2, <<"a">>, <<"other">>),
    T = begin_txn(Env),
    T2 = begin_txn(Env2),
    ?assertError(badarg, vonak:ro_txn_get(T, Dbi2, <<"a">>)),
    ?assertError(badarg, vonak:ro_txn_cursor_open(T, Dbi2)),
    ?assertError(badarg, vonak:ro_txn_get(T2, Dbi, <<"a">>)),
    %% The Dbi's environment closed: the RoTxn's one is what is tested.
    ok = vonak:env_close(Env2),
    ?assertError(badarg, vonak:ro_txn_get(T, Dbi2, <<"a">>)),
    ?assertError(badarg, vonak:ro_txn_cursor_open(T, Dbi2)),
    ?assertEqual({error, env_closed}, vonak:ro_txn_get(T2, Dbi, <<"a">>)),
    ?assertEqual({error, env_closed}, vonak:ro_txn_cursor_open(T2, Dbi2)),
    ?assertError(badarg, vonak:ro_txn_cursor_open(T2, Dbi)),
    ?assertEqual({ok, <<"1">>}, vonak:ro_txn_get(T, Dbi, <<"a">>)),
    rmdir(Dir2).

bad_args(#{env := Env, dbi := Dbi}) ->
    T = begin_txn(Env),
    C = cursor(T, Dbi),
    {ok, Txn} = vonak:txn_begin(Env, ?TIMEOUT),
    {ok, WCur} = vonak:txn_cursor_open(Txn, Dbi, ?TIMEOUT),
    Cases =
        [{ro_txn_begin, [X]} || X <- [Dbi, T, C, Txn, make_ref(), env, <<>>]] ++
        [{ro_txn_get, A} || A <- [[Dbi, Dbi, <<"a">>], [Txn, Dbi, <<"a">>], [C, Dbi, <<"a">>],
                                  [T, T, <<"a">>], [T, Env, <<"a">>],
                                  [T, Dbi, "a"], [T, Dbi, a], [T, Dbi, 1]]] ++
        [{F, [X]} || F <- [ro_txn_commit, ro_txn_abort], X <- [Env, Dbi, C, Txn, make_ref()]] ++
        [{ro_txn_cursor_open, A} || A <- [[Dbi, Dbi], [Txn, Dbi], [C, Dbi], [T, Env], [T, T],
                                          [T, <<>>]]] ++
        [{ro_txn_cursor_get, A} || A <- [[T, first], [WCur, first], [Dbi, first],
                                         [C, 1], [C, 1.5], [C, <<"a">>], [C, "first"],
                                         [C, [first]], [C, self()]]] ++
        [{ro_txn_cursor_close, [X]} || X <- [T, WCur, Dbi, Env, make_ref()]],
    [?assertError(badarg, apply(vonak, F, A)) || {F, A} <- Cases],
    ok = vonak:txn_abort(Txn, ?TIMEOUT),
    %% The handles are untouched.
    ?assertEqual({ok, <<"a">>, <<"1">>}, vonak:ro_txn_cursor_get(C, first)),
    ?assertEqual(ok, vonak:ro_txn_commit(T)).

keeps_env(#{dir := _}) ->
    Dir = vonak_test_util:tmpdir(),
    {T, Dbi} = in_process(fun() ->
                                  {Env, _} = vonak_test_util:open(Dir, []),
                                  Dbi = db(Env),
                                  ok = vonak:put(Dbi, <<"k">>, <<"v">>),
                                  {begin_txn(Env), Dbi}
                          end),
    gc(),
    ?assertEqual({ok, <<"v">>}, vonak:ro_txn_get(T, Dbi, <<"k">>)),
    ?assertEqual(ok, vonak:ro_txn_abort(T)),
    rmdir(Dir).

read_only_env(#{env := Env, dir := Dir}) ->
    ok = vonak:env_close(Env),
    {Ro, _} = vonak_test_util:open(Dir, [read_only]),
    Dbi = db(Ro),
    T = begin_txn(Ro),
    ?assertEqual({ok, <<"2">>}, vonak:ro_txn_get(T, Dbi, <<"b">>)),
    ?assertEqual(data(), walk(cursor(T, Dbi), first)),
    ?assertEqual({ok, lists:reverse(data())}, vonak:fold(Ro, Dbi, fun collect/3, [])),
    ?assertEqual(ok, vonak:ro_txn_commit(T)),
    ok = vonak:env_close(Ro).

%% --- reader slots ----------------------------------------------------------

readers_test_() ->
    fixture([{"126 open, then full; collected ones come back", fun readers_full/1}]).

readers_full(#{env := Env, dbi := Dbi}) ->
    Parent = self(),
    {Holder, Mon} = spawn_monitor(fun() ->
                                          ok = hold(Env, Parent),
                                          Parent ! {dropped, self()},
                                          receive stop -> ok end
                                  end),
    receive {held, Holder} -> ok after ?TIMEOUT -> error(not_held) end,
    ?assertEqual(?READERS_FULL, vonak:ro_txn_begin(Env)),
    ?assertEqual(?READERS_FULL, vonak:get(Dbi, <<"a">>)),
    ?assertEqual(?READERS_FULL, vonak:fold(Env, Dbi, fun(_, _, A) -> A end, 0)),
    Holder ! drop,
    receive {dropped, Holder} -> ok after ?TIMEOUT -> error(not_dropped) end,
    %% The holder lives on; only the collector can free its slots.
    gc(),
    wait_until(fun() -> free_slots(Env) =:= ?SLOTS end, 5000),
    ?assertEqual({ok, <<"1">>}, vonak:get(Dbi, <<"a">>)),
    Holder ! stop,
    receive {'DOWN', Mon, process, Holder, normal} -> ok after ?TIMEOUT -> error(no_down) end.

%% Holds every reader slot until told to drop them.
hold(Env, Parent) ->
    Ts = [begin_txn(Env) || _ <- lists:seq(1, ?SLOTS)],
    Parent ! {held, self()},
    receive drop -> length(Ts) =:= ?SLOTS andalso ok end.

%% --- reader slots of a VM killed with SIGKILL -------------------------------

%% A VM killed while it holds snapshots never frees their slots in the lock
%% file, which every VM with the environment open shares; a reader check
%% (when a read meets readers_full, and at every open) clears them.
dead_vm_test_() ->
    Calls = [ro_txn_begin, get, fold, read_only_async_get],
    [{"readers_full, cleared, retried: " ++ atom_to_list(C), {timeout, 60, fun() -> dead_vm_full(C) end}}
     || C <- Calls] ++
        [{"slots back, then rewrites reuse pages", {timeout, 60, fun dead_vm_rewrites/0}},
         {"another VM's open clears them", {timeout, 60, fun dead_vm_open/0}}].

-define(DEAD, 40).

%% The dead VM's slots and this VM's own fill the table; then one more read.
dead_vm_full(Call) ->
    Dir = vonak_test_util:tmpdir(),
    {Env0, _} = vonak_test_util:open(Dir, []),
    ok = vonak:put(db(Env0), <<"k">>, <<"v">>),
    {Env, Dbi} = case Call of
                     read_only_async_get ->
                         ok = vonak:env_close(Env0),
                         {Ro, _} = vonak_test_util:open(Dir, [read_only]),
                         {Ro, db(Ro)};
                     _ ->
                         {Env0, db(Env0)}
                 end,
    with_dead_vm(Dir, {snapshots, ?DEAD}),
    Own = [begin_txn(Env) || _ <- lists:seq(1, ?SLOTS - ?DEAD)],
    Got = case Call of
              ro_txn_begin -> element(1, vonak:ro_txn_begin(Env));
              get -> vonak:get(Dbi, <<"k">>);
              fold -> vonak:fold(Env, Dbi, fun(K, V, A) -> [{K, V} | A] end, []);
              read_only_async_get -> vonak:async_get(Dbi, <<"k">>, ?TIMEOUT)
          end,
    ?assertEqual(expected(Call), Got),
    [ok = vonak:ro_txn_abort(T) || T <- Own],
    gc(),
    ?assertEqual(?SLOTS, free_slots(Env)),
    ok = vonak:env_close(Env),
    rmdir(Dir).

expected(ro_txn_begin) -> ok;
expected(fold) -> {ok, [{<<"k">>, <<"v">>}]};
expected(_) -> {ok, <<"v">>}.

%% One stale slot pins every page freed after its snapshot began: rewrites
%% then grow the file by their whole size each time.
dead_vm_rewrites() ->
    {Env, Dbi, Dir, Size0} = rewrite_setup(),
    with_dead_vm(Dir, {snapshots, 1}),
    ?assertEqual(?SLOTS, free_slots(Env)),
    rewrite_check(Env, Dbi, Dir, Size0).

dead_vm_open() ->
    {Env, Dbi, Dir, Size0} = rewrite_setup(),
    with_dead_vm(Dir, {snapshots, 1}),
    Other = vonak_test_util:start_vm(),
    try
        vonak_test_util:vm_hold(Other, Dir, open),
        rewrite_check(Env, Dbi, Dir, Size0)
    after
        vonak_test_util:stop_vm(element(1, Other))
    end.

%% 500 keys of 2 KB, each value on pages of its own.
rewrite_setup() ->
    Dir = vonak_test_util:tmpdir(),
    {Env, _} = vonak_test_util:open(Dir, [no_sync]),
    Dbi = db(Env),
    rewrite(Env, Dbi, 0),
    {Env, Dbi, Dir, filelib:file_size(filename:join(Dir, "data.mdb"))}.

rewrite_check(Env, Dbi, Dir, Size0) ->
    [rewrite(Env, Dbi, I) || I <- lists:seq(1, 40)],
    Size = filelib:file_size(filename:join(Dir, "data.mdb")),
    %% About 1 MB a round when the pages are pinned.
    ?assert(Size < Size0 + (4 bsl 20)),
    ok = vonak:env_close(Env),
    rmdir(Dir).

rewrite(Env, Dbi, I) ->
    {ok, Txn} = vonak:txn_begin(Env, ?TIMEOUT),
    V = binary:copy(<<I:8>>, 2048),
    [ok = vonak:txn_put(Txn, Dbi, <<K:32>>, V, ?TIMEOUT) || K <- lists:seq(1, 500)],
    ok = vonak:txn_commit(Txn, ?TIMEOUT).

%% A second VM opens Dir, holds what How names, and is killed with SIGKILL.
with_dead_vm(Dir, How) ->
    {Peer, _} = VM = vonak_test_util:start_vm(),
    try
        vonak_test_util:vm_hold(VM, Dir, How),
        vonak_test_util:kill_vm(VM)
    after
        vonak_test_util:stop_vm(Peer)
    end.

%% --- cursors ---------------------------------------------------------------

cursor_test_() ->
    fixture([{"cursor operations", fun cursor_ops/1},
             {"empty database", fun cursor_empty/1},
             {"close, and use after close or after the end", fun cursor_close/1},
             {"cursor outlives the term of its transaction", fun cursor_outlives_txn/1},
             {"dup operations", fun cursor_dups/1}]).

%% Each case runs on a new cursor: the ops in order and what each gives.
cursor_ops(#{env := Env, dbi := Dbi}) ->
    A = {ok, <<"a">>, <<"1">>},
    B = {ok, <<"b">>, <<"2">>},
    C = {ok, <<"c">>, <<"3">>},
    Cases =
        [{[first, next, next, next], [A, B, C, not_found]},
         {[last, prev, prev, prev], [C, B, A, not_found]},
         {[next, next], [A, B]},
         {[prev], [C]},
         {[first, prev], [A, not_found]},
         {[last, next], [C, not_found]},
         {[{set, <<"b">>}, next, get_current], [B, C, C]},
         {[{set, <<"bb">>}], [not_found]},
         {[{set, <<"c">>}, prev_nodup, next_nodup], [C, B, C]},
         {[{set_range, <<"b">>}], [B]},
         {[{set_range, <<"bb">>}, next], [C, not_found]},
         {[{set_range, <<"0">>}], [A]},
         {[{set_range, <<"d">>}], [not_found]},
         %% Terms outside the table move to the first entry.
         {[last, set], [C, A]},
         {[last, no_such_op], [C, A]},
         {[last, {set, "b"}], [C, A]},
         {[last, {other, <<"b">>}], [C, A]},
         {[last, {set, <<"b">>, x}], [C, A]},
         {[last, {next}], [C, A]}],
    T = begin_txn(Env),
    lists:foreach(
      fun({Ops, Expected}) ->
              Cur = cursor(T, Dbi),
              ?assertEqual({Ops, Expected},
                           {Ops, [vonak:ro_txn_cursor_get(Cur, Op) || Op <- Ops]}),
              ok = vonak:ro_txn_cursor_close(Cur)
      end, Cases),
    %% Operations for dup_sort databases are LMDB's errors here.
    Incompatible = {error, {incompatible,
                            "MDB_INCOMPATIBLE: Operation and DB incompatible, or DB flags changed"}},
    Cur = cursor(T, Dbi),
    Refused = [{get_both, Incompatible}, {get_both_range, Incompatible},
               {first_dup, {error, {einval, "Invalid argument"}}},
               {{set, <<"b">>}, B},
               {get_both, Incompatible}, {first_dup, Incompatible}, {last_dup, Incompatible},
               {get_current, B}],
    ?assertEqual(Refused, [{Op, vonak:ro_txn_cursor_get(Cur, Op)} || {Op, _} <- Refused]),
    ?assertEqual(ok, vonak:ro_txn_commit(T)).

cursor_empty(#{env := Env, dbi := Dbi}) ->
    Empty = named(Env, <<"empty">>, []),
    T = begin_txn(Env),
    Cur = cursor(T, Empty),
    [?assertEqual({Op, not_found}, {Op, vonak:ro_txn_cursor_get(Cur, Op)})
     || Op <- [first, last, next, prev, {set, <<"a">>}, {set_range, <<"a">>}, first]],
    %% The unnamed database holds the named one's entry.
    ?assertMatch({ok, <<"a">>, _}, vonak:ro_txn_cursor_get(cursor(T, Dbi), first)).

cursor_close(#{env := Env, dbi := Dbi}) ->
    T = begin_txn(Env),
    Cur = cursor(T, Dbi),
    ?assertEqual(ok, vonak:ro_txn_cursor_close(Cur)),
    ?assertEqual(ok, vonak:ro_txn_cursor_close(Cur)),
    ?assertEqual({error, cur_closed}, vonak:ro_txn_cursor_get(Cur, first)),
    %% Closing a cursor leaves its transaction reading.
    ?assertEqual({ok, <<"1">>}, vonak:ro_txn_get(T, Dbi, <<"a">>)),
    ok = vonak:ro_txn_abort(T),
    lists:foreach(
      fun(End) ->
              T1 = begin_txn(Env),
              Open = cursor(T1, Dbi),
              Closed = cursor(T1, Dbi),
              {ok, _, _} = vonak:ro_txn_cursor_get(Open, first),
              ok = vonak:ro_txn_cursor_close(Closed),
              ok = vonak:End(T1),
              ?assertEqual({error, txn_closed}, vonak:ro_txn_cursor_get(Open, next)),
              ?assertEqual({error, cur_closed}, vonak:ro_txn_cursor_get(Closed, next)),
              ?assertEqual(ok, vonak:ro_txn_cursor_close(Open)),
              ?assertEqual({error, cur_closed}, vonak:ro_txn_cursor_get(Open, next)),
              ?assertEqual(ok, vonak:ro_txn_cursor_close(Open))
      end, [ro_txn_commit, ro_txn_abort]),
    ?assertEqual(?SLOTS, free_slots(Env)).

%% Only the cursor refers to its transaction: the snapshot stays, and so
%% does the reader slot, until the cursor goes too.
cursor_outlives_txn(#{env := Env, dbi := Dbi}) ->
    Parent = self(),
    {Pid, Mon} =
        spawn_monitor(
          fun() ->
                  Cur = cursor_only(Env, Dbi),
                  erlang:garbage_collect(),
                  Parent ! {opened, self()},
                  receive read -> ok end,
                  Walk = walk(Cur, first),
                  Parent ! {read, self(), Walk, vonak:ro_txn_cursor_get(Cur, {set, <<"a">>})}
          end),
    receive {opened, Pid} -> ok after ?TIMEOUT -> error(not_opened) end,
    gc(),
    ok = vonak:put(Dbi, <<"a">>, <<"new">>),
    ok = vonak:put(Dbi, <<"aa">>, <<"5">>),
    ?assertEqual(?SLOTS - 1, free_slots(Env)),
    Pid ! read,
    receive
        {read, Pid, Walk, Set} ->
            ?assertEqual(data(), Walk),
            ?assertEqual({ok, <<"a">>, <<"1">>}, Set)
    after ?TIMEOUT -> error(no_read)
    end,
    receive {'DOWN', Mon, process, Pid, normal} -> ok after ?TIMEOUT -> error(no_down) end,
    gc(),
    wait_until(fun() -> free_slots(Env) =:= ?SLOTS end, 5000).

cursor_only(Env, Dbi) ->
    cursor(begin_txn(Env), Dbi).

walk(Cur, Op) ->
    case vonak:ro_txn_cursor_get(Cur, Op) of
        {ok, K, V} -> [{K, V} | walk(Cur, next)];
        not_found -> []
    end.

cursor_dups(#{env := Env}) ->
    Dups = named(Env, <<"dups">>, [dup_sort]),
    [ok = vonak:put(Dups, K, V)
     || {K, V} <- [{<<"k1">>, <<"v2">>}, {<<"k1">>, <<"v1">>}, {<<"k1">>, <<"v3">>},
                   {<<"k2">>, <<"w">>}]],
    T = begin_txn(Env),
    Cur = cursor(T, Dups),
    %% No dup position yet.
    ?assertMatch({error, {einval, _}}, vonak:ro_txn_cursor_get(Cur, first_dup)),
    Steps = [{{set, <<"k1">>}, <<"k1">>, <<"v1">>},
             {next_dup, <<"k1">>, <<"v2">>},
             {next_dup, <<"k1">>, <<"v3">>},
             {next_dup, none, none},
             %% LMDB itself leaves the key out for these two.
             {first_dup, <<"k1">>, <<"v1">>},
             {last_dup, <<"k1">>, <<"v3">>},
             {prev_dup, <<"k1">>, <<"v2">>},
             {next_nodup, <<"k2">>, <<"w">>},
             {next_dup, none, none},
             {prev_nodup, <<"k1">>, <<"v3">>},
             {first, <<"k1">>, <<"v1">>},
             {next, <<"k1">>, <<"v2">>}],
    lists:foreach(
      fun({Op, none, none}) ->
              ?assertEqual({Op, not_found}, {Op, vonak:ro_txn_cursor_get(Cur, Op)});
         ({Op, any, V}) ->
              ?assertMatch({Op, {ok, _, V}}, {Op, vonak:ro_txn_cursor_get(Cur, Op)});
         ({Op, K, V}) ->
              ?assertEqual({Op, {ok, K, V}}, {Op, vonak:ro_txn_cursor_get(Cur, Op)})
      end, Steps),
    %% No term carries a value to look up: an error term, no crash.
    [?assertMatch({error, {_, _}}, vonak:ro_txn_cursor_get(Cur, Op))
     || Op <- [get_both, get_both_range]].

%% --- after the environment is closed ---------------------------------------

closed_test_() ->
    fixture([{"calls on handles of a closed environment", fun closed_env/1}]).

closed_env(#{dir := _}) ->
    Dir = vonak_test_util:tmpdir(),
    Results =
        in_process(
          fun() ->
                  {Env, _} = vonak_test_util:open(Dir, []),
                  Dbi = db(Env),
                  ok = vonak:put(Dbi, <<"a">>, <<"1">>),
                  T = begin_txn(Env),
                  Ended = begin_txn(Env),
                  ok = vonak:ro_txn_commit(Ended),
                  Cur = cursor(T, Dbi),
                  Closed = cursor(T, Dbi),
                  ok = vonak:ro_txn_cursor_close(Closed),
                  _Dropped = cursor(begin_txn(Env), Dbi),
                  ok = vonak:env_close(Env),
                  [{F, A, apply(vonak, F, A)}
                   || {F, A} <- [{ro_txn_begin, [Env]},
                                 {ro_txn_get, [T, Dbi, <<"a">>]},
                                 {ro_txn_commit, [T]},
                                 {ro_txn_abort, [T]},
                                 {ro_txn_commit, [Ended]},
                                 {ro_txn_cursor_open, [T, Dbi]},
                                 {ro_txn_cursor_get, [Cur, first]},
                                 {ro_txn_cursor_get, [Closed, first]},
                                 {ro_txn_cursor_close, [Cur]},
                                 {ro_txn_cursor_close, [Closed]}]]
          end),
    [?assertEqual({F, {error, env_closed}}, {F, R}) || {F, _, R} <- Results],
    %% Every handle of the process is gone; their destructors skip LMDB.
    gc(),
    {Env2, _} = vonak_test_util:open(Dir, []),
    ?assertEqual({ok, [{<<"a">>, <<"1">>}]},
                 vonak:fold(Env2, db(Env2), fun(K, V, Acc) -> [{K, V} | Acc] end, [])),
    ?assertEqual(?SLOTS, free_slots(Env2)),
    ok = vonak:env_close(Env2),
    rmdir(Dir).

%% --- fold ------------------------------------------------------------------

fold_test_() ->
    fixture([{"fold over a database", fun fold_all/1},
             {"fold from a start key", fun fold_from/1},
             {"fold with a fun that raises", fun fold_raises/1},
             {"fold errors", fun fold_errors/1}]).

collect(K, V, Acc) -> [{K, V} | Acc].

fold_all(#{env := Env, dbi := Dbi}) ->
    ok = vonak:put(Dbi, <<"ab">>, <<"x">>),
    ok = vonak:put(Dbi, <<"0">>, <<"y">>),
    Expected = [{<<"0">>, <<"y">>}, {<<"a">>, <<"1">>}, {<<"ab">>, <<"x">>},
                {<<"b">>, <<"2">>}, {<<"c">>, <<"3">>}],
    ?assertEqual({ok, lists:reverse(Expected)}, vonak:fold(Env, Dbi, fun collect/3, [])),
    Empty = named(Env, <<"empty">>, []),
    ?assertEqual({ok, acc0}, vonak:fold(Env, Empty, fun collect/3, acc0)),
    ?assertEqual(?SLOTS, free_slots(Env)).

fold_from(#{env := Env, dbi := Dbi}) ->
    Keys = fun(L) -> [K || {K, _} <- lists:reverse(L)] end,
    Cases = [{<<"a">>, [<<"a">>, <<"b">>, <<"c">>]},
             {<<"b">>, [<<"b">>, <<"c">>]},
             {<<"bb">>, [<<"c">>]},
             {<<"c">>, [<<"c">>]},
             {<<"d">>, []},
             {<<"0">>, [<<"a">>, <<"b">>, <<"c">>]},
             %% Every key is not smaller than the empty one, though LMDB
             %% refuses an empty key to position at.
             {<<>>, [<<"a">>, <<"b">>, <<"c">>]}],
    [?assertEqual({Start, Expected},
                  {Start, begin {ok, L} = vonak:fold(Env, Dbi, fun collect/3, [], Start),
                                Keys(L) end})
     || {Start, Expected} <- Cases],
    %% What fold cannot use raises badarg, as the native functions do.
    Bad = [fun() -> vonak:fold(Env, Dbi, fun collect/3, [], "a") end,
           fun() -> vonak:fold(Env, Dbi, fun collect/3, [], a) end,
           fun() -> vonak:fold(Env, Dbi, fun collect/3, [], [<<"a">>]) end,
           fun() -> vonak:fold(Env, Dbi, fun(_, _) -> ok end, []) end,
           fun() -> vonak:fold(Env, Dbi, not_a_fun, []) end,
           fun() -> vonak:fold(Env, Dbi, fun(_, _) -> ok end, [], <<>>) end,
           fun() -> vonak:fold(Env, Dbi, fun(_, _) -> ok end, [], <<"a">>) end],
    ?assertEqual([{error, badarg} || _ <- Bad],
                 [try F() of R -> {returned, R} catch C:E -> {C, E} end || F <- Bad]),
    ?assertEqual(?SLOTS, free_slots(Env)).

%% Each fold ends its snapshot and closes its cursor on the way out, so
%% more folds than there are reader slots fail only by their fun.
fold_raises(#{env := Env, dbi := Dbi}) ->
    Raise = fun(error) -> fun(<<"b">>, _, _) -> error(boom); (_, _, A) -> A end;
               (throw) -> fun(<<"b">>, _, _) -> throw(boom); (_, _, A) -> A end;
               (exit) -> fun(<<"b">>, _, _) -> exit(boom); (_, _, A) -> A end
            end,
    [?assertEqual({Class, boom},
                  try vonak:fold(Env, Dbi, Raise(Class), 0) catch C:R -> {C, R} end)
     || _ <- lists:seq(1, 70), Class <- [error, throw, exit]],
    ?assertEqual(?SLOTS, free_slots(Env)),
    ?assertEqual({ok, 3}, vonak:fold(Env, Dbi, fun(_, _, N) -> N + 1 end, 0)).

fold_errors(#{env := Env, dbi := Dbi}) ->
    {Env2, Dir2} = open([]),
    Dbi2 = db(Env2),
    ?assertError(badarg, vonak:fold(Env, Dbi2, fun collect/3, [])),
    ok = vonak:env_close(Env2),
    ?assertEqual({error, env_closed}, vonak:fold(Env2, Dbi2, fun collect/3, [])),
    ?assertEqual(?SLOTS, free_slots(Env)),
    ?assertMatch({ok, [_, _, _]}, vonak:fold(Env, Dbi, fun collect/3, [])),
    rmdir(Dir2).

%% --- concurrency -----------------------------------------------------------

concurrency_test_() ->
    fixture([{"readers and writers while the environment closes", fun close_under_load/1},
             {"one transaction and cursor shared by several processes", fun shared_handles/1}]).

keys() ->
    [integer_to_binary(I) || I <- lists:seq(100, 160)].

%% Every worker checks each answer against what its call may return and
%% ends normally once it has seen the environment closed.
close_under_load(#{env := Env, dbi := Dbi}) ->
    load_and_close(Env, Dbi, fun() -> vonak:env_close(Env) end),
    Closers = [fun(E, _) -> vonak:env_close(E) end,
               fun(_, D) -> vonak:env_close_by_name(D) end,
               fun(_, D) -> vonak:env_close_by_name(D) end],
    lists:foreach(
      fun(Closer) ->
              {E, D} = open([]),
              load_and_close(E, db(E), fun() -> Closer(E, D) end),
              rmdir(D)
      end, Closers).

load_and_close(Env, Dbi, Close) ->
    [ok = vonak:put(Dbi, K, K) || K <- keys()],
    Parent = self(),
    Roles = lists:duplicate(8, reader) ++ lists:duplicate(2, dropper)
        ++ [putter, putter, async_putter, async_putter],
    Workers = [spawn_monitor(fun() -> rand:seed(exsss), work(Role, Env, Dbi, Parent, 0) end)
               || Role <- Roles],
    [receive
         {warm, Pid} -> ok;
         {'DOWN', Mon, process, Pid, Why} -> error({ended_before_close, Why})
     after ?TIMEOUT -> error({not_warm, Pid})
     end || {Pid, Mon} <- Workers],
    ?assertEqual(ok, Close()),
    Ends = [receive {'DOWN', Mon, process, Pid, Why} -> Why
            after ?TIMEOUT -> exit(Pid, kill), no_end
            end || {Pid, Mon} <- Workers],
    ?assertEqual([normal || _ <- Workers], Ends),
    %% What the workers left behind is collected after the close.
    gc(),
    ?assertEqual({error, env_closed}, vonak:ro_txn_begin(Env)).

-define(WARM_ROUNDS, 20).
-define(MAX_ROUNDS, 1000000).

work(_Role, _Env, _Dbi, _Parent, ?MAX_ROUNDS) ->
    exit(close_never_seen);
work(Role, Env, Dbi, Parent, N) ->
    N =:= ?WARM_ROUNDS andalso (Parent ! {warm, self()}),
    Status = round(Role, Env, Dbi),
    %% Frees the slots of the handles the round left behind.
    erlang:garbage_collect(),
    case Status of
        closed when N >= ?WARM_ROUNDS -> ok;
        _ -> work(Role, Env, Dbi, Parent, N + 1)
    end.

key() ->
    Keys = keys(),
    lists:nth(rand:uniform(length(Keys)), Keys).

%% One round of a role: closed once the environment answered env_closed.
round(reader, Env, Dbi) ->
    case ok(ro_txn_begin, vonak:ro_txn_begin(Env)) of
        {ok, T} ->
            ok(ro_txn_get, vonak:ro_txn_get(T, Dbi, key())),
            ok(get, vonak:get(Dbi, key())),
            case ok(ro_txn_cursor_open, vonak:ro_txn_cursor_open(T, Dbi)) of
                {ok, C} ->
                    [ok(ro_txn_cursor_get, vonak:ro_txn_cursor_get(C, Op))
                     || Op <- [first, next, next, {set_range, key()}, next, prev, last, next]],
                    rand:uniform(2) =:= 1 andalso ok(ro_txn_cursor_close, vonak:ro_txn_cursor_close(C));
                _ ->
                    ok
            end,
            case rand:uniform(6) of
                1 -> left_to_collector;
                N when N rem 2 =:= 0 -> ok(ro_txn_commit, vonak:ro_txn_commit(T));
                _ -> ok(ro_txn_abort, vonak:ro_txn_abort(T))
            end,
            open;
        {error, env_closed} ->
            closed;
        ?READERS_FULL ->
            open
    end;
round(dropper, Env, Dbi) ->
    %% Leaves its handles to the collector, which then races the close.
    drop_handles(Env, Dbi);
round(putter, _Env, Dbi) ->
    status(ok(put, vonak:put(Dbi, key(), integer_to_binary(rand:uniform(1000)))));
round(async_putter, _Env, Dbi) ->
    status(ok(async_put, vonak:async_put(Dbi, key(), <<"async">>, ?TIMEOUT))).

drop_handles(Env, Dbi) ->
    case ok(ro_txn_begin, vonak:ro_txn_begin(Env)) of
        {ok, T} ->
            case ok(ro_txn_cursor_open, vonak:ro_txn_cursor_open(T, Dbi)) of
                {ok, C} -> status(ok(ro_txn_cursor_get, vonak:ro_txn_cursor_get(C, first)));
                R -> status(R)
            end;
        R ->
            status(R)
    end.

status({error, env_closed}) -> closed;
status(_) -> open.

%% Returns the answer if its function may give it, else the worker fails.
ok(F, R) ->
    allowed(F, R) orelse exit({not_allowed, F, R}),
    R.

allowed(_, {error, env_closed}) -> true;
%% The collector runs destructors some time after it drops the last term,
%% so slots left to it may all be taken for a while.
allowed(F, ?READERS_FULL) -> lists:member(F, [ro_txn_begin, get]);
allowed(F, {ok, H}) when F =:= ro_txn_begin; F =:= ro_txn_cursor_open -> is_reference(H);
allowed(F, {ok, V}) when F =:= ro_txn_get; F =:= get -> is_binary(V);
allowed(ro_txn_cursor_get, {ok, K, V}) -> is_binary(K) andalso is_binary(V);
allowed(ro_txn_cursor_get, not_found) -> true;
allowed(F, ok) -> lists:member(F, [ro_txn_commit, ro_txn_abort, ro_txn_cursor_close,
                                   put, async_put]);
allowed(_, _) -> false.

%% Several processes use one RoTxn and one RoCur at once while two others
%% end the transaction and one closes the cursor.
shared_handles(#{env := Env, dbi := Dbi}) ->
    [ok = vonak:put(Dbi, K, K) || K <- keys()],
    lists:foreach(fun(_) -> shared_round(Env, Dbi) end, lists:seq(1, 30)),
    ?assertEqual(?SLOTS, free_slots(Env)).

shared_round(Env, Dbi) ->
    T = begin_txn(Env),
    C = cursor(T, Dbi),
    Parent = self(),
    Users = [spawn_monitor(fun() -> use(Kind, T, C, Dbi, Parent, false) end)
             || Kind <- [walk, walk, get, own_cursor]],
    [receive {started, Pid} -> ok after ?TIMEOUT -> error(not_started) end
     || {Pid, _} <- Users],
    Ender = fun(F) -> spawn_monitor(fun() -> Parent ! {ended, self(), F(C, T)} end) end,
    Enders = [Ender(fun(_, Txn) -> vonak:ro_txn_commit(Txn) end),
              Ender(fun(_, Txn) -> vonak:ro_txn_abort(Txn) end),
              Ender(fun(Cur, _) -> vonak:ro_txn_cursor_close(Cur) end)],
    [A1, A2, Closed] = [receive {ended, Pid, R} -> R after ?TIMEOUT -> no_answer end
                        || {Pid, _} <- Enders],
    %% The ends are serialised: exactly one of them ends the transaction.
    ?assertEqual([ok, {error, txn_closed}], lists:sort([A1, A2])),
    ?assertEqual(ok, Closed),
    All = Users ++ Enders,
    Ends = [receive {'DOWN', Mon, process, Pid, Why} -> Why
            after ?TIMEOUT -> exit(Pid, kill), no_end
            end || {Pid, Mon} <- All],
    ?assertEqual([normal || _ <- All], Ends),
    ?assertEqual({error, txn_closed}, vonak:ro_txn_get(T, Dbi, key())),
    ?assertEqual({error, cur_closed}, vonak:ro_txn_cursor_get(C, next)).

%% Loops until the shared transaction (or cursor) is seen ended.
use(Kind, T, C, Dbi, Parent, Started) ->
    Started orelse (Parent ! {started, self()}),
    case shared_call(Kind, T, C, Dbi) of
        done -> ok;
        more -> use(Kind, T, C, Dbi, Parent, true)
    end.

shared_call(walk, _T, C, _Dbi) ->
    Op = case rand:uniform(4) of 1 -> first; 2 -> {set_range, key()}; _ -> next end,
    case vonak:ro_txn_cursor_get(C, Op) of
        {ok, K, V} when is_binary(K), is_binary(V) -> more;
        not_found -> more;
        {error, E} when E =:= txn_closed; E =:= cur_closed -> done;
        R -> exit({not_allowed, ro_txn_cursor_get, R})
    end;
shared_call(get, T, _C, Dbi) ->
    case vonak:ro_txn_get(T, Dbi, key()) of
        {ok, V} when is_binary(V) -> more;
        {error, txn_closed} -> done;
        R -> exit({not_allowed, ro_txn_get, R})
    end;
shared_call(own_cursor, T, _C, Dbi) ->
    case vonak:ro_txn_cursor_open(T, Dbi) of
        {ok, Own} ->
            R = vonak:ro_txn_cursor_get(Own, last),
            ok = vonak:ro_txn_cursor_close(Own),
            case R of
                {ok, _, _} -> more;
                {error, txn_closed} -> done;
                _ -> exit({not_allowed, ro_txn_cursor_get, R})
            end;
        {error, txn_closed} ->
            done;
        R ->
            exit({not_allowed, ro_txn_cursor_open, R})
    end.
