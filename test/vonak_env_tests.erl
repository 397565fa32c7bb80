%% Environments: open, options, error terms, the worker's queues, closing.
-module(vonak_env_tests).
-include_lib("eunit/include/eunit.hrl").

-import(vonak_test_util, [open/1, open/2, db/1, db/3, q/1, tmpdir/0, rmdir/1, gc/0, wait_until/2]).

-define(WAIT, 10000).

%% --- open ----------------------------------------------------------------

open_close_test() ->
    {Env, Dir} = open([]),
    Dbi = db(Env),
    ok = vonak:put(Dbi, <<"k">>, <<"v">>),
    ?assertEqual({ok, <<"v">>}, vonak:get(Dbi, <<"k">>)),
    ?assertEqual(ok, vonak:env_close(Env)),
    ?assertEqual({error, env_closed}, vonak:get(Dbi, <<"k">>)),
    ?assertEqual({now, {error, env_closed}}, q(fun(R) -> vonak:nif_async_get(R, Dbi, <<"k">>) end)),
    rmdir(Dir).

%% Options that open: the map size is visible as the size of a write_map
%% data file, which LMDB sets to the map size.
accepted_options_test_() ->
    Cases = [{[], undefined},
             {[no_meta_sync, no_sync, bogus], undefined},
             {[{other, 1}], undefined},
             {[no_sync | foo], undefined},
             {[write_map, {map_size, 4294967296}], 4294967296},
             {[write_map, {map_size, 1}, {map_size, 2097152}], 2097152},
             {[write_map, {max_dbs, 4294967295}], 1073741824}],
    [{lists:flatten(io_lib:format("~p", [Opts])),
      fun() ->
              {Env, Dir} = open(Opts),
              case Size of
                  undefined -> ok;
                  _ -> ?assertEqual(Size, filelib:file_size(filename:join(Dir, "data.mdb")))
              end,
              ok = vonak:env_close(Env),
              rmdir(Dir)
      end} || {Opts, Size} <- Cases].

read_only_option_test() ->
    {Env, Dir} = open([]),
    ok = vonak:put(db(Env), <<"k">>, <<"v">>),
    ok = vonak:env_close(Env),
    {Ro, Dir} = open(Dir, [read_only]),
    Dbi = db(Ro),
    ?assertEqual({ok, <<"v">>}, vonak:get(Dbi, <<"k">>)),
    ?assertEqual({ok, <<"v">>}, q(fun(R) -> vonak:nif_async_get(R, Dbi, <<"k">>) end)),
    ?assertMatch({error, {eacces, _}}, vonak:put(Dbi, <<"k">>, <<"w">>)),
    ok = vonak:env_close(Ro),
    rmdir(Dir).

no_subdir_option_test() ->
    Dir = tmpdir(),
    File = filename:join(Dir, "single"),
    {Env, _} = open(File, [no_subdir]),
    ok = vonak:put(db(Env), <<"k">>, <<"v">>),
    ok = vonak:env_close(Env),
    ?assert(filelib:is_regular(File)),
    rmdir(Dir).

%% Each case raises badarg; the first failing check decides, so a bad Ref
%% wins over everything after it.
badarg_test_() ->
    Dir = "/tmp",
    Ref = make_ref(),
    Long = lists:duplicate(4096, $a),
    Cases = [{not_a_ref, Dir, []},
             {Ref, list_to_binary(Dir), []},
             {Ref, Dir, no_list},
             {Ref, [$/, 256], []},
             {Ref, [$/, foo], []},
             {Ref, Long, []},
             {Ref, "/tmp/a" ++ [0] ++ "b", []},
             {Ref, Dir, [{map_size, -1}]},
             {Ref, Dir, [{map_size, foo}]},
             {Ref, Dir, [{max_dbs, 4294967296}]},
             {Ref, Dir, [{max_dbs, foo}]},
             {Ref, Dir, [{map_size}]},
             {Ref, Dir, [42]},
             {Ref, Dir, [{a, b, c}]},
             {Ref, Dir, [no_sync, "str"]}],
    [?_assertError(badarg, vonak:nif_env_open(R, P, O)) || {R, P, O} <- Cases].

path_of_4095_characters_is_used_whole_test() ->
    Base = tmpdir(),
    Deep = filename:join(Base, lists:duplicate(4095 - length(Base) - 1, $d)),
    ?assertEqual(4095, length(Deep)),
    %% Too long for the file system, but it reaches LMDB uncut.
    ?assertMatch({error, {enametoolong, _}}, q(fun(R) -> vonak:nif_env_open(R, Deep, []) end)),
    rmdir(Base).

