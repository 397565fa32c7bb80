%% make bench-mnesia: mnesia tables of type vonak_copies beside disc_copies
%% and disc_only_copies, on nodes started with OTP's peer module on
%% loopback, in both durability modes of the backend. Prints a section and
%% writes it to OutDir/mnesia.md; the section is also put into
%% OutDir/latest.md. The section has the targets, each against what the
%% disk or LMDB allow at least (the floors, measured on the same nodes),
%% the fsyncs each operation costs on each node (counted with strace when
%% it is installed), and every figure of the run.
%%
%%   erl -name bench_ctl@127.0.0.1 -eval 'vonak_bench_mnesia:main([Mode, Root, OutDir, Ebin, BenchEbin])'
-module(vonak_bench_mnesia).

-export([main/1]).
%% run on the nodes
-export([load/3, writes/3, par_writes/3, reads/3, selects/3, tx_writes/3, dirty_repl_writes/3, big_tx/3,
         floors/2]).

-define(T, 600000).
-define(STORAGES, [vonak_copies, disc_copies, disc_only_copies]).
-define(WRITERS, 8).

config("full") -> #{sync_n => 2000, no_sync_n => 20000, read_n => 20000, copy => #{sync => 10000, no_sync => 100000},
                    tx_n => 2000, big_tx => 10000, floor_n => 500, sync_ops => 200};
config("quick") -> #{sync_n => 300, no_sync_n => 3000, read_n => 3000, copy => #{sync => 2000, no_sync => 10000},
                     tx_n => 300, big_tx => 2000, floor_n => 100, sync_ops => 50}.

main([Mode, Root, OutDir, Ebin, BenchEbin]) ->
    ok = logger:set_primary_config(level, error),
    Cfg = config(Mode),
    try
        Before = load_average(),
        Runs = [mode_rows(Cfg, Dur, Root, [Ebin, BenchEbin]) || Dur <- [sync, no_sync]],
        Rows = lists:append([R || {R, _, _} <- Runs]),
        Floors = maps:merge(element(2, hd(Runs)), element(2, lists:last(Runs))),
        Syncs = lists:append([S || {_, _, S} <- Runs]),
        Md = unicode:characters_to_binary(report(Cfg, Rows, Floors, Syncs, {Before, load_average()})),
        io:format("~ts", [Md]),
        ok = file:write_file(filename:join(OutDir, "mnesia.md"), Md),
        ok = into_latest(filename:join(OutDir, "latest.md"), Md),
        halt(0)
    catch
        Class:Reason:Stack ->
            io:format(standard_error, "bench-mnesia failed: ~p:~p~n~p~n", [Class, Reason, Stack]),
            halt(1)
    end.

