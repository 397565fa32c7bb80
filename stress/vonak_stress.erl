%% Reliability suites. Each suite takes a map of sizes and returns a map of
%% figures; the EUnit module runs them small and asserts the figures that
%% must be zero, stress/run.sh runs them large and prints the table.
-module(vonak_stress).

-export([close_storm/1, reader_storm/1, bad_input/1, owners_die/1, resource_limits/1, unload_reload/1,
         crash_durability/1, crash_child/3, crash_groups/1, group_failures/1, soak/1, sched_hygiene/1,
         sched_contention/1, vm_writes/3, vm_keep_open/2,
         two_vms/1, vm_commit/2, full_disk/1, growth/1, subscriptions/1,
         threads/0, fds/0, rss_kb/0]).

-define(T, 10000).

%% --- process figures ---------------------------------------------------------

threads() -> count_dir("/proc/" ++ os:getpid() ++ "/task").
fds() -> count_dir("/proc/" ++ os:getpid() ++ "/fd").

count_dir(D) ->
    {ok, L} = file:list_dir(D),
    length(L).

rss_kb() ->
    {ok, B} = file:read_file("/proc/" ++ os:getpid() ++ "/status"),
    [Line] = [L || L <- binary:split(B, <<"\n">>, [global]), binary:part(L, 0, min(6, byte_size(L))) =:= <<"VmRSS:">>],
    [_, N | _] = binary:split(Line, [<<" ">>, <<"\t">>], [global, trim_all]),
    binary_to_integer(N).

%% Worker threads joined late (a close claimed on the worker itself) are
%% joined by the next open or close: open and close a scratch environment.
settle() ->
    Dir = vonak_test_util:tmpdir(),
    {Env, _} = vonak_test_util:open(Dir, []),
    ok = vonak:env_close(Env),
    vonak_test_util:rmdir(Dir).

wait_threads(Base) ->
    settle(),
    vonak_test_util:wait_until(fun() -> threads() =< Base end, 10000).

%% Queues a call and waits for its reply; the figures go to the process
%% dictionary: sent, received, lost and the longest wait in microseconds.
qc(Queue) ->
    Ref = make_ref(),
    T0 = erlang:monotonic_time(microsecond),
    case Queue(Ref) of
        ok ->
            bump(sent),
            receive
                {vonak, Ref, Result} ->
                    bump(received),
                    waited(T0),
                    Result
            after ?T ->
                    bump(lost),
                    lost
            end;
        Other ->
            Other
    end.

bump(K) -> put(K, get_n(K) + 1).
get_n(K) -> case get(K) of undefined -> 0; N -> N end.
waited(T0) ->
    W = erlang:monotonic_time(microsecond) - T0,
    put(max_wait, max(W, get_n(max_wait))).

timed(F) ->
    T0 = erlang:monotonic_time(microsecond),
    R = F(),
    waited(T0),
    R.

%% Results every operation of the storm may give; anything else is counted.
expected(ok) -> true;
expected(not_found) -> true;
expected(exists) -> true;
expected({error, {N, exists}}) when is_integer(N) -> true;
expected({ok, _}) -> true;
expected({ok, _, _}) -> true;
expected({error, env_closed}) -> true;
expected({error, txn_closed}) -> true;
expected({error, cur_closed}) -> true;
%% A process that abandoned a call of txn_begin holds the transaction once
%% it is granted: its own calls behind it are told so.
expected({error, deadlock}) -> true;
expected(_) -> false.

check(R) ->
    case expected(R) of
        true -> ok;
        false -> bump(unexpected), put(last_unexpected, R)
    end,
    R.

%% --- 1: close storm ------------------------------------------------------------

%% Opts: procs (K), rounds (R), ops (per process per round).
close_storm(Opts) ->
    K = maps:get(procs, Opts, 8),
    Rounds = maps:get(rounds, Opts, 20),
    Ops = maps:get(ops, Opts, 200),
    Base = threads(),
    Modes = [handle, path, all, gc, race],
    Results = [storm_round(lists:nth(1 + I rem length(Modes), Modes), K, Ops)
               || I <- lists:seq(0, Rounds - 1)],
    wait_threads(Base),
    Sum = fun(Key) -> lists:sum([maps:get(Key, M) || M <- Results]) end,
    #{rounds => Rounds, procs => K, sent => Sum(sent), received => Sum(received),
      lost => Sum(lost), unexpected => Sum(unexpected),
      max_wait_ms => lists:max([maps:get(max_wait, M) || M <- Results]) div 1000,
      threads_start => Base, threads_end => threads()}.

storm_round(Mode, K, Ops) ->
    in_round(fun() -> storm_run(Mode, K, Ops) end).

%% Runs Fun() in a process of its own, so that no handle survives the round
%% in this process's heap and the collector can close the environment;
%% returns its figures once the process has ended.
in_round(Fun) ->
    Parent = self(),
    {Pid, Mon} = spawn_monitor(fun() -> Parent ! {round, self(), Fun()} end),
    receive
        {round, Pid, Figures} ->
            receive {'DOWN', Mon, process, Pid, _} -> ok after ?T -> error(round_stuck) end,
            Figures;
        {'DOWN', Mon, process, Pid, Reason} -> error({round_failed, Reason})
    after 60000 -> error(round_timeout)
    end.

storm_run(Mode, K, Ops) ->
    Dir = vonak_test_util:tmpdir(),
    {Env, _} = vonak_test_util:open(Dir, [{map_size, 64 bsl 20}, no_sync]),
    Dbi = vonak_test_util:db(Env),
    Self = self(),
    Workers = [spawn_monitor(fun() -> storm_worker(Self, Env, Dbi, Ops) end)
               || _ <- lists:seq(1, K)],
    Abandoner = spawn(fun() -> abandon(Env, Dbi) end),
    [receive {started, P} -> ok after ?T -> error(not_started) end || {P, _} <- Workers],
    Closers = case Mode of
                  handle -> [fun() -> vonak:env_close(Env) end];
                  path -> [fun() -> vonak:env_close_by_name(Dir) end];
                  all -> [fun() -> vonak:env_close_all() end];
                  gc -> [];
                  race -> [fun() -> vonak:env_close(Env) end,
                           fun() -> vonak:env_close_by_name(Dir) end,
                           fun() -> vonak:env_close_all() end,
                           fun() -> vonak:env_close(Env) end]
              end,
    CloserPids = [spawn_monitor(fun() -> exit({closed, C()}) end) || C <- Closers],
    [receive {'DOWN', M, process, P, {closed, R}} when R =:= ok; R =:= {error, not_found} -> ok;
             {'DOWN', M, process, P, Other} -> error({closer, Other})
     after ?T -> error(closer_stuck)
     end || {P, M} <- CloserPids],
    Figs = [receive
                {'DOWN', M, process, P, {figures, F}} -> F;
                {'DOWN', M, process, P, Other} -> error({worker, Other})
            after 60000 -> error(worker_stuck)
            end || {P, M} <- Workers],
    exit(Abandoner, kill),
    vonak_test_util:rmdir(Dir),
    Sum = fun(Key) -> lists:sum([maps:get(Key, F) || F <- Figs]) end,
    #{sent => Sum(sent), received => Sum(received), lost => Sum(lost),
      unexpected => Sum(unexpected), max_wait => lists:max([maps:get(max_wait, F) || F <- Figs])}.

%% Queues work and dies without reading any reply.
abandon(Env, Dbi) ->
    [vonak:nif_async_put(make_ref(), Dbi, <<"a", I>>, <<"x">>) || I <- lists:seq(1, 50)],
    vonak:nif_txn_begin(make_ref(), Env),
    vonak:nif_update_get(make_ref(), Dbi, <<"a", 1>>),
    ok.

storm_worker(Parent, Env, Dbi, Ops) ->
    rand:seed(exsss, erlang:phash2({self(), erlang:monotonic_time()})),
    [put(K, 0) || K <- [sent, received, lost, unexpected, max_wait]],
    storm_loop(Parent, Env, Dbi, 0, Ops),
    exit({figures, maps:from_list([{K, get(K)} || K <- [sent, received, lost, unexpected, max_wait]])}).

storm_loop(_Parent, _Env, _Dbi, N, Ops) when N >= Ops -> ok;
storm_loop(Parent, Env, Dbi, N, Ops) ->
    N =:= 5 andalso (Parent ! {started, self()}),
    R = storm_op(rand:uniform(11), Env, Dbi),
    %% Once the close is seen, a few more calls test the closed paths.
    case R of
        {error, env_closed} when N < Ops - 5, N > 5 -> storm_loop(Parent, Env, Dbi, Ops - 5, Ops);
        _ -> storm_loop(Parent, Env, Dbi, N + 1, Ops)
    end.

key() -> <<"k", (rand:uniform(64)):8>>.

storm_op(1, _Env, Dbi) -> check(timed(fun() -> vonak:put(Dbi, key(), crypto:strong_rand_bytes(rand:uniform(200))) end));
storm_op(2, _Env, Dbi) -> check(timed(fun() -> vonak:delete(Dbi, key()) end));
storm_op(3, _Env, Dbi) -> check(timed(fun() -> vonak:get(Dbi, key()) end));
storm_op(4, _Env, Dbi) -> check(qc(fun(R) -> vonak:nif_async_put(R, Dbi, key(), <<"v">>) end));
storm_op(5, _Env, Dbi) -> check(qc(fun(R) -> vonak:nif_async_get(R, Dbi, key()) end));
storm_op(6, Env, Dbi) ->
    case check(qc(fun(R) -> vonak:nif_txn_begin(R, Env) end)) of
        {ok, Txn} ->
            check(qc(fun(R) -> vonak:nif_txn_put(R, Txn, Dbi, key(), <<"t">>) end)),
            check(qc(fun(R) -> vonak:nif_txn_get(R, Txn, Dbi, key()) end)),
            case check(qc(fun(R) -> vonak:nif_txn_cursor_open(R, Txn, Dbi) end)) of
                {ok, Cur} ->
                    check(qc(fun(R) -> vonak:nif_txn_cursor_get(R, Cur, first) end)),
                    check(qc(fun(R) -> vonak:nif_txn_cursor_put(R, Cur, key(), <<"c">>) end));
                _ -> ok
            end,
            case rand:uniform(3) of
                1 -> check(qc(fun(R) -> vonak:nif_txn_abort(R, Txn) end));
                _ -> check(qc(fun(R) -> vonak:nif_txn_commit(R, Txn) end))
            end;
        R -> R
    end;
storm_op(7, _Env, Dbi) ->
    K = key(),
    case check(qc(fun(R) -> vonak:nif_update_get(R, Dbi, K) end)) of
        {ok, V, Txn} -> check(qc(fun(R) -> vonak:nif_update_put(R, Txn, Dbi, K, <<V/binary, "+">>) end));
        R -> R
    end;
storm_op(8, Env, Dbi) ->
    case check(timed(fun() -> vonak:ro_txn_begin(Env) end)) of
        {ok, T} ->
            check(vonak:ro_txn_get(T, Dbi, key())),
            case check(vonak:ro_txn_cursor_open(T, Dbi)) of
                {ok, C} ->
                    check(vonak:ro_txn_cursor_get(C, first)),
                    check(vonak:ro_txn_cursor_get(C, next)),
                    rand:uniform(2) =:= 1 andalso check(vonak:ro_txn_cursor_close(C));
                _ -> ok
            end,
            case rand:uniform(3) of
                1 -> check(vonak:ro_txn_commit(T));
                2 -> check(vonak:ro_txn_abort(T));
                3 -> ok  % left to the collector
            end;
        R -> R
    end;
storm_op(9, Env, _Dbi) ->
    check(qc(fun(R) -> vonak:nif_db_open(R, Env, <<>>, []) end));
storm_op(10, Env, Dbi) ->
    check(qc(fun(R) -> vonak:nif_async_write(R, Env, [{put, Dbi, key(), <<"b">>}, {delete, Dbi, key()},
                                                      {put_new, Dbi, key(), <<"n">>}]) end));
storm_op(11, Env, Dbi) ->
    %% Sixteen writes in flight at once, so that the worker groups them.
    Refs = [begin
                Ref = make_ref(),
                Queued = case I rem 2 of
                             0 -> vonak:nif_async_put(Ref, Dbi, key(), <<"g">>);
                             1 -> vonak:nif_async_write(Ref, Env, [{put, Dbi, key(), <<"g">>}])
                         end,
                Queued =:= ok andalso bump(sent),
                {Ref, Queued}
            end || I <- lists:seq(1, 16)],
    lists:last([case Queued of
                    ok -> receive {vonak, Ref, Result} -> bump(received), check(Result)
                          after ?T -> bump(lost), lost
                          end;
                    Refused -> check(Refused)
                end || {Ref, Queued} <- Refs]).

%% --- 1b: close storm of direct readers ---------------------------------------------

%% Opts: rounds. Each round opens one file twice and reads it directly on
%% every scheduler through both handles (get/2 and db_stat/1 in the
%% schedulers' cached transactions, batched cursor reads and folds in
%% snapshots of their own), with a writer, until the handles are closed by
%% handle, by path, all at once, or by all three racing.
reader_storm(Opts) ->
    Rounds = maps:get(rounds, Opts, 8),
    Base = threads(),
    Modes = [handle, path, all, race],
    Results = [reader_round(lists:nth(1 + I rem length(Modes), Modes)) || I <- lists:seq(0, Rounds - 1)],
    wait_threads(Base),
    Sum = fun(Key) -> lists:sum([maps:get(Key, M) || M <- Results]) end,
    #{rounds => Rounds, readers => 2 * erlang:system_info(schedulers_online), reads => Sum(reads),
      unexpected => Sum(unexpected), threads_start => Base, threads_end => threads()}.

reader_round(Mode) ->
    in_round(fun() -> reader_run(Mode) end).