%% Error terms as the library reports them: the code's atom (the VM's errno
%% name where LMDB has none) and LMDB's own text.
error_terms_test() ->
    Dir = tmpdir(),
    Missing = filename:join(Dir, "missing"),
    NotLmdb = filename:join(Dir, "not-lmdb"),
    ok = file:write_file(NotLmdb, binary:copy(<<"x">>, 8192)),
    {Env, _} = open(subdir(Dir, "env"), []),
    Dbi = db(Env),
    {Small, _} = open(subdir(Dir, "small"), [{map_size, 65536}]),
    Full = db(Small),
    Cases =
        [{enoent, "No such file or directory",
          q(fun(R) -> vonak:nif_env_open(R, Missing, []) end)},
         {unknown, "MDB_INVALID: File is not an LMDB file",
          q(fun(R) -> vonak:nif_env_open(R, NotLmdb, [no_subdir]) end)},
         {dbs_full, "MDB_DBS_FULL: Environment maxdbs limit reached",
          db(Env, <<"named">>, [create])},
         {unknown, "MDB_BAD_VALSIZE: Unsupported size of key/DB name/data, or wrong DUPFIXED size",
          vonak:put(Dbi, <<>>, <<"v">>)},
         {map_full, "MDB_MAP_FULL: Environment mapsize limit reached",
          fill(Full, 0)}],
    [?assertEqual({error, {Atom, Text}}, Got) || {Atom, Text, Got} <- Cases],
    ok = vonak:env_close(Env),
    ok = vonak:env_close(Small),
    rmdir(Dir).

subdir(Dir, Name) ->
    Sub = filename:join(Dir, Name),
    ok = file:make_dir(Sub),
    Sub.

fill(Dbi, N) ->
    case vonak:put(Dbi, <<N:32>>, binary:copy(<<"v">>, 1000)) of
        ok -> fill(Dbi, N + 1);
        Error -> Error
    end.

failed_open_leaves_no_trace_test() ->
    Dir = tmpdir(),
    Missing = filename:join(Dir, "missing"),
    ?assertMatch({error, {enoent, _}}, q(fun(R) -> vonak:nif_env_open(R, Missing, []) end)),
    ?assertEqual({error, not_found}, vonak:nif_env_close_by_name(Missing)),
    {Env, _} = open(Dir, []),
    ok = vonak:env_close(Env),
    rmdir(Dir).

%% A reply is told apart only by its Ref.
replies_carry_their_ref_test() ->
    {Env, Dir} = open([]),
    Dbi = db(Env),
    Refs = [make_ref() || _ <- lists:seq(1, 200)],
    [ok = vonak:nif_async_put(R, Dbi, <<I:32>>, <<I:32>>)
     || {I, R} <- lists:zip(lists:seq(1, 200), Refs)],
    %% Replies of one queue come in the order of the calls.
    Got = [receive {vonak, R, Res} -> {R, Res} after ?WAIT -> timeout end || _ <- Refs],
    ?assertEqual([{R, ok} || R <- Refs], Got),
    ok = vonak:env_close(Env),
    rmdir(Dir).

%% --- closing -------------------------------------------------------------

close_twice_and_racing_closes_test() ->
    {Env, Dir} = open([]),
    Self = self(),
    Pids = [spawn_link(fun() -> Self ! {closed, self(), vonak:env_close(Env)} end)
            || _ <- lists:seq(1, 20)],
    [receive {closed, P, R} -> ?assertEqual(ok, R) after ?WAIT -> error(timeout) end || P <- Pids],
    ?assertEqual(ok, vonak:env_close(Env)),
    ?assertEqual({error, not_found}, vonak:nif_env_close_by_name(Dir)),
    rmdir(Dir).

close_by_name_test() ->
    {Env, Dir} = open([]),
    Dbi = db(Env),
    ?assertEqual(ok, vonak:nif_env_close_by_name(Dir)),
    ?assertEqual({error, not_found}, vonak:nif_env_close_by_name(Dir)),
    ?assertEqual({error, env_closed}, vonak:get(Dbi, <<"k">>)),
    ?assertEqual(ok, vonak:env_close(Env)),
    ?assertError(badarg, vonak:nif_env_close_by_name(<<"/tmp">>)),
    ?assertError(badarg, vonak:nif_env_close_by_name(lists:duplicate(4096, $a))),
    ?assertEqual({error, not_found}, vonak:env_close_by_name(<<"/nonexistent/x">>)),
    rmdir(Dir).