mode_rows(Cfg, Dur, Root, Pa) ->
    Args = case Dur of
               sync -> [];
               no_sync -> ["-vonak", "mnesia_durability", "{no_sync, 200}"]
           end,
    Nodes = [start(Root, Pa, atom_to_list(Dur) ++ "_" ++ Tag, Args) || Tag <- ["a", "b"]],
    [{_, A}, {_, B}] = Nodes,
    try
        ok = erpc:call(A, mnesia, create_schema, [[A, B], [{backend_types, [{vonak_copies, vonak_mnesia}]}]], ?T),
        [ok = erpc:call(N, mnesia, start, [], ?T) || N <- [A, B]],
        W = maps:get(case Dur of sync -> sync_n; no_sync -> no_sync_n end, Cfg),
        R = maps:get(read_n, Cfg),
        Copy = maps:get(Dur, maps:get(copy, Cfg)),
        Tx = maps:get(tx_n, Cfg),
        %% The floors are measured before and after the rest, and the lower
        %% of the two kept: the machine's load moves them.
        Floor = fun(Round) -> erpc:call(A, ?MODULE, floors,
                                        [filename:join(Root, lists:concat(["floor_", Dur, "_", Round])),
                                         maps:get(floor_n, Cfg)], ?T) end,
        Floors0 = Floor(1),
        Rows = lists:append(
          [begin
               Tab = list_to_atom("b_" ++ atom_to_list(S)),
               {atomic, ok} = erpc:call(A, mnesia, create_table,
                                        [Tab, [{S, [A]}, {attributes, [k, v]}]], ?T),
               Write = erpc:call(A, ?MODULE, writes, [Tab, W, 0], ?T),
               ParWrite = erpc:call(A, ?MODULE, par_writes, [Tab, W, ?WRITERS], ?T),
               ok = erpc:call(A, ?MODULE, load, [Tab, R, W]),
               Read = erpc:call(A, ?MODULE, reads, [Tab, R, 0], ?T),
               Sel = erpc:call(A, ?MODULE, selects, [Tab, 20, 0], ?T),
               %% add_table_copy of a table of Copy records to the other node
               CTab = list_to_atom("c_" ++ atom_to_list(S)),
               {atomic, ok} = erpc:call(A, mnesia, create_table,
                                        [CTab, [{S, [A]}, {attributes, [k, v]}]], ?T),
               ok = erpc:call(A, ?MODULE, load, [CTab, Copy, 0], ?T),
               T0 = erlang:monotonic_time(microsecond),
               {atomic, ok} = erpc:call(A, mnesia, add_table_copy, [CTab, B, S], ?T),
               ok = erpc:call(B, mnesia, wait_for_tables, [[CTab], ?T], ?T),
               CopyMs = (erlang:monotonic_time(microsecond) - T0) / 1000,
               %% a transaction write replicated on both nodes
               RTab = list_to_atom("r_" ++ atom_to_list(S)),
               {atomic, ok} = erpc:call(A, mnesia, create_table,
                                        [RTab, [{S, [A, B]}, {attributes, [k, v]}]], ?T),
               Repl = erpc:call(A, ?MODULE, tx_writes, [RTab, Tx, 0], ?T),
               DirtyRepl = erpc:call(A, ?MODULE, dirty_repl_writes, [RTab, Tx, Tx], ?T),
               %% one transaction of many records, replicated, with an index
               Big = maps:get(big_tx, Cfg),
               BTab = list_to_atom("x_" ++ atom_to_list(S)),
               {atomic, ok} = erpc:call(A, mnesia, create_table,
                                        [BTab, [{S, [A, B]}, {attributes, [k, v, w]}, {index, [w]}]], ?T),
               BigMs = erpc:call(A, ?MODULE, big_tx, [BTab, Big, 0], ?T),
               [{Dur, S, dirty_write, W, Write},
                {Dur, S, par_dirty_write, W, ParWrite},
                {Dur, S, dirty_read, R, Read},
                {Dur, S, select, 20, Sel},
                {Dur, S, add_table_copy, Copy, CopyMs * 1.0e6},
                {Dur, S, tx_2, Tx, Repl},
                {Dur, S, sync_dirty_2, Tx, DirtyRepl},
                {Dur, S, big_tx, Big, BigMs * 1.0e6}]
           end || S <- ?STORAGES]),
        Floors = maps:merge_with(fun(_, X, Y) -> min(X, Y) end, Floors0, Floor(2)),
        Syncs = count_syncs(Cfg, Dur, A, B),
        {Rows, maps:from_list([{{Dur, K}, V} || {K, V} <- maps:to_list(Floors)]), Syncs}
    after
        [begin _ = (catch erpc:call(N, mnesia, stop, [], 30000)), catch peer:stop(P) end || {P, N} <- Nodes]
    end.

start(Root, Pa, Tag, Args) ->
    Dir = filename:join(Root, Tag),
    ok = filelib:ensure_dir(filename:join(Dir, "x")),
    {ok, P, N} = peer:start(#{name => "vk_bench_" ++ Tag, host => "127.0.0.1", longnames => true,
                              wait_boot => 60000,
                              args => lists:append([["-pa", D] || D <- Pa])
                                  ++ ["-mnesia", "dir", "\"" ++ Dir ++ "\"",
                                      "-kernel", "inet_dist_use_interface", "{127,0,0,1}",
                                      "-kernel", "logger_level", "error" | Args]}),
    {P, N}.

%% --- on the node ---------------------------------------------------------------------

key(I) -> {I div 1000, I rem 1000}.

%% Writes records Base.. Base+N-1 in transactions of 1,000.
load(Tab, N, Base) ->
    lists:foreach(fun(From) ->
                          To = min(N - 1, From + 999),
                          {atomic, ok} = mnesia:transaction(
                                           fun() -> [mnesia:write({Tab, key(Base + I), val(I)}) || I <- lists:seq(From, To)], ok end)
                  end, lists:seq(0, N - 1, 1000)),
    ok.

val(I) -> <<I:64, 0:736>>.

