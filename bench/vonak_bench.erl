%% The benchmark driver: one workload through every path of vonak and
%% through ets, dets and mnesia in the same VM, beside the raw-C rows that
%% bench/vonak_bench_c prints and the rows of the other LMDB bindings
%% (bench/binding_*). Writes bench/results/latest.{json,md,dat} and
%% latest-scaling.dat.
%%
%% Run by mk/bench.mk as
%%   erl -noshell -pa EBIN... -eval 'vonak_bench:main(["quick"|"full", CFile, BindingsFile, OutDir,
%%                                                    Python, PyScript])'
%% Python and PyScript run bench/binding_py.py's serve mode, py-lmdb's reads
%% in the same rounds as vonak's.
-module(vonak_bench).

-export([main/1, open_cost/1, subscription_rows/1]).

-define(TIMEOUT, 60000).
-define(WINDOW, 1000).
-define(STRIDE, 7919).
-define(BATCH, 1000).
-define(MAX_BATCHES, 20).
-define(WRITERS, 64).
-define(GROUP_WRITERS, 8).
-define(SINGLE_PUTS, 200).
-define(GROUP_WINDOW, 256).
-define(IDLE_MS, 2000).
%% Keys per call of C's read loops run from the VM (vonak_floor:c_gets/3).
-define(C_CHUNK, 256).
%% Words of heap each read pass's process starts with (pass/3).
-define(PASS_HEAP, 1 bsl 16).

%% --- configuration -------------------------------------------------------------

%% rounds: interleaved rounds of each direct read row per repetition, after
%% its warm pass (scale_rounds in the scale series).
config("full") ->
    #{mode => full, n => 100000, scale => [10000, 1000000], reps => 5, rounds => 5, scale_rounds => 1,
      sync_cap => 2000, no_sync_cap => 100000, one_cap => 10000, peer_tx_cap => 20000,
      writer_puts => 30, reads => 2000, cycles => 10, cycle_n => 100000};
config("quick") ->
    #{mode => quick, n => 10000, scale => [], reps => 3, rounds => 3, scale_rounds => 1,
      sync_cap => 100, no_sync_cap => 10000, one_cap => 2000, peer_tx_cap => 5000,
      writer_puts => 3, reads => 1000, cycles => 10, cycle_n => 10000}.

main([Mode, CFile, BindingsFile, OutDir, Python, PyScript]) ->
    %% mnesia's overload warnings under the write loops are expected.
    ok = logger:set_primary_config(level, error),
    try
        run((config(Mode))#{python => {Python, PyScript}}, CFile, BindingsFile, OutDir),
        halt(0)
    catch
        Class:Reason:Stack ->
            io:format(standard_error, "benchmark failed: ~p:~p~n~p~n", [Class, Reason, Stack]),
            halt(1)
    end.

run(Cfg = #{n := N, scale := Scale}, CFile, BindingsFile, OutDir) ->
    Load0 = loadavg(),
    {ok, CTerms} = file:consult(CFile),
    CRows = [c_row(T) || T <- CTerms, element(1, T) =:= c],
    CConc = c_conc([T || T <- CTerms, element(1, T) =:= c_conc]),
    {ok, BTerms} = file:consult(BindingsFile),
    BRows = [binding_row(T) || T <- BTerms, element(1, T) =:= binding],
    Bindings = [#{who => W, text => Text, state => S} || {S, W, Text} <- BTerms,
                                                          S =:= binding_info orelse S =:= binding_unavailable],
    {module, vonak} = code:ensure_loaded(vonak),
    Mon = start_sched_monitor(),
    log("vonak rows, ~b keys", [N]),
    Main = lists:append([vonak_rows(Cfg, N, M, all, Mon) ++ in_flight_rows(Cfg, N, M) || M <- [sync, no_sync]])
           ++ subscription_rows(Cfg),
    log("peers", []),
    Peers = peer_rows(Cfg, N),
    log("concurrency", []),
    Conc = concurrency_rows(Cfg, N),
    log("idle write transaction", []),
    Idle = idle_txn_cpu(),
    log("~b writers", [?WRITERS]),
    Writers = many_writers(Cfg, N),
    Ungrouped = many_writers(Cfg, N, [{group_commit, false}]),
    log("reads among grouped writes", []),
    Reads = grouped_reads(Cfg, N),
    ScaleRows = lists:append([begin log("scale ~b", [S]), vonak_rows(Cfg, S, no_sync, scale, Mon) end
                              || S <- Scale]),
    erlang:garbage_collect(),
    RssAfterScale = rss_kib(),
    log("cycles", []),
    Cycles = cycles(Cfg),
    log("open cost", []),
    Opens = open_cost(Cfg),
    stop_sched_monitor(Mon),
    Rows = [with_ratio(R, CRows) || R <- CRows ++ Main ++ Peers ++ floor_rows(Main, N) ++ BRows ++ ScaleRows],
    Header = header(Cfg, Load0, loadavg()),
    Memory = #{rss_after_largest_kib => RssAfterScale,
               largest_n => lists:max([N | Scale]),
               cycles => Cycles},
    Report = #{header => Header, rows => Rows, concurrency => CConc ++ Conc, memory => Memory,
               opens => Opens,
               bindings => Bindings, idle_txn => Idle, writers => Writers,
               writers_ungrouped => Ungrouped, grouped_reads => Reads,
               write_batch => erlang:function_exported(vonak, write, 2)},
    ok = filelib:ensure_dir(filename:join(OutDir, "x")),
    Md = vonak_bench_report:markdown(Cfg, Report),
    ok = file:write_file(filename:join(OutDir, "latest.md"), Md),
    ok = file:write_file(filename:join(OutDir, "latest.json"), vonak_bench_report:json(Report)),
    ok = file:write_file(filename:join(OutDir, "latest.dat"), vonak_bench_report:chart_data(Cfg, Rows)),
    ok = file:write_file(filename:join(OutDir, "latest-scaling.dat"),
                         vonak_bench_report:scaling_data(CConc ++ Conc)),
    io:put_chars(Md).

log(Fmt, Args) ->
    {T, _} = erlang:statistics(wall_clock),
    io:format(standard_error, "bench: [~.1f s] " ++ Fmt ++ "~n", [T / 1000 | Args]).

c_row({c, Name, Mode, N, Ops, Samples}) ->
    row(c, atom_to_list(Name), Mode, N, Ops, Samples, undefined).

%% A row of another LMDB binding, with the vonak row doing the same work.
binding_row({binding, Who, Name, Match, Mode, N, Ops, Samples}) ->
    (row(binding, Name, Mode, N, Ops, Samples, undefined))#{who => Who, match => Match}.