reader_run(Mode) ->
    Dir = vonak_test_util:tmpdir(),
    Opts = [{map_size, 64 bsl 20}, no_sync],
    {Env1, _} = vonak_test_util:open(Dir, Opts),
    {Env2, _} = vonak_test_util:open(Dir, Opts),
    Dbi1 = vonak_test_util:db(Env1),
    Dbi2 = vonak_test_util:db(Env2),
    ok = vonak:write(Env1, [{put, Dbi1, <<I:32>>, <<I:64>>} || I <- lists:seq(1, 200)]),
    Self = self(),
    Readers = [spawn_opt(fun() -> reader_loop(Self, Env, Dbi, 0, 0) end, [{scheduler, N}, monitor])
               || {Env, Dbi} <- [{Env1, Dbi1}, {Env2, Dbi2}],
                  N <- lists:seq(1, erlang:system_info(schedulers_online))],
    Writer = spawn_link(fun() -> reader_writer(Dbi1, 201) end),
    [receive {started, P} -> ok after ?T -> error(not_started) end || {P, _} <- Readers],
    Closers = case Mode of
                  handle -> [fun() -> vonak:env_close(Env2) end, fun() -> vonak:env_close(Env1) end];
                  %% One after the other: two at once may both find the newest.
                  path -> [fun() -> ok = vonak:env_close_by_name(Dir), vonak:env_close_by_name(Dir) end];
                  all -> [fun() -> vonak:env_close_all() end];
                  race -> [fun() -> vonak:env_close(Env1) end, fun() -> vonak:env_close_by_name(Dir) end,
                           fun() -> vonak:env_close_all() end, fun() -> vonak:env_close(Env2) end]
              end,
    [receive {'DOWN', M, process, P, {closed, R}} when R =:= ok; R =:= {error, not_found} -> ok;
             {'DOWN', M, process, P, Other} -> error({closer, Other})
     after ?T -> error(closer_stuck)
     end || {P, M} <- [spawn_monitor(fun() -> exit({closed, C()}) end) || C <- Closers]],
    Figs = [receive {'DOWN', M, process, P, {figures, F}} -> F;
                    {'DOWN', M, process, P, Other} -> error({reader, Other})
            after ?T -> error({reader_stuck, Mode, erlang:process_info(P, [current_stacktrace, status])})
            end || {P, M} <- Readers],
    unlink(Writer),
    exit(Writer, kill),
    vonak_test_util:rmdir(Dir),
    #{reads => lists:sum([R || {R, _} <- Figs]), unexpected => lists:sum([U || {_, U} <- Figs])}.

reader_writer(Dbi, I) ->
    _ = vonak:put(Dbi, <<I:32>>, <<I:64>>),
    reader_writer(Dbi, I + 1).

%% Reads until the handle is closed; exits with {Reads, Unexpected}.
reader_loop(Parent, Env, Dbi, Reads, Unexpected) ->
    Reads =:= 20 andalso (Parent ! {started, self()}),
    case direct_read(rand:uniform(4), Env, Dbi) of
        ok -> reader_loop(Parent, Env, Dbi, Reads + 1, Unexpected);
        {error, env_closed} -> exit({figures, {Reads, Unexpected}});
        _ -> reader_loop(Parent, Env, Dbi, Reads + 1, Unexpected + 1)
    end.

direct_read(1, _Env, Dbi) ->
    K = rand:uniform(200),
    case vonak:get(Dbi, <<K:32>>) of {ok, <<K:64>>} -> ok; Other -> Other end;
direct_read(2, _Env, Dbi) ->
    case vonak:db_stat(Dbi) of {ok, #{entries := N}} when N >= 200 -> ok; Other -> Other end;
direct_read(3, Env, Dbi) ->
    case vonak:ro_txn_begin(Env) of
        {ok, T} ->
            R = case vonak:ro_txn_cursor_open(T, Dbi) of
                    {ok, C} ->
                        case vonak:ro_txn_cursor_next_n(C, next, 50) of
                            {ok, [{<<1:32>>, <<1:64>>} | _]} -> ok;
                            Other -> Other
                        end;
                    Other -> Other
                end,
            _ = vonak:ro_txn_abort(T),
            R;
        Other -> Other
    end;
direct_read(4, Env, Dbi) ->
    case vonak:fold(Env, Dbi, fun(_, _, N) -> N + 1 end, 0, [{limit, 300}]) of
        {ok, N} when N >= 200 -> ok;
        Other -> Other
    end.

%% --- 5: owners that die ----------------------------------------------------------

%% Opts: rounds, readers (processes holding snapshots per round).
owners_die(Opts) ->
    Rounds = maps:get(rounds, Opts, 3),
    Readers = maps:get(readers, Opts, 100),
    {Env, Dir} = vonak_test_util:open([]),
    Dbi = vonak_test_util:db(Env),
    ok = vonak:put(Dbi, <<"k">>, <<"0">>),
    Slots0 = vonak_test_util:free_slots(Env),
    Holders = [txn, txn_queued, rmw, cursor],
    Waits = [{H, owner_round(H, Env, Dbi)} || _ <- lists:seq(1, Rounds), H <- Holders],
    [reader_round(Env, Dbi, Readers) || _ <- lists:seq(1, Rounds)],
    %% A killed reader's snapshot ends when its heap goes.
    vonak_test_util:wait_until(fun() -> vonak_test_util:free_slots(Env) =:= Slots0 end, 5000),
    Slots1 = vonak_test_util:free_slots(Env),
    ok = vonak:env_close(Env),
    vonak_test_util:rmdir(Dir),
    MaxOf = fun(H) -> lists:max([W || {H1, W} <- Waits, H1 =:= H]) end,
    #{rounds => Rounds, readers_killed => Rounds * Readers,
      slots_start => Slots0, slots_end => Slots1,
      writer_wait_us => maps:from_list([{H, MaxOf(H)} || H <- Holders])}.

%% A process takes the writer in one of several ways and is killed; returns
%% how long the next direct writer then waited, in microseconds.
owner_round(How, Env, Dbi) ->
    Parent = self(),
    Holder = spawn(fun() ->
                           Held = hold(How, Env, Dbi),
                           Parent ! {holding, self(), Held},
                           receive never -> ok end
                   end),
    receive {holding, Holder, true} -> ok after ?T -> error({not_holding, How}) end,
    Mon = monitor(process, Holder),
    exit(Holder, kill),
    receive {'DOWN', Mon, process, Holder, _} -> ok after ?T -> error(holder_alive) end,
    T0 = erlang:monotonic_time(microsecond),
    {W, WMon} = spawn_monitor(fun() -> exit({put, vonak:put(Dbi, <<"k">>, <<"1">>)}) end),
    receive {'DOWN', WMon, process, W, {put, ok}} -> ok;
            {'DOWN', WMon, process, W, Other} -> error({writer, Other})
    after ?T -> error({writer_blocked_after_owner_died, How})
    end,
    erlang:monotonic_time(microsecond) - T0.

hold(txn, Env, _Dbi) ->
    {ok, _Txn} = vonak_test_util:q(fun(R) -> vonak:nif_txn_begin(R, Env) end),
    true;
hold(txn_queued, Env, Dbi) ->
    {ok, Txn} = vonak_test_util:q(fun(R) -> vonak:nif_txn_begin(R, Env) end),
    [ok = vonak:nif_txn_put(make_ref(), Txn, Dbi, <<"q", I>>, <<"v">>) || I <- lists:seq(1, 20)],
    true;
hold(rmw, _Env, Dbi) ->
    {ok, _, _Txn} = vonak_test_util:q(fun(R) -> vonak:nif_update_get(R, Dbi, <<"k">>) end),
    true;
hold(cursor, Env, Dbi) ->
    {ok, Txn} = vonak_test_util:q(fun(R) -> vonak:nif_txn_begin(R, Env) end),
    {ok, Cur} = vonak_test_util:q(fun(R) -> vonak:nif_txn_cursor_open(R, Txn, Dbi) end),
    {ok, _, _} = vonak_test_util:q(fun(R) -> vonak:nif_txn_cursor_get(R, Cur, first) end),
    true.

reader_round(Env, Dbi, N) ->
    Parent = self(),
    Ps = [spawn(fun() ->
                        {ok, T} = vonak:ro_txn_begin(Env),
                        {ok, C} = vonak:ro_txn_cursor_open(T, Dbi),
                        {ok, _, _} = vonak:ro_txn_cursor_get(C, first),
                        Parent ! {reading, self()},
                        receive never -> {T, C} end
                end) || _ <- lists:seq(1, N)],
    [receive {reading, P} -> ok after ?T -> error(reader_not_started) end || P <- Ps],
    Mons = [{P, monitor(process, P)} || P <- Ps],
    [exit(P, kill) || P <- Ps],
    [receive {'DOWN', M, process, P, _} -> ok after ?T -> error(reader_alive) end || {P, M} <- Mons],
    ok.

%% --- 7: resource limits ----------------------------------------------------------

resource_limits(_Opts) ->
    %% map_full: a map of 1 MiB filled with 64 KiB values.
    {Env, Dir} = vonak_test_util:open([{map_size, 1 bsl 20}]),
    Dbi = vonak_test_util:db(Env),
    Big = binary:copy(<<"x">>, 65536),
    {Stored, Full} = fill(Dbi, Big, 0),
    {map_full, _} = Full,
    {ok, Big} = vonak:get(Dbi, <<"f", 0:32>>),
    QFull = vonak_test_util:q(fun(R) -> vonak:nif_async_put(R, Dbi, <<"fq">>, Big) end),
    {ok, Txn} = vonak_test_util:q(fun(R) -> vonak:nif_txn_begin(R, Env) end),
    TFull = vonak_test_util:q(fun(R) -> vonak:nif_txn_put(R, Txn, Dbi, <<"ft">>, Big) end),
    ok = vonak_test_util:q(fun(R) -> vonak:nif_txn_abort(R, Txn) end),
    ok = vonak:delete(Dbi, <<"f", 0:32>>),
    ok = vonak:put(Dbi, <<"small">>, <<"ok">>),
    {ok, <<"ok">>} = vonak:get(Dbi, <<"small">>),
    ok = vonak:env_close(Env),
    vonak_test_util:rmdir(Dir),

    %% readers_full: 126 snapshots, then one more.
    {Env2, Dir2} = vonak_test_util:open([]),
    Dbi2 = vonak_test_util:db(Env2),
    ok = vonak:put(Dbi2, <<"k">>, <<"v">>),
    Ts = [begin {ok, T} = vonak:ro_txn_begin(Env2), T end || _ <- lists:seq(1, 126)],
    RFull = vonak:ro_txn_begin(Env2),
    GFull = vonak:get(Dbi2, <<"k">>),
    ok = vonak:ro_txn_abort(hd(Ts)),
    {ok, <<"v">>} = vonak:get(Dbi2, <<"k">>),
    [vonak:ro_txn_abort(T) || T <- tl(Ts)],
    {ok, T2} = vonak:ro_txn_begin(Env2),
    ok = vonak:ro_txn_commit(T2),

    %% Key sizes at and past LMDB's maximum, through every write path.
    Max = binary:copy(<<"m">>, 511),
    Past = binary:copy(<<"p">>, 512),
    KeyRes = [{Path, keysize(Path, Env2, Dbi2, Max), keysize(Path, Env2, Dbi2, Past)}
              || Path <- [direct, queued, txn]],
    EmptyKey = vonak:put(Dbi2, <<>>, <<"v">>),
    %% Values on overflow pages, up to 16 MiB.
    Sizes = [4097, 1 bsl 20, 16 bsl 20],
    Overflow = [{S, overflow(Env2, Dbi2, S)} || S <- Sizes],
    {ok, <<"v">>} = vonak:get(Dbi2, <<"k">>),
    ok = vonak:env_close(Env2),
    vonak_test_util:rmdir(Dir2),
    #{map_full => #{stored_before => Stored, direct => Full, queued => QFull, txn => TFull},
      readers_full => #{ro_txn_begin => RFull, get => GFull},
      keys => KeyRes, empty_key => EmptyKey, overflow => Overflow}.

fill(Dbi, V, N) ->
    case vonak:put(Dbi, <<"f", N:32>>, V) of
        ok -> fill(Dbi, V, N + 1);
        {error, E} -> {N, E}
    end.

keysize(direct, _Env, Dbi, K) ->
    R = vonak:put(Dbi, K, <<"v">>),
    {R, vonak:get(Dbi, K)};
keysize(queued, _Env, Dbi, K) ->
    R = vonak_test_util:q(fun(Ref) -> vonak:nif_async_put(Ref, Dbi, K, <<"q">>) end),
    {R, vonak_test_util:q(fun(Ref) -> vonak:nif_async_get(Ref, Dbi, K) end)};
keysize(txn, Env, Dbi, K) ->
    {ok, Txn} = vonak_test_util:q(fun(R) -> vonak:nif_txn_begin(R, Env) end),
    R = vonak_test_util:q(fun(Ref) -> vonak:nif_txn_put(Ref, Txn, Dbi, K, <<"t">>) end),
    ok = vonak_test_util:q(fun(Ref) -> vonak:nif_txn_commit(Ref, Txn) end),
    {R, vonak:get(Dbi, K)}.

overflow(Env, Dbi, S) ->
    V = crypto:strong_rand_bytes(S),
    ok = vonak:put(Dbi, <<"o1">>, V),
    {ok, V} = vonak:get(Dbi, <<"o1">>),
    ok = vonak_test_util:q(fun(R) -> vonak:nif_async_put(R, Dbi, <<"o2">>, V) end),
    {ok, V} = vonak_test_util:q(fun(R) -> vonak:nif_async_get(R, Dbi, <<"o2">>) end),
    {ok, Txn} = vonak_test_util:q(fun(R) -> vonak:nif_txn_begin(R, Env) end),
    ok = vonak_test_util:q(fun(R) -> vonak:nif_txn_put(R, Txn, Dbi, <<"o3">>, V) end),
    {ok, V} = vonak_test_util:q(fun(R) -> vonak:nif_txn_get(R, Txn, Dbi, <<"o3">>) end),
    ok = vonak_test_util:q(fun(R) -> vonak:nif_txn_commit(R, Txn) end),
    {ok, T} = vonak:ro_txn_begin(Env),
    {ok, V} = vonak:ro_txn_get(T, Dbi, <<"o3">>),
    ok = vonak:ro_txn_abort(T),
    round_trip.