%% ns per dirty_write
writes(Tab, N, _) ->
    T0 = erlang:monotonic_time(nanosecond),
    [ok = mnesia:dirty_write({Tab, key(I), val(I)}) || I <- lists:seq(0, N - 1)],
    (erlang:monotonic_time(nanosecond) - T0) / N.

%% ns per dirty_write, wall time over all records, P processes writing
%% N records between them (keys above those of writes/3)
par_writes(Tab, N, P) ->
    Self = self(),
    T0 = erlang:monotonic_time(nanosecond),
    Pids = [spawn_link(fun() ->
                               [ok = mnesia:dirty_write({Tab, key(I), val(I)})
                                || I <- lists:seq(N + J, 2 * N - 1, P)],
                               Self ! {written, self()}
                       end) || J <- lists:seq(0, P - 1)],
    [receive {written, Pid} -> ok after ?T -> error(par_writes_timeout) end || Pid <- Pids],
    (erlang:monotonic_time(nanosecond) - T0) / N.

reads(Tab, N, _) ->
    Keys = [key(rand:uniform(N) - 1) || _ <- lists:seq(1, N)],
    T0 = erlang:monotonic_time(nanosecond),
    [[_] = mnesia:dirty_read(Tab, K) || K <- Keys],
    (erlang:monotonic_time(nanosecond) - T0) / N.

%% ns per select of the 1,000 keys of one group
selects(Tab, Reps, _) ->
    Groups = mnesia:table_info(Tab, size) div 1000,
    T0 = erlang:monotonic_time(nanosecond),
    [1000 = length(mnesia:dirty_select(Tab, [{{Tab, {G rem Groups, '_'}, '_'}, [], ['$_']}]))
     || G <- lists:seq(1, Reps)],
    (erlang:monotonic_time(nanosecond) - T0) / Reps.

%% ns per dirty write that returns once both replicas have it
dirty_repl_writes(Tab, N, Base) ->
    T0 = erlang:monotonic_time(nanosecond),
    [ok = mnesia:sync_dirty(fun() -> mnesia:write({Tab, key(Base + I), val(I)}) end)
     || I <- lists:seq(0, N - 1)],
    (erlang:monotonic_time(nanosecond) - T0) / N.

%% ms for one transaction writing N records
big_tx(Tab, N, _) ->
    T0 = erlang:monotonic_time(microsecond),
    {atomic, ok} = mnesia:transaction(fun() -> [mnesia:write({Tab, I, val(I), I rem 10}) || I <- lists:seq(1, N)], ok end),
    (erlang:monotonic_time(microsecond) - T0) / 1000.

tx_writes(Tab, N, _) ->
    T0 = erlang:monotonic_time(nanosecond),
    [{atomic, ok} = mnesia:transaction(fun() -> mnesia:write({Tab, key(I), val(I)}) end)
     || I <- lists:seq(0, N - 1)],
    (erlang:monotonic_time(nanosecond) - T0) / N.

%% --- report ------------------------------------------------------------------------------

%% The machine's one-minute load average, as the kernel reports it.
load_average() ->
    case file:read_file("/proc/loadavg") of
        {ok, B} -> hd(string:lexemes(binary_to_list(B), " "));
        {error, _} -> "unknown"
    end.

%% --- floors: what the disk and LMDB allow at least -----------------------------------