%% Thread-scaling rows of the C program, shaped like concurrency_rows/2's.
c_conc(Terms) ->
    Names = lists:usort([{Name, N} || {c_conc, Name, _, N, _} <- Terms]),
    [begin
         Rates = [{P, median(S)} || {c_conc, Nm, P, _, S} <- Terms, Nm =:= Name],
         {1, One} = lists:keyfind(1, 1, Rates),
         #{name => "C: " ++ atom_to_list(Name), n => N, ops_per_proc => N,
           rates => [#{procs => P, ops_per_s => R, scaling => R / One} || {P, R} <- lists:sort(Rates)]}
     end || {Name, N} <- Names].

row(Group, Name, Mode, N, Ops, Samples, Sched) ->
    (spread(Samples))#{group => Group, name => Name, mode => Mode, n => N, ops => Ops, sched_ms => Sched}.

spread(Samples) ->
    Sorted = lists:sort(Samples),
    #{samples => Samples, median => median(Samples), min => hd(Sorted), max => lists:last(Sorted)}.

%% Which raw-C row makes the same LMDB calls as each vonak path.
%% The direct reads have theirs from C read in the same rounds (with_beside/2).
baseline("get/2, first pass (cold)") -> "reset_renew_per_get_first_pass";
baseline("write/2 of 1,000 puts") -> "batch_1000_one_txn";
baseline("put/3") -> "txn_per_put";
baseline("async_put one at a time") -> "txn_per_put";
baseline("async_put pipelined") -> "txn_per_put";
baseline("async_put, all in flight") -> "all_puts_one_txn";
baseline("async_write of 1,000 puts, all in flight") -> "all_puts_one_txn";
baseline("txn_write of 1,000 puts, one transaction") -> "all_puts_one_txn";
baseline("async_get one at a time") -> "write_txn_per_get";
baseline("async_get pipelined") -> "write_txn_per_get";
baseline("txn_put one at a time") -> "all_puts_one_txn";
baseline("txn_put pipelined") -> "all_puts_one_txn";
baseline("update_get + update_put") -> "get_put_per_write_txn";
baseline(_) -> undefined.

with_ratio(R = #{ratio := _}, _) ->
    R;
with_ratio(R = #{group := vonak, name := Name, mode := Mode, n := N, median := Med}, CRows) ->
    case baseline(Name) of
        undefined -> R#{ratio => undefined};
        B ->
            case [C || C = #{name := CN, mode := CM, n := CNn} <- CRows,
                       CN =:= B, CM =:= Mode, CNn =:= N] of
                [#{median := CMed}] -> R#{baseline => B, ratio => Med / CMed};
                [] -> R#{baseline => B, ratio => undefined}
            end
    end;
with_ratio(R, _) ->
    R#{ratio => undefined}.

%% --- the workload ----------------------------------------------------------------

key(I) -> list_to_binary(io_lib:format("~16..0B", [I])).

%% The same bytes as the C program's value for key I.
values() -> list_to_tuple([<<<<((V + J) band 255)>> || J <- lists:seq(0, 99)>> || V <- lists:seq(0, 255)]).

value(I, Vals) -> element(I rem 256 + 1, Vals).

%% Keys in load order and in the scattered order of reads and overwrites.
keys(N) ->
    Load = [key(I) || I <- lists:seq(0, N - 1)],
    T = list_to_tuple(Load),
    Order = [element((I * ?STRIDE) rem N + 1, T) || I <- lists:seq(0, N - 1)],
    OrderIdx = [(I * ?STRIDE) rem N || I <- lists:seq(0, N - 1)],
    {Load, Order, OrderIdx}.

tmp_base() ->
    case os:getenv("TMPDIR") of false -> "/tmp"; T -> T end.

tmpdir(Tag) ->
    Dir = filename:join(tmp_base(), "vonak-bench-" ++ Tag ++ "-" ++ os:getpid() ++ "-"
                        ++ integer_to_list(erlang:unique_integer([positive]))),
    ok = filelib:ensure_dir(filename:join(Dir, "x")),
    Dir.

%% Queues a call and waits for its reply.
q(Queue) ->
    Ref = make_ref(),
    ok = Queue(Ref),
    receive {vonak, Ref, Result} -> Result
    after ?TIMEOUT -> error({no_reply, timeout})
    end.

open_env(Mode) ->
    open_env(Mode, []).

open_env(Mode, More) ->
    Dir = tmpdir("env"),
    Opts = More ++ case Mode of no_sync -> [no_sync]; sync -> [] end,
    {ok, Env} = q(fun(Ref) -> vonak:nif_env_open(Ref, Dir, [{map_size, 1 bsl 30} | Opts]) end),
    {ok, Dbi} = q(fun(Ref) -> vonak:nif_db_open(Ref, Env, <<>>, []) end),
    {Env, Dbi, Dir}.

close_env(Env, Dir) ->
    ok = vonak:env_close(Env),
    _ = file:del_dir_r(Dir),
    ok.

now_ns() -> erlang:monotonic_time(nanosecond).

%% Ns per operation of Fun(), which performs Ops operations.
per_op(Ops, Fun) ->
    T0 = now_ns(),
    Fun(),
    (now_ns() - T0) / Ops.

take(0, _) -> [];
take(_, []) -> [];
take(K, [H | T]) -> [H | take(K - 1, T)].

%% Keeps Window calls in flight: Send(Item) queues one with a fresh Ref.
pipeline(Items, Send, Check) ->
    {First, Rest} = split(?WINDOW, Items),
    lists:foreach(Send, First),
    drain(length(First), Rest, Send, Check).

drain(0, [], _, _) -> ok;
drain(InFlight, Rest, Send, Check) ->
    receive
        {vonak, _, Result} ->
            Check(Result),
            case Rest of
                [H | T] -> Send(H), drain(InFlight, T, Send, Check);
                [] -> drain(InFlight - 1, [], Send, Check)
            end
    after ?TIMEOUT -> error({pipeline, timeout})
    end.

split(K, L) when length(L) =< K -> {L, []};
split(K, L) -> lists:split(K, L).

check_ok(ok) -> ok.
check_value({ok, _}) -> ok.

%% --- vonak paths -------------------------------------------------------------------

%% One repetition on a fresh environment per rep; Set is all (every path)
%% or scale (the paths of the scale series).
vonak_rows(Cfg = #{reps := Reps}, N, Mode, Set, Mon) ->
    {Load, Order, OrderIdx} = keys(N),
    Vals = values(),
    Samples = [vonak_rep(Cfg, N, Mode, Set, Mon, Load, Order, OrderIdx, Vals) || _ <- lists:seq(1, Reps)],
    %% Samples: list per rep of [{Name, Ops, [Ns], SchedMs, Beside}]
    Names = [{Name, Ops} || {Name, Ops, _, _, _} <- hd(Samples)],
    [begin
         Mine = [E || Rep <- Samples, E = {Nm, _, _, _, _} <- Rep, Nm =:= Name],
         with_beside(row(vonak, Name, Mode, N, Ops, lists:append([Ns || {_, _, Ns, _, _} <- Mine]),
                         max_sched([S || {_, _, _, S, _} <- Mine])),
                     lists:append([B || {_, _, _, _, B} <- Mine]))
     end || {Name, Ops} <- Names].

%% The readers beside a read row, over all its rounds: each one's ns per read
%% and the median of the rounds' ratios of the row to it; C's ratio is the
%% row's "x C".
with_beside(R, []) ->
    R;
with_beside(R, Beside) ->
    Bs = [begin
              Mine = [B || B = {W, Wh, _, _} <- Beside, W =:= Who, Wh =:= What],
              (spread(lists:append([Ns || {_, _, Ns, _} <- Mine])))
                  #{who => Who, what => What, ratio => median(lists:append([X || {_, _, _, X} <- Mine]))}
          end || {Who, What} <- lists:usort([{W, Wh} || {W, Wh, _, _} <- Beside])],
    R1 = R#{beside => Bs},
    case [B || B = #{who := c} <- Bs] of
        [#{what := What, ratio := X}] -> R1#{baseline => What ++ ", same rounds", ratio => X};
        [] -> R1
    end.

%% The floor's figures as rows of the Erlang peers' table: those of the
%% rounds of get/2 and ro_txn_get/3 at the default number of keys.
floor_rows(Main, N) ->
    [(maps:without([who, what, ratio], B))#{group => peer, name => "floor NIF: " ++ What, mode => none,
                                             n => N, ops => N, sched_ms => undefined}
     || #{name := Name, mode := no_sync, n := RN, beside := Bs} <- Main, RN =:= N,
        lists:member(Name, ["get/2", "ro_txn_get/3"]),
        B = #{who := floor, what := What} <- Bs].

max_sched(L) ->
    case [S || S <- L, S =/= undefined] of
        [] -> undefined;
        Ss -> lists:max(Ss)
    end.

vonak_rep(Cfg, N, Mode, Set, Mon, Load, Order, OrderIdx, Vals) ->
    #{sync_cap := SyncCap, no_sync_cap := NoSyncCap, one_cap := OneCap} = Cfg,
    WCap = case Mode of sync -> SyncCap; no_sync -> NoSyncCap end,
    {Env, Dbi, Dir} = open_env(Mode),
    %% The rows of term keys and short keys use an environment of their own,
    %% with named databases, so that the others run as the C rows do.
    {Env2, Dbi2, Dir2} = open_env(Mode, [{max_dbs, 4}]),
    LoadPairs = lists:zip(Load, lists:seq(0, N - 1)),
    Ctx = beside_open(Cfg, Set, N, Load, Order, Vals),
    %% Rows of reads add how they start (cold: the first pass of the fresh
    %% environments; warm: after a warm pass) and the readers beside them.
    Rows0 = [
        %% Loading the fresh environment: one transaction, pipelined puts.
        {"txn_put pipelined", N, none, fun() ->
            {ok, Txn} = q(fun(Ref) -> vonak:nif_txn_begin(Ref, Env) end),
            pipeline(LoadPairs,
                     fun({K, I}) -> ok = vonak:nif_txn_put(make_ref(), Txn, Dbi, K, value(I, Vals)) end,
                     fun check_ok/1),
            ok = q(fun(Ref) -> vonak:nif_txn_commit(Ref, Txn) end)
         end},
        {"get/2, first pass (cold)", N, direct, fun() -> gets(Dbi, Order) end, cold, beside(cold_get, Ctx)},
        {"get/2", N, direct, fun() -> gets(Dbi, Order) end, warm, beside(get, Ctx)},
        {"ro_txn_get/3", N, direct, fun() ->
            {ok, RoTxn} = vonak:ro_txn_begin(Env),
            ro_gets(RoTxn, Dbi, Order),
            ok = vonak:ro_txn_abort(RoTxn)
         end, warm, beside(ro_get, Ctx)},
        {"ro_txn_cursor_get/2 scan", N, direct, fun() ->
            {ok, RoTxn} = vonak:ro_txn_begin(Env),
            {ok, Cur} = vonak:ro_txn_cursor_open(RoTxn, Dbi),
            N = scan(Cur, vonak:ro_txn_cursor_get(Cur, first), 0),
            ok = vonak:ro_txn_cursor_close(Cur),
            ok = vonak:ro_txn_abort(RoTxn)
         end, warm, beside(scan, Ctx)},
        {"ro_txn_cursor_next_n/3 scan", N, direct, fun() ->
            {ok, RoTxn} = vonak:ro_txn_begin(Env),
            {ok, Cur} = vonak:ro_txn_cursor_open(RoTxn, Dbi),
            N = batch_scan(Cur, 0),
            ok = vonak:ro_txn_cursor_close(Cur),
            ok = vonak:ro_txn_abort(RoTxn)
         end, warm, beside(scan, Ctx)},
        {"fold/4", N, direct, fun() -> {ok, N} = vonak:fold(Env, Dbi, fun(_, _, A) -> A + 1 end, 0) end,
         warm, beside(scan, Ctx)},
        {"async_get pipelined", N, none, fun() ->
            pipeline(Order, fun(K) -> ok = vonak:nif_async_get(make_ref(), Dbi, K) end, fun check_value/1)
         end, warm, []},
        {"put/3", min(N, WCap), direct, fun() ->
            puts(Dbi, take(WCap, lists:zip(Order, OrderIdx)), Vals)
         end}],
    Rows1 = case Set of
        scale -> [];
        all ->
            OneOps = min(OneCap, min(N, WCap)),
            OnePairs = take(OneOps, lists:zip(Order, OrderIdx)),
            PipePairs = take(WCap, lists:zip(Order, OrderIdx)),
            [{"async_get one at a time", min(N, OneCap), none, fun() ->
                lists:foreach(fun(K) -> {ok, _} = q(fun(Ref) -> vonak:nif_async_get(Ref, Dbi, K) end) end,
                              take(OneCap, Order))
              end, warm, []},
             {"async_put one at a time", OneOps, none, fun() ->
                lists:foreach(fun({K, I}) ->
                                  ok = q(fun(Ref) -> vonak:nif_async_put(Ref, Dbi, K, value(I, Vals)) end)
                              end, OnePairs)
              end},
             {"async_put pipelined", length(PipePairs), none, fun() ->
                pipeline(PipePairs,
                         fun({K, I}) -> ok = vonak:nif_async_put(make_ref(), Dbi, K, value(I, Vals)) end,
                         fun check_ok/1)
              end},
             {"txn_put one at a time", min(N, OneCap), none, fun() ->
                {ok, Txn} = q(fun(Ref) -> vonak:nif_txn_begin(Ref, Env) end),
                lists:foreach(fun({K, I}) ->
                                  ok = q(fun(Ref) -> vonak:nif_txn_put(Ref, Txn, Dbi, K, value(I, Vals)) end)
                              end, take(OneCap, lists:zip(Order, OrderIdx))),
                ok = q(fun(Ref) -> vonak:nif_txn_commit(Ref, Txn) end)
              end},
             {"update_get + update_put", OneOps, none, fun() ->
                lists:foreach(fun({K, I}) ->
                                  {ok, _, Txn} = q(fun(Ref) -> vonak:nif_update_get(Ref, Dbi, K) end),
                                  ok = q(fun(Ref) -> vonak:nif_update_put(Ref, Txn, Dbi, K, value(I, Vals)) end)
                              end, OnePairs)
              end}] ++ write_batch_rows(Env, Dbi, N, Order, OrderIdx, Vals)
             ++ many_rows(Env, Dbi, {Env2, Dbi2}, N, Order)
             ++ put_if_rows(Dbi, take(WCap, lists:zip(Order, OrderIdx)), Vals)
             ++ term_key_rows(Env2, N, Load, Order, take(WCap, lists:zip(Order, OrderIdx)), Vals)
    end,
    Rounds = maps:get(case Set of all -> rounds; scale -> scale_rounds end, Cfg),
    Result = [measure(Row, Rounds, Mon) || Row <- Rows0 ++ Rows1],
    beside_close(Ctx),
    close_env(Env, Dir),
    close_env(Env2, Dir2),
    Result.

%% {Name, Ops, [Ns], SchedMs, Beside} of one row; Beside: for each reader
%% beside a read row, its ns per round and the row's ratio to it per round.
measure({Name, Ops, Kind, Fun}, _, Mon) ->
    {Name, Ops, [timed(Kind, Ops, Fun, Mon)], sched_of(Kind, Mon), []};
measure({Name, Ops, Kind, Fun, How, Beside}, Rounds, Mon) ->
    [{vonak, _, Own} | Others] = interleave(How, Rounds, [{vonak, Name, fun() -> per_op(Ops, Fun) end} | Beside], Mon),
    Sched = case Kind of direct -> max_sched([S || {_, S} <- Own]); none -> undefined end,
    Mine = [Ns || {Ns, _} <- Own],
    {Name, Ops, Mine, Sched,
     [{Who, What, [Ns || {Ns, _} <- Theirs], [V / O || {V, {O, _}} <- lists:zip(Mine, Theirs)]}
      || {Who, What, Theirs} <- Others]}.

%% Readers: [{Who, What, Pass}], Pass() reading every key once and answering
%% ns per read. warm: a pass of each first, untimed, then Rounds rounds (one
%% with no reader beside) in which each reads once, the first of them moving
%% on by one each round; cold: one round, the first pass of each. Answers
%% each reader's {Ns, SchedMs} per round, SchedMs of its own pass alone.
interleave(How, Rounds, Readers, Mon) ->
    How =:= warm andalso lists:foreach(fun({Who, _, Pass}) -> pass(Who, Pass, Mon) end, Readers),
    R = case {How, Readers} of
            {cold, _} -> 1;
            {warm, [_]} -> 1;
            {warm, _} -> Rounds
        end,
    Runs = lists:foldl(fun(I, Acc) ->
                               Turn = rotate(I rem length(Readers), Readers),
                               [lists:foldl(fun({Who, _, Pass}, Run) -> Run#{Who => pass(Who, Pass, Mon)} end,
                                            #{}, Turn)
                                | Acc]
                       end, [], lists:seq(0, R - 1)),
    [{Who, What, [maps:get(Who, Run) || Run <- lists:reverse(Runs)]} || {Who, What, _} <- Readers].

%% {Ns, SchedMs} of one pass, run in a process of its own spawned with what
%% it reads, so that every pass starts from the same heap: the benchmark's
%% process holds every key list and the garbage of the rows before, and a
%% collection of it (tens of ms at 10^5 keys) landed on whichever pass came
%% first. The heap starts at ?PASS_HEAP words, as a long-lived reader's would
%% have grown to, so that a pass does not pay for growing one from nothing
%% (twice the time of fold/4 at 10^4 keys); larger heaps, past a core's
%% cache, made allocation slower (ro_txn_get/3 at 10^4 keys 15-20 % slower
%% at 1 bsl 20 words).
%% py-lmdb's pass, which times itself in its own process, answers to the
%% port's owner.
pass(py_lmdb, Pass, _) ->
    {Pass(), undefined};
pass(_, Pass, Mon) ->
    Self = self(),
    {Pid, Ref} = spawn_opt(fun() ->
                                   sched_reset(Mon),
                                   Ns = Pass(),
                                   Self ! {pass, self(), Ns, sched_max(Mon)}
                           end, [monitor, {min_heap_size, ?PASS_HEAP}]),
    receive
        {pass, Pid, Ns, Sched} -> erlang:demonitor(Ref, [flush]), {Ns, Sched};
        {'DOWN', Ref, process, Pid, Why} -> error({pass_died, Why})
    after ?TIMEOUT -> error({pass, timeout})
    end.

%% --- the readers beside vonak's -----------------------------------------------------

%% On environments of their own, loaded with the same keys and values in the
%% same order: the floor NIF's, which C's read loops run from the VM read
%% too, and in the main series py-lmdb's, driven over a port.
beside_open(Cfg, Set, N, Load, Order, Vals) ->
    Dir = tmpdir("floor"),
    ok = vonak_floor:open(Dir),
    lists:foreach(fun({K, I}) -> ok = vonak_floor:put(K, value(I, Vals)) end, lists:zip(Load, lists:seq(0, N - 1))),
    ok = vonak_floor:commit(),
    #{dir => Dir, n => N, order => Order, key_len => byte_size(hd(Order)),
      chunks => [list_to_binary(C) || C <- chunks(Order, ?C_CHUNK)],
      py => case Set of all -> py_open(Cfg, N); scale -> none end}.

beside_close(#{dir := Dir, py := Py}) ->
    ok = vonak_floor:close(),
    _ = file:del_dir_r(Dir),
    py_close(Py).

%% [{Who, What, Pass}] beside each kind of read row.
beside(cold_get, Ctx) -> [floor_get(Ctx) | py(Ctx, "per_get", "get, txn per get")];
beside(get, Ctx) -> [floor_get(Ctx), c_gets(Ctx, false) | py(Ctx, "per_get", "get, txn per get")];
beside(ro_get, Ctx) -> [floor_ro_get(Ctx), c_gets(Ctx, true) | py(Ctx, "held", "get, one txn")];
beside(scan, Ctx) -> [c_scan(Ctx) | py(Ctx, "scan", "cursor scan")].

floor_get(#{n := N, order := Order}) ->
    {floor, "renew, get, copy, reset", fun() -> per_op(N, fun() -> floor_loop(Order) end) end}.

floor_ro_get(#{n := N, order := Order}) ->
    {floor, "get in a held txn, copy", fun() ->
        per_op(N, fun() ->
                      ok = vonak_floor:ro_begin(),
                      floor_ro_loop(Order),
                      ok = vonak_floor:ro_end()
                  end)
     end}.

%% The loops of gets/2 and ro_gets/3.
floor_loop([]) -> ok;
floor_loop([K | T]) ->
    {ok, _} = vonak_floor:get(K),
    floor_loop(T).

floor_ro_loop([]) -> ok;
floor_ro_loop([K | T]) ->
    {ok, _} = vonak_floor:ro_get(K),
    floor_ro_loop(T).

%% C's loops time themselves: the calls between chunks are not counted.
c_gets(#{n := N, chunks := Chunks, key_len := Len}, Held) ->
    What = case Held of false -> "reset_renew_per_get"; true -> "held_ro_txn_get" end,
    {c, What, fun() ->
        Held andalso (ok = vonak_floor:ro_begin()),
        Ns = lists:foldl(fun(Keys, Acc) ->
                                 T = vonak_floor:c_gets(Keys, Len, Held),
                                 true = is_float(T),
                                 Acc + T
                         end, 0.0, Chunks),
        Held andalso (ok = vonak_floor:ro_end()),
        Ns / N
     end}.

c_scan(#{n := N}) ->
    {c, "cursor_scan", fun() ->
        ok = vonak_floor:ro_begin(),
        {Ns, N} = c_scan_loop(0.0, 0),
        ok = vonak_floor:ro_end(),
        Ns / N
     end}.

c_scan_loop(Ns, Seen) ->
    case vonak_floor:c_scan(?C_CHUNK * 4) of
        done -> {Ns, Seen};
        {T, Steps} -> c_scan_loop(Ns + T, Seen + Steps)
    end.

%% py-lmdb's reads (bench/binding_py.py serve): none where the interpreter or
%% its lmdb cannot run, and the rows go without them.
py_open(#{python := {Python, Script}}, N) ->
    case os:find_executable(Python) of
        false ->
            log("py-lmdb not beside the reads: no ~s", [Python]),
            none;
        Exe ->
            Port = open_port({spawn_executable, Exe},
                             [{args, [Script, "serve", tmp_base(), integer_to_list(N)]},
                              {line, 256}, binary, exit_status, use_stdio]),
            receive
                {Port, {data, {eol, <<"ready">>}}} -> Port;
                {Port, {exit_status, S}} ->
                    log("py-lmdb not beside the reads: ~s serve exited with ~b", [Script, S]),
                    none
            after ?TIMEOUT ->
                port_close(Port),
                log("py-lmdb not beside the reads: ~s serve did not start", [Script]),
                none
            end
    end.

py(#{py := none}, _, _) -> [];
py(#{py := Port}, Pass, What) -> [{py_lmdb, What, fun() -> py_pass(Port, Pass) end}].

py_pass(Port, Pass) ->
    true = port_command(Port, [Pass, $\n]),
    receive
        {Port, {data, {eol, Line}}} -> binary_to_float(Line);
        {Port, {exit_status, S}} -> error({py_lmdb, exited, S})
    after ?TIMEOUT -> error({py_lmdb, timeout})
    end.

py_close(none) -> ok;
py_close(Port) ->
    true = port_command(Port, "quit\n"),
    receive {Port, {exit_status, _}} -> ok
    after ?TIMEOUT -> port_close(Port)
    end.

%% write/2 of batches of ?BATCH puts, as many batches as the C row makes;
%% no row while the library has no write/2.
write_batch_rows(Env, Dbi, N, Order, OrderIdx, Vals) ->
    case erlang:function_exported(vonak, write, 2) of
        false -> [];
        true ->
            Per = min(N, ?BATCH),
            Batches = max(1, min(N div ?BATCH, ?MAX_BATCHES)),
            Pairs = lists:zip(Order, OrderIdx),
            Lists = [[{put, Dbi, K, value(I, Vals)} || {K, I} <- lists:sublist(Pairs, B * Per + 1, Per)]
                     || B <- lists:seq(0, Batches - 1)],
            [{"write/2 of 1,000 puts", Batches * Per, direct, fun() ->
                 lists:foreach(fun(Ops) -> ok = erlang:apply(vonak, write, [Env, Ops]) end, Lists)
              end}]
    end.

%% get_many/2 and ro_txn_get/3 one by one over the same keys, in lists of
%% ?MANY keys, beside the rows of one key per call: per key, the cost of a
%% call of many keys and of the calls it saves; and the same with keys of
%% 4 bytes, where a call's own cost is most of a read's.
-define(MANY, 100).

many_rows(Env, Dbi, {Env2, Short}, N, Order) ->
    case erlang:function_exported(vonak, get_many, 2) of
        false -> [];
        true ->
            Lists = chunks(Order, ?MANY),
            ShortKeys = [<<I:32>> || I <- lists:seq(1, N)],
            ok = vonak:write(Env2, [{put, Short, K, K} || K <- ShortKeys]),
            ShortLists = chunks(ShortKeys, ?MANY),
            [{"get_many/2 of 100 keys (per key)", N, direct, fun() -> many(Dbi, Lists) end, warm, []},
             {"ro_txn_get/3 one by one, the same keys", N, direct, fun() -> snapshot_gets(Env, Dbi, Order) end,
              warm, []},
             {"get_many/2 of 100 keys of 4 bytes (per key)", N, direct, fun() -> many(Short, ShortLists) end,
              warm, []},
             {"ro_txn_get/3 one by one, keys of 4 bytes", N, direct,
              fun() -> snapshot_gets(Env2, Short, ShortKeys) end, warm, []}]
    end.

many(_, []) -> ok;
many(Dbi, [Keys | Rest]) ->
    [{ok, _} | _] = vonak:get_many(Dbi, Keys),
    many(Dbi, Rest).

snapshot_gets(Env, Dbi, Keys) ->
    {ok, RoTxn} = vonak:ro_txn_begin(Env),
    ro_gets(RoTxn, Dbi, Keys),
    ok = vonak:ro_txn_abort(RoTxn).

%% put_if/4 over keys whose values the load wrote: each one matches.
put_if_rows(Dbi, Pairs, Vals) ->
    case erlang:function_exported(vonak, put_if, 4) of
        false -> [];
        true ->
            [{"put_if/4", length(Pairs), direct, fun() ->
                 lists:foreach(fun({K, I}) -> ok = vonak:put_if(Dbi, K, value(I, Vals), value(I + 1, Vals)) end,
                               Pairs)
             end}]
    end.

%% The same keys as terms, {key, I}, in a database of term keys (the values
%% stay binaries): get/2, put/3 and fold/4 beside the rows of binary keys.
term_key_rows(Env, N, Load, Order, Pairs, Vals) ->
    case erlang:function_exported(vonak, iterator, 3) of
        false -> [];
        true ->
            {ok, Terms} = vonak:db_open(Env, <<"terms">>, [create, {key, term}]),
            T = fun(K) -> {key, K} end,
            ok = vonak:write(Env, [{put, Terms, T(K), value(I, Vals)} || {K, I} <- lists:zip(Load, lists:seq(0, N - 1))]),
            [{"get/2, term keys", N, direct, fun() -> lists:foreach(fun(K) -> {ok, _} = vonak:get(Terms, T(K)) end, Order) end,
              warm, []},
             {"put/3, term keys", length(Pairs), direct, fun() ->
                 lists:foreach(fun({K, I}) -> ok = vonak:put(Terms, T(K), value(I, Vals)) end, Pairs)
              end},
             {"fold/4, term keys", N, direct, fun() -> {ok, N} = vonak:fold(Env, Terms, fun(_, _, A) -> A + 1 end, 0) end,
              warm, []}]
    end.

timed(direct, Ops, Fun, Mon) ->
    sched_reset(Mon),
    per_op(Ops, Fun);
timed(none, Ops, Fun, _) ->
    per_op(Ops, Fun).

sched_of(direct, Mon) -> sched_max(Mon);
sched_of(none, _) -> undefined.

gets(_, []) -> ok;
gets(Dbi, [K | T]) ->
    {ok, _} = vonak:get(Dbi, K),
    gets(Dbi, T).

ro_gets(_, _, []) -> ok;
ro_gets(RoTxn, Dbi, [K | T]) ->
    {ok, _} = vonak:ro_txn_get(RoTxn, Dbi, K),
    ro_gets(RoTxn, Dbi, T).

puts(_, [], _) -> ok;
puts(Dbi, [{K, I} | T], Vals) ->
    ok = vonak:put(Dbi, K, value(I, Vals)),
    puts(Dbi, T, Vals).

scan(Cur, {ok, _, _}, Seen) -> scan(Cur, vonak:ro_txn_cursor_get(Cur, next), Seen + 1);
scan(_, not_found, Seen) -> Seen.

batch_scan(Cur, Seen) ->
    case vonak:ro_txn_cursor_next_n(Cur, next, 512) of
        {ok, []} -> Seen;
        {ok, Batch} -> batch_scan(Cur, Seen + length(Batch))
    end.

%% --- scheduler impact ----------------------------------------------------------------

%% Collects long_schedule reports of the benchmark process, or of the process
%% that last reset it: the longest stretch it ran without being scheduled out.
start_sched_monitor() ->
    Self = self(),
    Pid = spawn_link(fun() -> sched_loop(Self, undefined) end),
    _ = erlang:system_monitor(Pid, [{long_schedule, 1}]),
    Pid.

stop_sched_monitor(Pid) ->
    _ = erlang:system_monitor(undefined),
    unlink(Pid),
    exit(Pid, kill).

sched_loop(Watched, Max) ->
    receive
        {monitor, Watched, long_schedule, Info} ->
            {timeout, T} = lists:keyfind(timeout, 1, Info),
            sched_loop(Watched, case Max of undefined -> T; _ -> max(T, Max) end);
        {monitor, _, long_schedule, _} ->
            sched_loop(Watched, Max);
        {reset, From} ->
            From ! {sched, self(), ok},
            sched_loop(From, undefined);
        {max, From} ->
            From ! {sched, self(), Max},
            sched_loop(Watched, Max)
    end.

sched_call(Mon, Req) ->
    Mon ! {Req, self()},
    receive {sched, Mon, R} -> R
    after ?TIMEOUT -> error({sched_monitor, timeout})
    end.

sched_reset(Mon) -> ok = sched_call(Mon, reset).

%% 0 means no report: the process never ran 1 ms or more at a stretch.
sched_max(Mon) ->
    case sched_call(Mon, max) of
        undefined -> 0;
        T -> T
    end.

%% --- peers -------------------------------------------------------------------------

peer_rows(Cfg = #{reps := Reps}, N) ->
    {Load, Order, _} = keys(N),
    Vals = values(),
    Objs = [{K, value(I, Vals)} || {K, I} <- lists:zip(Load, lists:seq(0, N - 1))],
    MnesiaDir = tmpdir("mnesia"),
    ok = application:set_env(mnesia, dir, MnesiaDir),
    ok = mnesia:create_schema([node()]),
    ok = mnesia:start(),
    try
        Samples = [peer_rep(Cfg, N, Objs, Order) || _ <- lists:seq(1, Reps)],
        Names = [{Name, Ops} || {Name, Ops, _} <- hd(Samples)],
        [row(peer, Name, none, N, Ops, [Ns || Rep <- Samples, {Nm, _, Ns} <- Rep, Nm =:= Name], undefined)
         || {Name, Ops} <- Names]
    after
        stopped = mnesia:stop(),
        _ = file:del_dir_r(MnesiaDir)
    end.

peer_rep(#{peer_tx_cap := TxCap}, N, Objs, Order) ->
    Ets = [begin
               T = ets:new(bench, [Type, public]),
               Ins = per_op(N, fun() -> lists:foreach(fun(O) -> true = ets:insert(T, O) end, Objs) end),
               Get = per_op(N, fun() -> lists:foreach(fun(K) -> [_] = ets:lookup(T, K) end, Order) end),
               Fold = per_op(N, fun() -> N = ets:foldl(fun(_, A) -> A + 1 end, 0, T) end),
               true = ets:delete(T),
               [{"ets " ++ atom_to_list(Type) ++ " insert", N, Ins},
                {"ets " ++ atom_to_list(Type) ++ " lookup", N, Get}]
               ++ [{"ets ordered_set foldl", N, Fold} || Type =:= ordered_set]
           end || Type <- [set, ordered_set]],
    Dir = tmpdir("dets"),
    {ok, D} = dets:open_file(bench_dets, [{file, filename:join(Dir, "bench.dets")}, {type, set}]),
    DIns = per_op(N, fun() -> lists:foreach(fun(O) -> ok = dets:insert(D, O) end, Objs) end),
    DGet = per_op(N, fun() -> lists:foreach(fun(K) -> [_] = dets:lookup(D, K) end, Order) end),
    ok = dets:close(D),
    _ = file:del_dir_r(Dir),
    {atomic, ok} = mnesia:create_table(bench, [{disc_copies, [node()]}, {attributes, [k, v]}]),
    Recs = [{bench, K, V} || {K, V} <- Objs],
    MIns = per_op(N, fun() -> lists:foreach(fun(R) -> ok = mnesia:dirty_write(R) end, Recs) end),
    MGet = per_op(N, fun() -> lists:foreach(fun(K) -> [_] = mnesia:dirty_read(bench, K) end, Order) end),
    TxRecs = take(TxCap, Recs),
    TxKeys = take(TxCap, Order),
    MTxW = per_op(length(TxRecs), fun() ->
        lists:foreach(fun(R) -> {atomic, ok} = mnesia:transaction(fun() -> mnesia:write(R) end) end, TxRecs)
    end),
    MTxR = per_op(length(TxKeys), fun() ->
        lists:foreach(fun(K) -> {atomic, [_]} = mnesia:transaction(fun() -> mnesia:read(bench, K) end) end,
                      TxKeys)
    end),
    {atomic, ok} = mnesia:delete_table(bench),
    lists:append(Ets) ++
        [{"dets insert", N, DIns}, {"dets lookup", N, DGet},
         {"mnesia dirty_write", N, MIns}, {"mnesia dirty_read", N, MGet},
         {"mnesia transaction write", length(TxRecs), MTxW},
         {"mnesia transaction read", length(TxKeys), MTxR}].

%% --- concurrency -------------------------------------------------------------------

%% get/2 and ro_txn_get/3 (each process with a snapshot of its own) from
%% several processes at once: aggregate operations per second.
concurrency_rows(#{reps := Reps}, N) ->
    {Load, Order, _} = keys(N),
    Vals = values(),
    {Env, Dbi, Dir} = open_env(no_sync),
    {ok, Txn} = q(fun(Ref) -> vonak:nif_txn_begin(Ref, Env) end),
    pipeline(lists:zip(Load, lists:seq(0, N - 1)),
             fun({K, I}) -> ok = vonak:nif_txn_put(make_ref(), Txn, Dbi, K, value(I, Vals)) end,
             fun check_ok/1),
    ok = q(fun(Ref) -> vonak:nif_txn_commit(Ref, Txn) end),
    %% The warm pass: the rates are of reads, not of the pages' first touch.
    gets(Dbi, Order),
    Paths = [{"get/2", fun(Ks) -> gets(Dbi, Ks) end},
             {"ro_txn_get/3", fun(Ks) ->
                  {ok, RoTxn} = vonak:ro_txn_begin(Env),
                  ro_gets(RoTxn, Dbi, Ks),
                  ok = vonak:ro_txn_abort(RoTxn)
              end}],
    Rows = [begin
                Rates = [{P, median([aggregate(P, Order, Fun) || _ <- lists:seq(1, Reps)])} || P <- procs()],
                {1, One} = hd(Rates),
                #{name => Name, n => N, ops_per_proc => N,
                  rates => [#{procs => P, ops_per_s => R, scaling => R / One} || {P, R} <- Rates]}
            end || {Name, Fun} <- Paths],
    close_env(Env, Dir),
    Rows.

median(L) -> lists:nth((length(L) + 1) div 2, lists:sort(L)).

%% 1, 2, 4, 8 and one process per scheduler.
procs() -> lists:usort([1, 2, 4, 8, erlang:system_info(schedulers_online)]).

%% Each reader bound to a scheduler of its own, as the C rows have a thread
%% each: a run of some tens of milliseconds is over before the VM would
%% have spread processes started on one scheduler.
aggregate(P, Order, Fun) ->
    run_procs([rotate(I * length(Order) div P, Order) || I <- lists:seq(0, P - 1)], Fun, bound).

rotate(K, L) ->
    {A, B} = lists:split(K, L),
    B ++ A.

%% --- an idle write transaction --------------------------------------------------------

%% CPU time of the VM, and of its busiest thread, over ?IDLE_MS with nothing
%% to do, and again with a write transaction open and idle (after a first
%% 100 ms, so that any bounded spin before sleeping is over).
idle_txn_cpu() ->
    {Env, _Dbi, Dir} = open_env(no_sync),
    Tick = clock_tick(),
    Quiet = cpu_over(?IDLE_MS, Tick),
    {ok, Txn} = q(fun(Ref) -> vonak:nif_txn_begin(Ref, Env) end),
    timer:sleep(100),
    Open = cpu_over(?IDLE_MS, Tick),
    ok = q(fun(Ref) -> vonak:nif_txn_abort(Ref, Txn) end),
    close_env(Env, Dir),
    #{window_ms => ?IDLE_MS, no_txn => Quiet, txn_open => Open}.

cpu_over(Ms, Tick) ->
    VM0 = proc_cpu("/proc/" ++ os:getpid() ++ "/stat"),
    T0 = thread_cpu(),
    timer:sleep(Ms),
    VM1 = proc_cpu("/proc/" ++ os:getpid() ++ "/stat"),
    T1 = thread_cpu(),
    {BusyTicks, _, BusyName} =
        lists:max([{Ticks - element(2, maps:get(Tid, T0, {Name, 0})), Tid, Name}
                   || {Tid, {Name, Ticks}} <- maps:to_list(T1)]),
    #{vm_cpu_s => (element(2, VM1) - element(2, VM0)) / Tick,
      busiest_thread_cpu_s => BusyTicks / Tick, busiest_thread => BusyName}.

%% {Comm, utime + stime} from a stat file; the name may hold spaces, so the
%% fields are counted from its closing parenthesis.
proc_cpu(Path) ->
    {ok, B} = file:read_file(Path),
    [Head, Rest] = string:split(binary_to_list(B), ")", trailing),
    [_, Comm] = string:split(Head, "("),
    Fields = string:lexemes(Rest, " "),
    %% After the name: state is field 3, utime field 14 and stime field 15.
    {Comm, list_to_integer(lists:nth(12, Fields)) + list_to_integer(lists:nth(13, Fields))}.

thread_cpu() ->
    TaskDir = "/proc/" ++ os:getpid() ++ "/task",
    {ok, Tids} = file:list_dir(TaskDir),
    maps:from_list([{Tid, S} || Tid <- Tids,
                                S <- try [proc_cpu(filename:join([TaskDir, Tid, "stat"]))]
                                     catch error:_ -> [] end]).

clock_tick() ->
    case string:to_integer(string:trim(os:cmd("getconf CLK_TCK"))) of
        {T, []} when T > 0 -> T;
        _ -> 100
    end.

%% --- many writers ------------------------------------------------------------------------

%% Default durability: ?WRITERS processes at once, each making writer_puts
%% async_put calls one at a time on keys of its own; aggregate puts per second.
%% Options: more options of the environment ({group_commit, false}).
many_writers(Cfg, N) ->
    many_writers(Cfg, N, []).

many_writers(#{reps := Reps, writer_puts := Per}, N, Options) ->
    {_, Order, OrderIdx} = keys(N),
    Vals = values(),
    Pairs = take(?WRITERS * Per + ?SINGLE_PUTS, lists:zip(Order, OrderIdx)),
    Chunks = [lists:sublist(Pairs, W * Per + 1, Per) || W <- lists:seq(0, ?WRITERS - 1)],
    Single = lists:nthtail(?WRITERS * Per, Pairs),
    Put = fun(Dbi, Mine) ->
              lists:foreach(fun({K, I}) ->
                                ok = q(fun(Ref) -> vonak:nif_async_put(Ref, Dbi, K, value(I, Vals)) end)
                            end, Mine)
          end,
    %% One writer on the same environment right after: the disk's sync time
    %% drifts over a run, so the ratio compares rates of the same minute.
    Runs = [begin
                {Env, Dbi, Dir} = open_env(sync, Options),
                Rate = run_procs(Chunks, fun(Mine) -> Put(Dbi, Mine) end),
                T0 = now_ns(),
                Put(Dbi, Single),
                One = length(Single) / ((now_ns() - T0) / 1.0e9),
                close_env(Env, Dir),
                {Rate, One}
            end || _ <- lists:seq(1, Reps)],
    Rates = [R || {R, _} <- Runs],
    #{writers => ?WRITERS, puts_per_writer => Per, mode => sync,
      ops_per_s => median(Rates), min => lists:min(Rates), max => lists:max(Rates),
      single_ops_per_s => median([O || {_, O} <- Runs]),
      ratio => median([R / O || {R, O} <- Runs])}.

%% Runs Fun(Chunk) in a process per chunk, all released at once; items per
%% second over all of them.
run_procs(Chunks, Fun) ->
    run_procs(Chunks, Fun, unbound).

run_procs(Chunks, Fun, Bind) ->
    Self = self(),
    S = erlang:system_info(schedulers_online),
    Opts = fun(I) when Bind =:= bound -> [monitor, {scheduler, I rem S + 1}];
              (_) -> [monitor]
           end,
    Procs = [spawn_opt(fun() ->
                           receive go -> ok after ?TIMEOUT -> exit(no_go) end,
                           Fun(C),
                           Self ! {done, self()}
                       end, Opts(I)) || {I, C} <- lists:zip(lists:seq(0, length(Chunks) - 1), Chunks)],
    T0 = now_ns(),
    [Pid ! go || {Pid, _} <- Procs],
    [receive
         {done, Pid} -> erlang:demonitor(Mon, [flush]);
         {'DOWN', Mon, process, Pid, Why} -> error({worker_died, Why})
     after ?TIMEOUT -> error({worker, timeout})
     end || {Pid, Mon} <- Procs],
    lists:sum([length(C) || C <- Chunks]) / ((now_ns() - T0) / 1.0e9).

%% --- group commit ------------------------------------------------------------------------

%% Every key queued with async_put at once, in key order, into a fresh
%% environment, then every answer collected: the work of C's
%% all_puts_one_txn, which the worker does in groups; and the same keys in
%% async_write batches of ?BATCH puts, all queued at once.
in_flight_rows(#{reps := Reps}, N, Mode) ->
    Load = [key(I) || I <- lists:seq(0, N - 1)],
    Vals = values(),
    Pairs = lists:zip(Load, lists:seq(0, N - 1)),
    Samples = [begin
                   {Env, Dbi, Dir} = open_env(Mode),
                   Ns = per_op(N, fun() ->
                                      lists:foreach(fun({K, I}) ->
                                                        ok = vonak:nif_async_put(make_ref(), Dbi, K, value(I, Vals))
                                                    end, Pairs),
                                      collect_ok(N)
                                  end),
                   close_env(Env, Dir),
                   Ns
               end || _ <- lists:seq(1, Reps)],
    Batches = chunks([{put, I, K} || {K, I} <- Pairs], ?BATCH),
    BatchSamples = [begin
                        {Env, Dbi, Dir} = open_env(Mode),
                        Lists = [[{put, Dbi, K, value(I, Vals)} || {put, I, K} <- B] || B <- Batches],
                        Ns = per_op(N, fun() ->
                                           lists:foreach(fun(Ops) -> ok = vonak:nif_async_write(make_ref(), Env, Ops) end,
                                                         Lists),
                                           collect_ok(length(Lists))
                                       end),
                        close_env(Env, Dir),
                        Ns
                    end || _ <- lists:seq(1, Reps)],
    %% The same batches, one after the other, inside one held transaction.
    TxnSamples = [begin
                      {Env, Dbi, Dir} = open_env(Mode),
                      Lists = [[{put, Dbi, K, value(I, Vals)} || {put, I, K} <- B] || B <- Batches],
                      Ns = per_op(N, fun() ->
                                         {ok, Txn} = vonak:txn_begin(Env),
                                         [ok = vonak:txn_write(Txn, Ops) || Ops <- Lists],
                                         ok = vonak:txn_commit(Txn)
                                     end),
                      close_env(Env, Dir),
                      Ns
                  end || _ <- lists:seq(1, Reps)],
    [row(vonak, "async_put, all in flight", Mode, N, N, Samples, undefined),
     row(vonak, "async_write of 1,000 puts, all in flight", Mode, N, N, BatchSamples, undefined),
     row(vonak, "txn_write of 1,000 puts, one transaction", Mode, N, N, TxnSamples, undefined)].

%% --- change subscriptions ------------------------------------------------------

%% The cost of subscribers to the writer and the time from a commit to the
%% message, no_sync, direct put/3 of distinct keys: the writer's ns per put
%% with 0, 1 and 100 subscribers reading along (all in one run), and the
%% latency from just before a put/3 to its subscriber's receive of the
%% message (the median and 99th percentile of 2,000 puts made one at a
%% time in a repetition; with 100 subscribers, the last of them to hear).
subscription_rows(Cfg = #{reps := Reps}) ->
    N = min(maps:get(n, Cfg), 20000),
    log("subscriptions, ~b puts", [N]),
    Runs = [[{S, subs_run(N, S)} || S <- [0, 1, 100]] || _ <- lists:seq(1, Reps)],
    Put = fun(S) -> [Ns || Run <- Runs, {S1, {Ns, _, _}} <- Run, S1 =:= S] end,
    Lat = fun(S, Which) -> [case Which of median -> M; p99 -> P end || Run <- Runs, {S1, {_, M, P}} <- Run, S1 =:= S] end,
    [row(vonak, "put/3, no subscriber", no_sync, N, N, Put(0), undefined),
     row(vonak, "put/3, 1 subscriber", no_sync, N, N, Put(1), undefined),
     row(vonak, "put/3, 100 subscribers", no_sync, N, N, Put(100), undefined),
     row(vonak, "commit to message, 1 subscriber, median", no_sync, N, 1, Lat(1, median), undefined),
     row(vonak, "commit to message, 1 subscriber, p99", no_sync, N, 1, Lat(1, p99), undefined),
     row(vonak, "commit to message, 100 subscribers (last), median", no_sync, N, 1, Lat(100, median), undefined),
     row(vonak, "commit to message, 100 subscribers (last), p99", no_sync, N, 1, Lat(100, p99), undefined)].

%% {ns per put, median latency ns, p99 latency ns} of N puts with Subs
%% subscribers; the latencies of a second, paced pass (one put at a time,
%% each waited for by every subscriber), so that the queue of one does not
%% count in the next.
subs_run(N, Subs) ->
    {Env, Dbi, Dir} = open_env(no_sync),
    Self = self(),
    Pids = [spawn_link(fun() ->
                {ok, S} = vonak:subscribe(Dbi, []),
                Self ! {subscribed, self()},
                subs_reader(S, Self, N)
            end) || _ <- lists:seq(1, Subs)],
    [receive {subscribed, P} -> ok after ?TIMEOUT -> error(no_subscriber) end || P <- Pids],
    Keys = [key(I) || I <- lists:seq(0, N - 1)],
    Ns = per_op(N, fun() -> [ok = vonak:put(Dbi, K, <<"v">>) || K <- Keys] end),
    [receive {counted, P} -> ok after 60000 -> error(subscriber_behind) end || P <- Pids],
    Lats = case Subs of
               0 -> [0];
               _ -> [begin
                         T0 = now_ns(),
                         ok = vonak:put(Dbi, K, <<"w">>),
                         lists:max([receive {heard_at, P, T} -> T after ?TIMEOUT -> error(not_heard) end || P <- Pids]) - T0
                     end || K <- take(min(N, 2000), Keys)]
           end,
    [begin unlink(P), exit(P, kill) end || P <- Pids],
    close_env(Env, Dir),
    Sorted = lists:sort(Lats),
    {Ns, lists:nth((length(Sorted) + 1) div 2, Sorted), lists:nth(max(1, (length(Sorted) * 99) div 100), Sorted)}.

%% Reads the messages as they come; once it has heard the first N, reports
%% when it hears each of the paced ones.
subs_reader(S, To, N) ->
    subs_count(S, N),
    To ! {counted, self()},
    subs_paced(S, To).

subs_count(_, 0) -> ok;
subs_count(S, N) ->
    receive {vonak_change, S, L} when is_list(L) -> subs_count(S, N - length(L)) end.

subs_paced(S, To) ->
    receive
        {vonak_change, S, L} when is_list(L) ->
            To ! {heard_at, self(), now_ns()},
            subs_paced(S, To)
    end.

collect_ok(0) -> ok;
collect_ok(K) ->
    receive {vonak, _, ok} -> collect_ok(K - 1)
    after ?TIMEOUT -> error({in_flight, timeout})
    end.

%% Queued reads among grouped writes (no_sync): a reader making async_get
%% calls one at a time while ?GROUP_WRITERS processes keep ?GROUP_WINDOW
%% async_put calls each in flight, and the same reader alone; the latency of
%% each read in microseconds, median and 99th percentile, and the commits
%% the writes took.
grouped_reads(#{reads := Reads}, N) ->
    {Load, Order, OrderIdx} = keys(N),
    Vals = values(),
    {Env, Dbi, Dir} = open_env(no_sync),
    [ok = vonak:write(Env, [{put, Dbi, K, value(I, Vals)} || {K, I} <- Chunk])
     || Chunk <- chunks(lists:zip(Load, lists:seq(0, N - 1)), 1000)],
    %% The warm pass, as for every read row.
    gets(Dbi, Order),
    Keys = list_to_tuple(Order),
    Read = fun() -> read_latencies(Dbi, Keys, Reads) end,
    Alone = Read(),
    Self = self(),
    Writers = [spawn_link(fun() -> write_until_stopped(Self, Dbi, lists:zip(Order, OrderIdx), Vals, W) end)
               || W <- lists:seq(1, ?GROUP_WRITERS)],
    [receive {writing, W} -> ok after ?TIMEOUT -> error(writer_not_started) end || W <- Writers],
    Txn0 = last_txn(Env),
    T0 = now_ns(),
    Among = Read(),
    Secs = (now_ns() - T0) / 1.0e9,
    Commits = last_txn(Env) - Txn0,
    [W ! stop || W <- Writers],
    Puts = lists:sum([receive {stopped, W, P} -> P after ?TIMEOUT -> error(writer_stuck) end || W <- Writers]),
    close_env(Env, Dir),
    #{reads => Reads, writers => ?GROUP_WRITERS, window => ?GROUP_WINDOW,
      alone => percentiles(Alone), among => percentiles(Among),
      puts_per_s => Puts / Secs, commits_per_s => Commits / Secs}.

chunks([], _) -> [];
chunks(L, K) when length(L) =< K -> [L];
chunks(L, K) -> {H, T} = lists:split(K, L), [H | chunks(T, K)].

last_txn(Env) ->
    {ok, #{last_txn_id := Id}} = vonak:env_info(Env),
    Id.

read_latencies(Dbi, Keys, Reads) ->
    [begin
         K = element(rand:uniform(tuple_size(Keys)), Keys),
         T0 = now_ns(),
         {ok, _} = q(fun(Ref) -> vonak:nif_async_get(Ref, Dbi, K) end),
         (now_ns() - T0) / 1000
     end || _ <- lists:seq(1, Reads)].

percentiles(L) ->
    S = list_to_tuple(lists:sort(L)),
    At = fun(P) -> element(max(1, round(P * tuple_size(S))), S) end,
    #{median_us => At(0.5), p99_us => At(0.99), max_us => element(tuple_size(S), S)}.

%% Keeps ?GROUP_WINDOW overwrites in flight, cycling over the keys, until
%% told to stop; then answers how many were answered.
write_until_stopped(Parent, Dbi, Pairs, Vals, W) ->
    Ps = list_to_tuple(Pairs),
    Send = fun(J) ->
                   {K, I} = element(J rem tuple_size(Ps) + 1, Ps),
                   ok = vonak:nif_async_put(make_ref(), Dbi, K, value(I, Vals))
           end,
    Start = W * 7919,
    [Send(Start + J) || J <- lists:seq(1, ?GROUP_WINDOW)],
    Parent ! {writing, self()},
    keep_writing(Parent, Send, Start + ?GROUP_WINDOW + 1, 0).

keep_writing(Parent, Send, J, Done) ->
    receive
        {vonak, _, ok} -> Send(J), keep_writing(Parent, Send, J + 1, Done + 1);
        stop -> drain_writes(Parent, ?GROUP_WINDOW, Done)
    after ?TIMEOUT -> error(writes_stuck)
    end.

drain_writes(Parent, 0, Done) -> Parent ! {stopped, self(), Done};
drain_writes(Parent, K, Done) ->
    receive {vonak, _, ok} -> drain_writes(Parent, K - 1, Done + 1)
    after ?TIMEOUT -> error(writes_stuck)
    end.

%% --- memory ------------------------------------------------------------------------

rss_kib() ->
    {ok, Status} = file:read_file("/proc/" ++ os:getpid() ++ "/status"),
    [Line] = [L || L <- binary:split(Status, <<"\n">>, [global]), binary:match(L, <<"VmRSS:">>) =:= {0, 6}],
    [_, Kb | _] = binary:split(Line, [<<" ">>, <<"\t">>], [global, trim_all]),
    binary_to_integer(Kb).

%% Open, write every key, read every key, close; the VM's resident memory
%% after each cycle.
cycles(#{cycles := Count, cycle_n := N}) ->
    {Load, Order, _} = keys(N),
    Vals = values(),
    Pairs = lists:zip(Load, lists:seq(0, N - 1)),
    erlang:garbage_collect(),
    Before = rss_kib(),
    After = [begin
                 {Env, Dbi, Dir} = open_env(no_sync),
                 {ok, Txn} = q(fun(Ref) -> vonak:nif_txn_begin(Ref, Env) end),
                 pipeline(Pairs,
                          fun({K, I}) -> ok = vonak:nif_txn_put(make_ref(), Txn, Dbi, K, value(I, Vals)) end,
                          fun check_ok/1),
                 ok = q(fun(Ref) -> vonak:nif_txn_commit(Ref, Txn) end),
                 gets(Dbi, Order),
                 close_env(Env, Dir),
                 erlang:garbage_collect(),
                 rss_kib()
             end || _ <- lists:seq(1, Count)],
    #{n => N, rss_before_kib => Before, rss_after_kib => After,
      growth_kib => lists:last(After) - hd(After)}.

%% The time env_open takes, with and without write_map (whose open allocates
%% the data file's blocks for the whole map), for a new environment and for
%% one opened again; ms, median of the repetitions.
open_cost(#{reps := Reps}) ->
    [#{map_size => Size, flags => Flags,
       new_ms => median([element(1, open_once(Size, Flags)) || _ <- lists:seq(1, Reps)]),
       reopen_ms => median([element(2, open_once(Size, Flags)) || _ <- lists:seq(1, Reps)])}
     || Size <- [64 bsl 20, 1 bsl 30, 10 bsl 30], Flags <- [[], [write_map]]].

open_once(Size, Flags) ->
    Dir = tmpdir("open"),
    Opts = [{map_size, Size} | Flags],
    Open = fun() ->
                   T0 = now_ns(),
                   {ok, Env} = q(fun(Ref) -> vonak:nif_env_open(Ref, Dir, Opts) end),
                   T = (now_ns() - T0) / 1.0e6,
                   ok = vonak:env_close(Env),
                   T
           end,
    New = Open(),
    Again = Open(),
    _ = file:del_dir_r(Dir),
    {New, Again}.

%% --- the header ----------------------------------------------------------------------

loadavg() ->
    {ok, B} = file:read_file("/proc/loadavg"),
    string:trim(binary_to_list(B)).

header(#{mode := Mode}, Load0, Load1) ->
    {ok, Cpu} = file:read_file("/proc/cpuinfo"),
    Lines = binary:split(Cpu, <<"\n">>, [global]),
    Model = case [L || L <- Lines, binary:match(L, <<"model name">>) =/= nomatch] of
                [M | _] -> string:trim(lists:last(string:split(binary_to_list(M), ":")));
                [] -> "unknown"
            end,
    Cores = length([L || L <- Lines, binary:match(L, <<"processor">>) =:= {0, 9}]),
    {{Y, Mo, D}, {H, Mi, _}} = calendar:universal_time(),
    #{date => lists:flatten(io_lib:format("~4..0B-~2..0B-~2..0B ~2..0B:~2..0B UTC", [Y, Mo, D, H, Mi])),
      cores => Cores, cpu => Model, mode => Mode,
      otp => erlang:system_info(otp_release), schedulers => erlang:system_info(schedulers_online),
      load_before => Load0, load_after => Load1}.