%% --- 8: unload and reload ----------------------------------------------------------

%% Opts: rounds, envs (open per round), busy (processes per environment).
unload_reload(Opts) ->
    Rounds = maps:get(rounds, Opts, 3),
    NEnvs = maps:get(envs, Opts, 3),
    Queued = maps:get(queued, Opts, 200),
    Base = threads(),
    Res = [reload_round(NEnvs, Queued) || _ <- lists:seq(1, Rounds)],
    Sum = fun(K) -> lists:sum([maps:get(K, R) || R <- Res]) end,
    #{rounds => Rounds, envs => Rounds * NEnvs, queued => Sum(queued),
      answered => Sum(answered), unexpected => Sum(unexpected),
      old_handles_refused => Sum(refused), threads_start => Base,
      threads_left => lists:max([maps:get(threads, R) || R <- Res]),
      threads_end => threads()}.

%% Workers busy with queued writes (synced, so they take a while) and a write
%% transaction open when the module is purged and loaded again. While
%% handles of the purged library live, the VM keeps it (and its unload)
%% waiting: its environments go on serving what was queued, each call is
%% answered exactly once, its handles are foreign to the new library, and
%% once they are dropped every worker thread ends. Nothing calls vonak while
%% it is gone: a call then would load it again.
reload_round(NEnvs, Queued) ->
    Parent = self(),
    Base = threads(),
    Dirs = [vonak_test_util:tmpdir() || _ <- lists:seq(1, NEnvs)],
    Owner = spawn_link(fun() ->
        Envs = [element(1, vonak_test_util:open(D, [])) || D <- Dirs],
        Self = self(),
        Holders = [spawn(fun() -> hold_queued(Self, Parent, E, Queued) end) || E <- Envs],
        [receive {queued, P} -> ok after ?T -> error(not_queued) end || P <- Holders],
        Dbi = vonak_test_util:db(hd(Envs)),
        {ok, Txn} = vonak_test_util:q(fun(R) -> vonak:nif_txn_begin(R, hd(Envs)) end),
        Parent ! {ready, self(), Holders, Dbi},
        receive drop -> erlang:phash2({Envs, Txn}) end
    end),
    {Holders, Dbi} = receive {ready, Owner, Hs, D0} -> {Hs, D0} after ?T -> error(not_ready) end,
    _ = code:purge(vonak),
    true = code:delete(vonak),
    _ = code:purge(vonak),
    {module, vonak} = code:load_file(vonak),
    Refused = case catch vonak:get(Dbi, <<"k">>) of
                  {'EXIT', {badarg, _}} -> 1;
                  _ -> 0
              end,
    D = vonak_test_util:tmpdir(),
    {E, _} = vonak_test_util:open(D, []),
    Dbi2 = vonak_test_util:db(E),
    ok = vonak:put(Dbi2, <<"after">>, <<"reload">>),
    {ok, <<"reload">>} = vonak:get(Dbi2, <<"after">>),
    ok = vonak:env_close(E),
    Answers = [receive {answered, P, N, U} -> {N, U} after ?T -> error(holder_stuck) end
               || P <- Holders],
    unlink(Owner),
    Owner ! drop,
    [erlang:garbage_collect(P) || P <- processes()],
    _ = catch vonak_test_util:wait_until(fun() -> threads() =< Base end, ?T),
    [vonak_test_util:rmdir(X) || X <- [D | Dirs]],
    #{queued => NEnvs * Queued, answered => lists:sum([N || {N, _} <- Answers]),
      unexpected => lists:sum([U || {_, U} <- Answers]), refused => Refused,
      threads => threads() - Base}.

%% Queues N puts, tells its owner, then only waits for the replies, which it
%% counts for the parent.
hold_queued(Owner, Parent, Env, N) ->
    Dbi = vonak_test_util:db(Env),
    Refs = [begin R = make_ref(), ok = vonak:nif_async_put(R, Dbi, <<I:32>>, <<"v">>), R end
            || I <- lists:seq(1, N)],
    Owner ! {queued, self()},
    Got = [receive {vonak, R, Res} -> Res after ?T -> lost end || R <- Refs],
    Extra = receive {vonak, _, _} -> 1 after 100 -> 0 end,
    Parent ! {answered, self(), length([G || G <- Got, G =/= lost]),
              Extra + length([G || G <- Got, G =/= ok, G =/= {error, env_closed}])}.

%% --- 4: crash durability -----------------------------------------------------------

%% Opts: kills (per write path). A separate VM writes and acknowledges on
%% its standard output; it is killed with SIGKILL after a random number of
%% acknowledgements, and every acknowledged write must be there afterwards.
crash_durability(Opts) ->
    Kills = maps:get(kills, Opts, 2),
    Paths = [direct, queued, txn, rmw],
    Dir = vonak_test_util:tmpdir(),
    Res = [crash_round(Dir, P, I) || I <- lists:seq(1, Kills), P <- Paths],
    vonak_test_util:rmdir(Dir),
    #{kills => length(Res), acked => lists:sum([A || {A, _, _} <- Res]),
      lost => lists:sum([L || {_, L, _} <- Res]),
      unreadable => length([x || {_, _, false} <- Res])}.

crash_round(Dir, Path, I) ->
    Erl = os:find_executable("erl"),
    Paths = lists:usort([filename:dirname(code:which(M)) || M <- [vonak, vonak_stress, vonak_test_util]]),
    Eval = lists:flatten(io_lib:format("vonak_stress:crash_child(~p, ~p, ~p)", [Dir, Path, I * 1000000])),
    Port = open_port({spawn_executable, Erl},
                     [{args, ["-noshell", "-noinput" | lists:append([["-pa", P] || P <- Paths])] ++ ["-eval", Eval]},
                      {line, 256}, exit_status, use_stdio]),
    {os_pid, OsPid} = erlang:port_info(Port, os_pid),
    KillAt = 20 + rand:uniform(400),
    Acked = read_acks(Port, OsPid, KillAt, []),
    {Env, _} = vonak_test_util:open(Dir, []),
    Dbi = vonak_test_util:db(Env),
    Lost = length([A || A <- Acked, not present(Path, Dbi, A)]),
    Readable = case vonak:fold(Env, Dbi, fun(_, _, N) -> N + 1 end, 0) of
                   {ok, N} -> N > 0;
                   _ -> false
               end,
    ok = vonak:env_close(Env),
    {length(Acked), Lost, Readable}.

read_acks(Port, OsPid, KillAt, Acc) ->
    receive
        {Port, {data, {eol, Line}}} ->
            Acc1 = case Line of "ack " ++ N -> [list_to_integer(N) | Acc]; _ -> Acc end,
            length(Acc1) =:= KillAt andalso os:cmd("kill -9 " ++ integer_to_list(OsPid)),
            read_acks(Port, OsPid, KillAt, Acc1);
        {Port, {data, _}} -> read_acks(Port, OsPid, KillAt, Acc);
        {Port, {exit_status, _}} -> Acc
    after 30000 ->
            os:cmd("kill -9 " ++ integer_to_list(OsPid)),
            error(child_silent)
    end.

present(rmw, Dbi, A) ->
    {ok, <<V:64>>} = vonak:get(Dbi, <<"ctr">>),
    V >= A;
present(group, Dbi, A) ->
    case group_kind(A) of
        1 -> [vonak:get(Dbi, <<A:64, P>>) || P <- [0, 1, 2]] =:= [{ok, <<A:64, P>>} || P <- [0, 1, 2]];
        _ -> vonak:get(Dbi, <<A:64>>) =:= {ok, <<A:64, A:64>>}
    end;
present(_, Dbi, A) ->
    vonak:get(Dbi, <<A:64>>) =:= {ok, <<A:64, A:64>>}.

%% Runs in the child VM: writes, then prints "ack N" once the write has
%% returned, until it is killed.
crash_child(Dir, group, Start) ->
    {Env, _} = vonak_test_util:open(Dir, []),
    Dbi = vonak_test_util:db(Env),
    %% Start counts rounds in hundreds of millions, the sixteen writers in
    %% millions.
    [spawn_link(fun() -> group_loop(P rem 3, Env, Dbi, Start * 100 + P * 1000000) end) || P <- lists:seq(0, 15)],
    receive after infinity -> ok end;
crash_child(Dir, Path, Start) ->
    {Env, _} = vonak_test_util:open(Dir, []),
    Dbi = vonak_test_util:db(Env),
    _ = vonak:put_new(Dbi, <<"ctr">>, <<0:64>>),
    child_loop(Path, Env, Dbi, Start).

group_loop(Kind, Env, Dbi, N) ->
    ok = case Kind of
             0 -> vonak:async_put(Dbi, <<N:64>>, <<N:64, N:64>>);
             1 -> vonak:async_write(Env, [{put, Dbi, <<N:64, P>>, <<N:64, P>>} || P <- [0, 1, 2]]);
             2 -> {ok, Txn} = vonak:txn_begin(Env),
                  ok = vonak:txn_put(Txn, Dbi, <<N:64>>, <<N:64, N:64>>),
                  vonak:txn_commit(Txn)
         end,
    io:format("ack ~b~n", [N]),
    group_loop(Kind, Env, Dbi, N + 1).

child_loop(Path, Env, Dbi, N) ->
    A = child_write(Path, Env, Dbi, N),
    io:format("ack ~b~n", [A]),
    child_loop(Path, Env, Dbi, N + 1).

child_write(direct, _Env, Dbi, N) ->
    ok = vonak:put(Dbi, <<N:64>>, <<N:64, N:64>>),
    N;
child_write(queued, _Env, Dbi, N) ->
    ok = vonak_test_util:q(fun(R) -> vonak:nif_async_put(R, Dbi, <<N:64>>, <<N:64, N:64>>) end),
    N;
child_write(txn, Env, Dbi, N) ->
    {ok, Txn} = vonak_test_util:q(fun(R) -> vonak:nif_txn_begin(R, Env) end),
    ok = vonak_test_util:q(fun(R) -> vonak:nif_txn_put(R, Txn, Dbi, <<N:64>>, <<N:64, N:64>>) end),
    ok = vonak_test_util:q(fun(R) -> vonak:nif_txn_commit(R, Txn) end),
    N;
child_write(rmw, _Env, Dbi, _N) ->
    {ok, <<V:64>>, Txn} = vonak_test_util:q(fun(R) -> vonak:nif_update_get(R, Dbi, <<"ctr">>) end),
    ok = vonak_test_util:q(fun(R) -> vonak:nif_update_put(R, Txn, Dbi, <<"ctr">>, <<(V + 1):64>>) end),
    V + 1.

%% --- 6b: crash durability of groups ----------------------------------------------

%% Opts: kills. The child VM runs sixteen processes that write at once with
%% default durability, so that the worker groups their writes: async_put,
%% async_write batches of three keys, and write transactions. Each
%% acknowledged write must be there after the kill, and every batch, answered
%% or not, must be there whole or not at all.
crash_groups(Opts) ->
    Kills = maps:get(kills, Opts, 2),
    Dir = vonak_test_util:tmpdir(),
    Res = [crash_round(Dir, group, I) || I <- lists:seq(1, Kills)],
    {Env, _} = vonak_test_util:open(Dir, []),
    Dbi = vonak_test_util:db(Env),
    {ok, Parts} = vonak:fold(Env, Dbi, fun(<<N:64, _>>, _, M) -> maps:update_with(N, fun(C) -> C + 1 end, 1, M);
                                          (_, _, M) -> M
                                       end, #{}),
    ok = vonak:env_close(Env),
    vonak_test_util:rmdir(Dir),
    #{kills => length(Res), acked => lists:sum([A || {A, _, _} <- Res]),
      lost => lists:sum([L || {_, L, _} <- Res]),
      unreadable => length([x || {_, _, false} <- Res]),
      batches => maps:size(Parts), half_applied => maps:size(maps:filter(fun(_, C) -> C =/= 3 end, Parts))}.

%% The writer of group acknowledgement A: its process, which says how it
%% writes (see child_write/4).
group_kind(A) -> (A rem 100000000) div 1000000 rem 3.

%% --- 6c: a group with failing writes ---------------------------------------------

%% Opts: rounds, writes (per round). Each round queues its writes while a
%% write transaction is open, so that the worker takes them as one group
%% (several, past the group's bounds); about one in ten fails on its own: a
%% key too long, a value too big for the map, a put_new of a key that is
%% there, or a batch whose second write fails. Every failing write must be
%% answered with its error and leave nothing; every other, ok and stored.
group_failures(Opts) ->
    Rounds = maps:get(rounds, Opts, 5),
    N = maps:get(writes, Opts, 500),
    Res = [group_failure_round(N) || _ <- lists:seq(1, Rounds)],
    Sum = fun(K) -> lists:sum([maps:get(K, R) || R <- Res]) end,
    #{rounds => Rounds, writes => Sum(writes), failing => Sum(failing), wrong_answers => Sum(wrong_answers),
      lost => Sum(lost), failed_but_stored => Sum(failed_but_stored), commits => Sum(commits)}.