%% On the node, in Dir (the disk of the nodes' directories), all in ns:
%% an append of 200 bytes and an fsync, as mnesia's log takes; a commit of
%% one record to a new LMDB environment opened with no_meta_sync, as the
%% sync mode's, that commit and a sync of the environment after it, as a
%% dirty write's, and a commit to one opened with no_sync; a read and
%% decode of one record among 20,000.
floors(Dir, N) ->
    ok = filelib:ensure_dir(filename:join(Dir, "x")),
    {ok, Log} = file:open(filename:join(Dir, "floor.LOG"), [raw, binary, append]),
    Item = binary:copy(<<1>>, 200),
    LogSync = per(N, fun(_) -> ok = file:write(Log, Item), ok = file:sync(Log) end),
    ok = file:close(Log),
    Keys = list_to_tuple([vonak_key:encode(key(I)) || I <- lists:seq(0, 19999)]),
    Commit = fun(Name, Flag, Count) ->
                     EnvDir = filename:join(Dir, Name),
                     ok = filelib:ensure_dir(filename:join(EnvDir, "x")),
                     {ok, Env} = vonak:env_open(EnvDir, [Flag, {map_size, 1 bsl 28}, {max_dbs, 1}]),
                     {ok, Dbi} = vonak:db_open(Env, <<"f">>, [create]),
                     Ns = per(Count, fun(I) -> ok = vonak:put(Dbi, element(1 + I, Keys),
                                                              term_to_binary({f, key(I), val(I)})) end),
                     {Ns, Env, Dbi}
             end,
    {DataSync, SEnv, SDbi} = Commit("floor_sync.VKDB", no_meta_sync, N),
    Durable = per(N, fun(I) -> ok = vonak:put(SDbi, element(1 + I, Keys), term_to_binary({g, key(I), val(I)})),
                               ok = vonak:env_sync(SEnv) end),
    ok = vonak:env_close(SEnv),
    {Put, Env, Dbi} = Commit("floor_no_sync.VKDB", no_sync, 20000),
    Read = per(20000, fun(_) -> {ok, V} = vonak:get(Dbi, element(rand:uniform(20000), Keys)),
                                binary_to_term(V) end),
    ok = vonak:env_close(Env),
    #{log_sync => LogSync, data_sync => DataSync, durable_commit => Durable, lmdb_commit => Put,
      lmdb_read => Read}.

per(N, Fun) ->
    T0 = erlang:monotonic_time(nanosecond),
    lists:foreach(Fun, lists:seq(0, N - 1)),
    (erlang:monotonic_time(nanosecond) - T0) / N.

%% --- fsyncs per operation, counted with strace ---------------------------------------

%% strace counts fsync, fdatasync and msync calls of each node's VM while
%% a few operations run on a vonak_copies table (and the replicated
%% transaction on the built-in types too); none is counted without strace.
count_syncs(Cfg, Dur, A, B) ->
    case os:find_executable("strace") of
        false ->
            [];
        Strace ->
            M = maps:get(sync_ops, Cfg),
            Big = 1000,
            Ops = [{vonak_copies, tx_2, M}, {disc_copies, tx_2, M}, {disc_only_copies, tx_2, M},
                   {vonak_copies, sync_dirty_2, M}, {vonak_copies, dirty_write, M},
                   {vonak_copies, big_tx_1000, 1}],
            [begin
                 Tab = list_to_atom(lists:flatten(io_lib:format("s_~s_~s", [S, Op]))),
                 Where = case Op of dirty_write -> [A]; _ -> [A, B] end,
                 Extra = case Op of big_tx_1000 -> [{attributes, [k, v, w]}, {index, [w]}];
                             _ -> [{attributes, [k, v]}] end,
                 {atomic, ok} = erpc:call(A, mnesia, create_table, [Tab, [{S, Where} | Extra]], ?T),
                 ok = erpc:call(B, mnesia, wait_for_tables, [[Tab], ?T], ?T),
                 %% a first commit opens what the table needs
                 _ = case Op of
                         big_tx_1000 -> erpc:call(A, ?MODULE, big_tx, [Tab, 1, 0], ?T);
                         _ -> erpc:call(A, ?MODULE, tx_writes, [Tab, 1, 0], ?T)
                     end,
                 Counts = traced(Strace, [A, B],
                                 fun() ->
                                         case Op of
                                             tx_2 -> erpc:call(A, ?MODULE, tx_writes, [Tab, N, 0], ?T);
                                             sync_dirty_2 -> erpc:call(A, ?MODULE, dirty_repl_writes, [Tab, N, 0], ?T);
                                             dirty_write -> erpc:call(A, ?MODULE, writes, [Tab, N, 0], ?T);
                                             big_tx_1000 -> erpc:call(A, ?MODULE, big_tx, [Tab, Big, 0], ?T)
                                         end
                                 end),
                 {Dur, S, Op, N, [C / N || C <- Counts]}
             end || {S, Op, N} <- Ops]
    end.