%% The registry is newest first: with two environments open at one path
%% the first close by name takes the newer one.
close_by_name_newest_first_test() ->
    Dir = tmpdir(),
    {Old, _} = open(Dir, []),
    {New, _} = open(Dir, []),
    OldDbi = db(Old),
    NewDbi = db(New),
    ok = vonak:nif_env_close_by_name(Dir),
    ?assertEqual({error, env_closed}, vonak:get(NewDbi, <<"k">>)),
    ?assertEqual(not_found, vonak:get(OldDbi, <<"k">>)),
    ok = vonak:nif_env_close_by_name(Dir),
    ?assertEqual({error, env_closed}, vonak:get(OldDbi, <<"k">>)),
    ?assertEqual({error, not_found}, vonak:nif_env_close_by_name(Dir)),
    rmdir(Dir).

close_all_test() ->
    Opened = [open([]) || _ <- lists:seq(1, 3)],
    Dbis = [db(Env) || {Env, _} <- Opened],
    ?assertEqual(ok, vonak:env_close_all()),
    [?assertEqual({error, env_closed}, vonak:get(D, <<"k">>)) || D <- Dbis],
    [?assertEqual({error, not_found}, vonak:nif_env_close_by_name(Dir)) || {_, Dir} <- Opened],
    ?assertEqual(ok, vonak:env_close_all()),
    [rmdir(Dir) || {_, Dir} <- Opened],
    ok.

close_badarg_test() ->
    {Env, Dir} = open([]),
    Dbi = db(Env),
    ?assertError(badarg, vonak:env_close(Dbi)),
    ?assertError(badarg, vonak:env_close(make_ref())),
    ok = vonak:env_close(Env),
    rmdir(Dir).

%% Dropping every term of an environment closes it through its destructor.
destructor_closes_test() ->
    Dir = tmpdir(),
    Self = self(),
    Pid = spawn(fun() ->
                        {Env, _} = open(Dir, []),
                        ok = vonak:put(db(Env), <<"k">>, <<"v">>),
                        Self ! opened
                end),
    receive opened -> ok after ?WAIT -> error(timeout) end,
    wait_down(Pid),
    wait_until(fun() -> gc(), vonak:nif_env_close_by_name(Dir) =:= {error, not_found} end, ?WAIT),
    %% The data is there for the next open.
    {Env2, _} = open(Dir, []),
    ?assertEqual({ok, <<"v">>}, vonak:get(db(Env2), <<"k">>)),
    ok = vonak:env_close(Env2),
    rmdir(Dir).

%% Queued work still answered when the close comes: the general queue's
%% operations run, or are answered env_closed, each exactly once.
close_with_queued_work_test() ->
    {Env, Dir} = open([]),
    Dbi = db(Env),
    Refs = [begin R = make_ref(), ok = vonak:nif_async_put(R, Dbi, <<I:32>>, <<I:32>>), R end
            || I <- lists:seq(1, 2000)],
    ok = vonak:env_close(Env),
    Results = [receive {vonak, R, Res} -> Res after ?WAIT -> timeout end || R <- Refs],
    ?assertEqual([], [X || X <- Results, X =/= ok, X =/= {error, env_closed}]),
    ?assertEqual(0, count_messages()),
    rmdir(Dir).

%% A close while the worker holds a write transaction open and idle: the
%% transaction is aborted and what waits behind it is answered env_closed.
close_aborts_open_transaction_test() ->
    {Env, Dir} = open([]),
    Dbi = db(Env),
    {ok, Txn} = q(fun(R) -> vonak:nif_txn_begin(R, Env) end),
    ok = q(fun(R) -> vonak:nif_txn_put(R, Txn, Dbi, <<"k">>, <<"v">>) end),
    Waiting = make_ref(),
    ok = vonak:nif_async_get(Waiting, Dbi, <<"k">>),
    ok = vonak:env_close(Env),
    receive {vonak, Waiting, W} -> ?assertEqual({error, env_closed}, W) after ?WAIT -> error(timeout) end,
    ?assertEqual({now, {error, env_closed}}, q(fun(R) -> vonak:nif_txn_commit(R, Txn) end)),
    {Env2, _} = open(Dir, []),
    ?assertEqual(not_found, vonak:get(db(Env2), <<"k">>)),
    ok = vonak:env_close(Env2),
    rmdir(Dir).