group_failure_round(N) ->
    {Env, Dir} = vonak_test_util:open([{map_size, 4 bsl 20}, no_sync]),
    Dbi = vonak_test_util:db(Env),
    ok = vonak:put(Dbi, <<"seed">>, <<"s">>),
    Long = binary:copy(<<"l">>, 512),
    Big = binary:copy(<<"b">>, 8 bsl 20),
    {ok, #{last_txn_id := T0}} = vonak:env_info(Env),
    {ok, Txn} = vonak:txn_begin(Env),
    Writes = [begin
                  K = <<"w", I:32>>,
                  Kind = case rand:uniform(40) of
                             1 -> long; 2 -> big; 3 -> exists; 4 -> half;
                             X when X rem 2 =:= 0 -> put;
                             _ -> batch
                         end,
                  Ref = make_ref(),
                  ok = case Kind of
                           put -> vonak:nif_async_put(Ref, Dbi, K, K);
                           batch -> vonak:nif_async_write(Ref, Env, [{put, Dbi, K, K}, {delete, Dbi, <<"none">>}]);
                           long -> vonak:nif_async_put(Ref, Dbi, <<K/binary, Long/binary>>, K);
                           big -> vonak:nif_async_put(Ref, Dbi, K, Big);
                           exists -> vonak:nif_async_write(Ref, Env, [{put_new, Dbi, <<"seed">>, K}]);
                           half -> vonak:nif_async_write(Ref, Env, [{put, Dbi, K, K}, {put, Dbi, K, Big}])
                       end,
                  {Ref, Kind, K}
              end || I <- lists:seq(1, N)],
    ok = vonak:txn_commit(Txn),
    Answers = [{Kind, K, receive {vonak, Ref, R} -> R after ?T -> lost end} || {Ref, Kind, K} <- Writes],
    Failing = [A || A = {Kind, _, _} <- Answers, Kind =/= put, Kind =/= batch],
    Wrong = [A || A = {Kind, _, R} <- Answers, not group_answer_ok(Kind, R)],
    Lost = [K || {Kind, K, ok} <- Answers, Kind =:= put orelse Kind =:= batch, vonak:get(Dbi, K) =/= {ok, K}],
    Stored = [K || {_, K, _} <- Failing, vonak:get(Dbi, K) =/= not_found],
    {ok, #{last_txn_id := T1}} = vonak:env_info(Env),
    ok = vonak:env_close(Env),
    vonak_test_util:rmdir(Dir),
    #{writes => N, failing => length(Failing), wrong_answers => length(Wrong), lost => length(Lost),
      failed_but_stored => length(Stored), commits => T1 - T0 - 1}.

group_answer_ok(put, R) -> R =:= ok;
group_answer_ok(batch, R) -> R =:= ok;
group_answer_ok(long, {error, {_, "MDB_BAD_VALSIZE" ++ _}}) -> true;
group_answer_ok(big, {error, {map_full, _}}) -> true;
group_answer_ok(exists, R) -> R =:= {error, {1, exists}};
group_answer_ok(half, {error, {2, {map_full, _}}}) -> true;
group_answer_ok(_, _) -> false.

%% --- two VMs, one killed ----------------------------------------------------------

%% Opts: rounds, snapshots. A second VM opens the same directory, commits
%% keys of its own, then holds a write transaction (with an uncommitted
%% write), a read-modify-write or snapshots, and is killed with SIGKILL.
%% This VM must then write at once (LMDB's writer mutex is robust: the next
%% locker recovers it from a dead owner), keep every committed key, and get
%% every reader slot back.
two_vms(Opts) ->
    Rounds = maps:get(rounds, Opts, 1),
    Snaps = maps:get(snapshots, Opts, 40),
    Holds = [txn, update_get, {snapshots, Snaps}],
    Res = [two_vm_round(H) || _ <- lists:seq(1, Rounds), H <- Holds],
    Sum = fun(K) -> lists:sum([maps:get(K, R) || {_, R} <- Res]) end,
    Names = lists:usort([hold_name(H) || H <- Holds]),
    PerHold = fun(K, Agg) -> maps:from_list([{N, Agg([maps:get(K, R) || {H, R} <- Res, hold_name(H) =:= N])}
                                             || N <- Names]) end,
    #{rounds => Rounds, kills => length(Res), committed => Sum(committed), lost => Sum(lost),
      uncommitted_seen => Sum(uncommitted_seen),
      write_us => PerHold(write_us, fun lists:max/1),
      answers => lists:usort(lists:append([maps:get(answers, R) || {_, R} <- Res])),
      slots_end => lists:min([maps:get(slots, R) || {_, R} <- Res]),
      file_mb => PerHold(file_mb, fun lists:max/1)}.

hold_name({snapshots, _}) -> snapshots;
hold_name(H) -> H.

two_vm_round(How) ->
    Dir = vonak_test_util:tmpdir(),
    {Env, _} = vonak_test_util:open(Dir, [no_sync]),
    Dbi = vonak_test_util:db(Env),
    ok = vonak:put(Dbi, <<"ctr">>, <<0:64>>),
    Mine = [begin ok = vonak:put(Dbi, <<"a", I:32>>, <<I:32>>), I end || I <- lists:seq(1, 200)],
    {Peer, _} = VM = vonak_test_util:start_vm(),
    Theirs = try
                 N = peer:call(Peer, ?MODULE, vm_commit, [Dir, 200], ?T),
                 vonak_test_util:vm_hold(VM, Dir, How),
                 vonak_test_util:kill_vm(VM),
                 N
             after
                 vonak_test_util:stop_vm(Peer)
             end,
    %% Each write path once, each timed; a hang is an error, not a figure.
    Writes = [fun() -> vonak:put(Dbi, <<"after">>, <<"1">>) end,
              fun() -> vonak:async_put(Dbi, <<"after">>, <<"2">>, ?T) end,
              fun() ->
                      {ok, Txn} = vonak:txn_begin(Env, ?T),
                      ok = vonak:txn_put(Txn, Dbi, <<"after">>, <<"3">>, ?T),
                      vonak:txn_commit(Txn, ?T)
              end],
    Timed = [begin
                 T0 = erlang:monotonic_time(microsecond),
                 {P, M} = spawn_monitor(fun() -> exit({wrote, W()}) end),
                 A = receive {'DOWN', M, process, P, {wrote, R}} -> R;
                             {'DOWN', M, process, P, Other} -> {crashed, Other}
                     after 1000 -> exit(P, kill), error({write_hangs_after_kill, How})
                     end,
                 {erlang:monotonic_time(microsecond) - T0, A}
             end || W <- Writes],
    Lost = length([I || I <- Mine, vonak:get(Dbi, <<"a", I:32>>) =/= {ok, <<I:32>>}])
        + length([I || I <- lists:seq(1, Theirs), vonak:get(Dbi, <<"b", I:32>>) =/= {ok, <<I:32>>}]),
    Uncommitted = case vonak:get(Dbi, <<"uncommitted">>) of not_found -> 0; _ -> 1 end,
    Slots = vonak_test_util:free_slots(Env),
    %% Rewrites that a stale slot would keep from reusing pages.
    Value = binary:copy(<<"r">>, 2048),
    [ok = vonak:put(Dbi, <<"r", K:32>>, Value) || _ <- lists:seq(1, 40), K <- lists:seq(1, 500)],
    FileMb = filelib:file_size(filename:join(Dir, "data.mdb")) / (1 bsl 20),
    ok = vonak:env_close(Env),
    vonak_test_util:rmdir(Dir),
    {How, #{committed => length(Mine) + Theirs, lost => Lost, uncommitted_seen => Uncommitted,
            write_us => lists:max([T || {T, _} <- Timed]), answers => [A || {_, A} <- Timed],
            slots => Slots, file_mb => round(FileMb * 10) / 10}}.

%% Runs in the second VM: commits N keys of its own and closes again.
vm_commit(Dir, N) ->
    {Env, _} = vonak_test_util:open(Dir, []),
    Dbi = vonak_test_util:db(Env),
    [ok = vonak:put(Dbi, <<"b", I:32>>, <<I:32>>) || I <- lists:seq(1, N)],
    ok = vonak:env_close(Env),
    N.

%% --- a full disk ----------------------------------------------------------------