%% Runs Fun with strace attached to each node's VM; answers the number of
%% sync calls each made meanwhile. The owner's timer syncs too (every
%% 200 ms when something was committed): the counts include it.
traced(Strace, Nodes, Fun) ->
    Files = [begin
                 Pid = erpc:call(N, os, getpid, [], ?T),
                 F = filename:join(erpc:call(N, mnesia, system_info, [directory], ?T), "strace.out"),
                 _ = file:delete(F),
                 Port = open_port({spawn_executable, Strace},
                                  [{args, ["-f", "-q", "-c", "-e", "trace=fsync,fdatasync,msync", "-o", F, "-p", Pid]},
                                   exit_status]),
                 {Port, F}
             end || N <- Nodes],
    %% strace attaches thread by thread; a node's first sync under it marks
    %% that it is in place
    ok = attached(Files, 100),
    Fun(),
    [begin
         {os_pid, OsPid} = erlang:port_info(Port, os_pid),
         _ = os:cmd("kill -INT " ++ integer_to_list(OsPid)),
         receive {Port, {exit_status, _}} -> ok after 30000 -> error(strace_stuck) end,
         sync_calls(F)
     end || {Port, F} <- Files].

%% strace prints its summary only at the end: wait until it has attached
%% (its output file exists) on every node.
attached(_Files, 0) ->
    error(strace_not_attached);
attached(Files, Tries) ->
    case lists:all(fun({_, F}) -> filelib:is_file(F) end, Files) of
        true -> receive after 1000 -> ok end;
        false -> receive after 50 -> attached(Files, Tries - 1) end
    end.

sync_calls(File) ->
    {ok, B} = file:read_file(File),
    lists:sum([list_to_integer(Calls)
               || Line <- string:split(binary_to_list(B), "\n", all),
                  [_, _, _, Calls | Rest] <- [string:lexemes(Line, " ")],
                  lists:member(lists:last(Rest), ["fsync", "fdatasync", "msync"])]).

%% --- report ------------------------------------------------------------------------------

label(dirty_write) -> "dirty_write, per record";
label(par_dirty_write) -> io_lib:format("dirty_write from ~b processes, per record", [?WRITERS]);
label(dirty_read) -> "dirty_read, per record";
label(select) -> "select of 1,000 keys {G, '_'}";
label(add_table_copy) -> "add_table_copy to a second node";
label(tx_2) -> "transaction write, 2 replicas";
label(sync_dirty_2) -> "sync_dirty write, 2 replicas";
label(big_tx) -> "one transaction of many records, 2 replicas, an index";
label(big_tx_1000) -> "one transaction of 1,000 records, 2 replicas, an index".

fmt(Ns) when Ns >= 1.0e8 -> io_lib:format("~.2f s", [Ns / 1.0e9]);
fmt(Ns) when Ns >= 1.0e6 -> io_lib:format("~.1f ms", [Ns / 1.0e6]);
fmt(Ns) when Ns >= 1.0e4 -> io_lib:format("~b µs", [round(Ns / 1.0e3)]);
fmt(Ns) when Ns >= 1.0e3 -> io_lib:format("~.1f µs", [Ns / 1.0e3]);
fmt(Ns) -> io_lib:format("~b ns", [round(Ns)]).