%% The last reference goes on the worker itself: a queued operation holds
%% the only handle when its handler finishes. The worker cannot join itself;
%% it ends, and a later call joins its thread.
last_reference_released_on_worker_test() ->
    Dir = tmpdir(),
    Before = threads(),
    Self = self(),
    Pid = spawn(fun() ->
                        {Env, _} = open(Dir, []),
                        Dbi = db(Env),
                        Refs = [begin R = make_ref(),
                                      ok = vonak:nif_async_put(R, Dbi, <<I:32>>, <<"v">>), R end
                                || I <- lists:seq(1, 500)],
                        Self ! {queued, Refs}
                end),
    Refs = receive {queued, Rs} -> Rs after ?WAIT -> error(timeout) end,
    wait_down(Pid),
    gc(),
    %% The worker's thread ends once the last put has run; probing with a
    %% close by name instead would close the environment under the puts.
    wait_until(fun() -> threads() =< Before end, ?WAIT),
    ?assertEqual({error, not_found}, vonak:nif_env_close_by_name(Dir)),
    ?assertEqual(500, length(Refs)),
    %% The next close (or open) joins the thread left behind.
    ok = vonak:env_close_all(),
    wait_until(fun() -> threads() =< Before end, ?WAIT),
    {Env2, _} = open(Dir, []),
    ?assertEqual({ok, <<"v">>}, vonak:get(db(Env2), <<500:32>>)),
    ok = vonak:env_close(Env2),
    rmdir(Dir).

%% An opener that is gone before its {ok, Env} arrives: the environment
%% nobody can reach is closed and its thread joined.
opener_gone_before_reply_test() ->
    Dir = tmpdir(),
    Before = threads(),
    Pids = [spawn(fun() -> ok = vonak:nif_env_open(make_ref(), Dir, []) end) || _ <- lists:seq(1, 10)],
    [wait_down(P) || P <- Pids],
    wait_until(fun() -> vonak:nif_env_close_by_name(Dir) =:= {error, not_found} end, ?WAIT),
    ok = vonak:env_close_all(),
    wait_until(fun() -> ok = vonak:env_close_all(), threads() =< Before end, ?WAIT),
    rmdir(Dir).

%% --- concurrency -----------------------------------------------------------

%% Many processes each open, use and close environments of their own, while
%% closes of all environments race them. No thread is left behind.
many_environments_at_once_test_() ->
    {timeout, 60, fun() ->
        Before = threads(),
        Self = self(),
        Closer = spawn_link(fun() -> close_all_loop(Self) end),
        Workers = [spawn_monitor(fun() -> exit(env_cycle(5)) end) || _ <- lists:seq(1, 16)],
        Outcomes = [receive {'DOWN', M, process, P, R} -> R after 60000 -> timeout end
                    || {P, M} <- Workers],
        Closer ! stop,
        receive closer_done -> ok after ?WAIT -> error(timeout) end,
        ?assertEqual([], [O || O <- Outcomes, O =/= ok]),
        ok = vonak:env_close_all(),
        wait_until(fun() -> ok = vonak:env_close_all(), threads() =< Before end, ?WAIT)
    end}.

env_cycle(0) ->
    ok;
env_cycle(N) ->
    Dir = tmpdir(),
    Result =
        case q(fun(R) -> vonak:nif_env_open(R, Dir, []) end) of
            {ok, Env} ->
                case db_or_closed(Env) of
                    {ok, Dbi} ->
                        R1 = vonak:put(Dbi, <<"k">>, <<"v">>),
                        R2 = vonak:get(Dbi, <<"k">>),
                        R3 = q(fun(R) -> vonak:nif_async_get(R, Dbi, <<"k">>) end),
                        ok = vonak:env_close(Env),
                        allowed([R1, R2, R3]);
                    closed ->
                        ok
                end;
            Other ->
                {open_failed, Other}
        end,
    rmdir(Dir),
    case Result of
        ok -> env_cycle(N - 1);
        Bad -> Bad
    end.

db_or_closed(Env) ->
    case q(fun(R) -> vonak:nif_db_open(R, Env, <<>>, []) end) of
        {ok, Dbi} -> {ok, Dbi};
        {now, {error, env_closed}} -> closed;
        {error, env_closed} -> closed
    end.