%% Opts: fs (tmpfs | ext4 | both). On a small file system filled after the
%% open, every write path writes until its first error; then every
%% acknowledged write must be readable, deletes must answer, and once the
%% filler is gone the same path must write again. With write_map (a map of
%% 4 MiB, allocated at the open) and without (a map of 64 MiB on the 8 MiB
%% disk).
full_disk(Opts) ->
    Kinds = case maps:get(fs, Opts, both) of both -> [tmpfs, ext4]; K -> [K] end,
    Paths = [direct, put_new, async_put, txn, update],
    Cases = [{Fs, Map, P} || Fs <- Kinds, Map <- [plain, write_map], P <- Paths],
    Rows = [disk_case(C) || C <- Cases],
    Ran = [R || R = #{acked := _} <- Rows],
    #{cases => length(Ran), not_run => [R || R = #{not_run := _} <- Rows],
      acked => lists:sum([maps:get(acked, R) || R <- Ran]),
      lost => lists:sum([maps:get(lost, R) || R <- Ran]),
      unusable_after => length([R || R = #{usable_after := false} <- Ran]),
      stops => lists:usort([{Fs, Map, stop_atom(maps:get(stop, R))} || R = #{fs := Fs, map := Map} <- Ran]),
      deletes_on_full => lists:usort([{Fs, Map, stop_atom(maps:get(delete_on_full, R))}
                                      || R = #{fs := Fs, map := Map} <- Ran]),
      deletes_refused => lists:sum([maps:get(deletes_refused, R) || R <- Ran]),
      deletes => lists:sum([maps:get(acked, R) div 2 || R <- Ran]),
      rows => Rows}.

stop_atom({error, {A, _}}) -> A;
stop_atom(Other) -> Other.

disk_case({Fs, Map, Path}) ->
    Mounted = case Fs of
                  tmpfs -> vonak_test_util:mount_tmpfs(8 bsl 20);
                  ext4 -> vonak_test_util:mount_ext4(8 bsl 20)
              end,
    case Mounted of
        {ok, Mnt} ->
            try disk_run(Fs, Mnt, Map, Path) of
                R -> R#{fs => Fs, map => Map, path => Path}
            after
                vonak_test_util:umount(Mnt)
            end;
        {error, Why} ->
            #{fs => Fs, map => Map, path => Path, not_run => string:trim(Why)}
    end.

disk_run(Fs, Mnt, Map, Path) ->
    Opts = case Map of write_map -> [write_map, {map_size, 4 bsl 20}]; plain -> [{map_size, 64 bsl 20}] end,
    %% A loop device syncs slowly: there every commit skips the sync.
    Sync = case Fs of ext4 -> [no_sync]; tmpfs -> [] end,
    {Env, _} = vonak_test_util:open(Mnt, Opts ++ Sync),
    Dbi = vonak_test_util:db(Env),
    ok = vonak:put(Dbi, <<"ctr">>, <<0:64>>),
    %% Room for some writes without write_map, whose file grows as it fills.
    _ = vonak_test_util:fill_disk(Mnt, 1 bsl 20),
    {Acked, Stop} = disk_fill(Env, Dbi, Path, 0, []),
    Lost = length([I || I <- Acked, vonak:get(Dbi, <<I:32>>) =/= {ok, disk_value(I)}]),
    DeleteOnFull = vonak:delete(Dbi, <<(hd(Acked ++ [0])):32>>),
    ok = file:delete(filename:join(Mnt, "filler")),
    %% The older half: whole pages emptied, which later writes reuse.
    Deleted = [I || I <- Acked, I < length(Acked) div 2],
    %% In a full map a delete may need a page it cannot have yet (LMDB
    %% copies the pages it changes): map_full, counted.
    Deletes = [vonak:delete(Dbi, <<I:32>>) || I <- Deleted],
    Refused = length([D || D <- Deletes, D =/= ok]) - 1,
    Again = [disk_write(Env, Dbi, Path, I) || I <- lists:seq(100000, 100009)],
    Usable = lists:all(fun(R) -> R =:= ok end, Again)
        andalso lists:all(fun(I) -> vonak:get(Dbi, <<I:32>>) =:= {ok, disk_value(I)} end, lists:seq(100000, 100009))
        andalso lists:all(fun(I) -> vonak:get(Dbi, <<I:32>>) =:= {ok, disk_value(I)} end, Acked -- Deleted),
    ok = vonak:env_close(Env),
    #{acked => length(Acked), lost => Lost, stop => Stop, delete_on_full => DeleteOnFull,
      usable_after => Usable, deletes_refused => Refused,
      delete_answers => lists:usort(Deletes), again => lists:usort(Again)}.

%% Writes keys 0, 1, ... through Path until a write fails; at most 5000.
disk_fill(_Env, _Dbi, _Path, 5000, Acked) -> {lists:reverse(Acked), none};
disk_fill(Env, Dbi, Path, I, Acked) ->
    case disk_write(Env, Dbi, Path, I) of
        ok -> disk_fill(Env, Dbi, Path, I + 1, [I | Acked]);
        Error -> {lists:reverse(Acked), Error}
    end.

disk_value(I) -> binary:copy(<<I:32>>, 500).

disk_write(_Env, Dbi, direct, I) -> vonak:put(Dbi, <<I:32>>, disk_value(I));
disk_write(_Env, Dbi, put_new, I) ->
    case vonak:put_new(Dbi, <<I:32>>, disk_value(I)) of
        exists -> vonak:put(Dbi, <<I:32>>, disk_value(I));
        R -> R
    end;
disk_write(_Env, Dbi, async_put, I) -> vonak:async_put(Dbi, <<I:32>>, disk_value(I), ?T);
disk_write(Env, Dbi, txn, I) ->
    {ok, Txn} = vonak:txn_begin(Env, ?T),
    case vonak:txn_put(Txn, Dbi, <<I:32>>, disk_value(I), ?T) of
        ok -> vonak:txn_commit(Txn, ?T);
        Error -> ok = vonak:txn_abort(Txn, ?T), Error
    end;
disk_write(_Env, Dbi, update, I) ->
    {ok, <<N:64>>, Txn} = vonak:update_get(Dbi, <<"ctr">>, ?T),
    case vonak:txn_put(Txn, Dbi, <<I:32>>, disk_value(I), ?T) of
        ok -> vonak:update_put(Txn, Dbi, <<"ctr">>, <<(N + 1):64>>, ?T);
        Error -> ok = vonak:txn_abort(Txn, ?T), Error
    end.

%% --- 6: soak -----------------------------------------------------------------------

%% Opts: cycles (open/write/read/close), txns (write transactions).
soak(Opts) ->
    Cycles = maps:get(cycles, Opts, 200),
    Txns = maps:get(txns, Opts, 10000),
    Dir = vonak_test_util:tmpdir(),
    %% Warm up once, so that first-use allocations are not counted as growth.
    cycle(Dir, 0),
    settle(),
    erlang:garbage_collect(),
    Start = sample(),
    [cycle(Dir, I) || I <- lists:seq(1, Cycles)],
    {Env, _} = vonak_test_util:open(Dir, [no_sync]),
    Dbi = vonak_test_util:db(Env),
    txn_loop(Env, Dbi, Txns),
    ok = vonak:env_close(Env),
    settle(),
    vonak_test_util:gc(),
    End = sample(),
    vonak_test_util:rmdir(Dir),
    #{cycles => Cycles, txns => Txns, start => Start, 'end' => End}.

sample() ->
    %% erlang:memory/1 is not supported with the allocators off (+Mea min).
    #{rss_kb => rss_kb(), erlang_kb => try erlang:memory(total) div 1024 catch error:notsup -> none end,
      fds => fds(), threads => threads()}.

cycle(Dir, I) ->
    {Env, _} = vonak_test_util:open(Dir, [no_sync]),
    Dbi = vonak_test_util:db(Env),
    K = <<(I rem 1000):32>>,
    ok = vonak:put(Dbi, K, <<I:64>>),
    {ok, <<I:64>>} = vonak:get(Dbi, K),
    {ok, <<I:64>>} = vonak_test_util:q(fun(R) -> vonak:nif_async_get(R, Dbi, K) end),
    ok = vonak:env_close(Env).

txn_loop(_Env, _Dbi, 0) -> ok;
txn_loop(Env, Dbi, N) ->
    {ok, Txn} = vonak_test_util:q(fun(R) -> vonak:nif_txn_begin(R, Env) end),
    ok = vonak_test_util:q(fun(R) -> vonak:nif_txn_put(R, Txn, Dbi, <<(N rem 1000):32>>, <<N:64>>) end),
    ok = vonak_test_util:q(fun(R) -> vonak:nif_txn_commit(R, Txn) end),
    txn_loop(Env, Dbi, N - 1).

%% --- 10: scheduler hygiene ------------------------------------------------------------

%% The longest time a normal scheduler was held by each direct function,
%% per durability mode, as system_monitor reports it (1 ms resolution); and
%% by each direct read of large values.
sched_hygiene(Opts) ->
    N = maps:get(calls, Opts, 200),
    Modes = [{sync, []}, {no_meta_sync, [no_meta_sync]}, {no_sync, [no_sync]},
             {write_map_async, [write_map, map_async]}],
    [{Name, hygiene_mode(Flags, N)} || {Name, Flags} <- Modes] ++
        [{large_values, large_reads(max(10, N div 10))}].

%% Reads of values of 100 KiB, 1 MiB and 10 MiB, each call reading one of
%% them (a fold all of them).
large_reads(N) ->
    {Env, Dir} = vonak_test_util:open([{map_size, 256 bsl 20}, no_sync]),
    Dbi = vonak_test_util:db(Env),
    Sizes = [100 bsl 10, 1 bsl 20, 10 bsl 20],
    Keys = list_to_tuple([<<S:32>> || S <- Sizes]),
    [ok = vonak:put(Dbi, <<S:32>>, binary:copy(<<"v">>, S)) || S <- Sizes],
    Key = fun(I) -> element(I rem 3 + 1, Keys) end,
    InSnap = fun(F) -> {ok, R} = vonak:read_transaction(Env, F), R end,
    Calls = [{get, fun(I) -> {ok, _} = vonak:get(Dbi, Key(I)) end},
             {ro_txn_get, fun(I) -> InSnap(fun(T) -> {ok, _} = vonak:ro_txn_get(T, Dbi, Key(I)) end) end},
             {cursor_set, fun(I) -> InSnap(fun(T) ->
                                                   {ok, C} = vonak:ro_txn_cursor_open(T, Dbi),
                                                   {ok, _, _} = vonak:ro_cursor_get(C, {set, Key(I)})
                                           end) end},
             {next_n, fun(_) -> InSnap(fun(T) ->
                                               {ok, C} = vonak:ro_txn_cursor_open(T, Dbi),
                                               [{ok, [_]} = vonak:ro_txn_cursor_next_n(C, next, 10)
                                                || _ <- Sizes]
                                       end) end},
             {fold, fun(_) -> {ok, 3} = vonak:fold(Env, Dbi, fun(_, _, A) -> A + 1 end, 0) end}],
    Res = [{Name, longest(F, N)} || {Name, F} <- Calls],
    ok = vonak:env_close(Env),
    vonak_test_util:rmdir(Dir),
    Res.

hygiene_mode(Flags, N) ->
    {Env, Dir} = vonak_test_util:open([{map_size, 256 bsl 20} | Flags]),
    Dbi = vonak_test_util:db(Env),
    V = binary:copy(<<"v">>, 1000),
    Calls = [{put, fun(I) -> vonak:put(Dbi, <<I:32>>, V) end},
             {put_new, fun(I) -> vonak:put_new(Dbi, <<(I + N):32>>, V) end},
             {get, fun(I) -> vonak:get(Dbi, <<I:32>>) end},
             {delete, fun(I) -> vonak:delete(Dbi, <<I:32>>) end},
             {ro_txn, fun(I) ->
                              {ok, T} = vonak:ro_txn_begin(Env),
                              _ = vonak:ro_txn_get(T, Dbi, <<I:32>>),
                              {ok, C} = vonak:ro_txn_cursor_open(T, Dbi),
                              _ = vonak:ro_txn_cursor_get(C, first),
                              ok = vonak:ro_txn_cursor_close(C),
                              vonak:ro_txn_commit(T)
                      end},
             {drop, fun(_) -> vonak:drop(Dbi) end}],
    Res = [{Name, longest(F, N)} || {Name, F} <- Calls],
    ok = vonak:env_close(Env),
    vonak_test_util:rmdir(Dir),
    Res.

longest(F, N) ->
    Self = self(),
    {P, M} = spawn_monitor(fun() ->
                                   receive go -> ok end,
                                   [F(I) || I <- lists:seq(1, N)],
                                   Self ! {done, self()}
                           end),
    Prev = erlang:system_monitor(self(), [{long_schedule, 1}]),
    P ! go,
    receive {done, P} -> ok after 60000 -> error(hygiene_stuck) end,
    erlang:system_monitor(Prev),
    receive {'DOWN', M, process, P, _} -> ok end,
    collect_long(P, 0).

collect_long(P, Max) ->
    receive
        {monitor, P, long_schedule, Info} ->
            collect_long(P, max(Max, proplists:get_value(timeout, Info, 0)));
        {monitor, _, long_schedule, _} -> collect_long(P, Max)
    after 0 -> Max
    end.

%% --- 11: schedulers under write contention -------------------------------------------

%% Opts: calls. 16 processes writing directly (put, put_new, delete, a write
%% of two puts) while another keeps a write transaction open a few
%% milliseconds at a time, first with the file to this VM alone (direct
%% writes may run on their scheduler), then with a second VM writing to the
%% same directory. Per durability that allows the calling scheduler, the
%% longest time a writer or the holder held a normal scheduler
%% (long_schedule, 1 ms resolution; 0 for none reported) and how many times
%% each was reported.
sched_contention(Opts) ->
    N = maps:get(calls, Opts, 2000),
    [{Name, contention_mode(Flags, N)} || {Name, Flags} <- [{no_sync, [no_sync]},
                                                            {write_map_async, [write_map, map_async]}]].

contention_mode(Flags, N) ->
    {Env, Dir} = vonak_test_util:open([{map_size, 256 bsl 20} | Flags]),
    Dbi = vonak_test_util:db(Env),
    VM = vonak_test_util:start_vm(),
    try
        Alone = contention_round(Env, Dbi, N, fun() -> ok end),
        Peer = element(1, VM),
        %% The second VM keeps the file open for the whole round, and writes.
        ok = peer:call(Peer, ?MODULE, vm_keep_open, [Dir, Flags], ?T),
        Shared = contention_round(Env, Dbi, N, fun() ->
                                                       N = peer:call(Peer, ?MODULE, vm_writes, [Dir, Flags, N], 60000),
                                                       ok
                                               end),
        #{alone => Alone, second_vm => Shared}
    after
        vonak_test_util:stop_vm(element(1, VM)),
        ok = vonak:env_close(Env),
        vonak_test_util:rmdir(Dir)
    end.

%% One round: the writers, the holder and Also (run in a process of its own)
%% under system_monitor; the longest long_schedule seen.
contention_round(Env, Dbi, N, Also) ->
    Self = self(),
    Prev = erlang:system_monitor(self(), [{long_schedule, 1}]),
    Holder = spawn_link(fun() -> hold_loop(Env, Dbi, 0) end),
    Procs = [spawn_monitor(fun() -> contention_writer(Env, Dbi, W, N div 16) end) || W <- lists:seq(1, 16)] ++
            [spawn_monitor(fun() -> ok = Also() end)],
    [receive {'DOWN', M, process, P, normal} -> ok;
             {'DOWN', M, process, P, Why} -> error({contention_writer, Why})
     after 120000 -> error(contention_stuck)
     end || {P, M} <- Procs],
    Holder ! {stop, Self},
    receive {held, Holder, _} -> ok after ?T -> error(holder_stuck) end,
    erlang:system_monitor(Prev),
    collect_any_long(Holder, [P || {P, _} <- Procs], #{max_ms => 0, writer_events => 0, holder_events => 0}).

contention_writer(Env, Dbi, W, Calls) ->
    V = binary:copy(<<"w">>, 200),
    lists:foreach(fun(I) ->
                          K = <<W:16, I:32>>,
                          ok = vonak:put(Dbi, K, V),
                          exists = vonak:put_new(Dbi, K, V),
                          ok = vonak:write(Env, [{put, Dbi, <<K/binary, 1>>, V}, {put, Dbi, <<K/binary, 2>>, V}]),
                          ok = vonak:delete(Dbi, K)
                  end, lists:seq(1, Calls)).

%% Holds a write transaction 2 ms at a time until told to stop.
hold_loop(Env, Dbi, Count) ->
    receive {stop, From} -> From ! {held, self(), Count}
    after 0 ->
        {ok, Txn} = vonak_test_util:q(fun(R) -> vonak:nif_txn_begin(R, Env) end),
        ok = vonak_test_util:q(fun(R) -> vonak:nif_txn_put(R, Txn, Dbi, <<"held">>, <<Count:64>>) end),
        receive after 2 -> ok end,
        ok = vonak_test_util:q(fun(R) -> vonak:nif_txn_commit(R, Txn) end),
        hold_loop(Env, Dbi, Count + 1)
    end.

%% The reports for the writers Ws and the holder H: #{max_ms, writer_events,
%% holder_events}. The holder makes only queued calls, which return at once,
%% so its reports are the machine's own preemptions, the floor the writers'
%% are read against. Reports for other processes (code loading, the second
%% VM's port) are not vonak's.
collect_any_long(H, Ws, Acc) ->
    receive
        {monitor, P, long_schedule, Info} ->
            T = proplists:get_value(timeout, Info, 0),
            #{max_ms := Max, writer_events := WE, holder_events := HE} = Acc,
            Acc1 = case {P =:= H, lists:member(P, Ws)} of
                       {true, _} -> Acc#{max_ms := max(Max, T), holder_events := HE + 1};
                       {_, true} -> Acc#{max_ms := max(Max, T), writer_events := WE + 1};
                       _ -> Acc
                   end,
            collect_any_long(H, Ws, Acc1)
    after 0 -> Acc
    end.

%% In the second VM: opens Dir and keeps it open until the VM ends.
vm_keep_open(Dir, Flags) ->
    Parent = self(),
    P = spawn(fun() ->
                      {Env, _} = vonak_test_util:open(Dir, [{map_size, 256 bsl 20} | Flags]),
                      Parent ! {open, self()},
                      receive never -> Env end
              end),
    receive {open, P} -> ok after ?T -> error(not_open) end.

%% In the second VM: N direct puts to Dir, from 4 processes; returns N.
vm_writes(Dir, Flags, N) ->
    {Env, _} = vonak_test_util:open(Dir, [{map_size, 256 bsl 20} | Flags]),
    Dbi = vonak_test_util:db(Env),
    Procs = [spawn_monitor(fun() ->
                                   [ok = vonak:put(Dbi, <<"vm", P:8, I:32>>, <<I:32>>) || I <- lists:seq(1, N div 4)]
                           end) || P <- lists:seq(1, 4)],
    [receive {'DOWN', M, process, Pid, normal} -> ok after 60000 -> error(vm_writer_stuck) end || {Pid, M} <- Procs],
    ok = vonak:env_close(Env),
    N.

%% --- 3: bad input --------------------------------------------------------------------

%% Opts: calls. Every native function is called with random terms in every
%% argument, drawn from a pool that also holds handles of every kind, live
%% and dead. Each answer is checked against what the function may answer;
%% each call that queued work must be answered exactly once.
bad_input(Opts) ->
    Calls = maps:get(calls, Opts, 3000),
    Self = self(),
    {P, M} = spawn_monitor(fun() -> Self ! {bad_input, self(), bad_run(Calls)} end),
    receive
        {bad_input, P, Figures} ->
            receive {'DOWN', M, process, P, _} -> ok after ?T -> ok end,
            vonak:env_close_all(),
            Figures;
        {'DOWN', M, process, P, Reason} -> error({bad_input_failed, Reason})
    after 120000 -> error(bad_input_timeout)
    end.

functions() ->
    [{nif_env_open, 3}, {env_close, 1}, {nif_env_close_by_name, 1}, {env_close_all, 0},
     {nif_db_open, 4}, {nif_put, 4}, {nif_put_new, 4}, {nif_get, 2}, {nif_delete, 3}, {nif_drop, 2},
     {nif_async_put, 4}, {nif_async_get, 3}, {nif_update_put, 5}, {nif_update_get, 3},
     {ro_txn_begin, 1}, {nif_ro_txn_get, 3}, {ro_txn_commit, 1}, {ro_txn_abort, 1},
     {nif_ro_txn_cursor_open, 2}, {nif_ro_txn_cursor_close, 1}, {nif_ro_txn_cursor_get, 2},
     {nif_txn_begin, 2}, {nif_txn_put, 5}, {nif_txn_get, 4}, {nif_txn_commit, 2},
     {nif_txn_abort, 2}, {nif_txn_cursor_open, 3}, {nif_txn_cursor_get, 3},
     {nif_txn_cursor_put, 4}, {nif_async_write, 3}, {nif_txn_delete, 4}, {nif_txn_delete, 5},
     {nif_delete, 4}, {nif_ro_txn_cursor_count, 1}, {nif_txn_cursor_count, 2}, {nif_txn_cursor_delete, 3},
     {nif_write, 3}, {nif_txn_write, 3}, {nif_ro_txn_cursor_next_n, 3}, {limits, 0},
     {nif_get_many, 2}, {nif_ro_txn_get_many, 3}, {nif_iterator, 3}, {nif_iterator_next, 1},
     {nif_iterator_next, 2}, {nif_iterator_close, 1}, {nif_txn_iterator, 4}, {nif_txn_iterator_next, 3},
     {nif_replace, 4}, {nif_pop, 3}, {nif_put_if, 5}, {nif_delete_range, 3}, {nif_delete_range, 4},
     {env_list, 0}, {reader_list, 1}, {txn_adopt, 1}, {commit_events, 1}, {nif_env_copy, 4},
     {nif_key_encode, 2}, {nif_key_decode, 1}, {nif_value_decode, 1}].

bad_run(Calls) ->
    rand:seed(exsss, {1, 2, 3}),
    Root = vonak_test_util:tmpdir(),
    [put(K, 0) || K <- [calls, badarg, answers, bad_answers, replies, bad_replies, lost]],
    bad_loop(Root, Calls, undefined),
    ok = vonak:commit_events(false),
    vonak:env_close_all(),
    %% Anything still arriving now is a second reply.
    Extra = count_extra(0),
    vonak_test_util:rmdir(Root),
    #{calls => get(calls), badarg => get(badarg), answers => get(answers),
      bad_answers => get(bad_answers), replies => get(replies), bad_replies => get(bad_replies),
      lost => get(lost), extra_replies => Extra, functions => length(functions())}.

count_extra(N) ->
    receive
        {vonak, _, _} -> count_extra(N + 1);
        {vonak_copy, _, _, _} -> count_extra(N)
    after 500 -> N
    end.

bad_loop(_Root, 0, _Pool) -> ok;
bad_loop(Root, N, Pool0) ->
    %% A new pool of handles now and then: calls close environments.
    Pool = case Pool0 =:= undefined orelse N rem 40 =:= 0 of
               true -> vonak:env_close_all(), vonak_test_util:flush(), erlang:garbage_collect(), pool(Root);
               false -> Pool0
           end,
    Fs = functions(),
    {F, A} = lists:nth(rand:uniform(length(Fs)), Fs),
    Args = args(F, A, Pool, Root),
    bump(calls),
    try apply(vonak, F, Args) of
        R ->
            bump(answers),
            answer_ok(F, R) orelse begin bump(bad_answers), put(last_bad, {F, Args, R}) end,
            %% A direct write answers its result, or its Ref when the worker
            %% runs it; every other queued call answers ok and replies.
            case direct(F) of
                true -> R =:= hd(Args) andalso await(F, R);
                false -> R =:= ok andalso queued(F) andalso await(F, hd(Args))
            end
    catch
        error:badarg -> bump(badarg);
        C:E -> bump(bad_answers), put(last_bad, {F, Args, C, E})
    end,
    bad_loop(Root, N - 1, Pool).

%% The native functions that take a Ref: all of those named nif_ but the
%% ones that answer at once.
queued(F) ->
    lists:prefix("nif_", atom_to_list(F)) andalso
        not lists:member(F, [nif_env_close_by_name, nif_get, nif_ro_txn_get, nif_ro_txn_cursor_open,
                             nif_ro_txn_cursor_close, nif_ro_txn_cursor_get, nif_ro_txn_cursor_count,
                             nif_ro_txn_cursor_next_n, nif_get_many, nif_ro_txn_get_many, nif_iterator,
                             nif_iterator_next, nif_iterator_close, nif_key_encode, nif_key_decode,
                             nif_value_decode]).

direct(F) ->
    lists:member(F, [nif_put, nif_put_new, nif_delete, nif_drop, nif_write, nif_replace, nif_pop, nif_put_if,
                     nif_delete_range]).

await(F, Ref) ->
    receive
        {vonak, Ref, R} ->
            bump(replies),
            reply_ok(F, R) orelse begin bump(bad_replies), put(last_bad_reply, {F, R}) end,
            %% A write transaction handed to us must end, or writers wait.
            case R of
                {ok, T} when F =:= nif_txn_begin -> vonak_test_util:q(fun(X) -> vonak:nif_txn_abort(X, T) end);
                {ok, _, T} when F =:= nif_update_get -> vonak_test_util:q(fun(X) -> vonak:nif_txn_abort(X, T) end);
                _ -> ok
            end
    after ?T -> bump(lost)
    end.

%% Handles of every kind: live, of a closed environment, ended.
pool(Root) ->
    Live = filename:join(Root, "live" ++ integer_to_list(erlang:unique_integer([positive]))),
    ok = file:make_dir(Live),
    {E1, _} = vonak_test_util:open(Live, [{max_dbs, 2}]),
    {E2, D2} = vonak_test_util:open(vonak_test_util:tmpdir(), []),
    D1 = vonak_test_util:db(E1),
    Dx = vonak_test_util:db(E2),
    ok = vonak:put(D1, <<"a">>, <<"1">>),
    %% A dup_sort database, whose cursors a search that misses leaves on no
    %% entry.
    {ok, DD} = vonak_test_util:db(E1, <<"dups">>, [create, dup_sort]),
    ok = vonak:write(E1, [{put, DD, K, V} || {K, V} <- [{<<"a">>, <<"1">>}, {<<"a">>, <<"2">>}, {<<"c">>, <<"1">>}]]),
    %% A database of term keys and values: entries the native codec
    %% decodes, one it declines, and stored bytes that no encoding gives.
    {ok, DT} = vonak_test_util:db(E1, <<"terms">>, [create]),
    ok = vonak:write(E1, [{put, DT, vonak_key:encode(K), term_to_binary(V)}
                          || {K, V} <- [{{k, 1}, x}, {{k, 2}, [1.5]}, {{k, self()}, y}]]
                         ++ [{put, DT, <<16#B8, 9>>, <<"no term">>}, {put, DT, vonak_key:encode({k, 3}), <<131>>}]),
    {ok, T1} = vonak_test_util:q(fun(R) -> vonak:nif_txn_begin(R, E1) end),
    {ok, C1} = vonak_test_util:q(fun(R) -> vonak:nif_txn_cursor_open(R, T1, D1) end),
    {ok, TI} = vonak_test_util:q(fun(R) -> vonak:nif_txn_iterator(R, T1, D1, []) end),
    ok = vonak_test_util:q(fun(R) -> vonak:nif_txn_commit(R, T1) end),
    {ok, RT} = vonak:ro_txn_begin(E1),
    {ok, RC} = vonak:ro_txn_cursor_open(RT, D1),
    {ok, RCD} = vonak:ro_txn_cursor_open(RT, DD),
    {ok, I1} = vonak:nif_iterator(RT, D1, []),
    {ok, I2} = vonak:nif_iterator(RT, D1, [reverse, {limit, 1}]),
    ok = vonak:nif_iterator_close(I2),
    {ok, RT2} = vonak:ro_txn_begin(E1),
    {ok, RC2} = vonak:ro_txn_cursor_open(RT2, D1),
    {ok, I3} = vonak:nif_iterator(RT2, D1, [{prefix, <<"a">>}]),
    ok = vonak:ro_txn_abort(RT2),
    {ok, RT3} = vonak:ro_txn_begin(E2),
    {ok, I4} = vonak:nif_iterator(RT3, Dx, []),
    {ok, I5} = vonak:nif_iterator(RT, DT, [{key, term}, {value, term}]),
    {ok, I6} = vonak:nif_iterator(RT, DT, [{key, uint64}, {value, term}, {limit, 3}]),
    ok = vonak:env_close(E2),
    vonak_test_util:rmdir(D2),
    Handles = [E1, E2, D1, Dx, DD, DT, T1, C1, RT, RC, RCD, RT2, RC2, RT3, I1, I2, I3, I4, I5, I6, TI],
    Kinds = #{env => [E1, E1, E2], dbi => [D1, D1, Dx, DD, DT], txn => [T1], cur => [C1], rotxn => [RT, RT, RT2, RT3],
              rocur => [RC, RC, RC2, RCD, RCD, RCD], iter => [I1, I1, I2, I3, I4, I5, I5, I6], titer => [TI],
              %% terms for the native key codec: ones it takes, ones it
              %% declines (bignums, opaque terms, partial bytes, big maps,
              %% long or deep terms), and bytes near and far from encodings
              key => [{k, 1}, [1.5, -0.0, 5.0e-324 | a], #{1 => 1.0, 1.0 => 1}, 'é', 1 bsl 64, -(1 bsl 63) - 1,
                      <<1:3>>, self(), make_ref(), fun() -> ok end, list_to_atom([300]),
                      maps:from_list([{I, I} || I <- lists:seq(1, 33)]), lists:seq(1, 600), deep(300),
                      binary:copy(<<0>>, 600), {<<"a">>, [], {}}],
              mode => [exact, ordered, exact, bogus, "exact"],
              value => [term_to_binary({v, 1, [1.5 | <<"b">>], #{a => -1}}), term_to_binary(lists:seq(1, 2000)),
                        term_to_binary(deep(500)), term_to_binary(self()), term_to_binary(x, [compressed]),
                        <<131, 104, 255>>, <<131, 108, 255, 255, 255, 255>>, <<131, 116, 0, 0, 0, 2, 97, 1, 97, 2, 97, 1, 97, 3>>,
                        <<131, 70, 127, 240, 0, 0, 0, 0, 0, 0>>, <<131, 118, 0, 2, 195, 40>>, <<131, 110, 9, 0>>,
                        <<131, 109, 0, 0, 0, 9, 1>>, <<131>>, <<>>, binary:copy(<<131, 97, 1>>, 30000), a],
              code => [vonak_key:encode({k, 1}), vonak_key:encode([1.5 | a]), vonak_key:encode(self()),
                       vonak_key:encode(1 bsl 64), vonak_key:encode(<<1:3>>), vonak_key:encode(#{a => 1.0}),
                       <<16#B8, 255>>, <<16#B8, 16#84, 255, 255, 255, 255>>, <<16#D0, 16#D0, 16#D0>>,
                       <<16#90, 255, 255, 0, 1>>, <<16#8C, 16#83, 1, 0, 0, 0>>, <<16#4B, 0, 0, 0>>,
                       <<16#C0, 2, 16#4C, 0, 16#4C, 0, 16#C8, 16#C8>>, <<16#4C, 0, 1>>, <<16#4C, 0, 128, 0>>,
                       binary:copy(<<16#B8, 1>>, 2000), binary:copy(<<16#D0>>, 3000), <<>>, a,
                       list_to_binary([(I * 131 + 7) rem 256 || I <- lists:seq(1, 64)])],
              keys => [[], [<<"a">>, <<"b">>], [<<"a">> | <<"b">>], [<<"a">>, b], [<<>>],
                       lists:duplicate(600, <<"a">>)],
              range => [[], [reverse], [{start, <<"a">>}, {stop, <<"b">>}], [{prefix, <<>>}, {limit, 2}],
                        [{start_after, <<"a">>}, reverse], [{start, a}], [{limit, -1}], [x | y], [bogus, {x, y}],
                        [{key, term}, {value, term}], [{key, uint64}, reverse], [{value, term}, {limit, 2}],
                        [{key, bogus}], [{value, uint64}], [{key, term} | x]],
              prefix => [{prefix, <<"a">>}, {prefix, <<>>}, {prefix, a}, {suffix, <<"a">>}, <<"a">>],
              bin => [<<"a">>, <<"b">>, <<>>, binary:copy(<<"k">>, 512), <<"a", 0>>],
              op => [first, next, last, prev, {set, <<"a">>}, {set_range, <<>>}, get_current, bogus, {x},
                     {get_both, <<"a">>, <<"1">>}, {get_both_range, <<"a">>, <<>>}, {get_both, <<"a">>, a},
                     %% misses, and the steps within a key that follow them
                     {set, <<"b">>}, {set, <<"0">>}, {set_range, <<"z">>}, {get_both, <<"b">>, <<"1">>},
                     {get_both, <<"a">>, <<"9">>}, {get_both_range, <<"a">>, <<"9">>},
                     next_dup, prev_dup, next_nodup, prev_nodup, first_dup, last_dup],
              dflags => [[], [all_dups], [bogus, all_dups], all_dups, [1]],
              count => [1, 3, 10000, 0, 10001, -1, 2.0],
              bool => [true, false],
              copts => [[], [compact], [{progress, self()}], [compact, {progress, {self(), tag}}],
                        [{progress, x}], [{progress, {x, self()}}], [{compact, true}], [bogus], compact],
              flags => [[], [create], [dup_sort, create], [reverse_key], [bogus]],
              opts => [[], [no_sync], [{map_size, 1 bsl 20}], [read_only], [{max_dbs, 4}, no_subdir],
                       [{group_commit, false}]],
              batch => [[], [{put, D1, <<"b">>, <<"1">>}], [{put_new, D1, <<"a">>, <<"2">>}],
                        [{put, D1, <<"c">>, <<"1">>, [append]}, {delete, D1, <<"a">>}, {drop, D1}],
                        [{put, Dx, <<"b">>, <<"1">>}], [{delete, D1, <<"a">>, <<"1">>}],
                        [{put, D1, binary:copy(<<"k">>, 512), <<"1">>}], [{put, D1, <<"b">>}]]},
    Terms = [0, -1, 1 bsl 70, 3.5, a, first, next, {set, <<"a">>}, {set_range, <<>>},
             {set, a}, {}, {a, b, c}, [], [a | b], "abc", [1, 2 | 3], <<>>, <<"a">>,
             binary:copy(<<"k">>, 511), binary:copy(<<"k">>, 512), binary:copy(<<"v">>, 1 bsl 20),
             <<1:3>>, deep(1000), lists:seq(1, 5000), #{a => 1}, self(), make_ref(),
             fun() -> ok end, [<<"io">>, "list"], {map_size, -1}, [create], [dup_sort, bogus],
             [{map_size, 1 bsl 62}], [read_only, {max_dbs, 1 bsl 40}]],
    {list_to_tuple(Handles ++ Terms), Kinds}.

deep(0) -> leaf;
deep(N) -> {deep(N - 1)}.

%% The path of an open comes from a safe set: nothing outside Root is made.
path(Root) ->
    case rand:uniform(8) of
        1 -> filename:join(Root, "new" ++ integer_to_list(erlang:unique_integer([positive])));
        2 -> filename:join(Root, "missing/deeper");
        3 -> lists:duplicate(5000, $a);
        4 -> filename:join(Root, [0]);
        5 -> [$/, 256, 300];
        6 -> [a | b];
        7 -> <<"bin">>;
        8 -> Root ++ "/f" ++ [$a | z]
    end.

%% The kinds of argument each function takes after its Ref.
kinds(F, A) ->
    Table = #{nif_env_open => [path, opts], env_close => [env], nif_env_close_by_name => [path],
                  env_close_all => [], nif_db_open => [env, bin, flags], nif_put => [dbi, bin, bin],
                  nif_put_new => [dbi, bin, bin], nif_get => [dbi, bin], nif_drop => [dbi],
                  nif_write => [env, batch], nif_txn_write => [txn, batch], limits => [],
                  nif_ro_txn_cursor_next_n => [rocur, op, count],
                  nif_get_many => [dbi, keys], nif_ro_txn_get_many => [rotxn, dbi, keys],
                  nif_iterator => [rotxn, dbi, range], nif_iterator_close => [iter],
                  nif_txn_iterator => [txn, dbi, range], nif_txn_iterator_next => [titer, count],
                  nif_replace => [dbi, bin, bin], nif_pop => [dbi, bin], nif_put_if => [dbi, bin, bin, bin],
                  nif_async_put => [dbi, bin, bin], nif_async_get => [dbi, bin],
                  nif_update_put => [txn, dbi, bin, bin], nif_update_get => [dbi, bin],
                  ro_txn_begin => [env], nif_ro_txn_get => [rotxn, dbi, bin], ro_txn_commit => [rotxn],
                  ro_txn_abort => [rotxn], nif_ro_txn_cursor_open => [rotxn, dbi],
                  nif_ro_txn_cursor_close => [rocur], nif_ro_txn_cursor_get => [rocur, op],
                  nif_txn_begin => [env], nif_txn_put => [txn, dbi, bin, bin],
                  nif_txn_get => [txn, dbi, bin], nif_txn_commit => [txn], nif_txn_abort => [txn],
                  nif_txn_cursor_open => [txn, dbi], nif_txn_cursor_get => [cur, op],
                  nif_txn_cursor_put => [cur, bin, bin], nif_async_write => [env, batch]},
    case F of
        nif_key_encode -> [key, mode];
        nif_key_decode -> [code];
        nif_value_decode -> [value];
        nif_txn_delete when A =:= 4 -> [txn, dbi, bin];
        nif_txn_delete -> [txn, dbi, bin, bin];
        nif_delete when A =:= 3 -> [dbi, bin];
        nif_delete -> [dbi, bin, bin];
        nif_ro_txn_cursor_count -> [rocur];
        nif_iterator_next when A =:= 1 -> [iter];
        nif_iterator_next -> [iter, count];
        nif_delete_range when A =:= 3 -> [dbi, prefix];
        nif_delete_range -> [dbi, bin, bin];
        nif_txn_cursor_count -> [cur];
        nif_txn_cursor_delete -> [cur, dflags];
        env_list -> [];
        reader_list -> [env];
        txn_adopt -> [txn];
        commit_events -> [bool];
        nif_env_copy -> [env, path, copts];
        _ -> maps:get(F, Table)
    end.

%% Half the time an argument of the right kind (live, dead or of another
%% environment), otherwise anything from the pool.
arg(Kind, {Any, Kinds}, Root) ->
    case rand:uniform(2) of
        %% A path from the pool could name the working directory: never.
        _ when Kind =:= path -> path(Root);
        1 -> pick(maps:get(Kind, Kinds));
        2 -> pick(Any)
    end.

pick(L) when is_list(L) -> lists:nth(rand:uniform(length(L)), L);
pick(T) -> element(rand:uniform(tuple_size(T)), T).

args(F, A, Pool, Root) ->
    First = case queued(F) of
                true -> [case rand:uniform(10) of 1 -> pick(element(1, Pool)); _ -> make_ref() end];
                false -> []
            end,
    First ++ [arg(K, Pool, Root) || K <- kinds(F, A)].

lmdb_error({error, {A, S}}) -> is_atom(A) andalso io_lib:printable_latin1_list(S);
lmdb_error(_) -> false.

closed({error, C}) -> lists:member(C, [env_closed, txn_closed, cur_closed]);
closed(_) -> false.

common(R) -> closed(R) orelse lmdb_error(R).

answer_ok(F, ok) when F =/= nif_get, F =/= ro_txn_begin, F =/= nif_ro_txn_cursor_open, F =/= nif_ro_txn_get,
                     F =/= nif_ro_txn_cursor_get, F =/= nif_ro_txn_cursor_count, F =/= nif_ro_txn_cursor_next_n,
                     F =/= limits, F =/= nif_get_many, F =/= nif_ro_txn_get_many, F =/= nif_iterator,
                     F =/= nif_iterator_next, F =/= nif_replace, F =/= nif_pop, F =/= nif_delete_range -> true;
answer_ok(F, Ref) when is_reference(Ref) -> direct(F);
answer_ok(nif_env_close_by_name, {error, not_found}) -> true;
answer_ok(nif_put_new, exists) -> true;
answer_ok(F, not_found) when F =:= nif_get; F =:= nif_delete; F =:= nif_ro_txn_get; F =:= nif_ro_txn_cursor_get -> true;
answer_ok(nif_write, Failed) -> batch_failure(Failed) orelse common(Failed);
answer_ok(limits, #{max_dbs := _}) -> true;
answer_ok(nif_ro_txn_cursor_next_n, {ok, L}) -> entries(L);
answer_ok(F, {ok, B}) when F =:= nif_get; F =:= nif_ro_txn_get -> is_binary(B);
answer_ok(F, {ok, H}) when F =:= ro_txn_begin; F =:= nif_ro_txn_cursor_open; F =:= nif_iterator -> is_reference(H);
answer_ok(nif_ro_txn_cursor_count, {ok, N}) -> is_integer(N) andalso N > 0;
answer_ok(nif_ro_txn_cursor_count, not_found) -> true;
answer_ok(nif_ro_txn_cursor_get, {ok, K, V}) -> is_binary(K) andalso is_binary(V);
answer_ok(F, L) when is_list(L), F =:= nif_get_many; is_list(L), F =:= nif_ro_txn_get_many ->
    lists:all(fun({ok, B}) -> is_binary(B); (not_found) -> true; (E) -> lmdb_error(E) end, L);
answer_ok(nif_iterator_next, {ok, K, V}) -> is_binary(K) andalso is_binary(V) orelse decoded({K, V});
answer_ok(nif_iterator_next, {ok, L}) -> L =/= [] andalso (entries(L) orelse lists:all(fun decoded/1, L));
answer_ok(nif_iterator_next, {encoded, K, V}) -> is_binary(K) andalso is_binary(V);
answer_ok(nif_iterator_next, {encoded, L}) -> L =/= [] andalso entries(L);
answer_ok(nif_key_encode, B) -> is_binary(B);
answer_ok(nif_key_decode, _) -> true;
answer_ok(nif_value_decode, _) -> true;
answer_ok(nif_iterator_next, done) -> true;
answer_ok(F, R) when F =:= nif_replace; F =:= nif_pop; F =:= nif_put_if; F =:= nif_delete_range ->
    update_ok(F, R);
answer_ok(env_list, L) -> is_list(L) andalso lists:all(fun(S) -> is_map(S) andalso map_size(S) =:= 14 end, L);
answer_ok(reader_list, {ok, L}) -> is_list(L) andalso lists:all(fun(S) -> is_map(S) andalso map_size(S) =:= 3 end, L);
answer_ok(F, R) -> F =/= env_close andalso F =/= env_close_all andalso common(R).

entries(L) -> lists:all(fun({K, V}) -> is_binary(K) andalso is_binary(V); (_) -> false end, L).

%% An entry of the database of terms, decoded.
decoded({{k, _}, _}) -> true;
decoded({K, _}) when is_integer(K) -> true;
decoded(_) -> false.

%% The answers of the updates, at once or in their reply.
update_ok(F, {ok, B}) when F =:= nif_replace; F =:= nif_pop -> is_binary(B);
update_ok(F, not_found) when F =:= nif_replace; F =:= nif_pop; F =:= nif_put_if -> true;
update_ok(nif_put_if, ok) -> true;
update_ok(nif_put_if, {mismatch, B}) -> is_binary(B);
update_ok(nif_delete_range, {ok, N}) -> is_integer(N) andalso N >= 0;
update_ok(_, R) -> common(R).

reply_ok(nif_env_open, {ok, H}) -> is_reference(H);
reply_ok(nif_env_open, {error, panic}) -> true;
reply_ok(nif_env_open, R) -> lmdb_error(R);
reply_ok(F, {ok, H}) when F =:= nif_db_open; F =:= nif_txn_begin; F =:= nif_txn_cursor_open;
                          F =:= nif_txn_iterator ->
    is_reference(H);
reply_ok(nif_txn_iterator_next, {ok, L}) -> L =/= [] andalso (entries(L) orelse lists:all(fun decoded/1, L));
reply_ok(nif_txn_iterator_next, {encoded, L}) -> L =/= [] andalso entries(L);
reply_ok(nif_txn_iterator_next, done) -> true;
reply_ok(F, R) when F =:= nif_replace; F =:= nif_pop; F =:= nif_put_if; F =:= nif_delete_range ->
    update_ok(F, R);
reply_ok(F, {ok, B}) when F =:= nif_async_get; F =:= nif_txn_get -> is_binary(B);
reply_ok(nif_update_get, {ok, B, H}) -> is_binary(B) andalso is_reference(H);
reply_ok(nif_txn_cursor_get, {ok, K, V}) -> is_binary(K) andalso is_binary(V);
reply_ok(nif_txn_cursor_count, {ok, N}) -> is_integer(N) andalso N > 0;
reply_ok(F, not_found) ->
    lists:member(F, [nif_async_get, nif_txn_get, nif_update_get, nif_txn_cursor_get, nif_txn_delete,
                     nif_txn_cursor_count, nif_txn_cursor_delete, nif_delete]);
reply_ok(nif_put_new, exists) -> true;
reply_ok(F, ok) ->
    lists:member(F, [nif_async_put, nif_update_put, nif_txn_put, nif_txn_commit, nif_txn_abort, nif_txn_cursor_put,
                     nif_async_write, nif_txn_delete, nif_txn_cursor_delete, nif_txn_write, nif_env_copy
                     | [G || {G, _} <- functions(), direct(G)]]);
reply_ok(F, R) when F =:= nif_async_write; F =:= nif_txn_write; F =:= nif_write -> batch_failure(R) orelse common(R);
reply_ok(_, R) -> common(R).

batch_failure({error, {N, exists}}) -> is_integer(N) andalso N > 0;
batch_failure({error, {N, {A, S}}}) -> is_integer(N) andalso N > 0 andalso lmdb_error({error, {A, S}});
batch_failure(_) -> false.

%% --- growth and deletes ------------------------------------------------------------

%% Opts: procs (direct callers), seconds, resizes (timed with nothing open).
%% Two handles of one file with a 1 MiB map that grows by itself to 256 MiB:
%% procs processes write, read, hold snapshots with cursors and batch
%% through both handles, on a kept database and on one that a deleter
%% deletes and makes anew, while a resizer changes the map by hand. Then the
%% time of env_set_map_size with nothing open, over a few hundred calls.
growth(Opts) ->
    #{procs := K, seconds := Secs, resizes := R} = Opts,
    Dir = tmp_dir("growth"),
    Max = 256 * 1048576,
    Options = [{max_dbs, 4}, {map_size, 1048576}, {map_size_max, Max}, no_sync],
    {ok, Env1} = vonak:env_open(Dir, Options),
    {ok, Env2} = vonak:env_open(Dir, Options),
    Pair = fun(Env) ->
                   {ok, Keep} = vonak:db_open(Env, <<"keep">>, [create]),
                   {ok, Gone} = vonak:db_open(Env, <<"gone">>, [create]),
                   {Env, Keep, Gone}
           end,
    Table = ets:new(growth, [public]),
    ets:insert(Table, {dbs, Pair(Env1), Pair(Env2)}),
    Deadline = erlang:monotonic_time(millisecond) + Secs * 1000,
    Self = self(),
    Racers = [spawn_monitor(fun() -> Self ! {figures, self(), growth_racer(Table, Deadline, N, #{})} end)
              || N <- lists:seq(1, K)],
    {Deletes, DelBusy} = growth_deleter(Table, Deadline, 0, 0),
    Figures = [receive {figures, P, F} -> erlang:demonitor(M, [flush]), F;
                       {'DOWN', M, process, P, Why} -> #{crashed => [Why]}
               after 60000 -> #{lost => 1} end || {P, M} <- Racers],
    Sum = lists:foldl(fun(F, Acc) -> maps:merge_with(fun(_, A, B) -> add(A, B) end, Acc, F) end, #{}, Figures),
    {ok, #{map_size := Grown}} = vonak:env_info(Env1),
    {_, Keep1, _} = element(2, hd(ets:lookup(Table, dbs))),
    {ok, #{entries := Kept}} = vonak:db_stat(Keep1),
    ets:delete(Table),
    %% With nothing open: alternate between two sizes above what is in use.
    {ok, #{last_page := Last, page_size := Page}} = vonak:env_info(Env1),
    Base = (Last + 1) * Page,
    Times = [element(1, timer:tc(fun() -> ok = vonak:env_set_map_size(Env1, Base + (I rem 2 + 1) * 1048576) end))
             || I <- lists:seq(1, R)],
    Sorted = lists:sort(Times),
    ok = vonak:env_close(Env2),
    ok = vonak:env_close(Env1),
    _ = file:del_dir_r(Dir),
    Sum#{deletes => Deletes, deletes_busy => DelBusy, map_size_end => Grown, kept_entries => Kept,
         resize_us_median => lists:nth(max(1, R div 2), Sorted),
         resize_us_p99 => lists:nth(max(1, (R * 99) div 100), Sorted),
         resize_us_max => lists:last(Sorted)}.

add(A, B) when is_integer(A), is_integer(B) -> A + B;
add(A, B) when is_list(A), is_list(B) -> lists:sublist(A ++ B, 5).

tmp_dir(Tag) ->
    Base = case os:getenv("TMPDIR") of false -> "/tmp"; T -> T end,
    Dir = filename:join(Base, "vonak-" ++ Tag ++ "-" ++ integer_to_list(erlang:unique_integer([positive]))),
    ok = filelib:ensure_dir(filename:join(Dir, "x")),
    Dir.

%% Deletes the database through either handle and makes it anew, until the
%% deadline; every few rounds it also changes the map size by hand. Busy
%% counts the deletes refused (a copy running, or a full map).
growth_deleter(Table, Deadline, Deletes, Busy) ->
    case erlang:monotonic_time(millisecond) > Deadline of
        true ->
            {Deletes, Busy};
        false ->
            [{dbs, One = {Env1, _, Gone1}, Two = {Env2, _, Gone2}}] = ets:lookup(Table, dbs),
            {Via, Gone} = case Deletes rem 2 of 0 -> {Env1, Gone1}; 1 -> {Env2, Gone2} end,
            case vonak:db_delete(Gone) of
                ok ->
                    growth_reopen(Table, One, Two),
                    {ok, #{map_size := Size}} = vonak:env_info(Via),
                    %% The writers may have grown the map and filled it
                    %% past Size meanwhile.
                    case vonak:env_set_map_size(Via, Size + 4096 * (Deletes rem 3)) of
                        ok -> ok;
                        {error, busy} -> ok;
                        {error, {too_small, _}} -> ok
                    end,
                    growth_deleter(Table, Deadline, Deletes + 1, Busy);
                {error, busy} ->
                    growth_deleter(Table, Deadline, Deletes, Busy + 1);
                %% The delete needs pages too, and does not grow the map.
                {error, {map_full, _}} ->
                    growth_deleter(Table, Deadline, Deletes, Busy + 1);
                %% A delete whose commit failed after the slot was closed
                %% (map_full): the name is still there; open it anew.
                {error, db_deleted} ->
                    growth_reopen(Table, One, Two),
                    growth_deleter(Table, Deadline, Deletes, Busy + 1)
            end
    end.

%% Opens the deleted name anew through both handles; on a full map the old
%% (deleted) handles stay, and the next round tries again.
growth_reopen(Table, One = {Env1, _, _}, Two = {Env2, _, _}) ->
    case {vonak:db_open(Env1, <<"gone">>, [create]), vonak:db_open(Env2, <<"gone">>, [create])} of
        {{ok, New1}, {ok, New2}} ->
            ets:insert(Table, {dbs, setelement(3, One, New1), setelement(3, Two, New2)});
        {{error, {map_full, _}}, _} ->
            ok;
        {_, {error, {map_full, _}}} ->
            ok
    end.

growth_racer(Table, Deadline, N, F) ->
    case erlang:monotonic_time(millisecond) > Deadline of
        true ->
            F;
        false ->
            [{dbs, One, Two}] = ets:lookup(Table, dbs),
            {Env, Keep, Gone} = case rand:uniform(2) of 1 -> One; 2 -> Two end,
            I = rand:uniform(2000),
            Value = crypto:strong_rand_bytes(rand:uniform(3000)),
            Results =
                [vonak:put(Keep, <<N:16, I:32>>, Value),
                 vonak:put(Gone, <<I:32>>, Value),
                 vonak:get(Gone, <<I:32>>),
                 vonak:get(Keep, <<N:16, I:32>>),
                 vonak:write(Env, [{put, Keep, <<N:16, (I + 1):32>>, Value}, {put, Gone, <<I:32>>, Value}]),
                 vonak:async_put(Gone, <<(I + 2):32>>, Value),
                 growth_snapshot(Env, Keep, Gone)],
            growth_racer(Table, Deadline, N, lists:foldl(fun growth_count/2, F, Results))
    end.

growth_snapshot(Env, Keep, Gone) ->
    {ok, T} = vonak:ro_txn_begin(Env),
    R = case vonak:ro_txn_cursor_open(T, Gone) of
            {ok, C} ->
                _ = vonak:ro_txn_cursor_get(C, first),
                R0 = vonak:ro_txn_cursor_get(C, next),
                ok = vonak:ro_txn_cursor_close(C),
                R0;
            Other ->
                Other
        end,
    not_found = vonak:ro_txn_get(T, Keep, <<"absent">>),
    ok = vonak:ro_txn_abort(T),
    R.

growth_count(ok, F) -> maps:update_with(ok, fun(X) -> X + 1 end, 1, F);
growth_count({ok, _}, F) -> maps:update_with(ok, fun(X) -> X + 1 end, 1, F);
growth_count({ok, _, _}, F) -> maps:update_with(ok, fun(X) -> X + 1 end, 1, F);
growth_count(not_found, F) -> maps:update_with(ok, fun(X) -> X + 1 end, 1, F);
growth_count({error, db_deleted}, F) -> maps:update_with(db_deleted, fun(X) -> X + 1 end, 1, F);
growth_count({error, {2, db_deleted}}, F) -> maps:update_with(db_deleted, fun(X) -> X + 1 end, 1, F);
%% A full map that could not grow (a snapshot or another writer was open).
growth_count({error, {map_full, _}}, F) -> maps:update_with(map_full, fun(X) -> X + 1 end, 1, F);
growth_count({error, {_, {map_full, _}}}, F) -> maps:update_with(map_full, fun(X) -> X + 1 end, 1, F);
growth_count(Other, F) -> growth_unexpected(Other, F).

growth_unexpected(E, F) ->
    F1 = maps:update_with(unexpected, fun(X) -> X + 1 end, 1, F),
    maps:update_with(examples, fun(L) -> lists:sublist([E | L], 5) end, [E], F1).

%% --- subscriptions ------------------------------------------------------------------

%% Writers commit unique keys by every path (direct, queued, batches,
%% transactions) and abort transactions of keys of their own, while
%% subscribers read along, are killed, unsubscribe and subscribe again, or
%% read nothing until they overflow; each round ends with env_close under
%% the writers. The file's keys, read back after the close, are the
%% committed changes: each steady subscriber must have heard each of them
%% once, and nobody an aborted one.
subscriptions(#{rounds := Rounds, writers := Writers, commits := Commits}) ->
    Figures = lists:foldl(fun(_, Acc) -> merge(subs_round(Writers, Commits), Acc) end, #{}, lists:seq(1, Rounds)),
    maps:merge(#{missing => 0, duplicates => 0, aborted_heard => 0, not_committed_heard => 0,
                 late => 0, bad_overflow => 0, no_closed => 0}, Figures).

merge(A, B) -> maps:fold(fun(K, V, Acc) -> maps:update_with(K, fun(X) -> X + V end, V, Acc) end, B, A).

subs_round(Writers, Commits) ->
    Dir = vonak_test_util:tmpdir(),
    {ok, Env} = vonak:env_open(Dir, [no_sync, {max_dbs, 2}, {map_size, 1 bsl 30}]),
    {ok, Db} = vonak:db_open(Env, <<"s">>, [create]),
    Self = self(),
    Steady = [spawn_link(fun() -> {ok, S} = vonak:subscribe(Db, []), Self ! {ready, self()}, steady(S, #{}) end)
              || _ <- [1, 2]],
    Sleeper = spawn_link(fun() -> {ok, S} = vonak:subscribe(Db, []), Self ! {ready, self()},
                                  receive count -> Self ! {slept, count_sleep(S, 0)} end end),
    [receive {ready, P} -> ok after ?T -> error(no_subscriber) end || P <- [Sleeper | Steady]],
    Churn = spawn_link(fun() -> churn(Db, #{late => 0, unsubscribed => 0, killed => 0}) end),
    Ws = [spawn_link(fun() -> subs_writer(Env, Db, W, Commits, 0), Self ! {written, self()} end)
          || W <- lists:seq(1, Writers)],
    %% The close comes once most of the writes are made, under the others.
    First = receive {written, W1} -> W1 after 120000 -> error(writers_stuck) end,
    ok = vonak:env_close(Env),
    [receive {written, W} -> ok
     after 120000 -> error({writers_stuck, [process_info(P, current_stacktrace) || P <- Ws]})
     end || W <- Ws -- [First]],
    Churn ! {stop, self()},
    ChurnF = receive {churned, F} -> F after ?T -> error(churn_stuck) end,
    Sleeper ! count,
    {Heard, Over} = receive {slept, R} -> R after 60000 -> error(sleeper_stuck) end,
    {ok, Env2} = vonak:env_open(Dir, [{max_dbs, 2}]),
    {ok, Db2} = vonak:db_open(Env2, <<"s">>, []),
    {ok, Committed} = vonak:fold(Env2, Db2, fun(K, _, Acc) -> Acc#{K => true} end, #{}),
    ok = vonak:env_close(Env2),
    vonak_test_util:rmdir(Dir),
    Results = [begin P ! {report, self()}, receive {heard, P, H, Closed} -> {H, Closed} after 60000 -> error(steady_stuck) end end
               || P <- Steady],
    Check = fun({H, Closed}) ->
                #{missing => length([K || K <- maps:keys(Committed), not is_map_key(K, H)]),
                  duplicates => length([K || {K, N} <- maps:to_list(H), N > 1]),
                  aborted_heard => length([K || <<"abort", _/binary>> = K <- maps:keys(H)]),
                  not_committed_heard => length([K || K <- maps:keys(H), not is_map_key(K, Committed)]),
                  no_closed => case Closed of true -> 0; false -> 1 end}
            end,
    lists:foldl(fun merge/2, ChurnF#{committed => maps:size(Committed), heard_by_sleeper => Heard,
                                     %% Overflow exactly at the bound of unread messages.
                                     bad_overflow => case {Over, Heard} of
                                                         {true, 10000} -> 0;
                                                         {false, N} when N =< 10000 -> 0;
                                                         _ -> 1
                                                     end,
                                     overflows => case Over of true -> 1; false -> 0 end},
                [Check(R) || R <- Results]).

steady(S, Heard) ->
    receive
        {vonak_change, S, closed} ->
            receive {report, From} -> From ! {heard, self(), Heard, true} end;
        {vonak_change, S, Changes} when is_list(Changes) ->
            steady(S, lists:foldl(fun({put, K}, H) -> maps:update_with(K, fun(N) -> N + 1 end, 1, H) end, Heard, Changes));
        {report, From} ->
            From ! {heard, self(), Heard, false}
    end.

count_sleep(S, N) ->
    receive
        {vonak_change, S, overflow} -> {N, true};
        {vonak_change, S, L} when is_list(L) -> count_sleep(S, N + 1)
    after 0 -> {N, false}
    end.

%% Subscribers that come and go: one killed after a few messages, one
%% unsubscribing; a message of an ended subscription afterwards is late.
churn(Db, F) ->
    receive
        {stop, From} -> From ! {churned, F}
    after 0 ->
        Self = self(),
        {Pid, Mon} = spawn_monitor(fun() ->
            case vonak:subscribe(Db, []) of
                {ok, S} -> Self ! {victim, self()}, receive {vonak_change, S, _} -> ok after 5 -> ok end,
                           receive after infinity -> ok end;
                _ -> Self ! {victim, self()}
            end
        end),
        receive {victim, Pid} -> ok after ?T -> ok end,
        exit(Pid, kill),
        receive {'DOWN', Mon, process, Pid, _} -> ok end,
        F1 = case vonak:subscribe(Db, []) of
                 {ok, S} ->
                     receive {vonak_change, S, _} -> ok after 2 -> ok end,
                     ok = vonak:unsubscribe(S),
                     Late = receive {vonak_change, S, _} -> 1 after 1 -> 0 end,
                     F#{late := maps:get(late, F) + Late, unsubscribed := maps:get(unsubscribed, F) + 1};
                 {error, env_closed} ->
                     F
             end,
        churn(Db, F1#{killed := maps:get(killed, F1) + 1})
    end.

%% Commits keys <<W, Seq>> by turns of the write paths, and aborts
%% transactions of <<"abort", W, Seq>>, until Commits or the close.
subs_writer(_Env, _Db, _W, Commits, Commits) ->
    ok;
subs_writer(Env, Db, W, Commits, Seq) ->
    K = fun(I) -> <<W:16, I:32>> end,
    R = case Seq rem 6 of
            0 -> vonak:put(Db, K(Seq), <<"v">>);
            1 -> vonak:async_put(Db, K(Seq), <<"v">>);
            2 -> vonak:write(Env, [{put, Db, K(Seq), <<"v">>}]);
            3 -> case vonak:transaction(Env, fun(T) -> vonak:txn_put(T, Db, K(Seq), <<"v">>) end) of
                     {ok, ok} -> ok;
                     Other -> Other
                 end;
            4 -> case vonak:txn_begin(Env) of
                     {ok, T} -> _ = vonak:txn_put(T, Db, <<"abort", (K(Seq))/binary>>, <<"v">>),
                                _ = vonak:txn_abort(T), ok;
                     Other -> Other
                 end;
            5 -> vonak:async_write(Env, [{put, Db, K(Seq), <<"v">>}])
        end,
    case R of
        ok -> subs_writer(Env, Db, W, Commits, Seq + 1);
        {error, env_closed} -> ok;
        {error, txn_closed} -> ok
    end.
