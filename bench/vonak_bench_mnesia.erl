%% make bench-mnesia: mnesia tables of type vonak_copies beside disc_copies
%% and disc_only_copies, on nodes started with OTP's peer module on
%% loopback, in both durability modes of the backend. Prints a table and
%% writes it to OutDir/mnesia.md; the section is also put into
%% OutDir/latest.md.
%%
%%   erl -name bench_ctl@127.0.0.1 -eval 'vonak_bench_mnesia:main([Mode, Root, OutDir, Ebin, BenchEbin])'
-module(vonak_bench_mnesia).

-export([main/1]).
%% run on the nodes
-export([load/3, writes/3, par_writes/3, reads/3, selects/3, tx_writes/3, dirty_repl_writes/3, big_tx/3]).

-define(T, 600000).
-define(STORAGES, [vonak_copies, disc_copies, disc_only_copies]).
-define(WRITERS, 8).

config("full") -> #{sync_n => 2000, no_sync_n => 20000, read_n => 20000, copy => #{sync => 10000, no_sync => 100000}, tx_n => 2000, big_tx => 10000};
config("quick") -> #{sync_n => 300, no_sync_n => 3000, read_n => 3000, copy => #{sync => 2000, no_sync => 10000}, tx_n => 300, big_tx => 2000}.

main([Mode, Root, OutDir, Ebin, BenchEbin]) ->
    ok = logger:set_primary_config(level, error),
    Cfg = config(Mode),
    try
        Before = load_average(),
        Rows = lists:append([mode_rows(Cfg, Dur, Root, [Ebin, BenchEbin]) || Dur <- [sync, no_sync]]),
        Md = table(Cfg, Rows, {Before, load_average()}),
        io:format("~s", [Md]),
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
        lists:append(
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
               [{Dur, S, "dirty_write, per record", W, fmt_ns(Write)},
                {Dur, S, io_lib:format("dirty_write from ~b processes, per record", [?WRITERS]), W, fmt_ns(ParWrite)},
                {Dur, S, "dirty_read, per record", R, fmt_ns(Read)},
                {Dur, S, "select of 1,000 keys {G, '_'}", 20, fmt_ns(Sel)},
                {Dur, S, "add_table_copy to a second node", Copy, io_lib:format("~.1f ms", [CopyMs])},
                {Dur, S, "transaction write, 2 replicas", Tx, fmt_ns(Repl)},
                {Dur, S, "sync_dirty write, 2 replicas", Tx, fmt_ns(DirtyRepl)},
                {Dur, S, "one transaction of many records, 2 replicas, an index", Big,
                 io_lib:format("~.1f ms", [BigMs])}]
           end || S <- ?STORAGES])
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

fmt_ns(Ns) -> io_lib:format("~b ns", [round(Ns)]).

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

table(_Cfg, Rows, {Before, After}) ->
    Head = ["## mnesia storage types\n\n"
        "Two nodes started with peer on loopback, one mnesia directory each; 100-byte values, "
        "keys {G, I} with 1,000 keys per G; the vonak_copies backend in its two durability modes "
        "(sync: every LMDB commit synced; no_sync: synced every 200 ms), disc_copies and "
        "disc_only_copies beside it on the same nodes. Reads and the select run on a table of "
        "the read count's size. One run; the machine's load average (1 min) was ",
        Before, " before it and ", After, " after.\n\n",
        "| Durability | Storage | Operation | Count | Time |\n|---|---|---|--:|--:|\n"],
    Lines = [io_lib:format("| ~s | ~s | ~s | ~b | ~s |~n", [Dur, S, Op, N, V]) || {Dur, S, Op, N, V} <- Rows],
    lists:flatten([Head, Lines, "\n"]).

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