allowed(Results) ->
    Ok = fun(ok) -> true;
            ({ok, <<"v">>}) -> true;
            ({error, env_closed}) -> true;
            ({now, {error, env_closed}}) -> true;
            (_) -> false
         end,
    case [R || R <- Results, not Ok(R)] of
        [] -> ok;
        Bad -> {unexpected, Bad}
    end.

close_all_loop(Parent) ->
    receive
        stop -> Parent ! closer_done
    after 5 ->
            ok = vonak:env_close_all(),
            close_all_loop(Parent)
    end.

%% Direct and queued calls from many processes while the environment is
%% closed under them: every call answers something it may answer, every
%% queued call exactly once.
close_under_load_test_() ->
    {timeout, 60, fun() ->
        [close_under_load_round() || _ <- lists:seq(1, 5)]
    end}.

close_under_load_round() ->
    {Env, Dir} = open([no_sync]),
    Dbi = db(Env),
    Self = self(),
    Loaders = [spawn_monitor(fun() -> exit(load(Dbi, I, 0, [])) end) || I <- lists:seq(1, 12)],
    timer:sleep(20),
    spawn_link(fun() -> Self ! {closed, vonak:env_close(Env)} end),
    receive {closed, ok} -> ok after ?WAIT -> error(close_timeout) end,
    Outcomes = [receive {'DOWN', M, process, P, R} -> R after 30000 -> timeout end
                || {P, M} <- Loaders],
    ?assertEqual([], [O || O <- Outcomes, O =/= ok]),
    rmdir(Dir).

%% Loops until the environment answers env_closed, then checks every reply.
load(Dbi, I, N, Refs) ->
    Key = <<I:16, (N rem 50):16>>,
    Direct = case N rem 3 of
                 0 -> vonak:put(Dbi, Key, <<N:32>>);
                 1 -> vonak:get(Dbi, Key);
                 2 -> vonak:delete(Dbi, Key)
             end,
    Ref = make_ref(),
    Queued = case N rem 2 of
                 0 -> vonak:nif_async_put(Ref, Dbi, Key, <<N:32>>);
                 1 -> vonak:nif_async_get(Ref, Dbi, Key)
             end,
    %% The worker runs everything queued before the close, so the queue is
    %% kept short: a close waits for it.
    Refs1 = case Queued of
                ok when length(Refs) >= 20 -> collect_some([Ref | Refs]);
                ok -> [Ref | Refs];
                _ -> Refs
            end,
    GoodDirect = lists:member(Direct, [ok, not_found, {error, env_closed}])
        orelse element(1, Direct) =:= ok,
    GoodQueued = Queued =:= ok orelse Queued =:= {error, env_closed},
    if
        not GoodDirect -> {bad_direct, Direct};
        not GoodQueued -> {bad_queued, Queued};
        Direct =:= {error, env_closed}, Queued =:= {error, env_closed} ->
            case collect(Refs1) of
                ok -> case count_messages() of 0 -> ok; X -> {extra_messages, X} end;
                Bad -> Bad
            end;
        true -> load(Dbi, I, N + 1, Refs1)
    end.

collect_some(Refs) ->
    case collect(Refs) of
        ok -> [];
        Bad -> exit(Bad)
    end.

collect([]) ->
    ok;
collect([Ref | Refs]) ->
    receive
        {vonak, Ref, R} ->
            case R =:= ok orelse R =:= not_found orelse R =:= {error, env_closed}
                orelse element(1, R) =:= ok of
                true -> collect(Refs);
                false -> {bad_reply, R}
            end
    after ?WAIT ->
            {no_reply, Ref}
    end.

%% --- the worker's sleep ---------------------------------------------------------