report(Cfg, Rows, Floors, Syncs, {Before, After}) ->
    V = fun(Dur, S, Op) -> hd([X || {D, S1, O, _, X} <- Rows, D =:= Dur, S1 =:= S, O =:= Op]) end,
    F = fun(Dur, K) -> maps:get({Dur, K}, Floors) end,
    Big = maps:get(big_tx, Cfg),
    %% {label, vonak's durability and operation, storage and durability
    %% compared with, factor allowed, floor (or none) and what it is}
    Targets =
        [{"transaction write, 2 replicas, `{no_sync, 200}`", no_sync, tx_2, disc_copies, 1.5, none},
         {"transaction write, 2 replicas, `sync`", sync, tx_2, disc_only_copies, 1.0,
          {2 * (F(sync, log_sync) + F(sync, data_sync)), "each node's log fsync and synced LMDB commit, in sequence"}},
         {"sync_dirty write, 2 replicas, `sync`", sync, sync_dirty_2, disc_only_copies, 1.0,
          {F(sync, durable_commit) + F(sync, log_sync) + F(sync, data_sync),
           "a synced commit and its meta page on A, a log fsync and a synced commit on B, in sequence"}},
         {"dirty_write, `sync`, per record", sync, dirty_write, disc_only_copies, 1.0,
          {F(sync, durable_commit), "a synced LMDB commit and a sync of its meta page"}},
         {"dirty_write, `{no_sync, 200}`, per record", no_sync, dirty_write, disc_copies, 2.0,
          {F(no_sync, lmdb_commit), "an LMDB commit without a sync"}},
         {"dirty_read, per record", no_sync, dirty_read, disc_copies, 2.0,
          {F(no_sync, lmdb_read), "an LMDB read and binary_to_term"}},
         {io_lib:format("add_table_copy of ~ts records, `{no_sync, 200}`",
                        [thousands(maps:get(no_sync, maps:get(copy, Cfg)))]), no_sync, add_table_copy, disc_copies, 1.2, none},
         {io_lib:format("one transaction of ~ts records, 2 replicas, an index, `sync`", [thousands(Big)]),
          sync, big_tx, disc_copies, 2.0,
          {2 * Big * F(sync, data_sync) + 2 * F(sync, log_sync), "a synced LMDB commit per record on each node, in sequence"}}],
    TargetLines =
        [begin
             Ours = V(Dur, vonak_copies, Op),
             Base = V(Dur, Cmp, Op),
             Ratio = Ours / Base,
             Verdict = case Ratio =< Factor of
                           true -> io_lib:format("met (~.2fx)", [Ratio]);
                           false -> io_lib:format("**missed** (~.2fx)", [Ratio])
                       end,
             FloorCell = case Floor of
                             none -> "—";
                             {FNs, What} -> io_lib:format("~ts (~ts); ours ~.2fx it", [fmt(FNs), What, Ours / FNs])
                         end,
             io_lib:format("| ~ts | ~ts | ~ts | ~ts | ≤ ~tsx ~ts | ~ts | ~ts |~n",
                           [Label, fmt(Ours), fmt(V(Dur, disc_copies, Op)), fmt(V(Dur, disc_only_copies, Op)),
                            io_lib:format("~p", [Factor]), Cmp, FloorCell, Verdict])
         end || {Label, Dur, Op, Cmp, Factor, Floor} <- Targets],
    SyncLines = [io_lib:format("| ~ts | ~ts | ~ts | ~ts | ~ts |~n",
                               [Dur, S, label(Op), fmt_count(CA), fmt_count(CB)])
                 || {Dur, S, Op, _, [CA, CB]} <- Syncs],
    Lines = [io_lib:format("| ~ts | ~ts | ~ts | ~b | ~ts |~n", [Dur, S, label(Op), N, fmt(X)])
             || {Dur, S, Op, N, X} <- Rows],
    lists:flatten(
      ["## mnesia storage types\n\n"
       "Two nodes started with peer on loopback, one mnesia directory each, on one disk; 100-byte values, "
       "keys {G, I} with 1,000 keys per G; the vonak_copies backend in its two durability modes "
       "(sync: mnesia's log synced before a transaction's records, each LMDB commit synced with "
       "no_meta_sync, a dirty write's meta page synced after it; no_sync: the log written out to the OS "
       "before a transaction's records, LMDB synced every 200 ms), disc_copies and "
       "disc_only_copies beside it on the same nodes (their durability does not change between the runs). "
       "Reads and the select run on a table of the read count's size. One run; the machine's load "
       "average (1 min) was ", Before, " before it and ", After, " after.\n\n",
       "### Targets\n\n"
       "| Operation | vonak_copies | disc_copies | disc_only_copies | Target | Floor | Verdict |\n"
       "|---|--:|--:|--:|---|---|---|\n", TargetLines,
       "\n### Syncs per operation on each node\n\n"
       "fsync, fdatasync and msync calls of each node's VM, counted with strace while the operation ran, "
       "divided by the number of operations (node A coordinates and B holds the second replica; the "
       "backend's 200 ms timer syncs are included).\n\n"
       "| Durability | Storage | Operation | Node A | Node B |\n|---|---|---|--:|--:|\n", SyncLines,
       "\n### Every figure\n\n"
       "| Durability | Storage | Operation | Count | Time |\n|---|---|---|--:|--:|\n", Lines, "\n"]).

fmt_count(C) -> io_lib:format("~.2f", [C]).

thousands(N) when N >= 1000 -> io_lib:format("~b,~3..0b", [N div 1000, N rem 1000]);
thousands(N) -> integer_to_list(N).

into_latest(File, Md) ->
    Old = case file:read_file(File) of
              {ok, B} -> B;
              {error, enoent} -> <<>>
          end,
    Base = case binary:split(Old, <<"## mnesia storage types">>) of
               [Before, _] -> Before;
               [All] -> <<All/binary, "\n">>
           end,
    file:write_file(File, [Base, Md]).