%% Once its spin window has passed, an idle worker sleeps, also while it
%% holds a write transaction open: its thread is found asleep in the kernel
%% (a polling one never is). Each case then wakes it with one of the events
%% it sleeps through and checks the answer that follows.
idle_worker_sleeps_test_() ->
    Cases =
        [{"a call of the open transaction",
          fun(#{dbi := Dbi, txn := GetTxn, asleep := Asleep}) ->
                  Txn = GetTxn(),
                  ?assertEqual(ok, q(fun(R) -> vonak:nif_txn_put(R, Txn, Dbi, <<"k">>, <<"v">>) end)),
                  Asleep(),
                  ?assertEqual(ok, q(fun(R) -> vonak:nif_txn_commit(R, Txn) end)),
                  Asleep(),
                  ?assertEqual({ok, <<"v">>}, q(fun(R) -> vonak:nif_async_get(R, Dbi, <<"k">>) end))
          end},
         {"the transaction's handle collected",
          fun(#{env := Env, dbi := Dbi, drop := Drop}) ->
                  Next = make_ref(),
                  ok = vonak:nif_txn_begin(Next, Env),
                  ?assert(vonak_test_util:no_reply(Next)),
                  Drop(),
                  {ok, T2} = receive {vonak, Next, R2} -> R2 after ?WAIT -> error(timeout) end,
                  ?assertEqual(not_found, q(fun(R) -> vonak:nif_txn_get(R, T2, Dbi, <<"held">>) end)),
                  ?assertEqual(ok, q(fun(R) -> vonak:nif_txn_abort(R, T2) end))
          end},
         {"a close",
          fun(#{env := Env, dbi := Dbi, tid := Tid}) ->
                  ok = vonak:env_close(Env),
                  ?assertEqual({error, env_closed}, vonak:get(Dbi, <<"held">>)),
                  %% joined: the kernel lets go of the thread a moment later
                  wait_until(fun() -> not filelib:is_dir(task(Tid)) end, ?WAIT)
          end}],
    [{Name, {timeout, 60, fun() -> with_sleeping_worker(Case) end}} || {Name, Case} <- Cases].

%% Opens an environment, finds its worker thread, and has a process of its
%% own begin a write transaction (and put <<"held">> in it) and hold it until
%% drop() is called; txn() fetches its handle (the test process never holds
%% it otherwise). Case gets these, the thread, and asleep(), which returns
%% once the worker is found asleep.
with_sleeping_worker(Case) ->
    Dir = tmpdir(),
    Before = tasks(),
    {Env, _} = open(Dir, []),
    Dbi = db(Env),
    Label = lists:sublist(Dir, 15),
    [Tid] = [T || T <- tasks() -- Before, comm(T) =:= Label],
    Asleep = fun() -> wait_until(fun() -> state(Tid) =:= $S end, ?WAIT) end,
    Asleep(),
    Self = self(),
    Holder = spawn(fun() ->
                           {ok, T} = q(fun(R) -> vonak:nif_txn_begin(R, Env) end),
                           ok = q(fun(R) -> vonak:nif_txn_put(R, T, Dbi, <<"held">>, <<"x">>) end),
                           Self ! {self(), ready},
                           hold(T)
                   end),
    receive {Holder, ready} -> ok after ?WAIT -> error(timeout) end,
    Asleep(),
    GetTxn = fun() ->
                     Holder ! {txn, self()},
                     receive {Holder, T} -> T after ?WAIT -> error(timeout) end
             end,
    Drop = fun() -> Holder ! drop end,
    try
        Case(#{env => Env, dbi => Dbi, txn => GetTxn, tid => Tid, asleep => Asleep, drop => Drop})
    after
        exit(Holder, kill),
        vonak:env_close(Env),
        rmdir(Dir)
    end.

hold(T) ->
    receive
        {txn, From} -> From ! {self(), T}, hold(T);
        drop -> erlang:garbage_collect(), receive stop -> ok after ?WAIT -> ok end
    after ?WAIT -> ok
    end.

tasks() ->
    {ok, Tasks} = file:list_dir(task("")),
    Tasks.

task(Tid) -> filename:join(["/proc", os:getpid(), "task", Tid]).

comm(Tid) ->
    case file:read_file(filename:join(task(Tid), "comm")) of
        {ok, Name} -> string:trim(binary_to_list(Name), trailing, "\n");
        {error, _} -> gone
    end.

%% The thread's state letter in /proc: $S while it sleeps.
state(Tid) ->
    case file:read_file(filename:join(task(Tid), "stat")) of
        {ok, Stat} ->
            [_, After] = binary:split(Stat, <<") ">>),
            binary:first(After);
        {error, _} -> gone
    end.

%% --- helpers -----------------------------------------------------------------

wait_down(Pid) ->
    Mon = monitor(process, Pid),
    receive {'DOWN', Mon, process, Pid, _} -> ok after ?WAIT -> error(timeout) end.

count_messages() ->
    receive {vonak, _, _} -> 1 + count_messages() after 100 -> 0 end.

%% OS threads of this VM.
threads() ->
    {ok, Tasks} = file:list_dir("/proc/" ++ os:getpid() ++ "/task"),
    length(Tasks).
