%% Turns the benchmark's measurements into the Markdown table, the JSON
%% file and the data file of the chart.
-module(vonak_bench_report).

-export([markdown/2, json/1, chart_data/2, scaling_data/1]).

-define(STRING_KEYS, [name, baseline, date, cpu, otp, load_before, load_after, verdict, target,
                      match, text, busiest_thread, what]).

%% --- Markdown ----------------------------------------------------------------------

markdown(Cfg = #{n := N, reps := Reps}, #{header := H, rows := Rows, concurrency := Conc, memory := Mem} = Report) ->
    At = fun(Group) -> [R || R = #{group := G, n := RN} <- Rows, G =:= Group, RN =:= N] end,
    ScaleNs = lists:usort([RN || #{group := vonak, n := RN} <- Rows]),
    iolist_to_binary(
      [io_lib:format("# vonak benchmark~n~n"
                     "Run ~s on ~b cores (~s), OTP ~s with ~b schedulers; ~s mode; "
                     "load average before ~s, after ~s.~n~n",
                     [maps:get(date, H), maps:get(cores, H), maps:get(cpu, H), maps:get(otp, H),
                      maps:get(schedulers, H), maps:get(mode, H), maps:get(load_before, H),
                      maps:get(load_after, H)]),
       io_lib:format("16-byte keys, 100-byte values, ~b keys, a fresh environment per repetition; "
                     "ns per operation, median of ~b repetitions with min and max; the direct reads are "
                     "measured warm, in rounds with C and the floor NIF (see Direct reads below). "
                     "\"x C\" is the ratio to the C row making the same LMDB calls. "
                     "\"Sched ms\" is the longest stretch the benchmark process ran without being "
                     "scheduled out (long_schedule reports; 0: none reached 1 ms).~n~n", [N, Reps]),
       "## LMDB paths\n\n",
       "| Path | Durability | Ops | Median ns/op | Min | Max | Same calls in C | x C | Sched ms |\n",
       "|---|---|--:|--:|--:|--:|---|--:|--:|\n",
       [path_line(R) || R <- sort_rows(At(c) ++ At(vonak))],
       reads_lines(At(vonak), find(Rows, c, "reset_renew_per_get_first_pass", no_sync, N), Cfg),
       "\n## Peers in the same VM\n\n",
       "| Peer | Ops | Median ns/op | Min | Max |\n|---|--:|--:|--:|--:|\n",
       [io_lib:format("| ~s | ~b | ~s | ~s | ~s |~n",
                      [Name, Ops, num(Med), num(Min), num(Max)])
        || #{name := Name, ops := Ops, median := Med, min := Min, max := Max} <- At(peer)],
       ets_lines(Rows, N),
       binding_table(Rows, N, maps:get(bindings, Report)),
       scale_table(Rows, ScaleNs),
       wakeup_lines(Rows, N),
       idle_lines(maps:get(idle_txn, Report)),
       writer_lines(maps:get(writers, Report), find(Rows, vonak, "async_put one at a time", sync, N)),
       ungrouped_lines(maps:get(writers_ungrouped, Report, undefined), maps:get(writers, Report)),
       grouped_read_lines(maps:get(grouped_reads, Report, undefined)),
       batch_lines(maps:get(write_batch, Report), Rows, N),
       "\n## Concurrent direct reads (no_sync environment)\n\n"
       "Processes (C: threads) reading every key at once, each from its own starting point; "
       "ro_txn_get/3 with a snapshot per process. \"x C reset/renew\" is the rate against C keeping "
       "one reset read-only transaction per thread and renewing it per get, at the same count: "
       "the ceiling for direct reads.\n\n",
       "| Path | Processes | Aggregate ops/s | Scaling to 1 process | x C reset/renew |\n"
       "|---|--:|--:|--:|--:|\n",
       [[io_lib:format("| ~s | ~b | ~s | ~.2f | ~s |~n", [Name, P, num(R), S, vs_ceiling(Conc, P, R, Name)])
         || #{procs := P, ops_per_s := R, scaling := S} <- Rates]
        || #{name := Name, rates := Rates} <- Conc],
       memory_lines(Mem),
       open_lines(maps:get(opens, Report, [])),
       "\n## Targets\n\n| Target | Measured | Verdict |\n|---|---|---|\n",
       [io_lib:format("| ~s | ~s | ~s |~n", [T, M, V]) || {T, M, V} <- targets(Rows, Conc, N, Report)]]).

vs_ceiling(_, _, _, "C: " ++ _) -> "";
vs_ceiling(Conc, P, R, _) ->
    case [C || #{name := "C: reset_renew_per_get", rates := Rs} <- Conc, #{procs := CP, ops_per_s := C} <- Rs,
               CP =:= P] of
        [C] -> io_lib:format("~.2f", [R / C]);
        [] -> ""
    end.

%% The read rows beside the readers read in the same rounds.
reads_lines(Vonak, CCold, #{reps := Reps, rounds := Rounds}) ->
    Reads = [R || R = #{beside := _} <- Vonak],
    Cells = fun(R, Who) ->
                    case [B || B = #{who := W} <- maps:get(beside, R), W =:= Who] of
                        [#{median := M, ratio := X}] -> io_lib:format("~s | ~.2f", [num(M), X]);
                        [] -> " | "
                    end
            end,
    Legend = lists:usort([{Name, [{W, What} || W <- [floor, c, py_lmdb], #{who := BW, what := What} <- Bs, BW =:= W]}
                          || #{name := Name, beside := Bs} <- Reads]),
    ["\n## Direct reads, warm and interleaved\n\n",
     io_lib:format("Every read row is read after a warm pass of each reader, in ~b rounds per repetition "
                   "(~b repetitions) in which vonak, the floor NIF, C and py-lmdb each read every key once in "
                   "the same order, the first of them moving on by one each round. C is its loop run from "
                   "this VM (one NIF call per few hundred keys, on the floor's environment, timed in C); py-lmdb is "
                   "its own process, driven over a port. ns per read, the median of the rounds; \"x\" is "
                   "the median of the rounds' ratios of vonak to that reader. The first pass (cold) is the "
                   "first read of each freshly loaded environment, one per repetition.~s~n~n",
                   [Rounds, Reps,
                    case CCold of
                        #{median := CM} -> io_lib:format(" C's first pass, in its own process in the same run "
                                                         "(C: reset_renew_per_get_first_pass): ~s ns.", [num(CM)]);
                        undefined -> ""
                    end]),
     "| Read | Durability | vonak | floor NIF | x floor | C | x C | py-lmdb | x py-lmdb |\n"
     "|---|---|--:|--:|--:|--:|--:|--:|--:|\n",
     [io_lib:format("| ~s | ~s | ~s | ~s | ~s | ~s |~n",
                    [Name, Mode, num(Med), Cells(R, floor), Cells(R, c), Cells(R, py_lmdb)])
      || R = #{name := Name, mode := Mode, median := Med} <- sort_rows(Reads)],
     "\nThe readers beside each row:\n\n",
     [io_lib:format("- ~s: ~s~n", [Name, lists:join("; ", [[reader(W), " ", What] || {W, What} <- Bs])])
      || {Name, Bs} <- Legend]].

reader(floor) -> "floor NIF";
reader(c) -> "C";
reader(py_lmdb) -> "py-lmdb".

who("py_lmdb") -> "py-lmdb";
who("lmdb_js") -> "lmdb-js";
who(W) -> W.

label(#{group := c, name := Name}) -> "C: " ++ Name;
label(#{group := binding, who := W, name := Name}) -> who(atom_to_list(W)) ++ ": " ++ Name;
label(#{name := Name}) -> Name.

%% Each row of the other bindings beside the vonak row doing the same work.
binding_table(Rows, N, Bindings) ->
    Bs = [R || R = #{group := binding, n := RN} <- Rows, RN =:= N],
    ["\n## Other LMDB bindings\n\n",
     "The same workload (keys, values, order of reads and overwrites, a fresh environment per "
     "repetition) through the LMDB bindings of other languages, each in its own process; "
     "\"vonak / binding\" above 1 means vonak is slower.\n\n",
     [case S of
          binding_info -> io_lib:format("- ~s: ~s~n", [who(atom_to_list(W)), T]);
          binding_unavailable -> io_lib:format("- ~s: **not run**: ~s~n", [who(atom_to_list(W)), T])
      end || #{who := W, text := T, state := S} <- Bindings],
     case Bs of
         [] -> [];
         _ ->
             ["\n| Binding | Work | Durability | Ops | Median ns/op | Min | Max | vonak row | vonak ns/op "
              "| vonak / binding |\n|---|---|---|--:|--:|--:|--:|---|--:|--:|\n",
              [begin
                   V = find(Rows, vonak, Match, Mode, N),
                   io_lib:format("| ~s | ~s | ~s | ~b | ~s | ~s | ~s | ~s | ~s | ~s |~n",
                                 [who(atom_to_list(W)), Name, Mode, Ops, num(Med), num(Min), num(Max), Match,
                                  case V of #{median := VM} -> num(VM); _ -> "" end,
                                  case V of #{median := VM2} -> io_lib:format("~.2f", [VM2 / Med]); _ -> "" end])
               end || #{who := W, name := Name, match := Match, mode := Mode, ops := Ops, median := Med,
                        min := Min, max := Max} <- sort_rows(Bs)]]
     end].

%% The rows whose match in the same VM is an ets table.
ets_lines(Rows, N) ->
    Pairs = [{"fold/4 (per entry)", find(Rows, vonak, "fold/4", no_sync, N),
              "ets:foldl over an ordered_set", find(Rows, peer, "ets ordered_set foldl", none, N)},
             {"ro_txn_get/3", find(Rows, vonak, "ro_txn_get/3", no_sync, N),
              "ets set lookup", find(Rows, peer, "ets set lookup", none, N)}],
    ["\n## Against ets in the same VM (no_sync environment)\n\n",
     "| vonak | ns/op | ets | ns/op | vonak / ets |\n|---|--:|---|--:|--:|\n",
     [io_lib:format("| ~s | ~s | ~s | ~s | ~.2f |~n", [VN, num(VM), EN, num(EM), VM / EM])
      || {VN, #{median := VM}, EN, #{median := EM}} <- Pairs]].

sort_rows(Rows) ->
    Order = fun(#{mode := M}) -> case M of sync -> 0; no_sync -> 1; _ -> 2 end end,
    lists:sort(fun(A, B) -> {Order(A), maps:get(group, A)} =< {Order(B), maps:get(group, B)} end, Rows).

path_line(#{mode := Mode, ops := Ops, median := Med, min := Min, max := Max} = R) ->
    Label = label(R),
    io_lib:format("| ~s | ~s | ~b | ~s | ~s | ~s | ~s | ~s | ~s |~n",
                  [Label, Mode, Ops, num(Med), num(Min), num(Max),
                   case maps:get(baseline, R, undefined) of undefined -> ""; B -> B end,
                   case maps:get(ratio, R) of undefined -> ""; X -> io_lib:format("~.2f", [X]) end,
                   case maps:get(sched_ms, R) of undefined -> ""; S -> integer_to_list(S) end]).

scale_table(_, [_]) -> [];
scale_table(Rows, Ns) ->
    Names = lists:usort([{G, Name} || #{group := G, name := Name, mode := no_sync, n := RN} <- Rows,
                                      G =/= peer, RN =:= lists:max(Ns)]),
    ["\n## Scale series (no_sync; median ns/op, x C in brackets)\n\n",
     "| Path |", [io_lib:format(" ~b keys |", [S]) || S <- Ns], "\n|---|",
     [" --: |" || _ <- Ns], "\n",
     [[io_lib:format("| ~s~s |", [case G of c -> "C: "; _ -> "" end, Name]),
       [case [R || R = #{group := RG, name := RN, mode := no_sync, n := RS} <- Rows,
                   RG =:= G, RN =:= Name, RS =:= S] of
            [#{median := Med} = R] ->
                case maps:get(ratio, R) of
                    undefined -> io_lib:format(" ~s |", [num(Med)]);
                    X -> io_lib:format(" ~s (~.2f) |", [num(Med), X])
                end;
            [] -> " |"
        end || S <- Ns], "\n"]
      || {G, Name} <- Names]].

%% Queued calls one at a time beside what a hand-off between two threads
%% costs on this machine, in the same run.
wakeup_lines(Rows, N) ->
    Spin = find(Rows, c, "spin_round_trip", none, 0),
    Cond = find(Rows, c, "condvar_round_trip", none, 0),
    Line = fun(Label, #{median := Med, min := Min, max := Max, ops := Ops}) ->
                   Ratio = case Spin of
                               #{median := S} -> io_lib:format("~.1f", [Med / S]);
                               _ -> ""
                           end,
                   [io_lib:format("| ~s | ~b | ~s | ~s | ~s | ~s |~n",
                                  [Label, Ops, num(Med), num(Min), num(Max), Ratio])];
              (_, undefined) -> []
           end,
    ["\n## Queued calls one at a time, and a hand-off between two threads\n\n"
     "A caller waiting for each reply before the next call, beside two C threads passing a token "
     "back and forth (a round trip), in the same run.\n\n"
     "| Round trip | Ops | Median ns | Min | Max | x spinning hand-off |\n|---|--:|--:|--:|--:|--:|\n",
     Line("async_get/2 one at a time (no_sync)", find(Rows, vonak, "async_get one at a time", no_sync, N)),
     Line("txn_put one at a time (no_sync)", find(Rows, vonak, "txn_put one at a time", no_sync, N)),
     Line("C: spinning hand-off through an atomic", Spin),
     Line("C: condition-variable ping-pong", Cond)].

idle_lines(#{window_ms := Ms, no_txn := Q, txn_open := O}) ->
    F = fun(#{vm_cpu_s := V, busiest_thread_cpu_s := T, busiest_thread := Name}) ->
                io_lib:format("~.3f s | ~.3f s (`~ts`)", [V, T, Name])
        end,
    io_lib:format("~n## An idle write transaction~n~n"
                  "CPU time (utime + stime from /proc) over ~b ms, of the whole VM and of its busiest "
                  "thread, with nothing to do and with a write transaction open and idle "
                  "(measured from 100 ms after txn_begin).~n~n"
                  "| State | VM CPU | Busiest thread |~n|---|--:|--:|~n"
                  "| no transaction | ~s |~n| a write transaction open, idle | ~s |~n",
                  [Ms, F(Q), F(O)]).

writer_lines(#{writers := W, puts_per_writer := Per, ops_per_s := R, min := Min, max := Max} = Ws, Single) ->
    SingleRate = case Single of #{median := S} -> 1.0e9 / S; _ -> undefined end,
    [io_lib:format("~n## Many writers, default durability~n~n"
                   "~b processes at once, each making ~b async_put calls one at a time on keys of its "
                   "own: ~s puts/s aggregate (min ~s, max ~s).",
                   [W, Per, num(R), num(Min), num(Max)]),
     case Ws of
         #{single_ops_per_s := One, ratio := X} ->
             io_lib:format(" One writer on the same environment right after each repetition: ~s puts/s; "
                           "ratio ~.2fx (median of the repetitions' ratios).", [num(One), X]);
         _ -> ""
     end,
     case SingleRate of
         undefined -> "\n";
         _ -> io_lib:format(" One writer (async_put one at a time, same run): ~s puts/s; ratio ~.2fx.~n",
                            [num(SingleRate), R / SingleRate])
     end].

ungrouped_lines(#{ops_per_s := U}, #{ops_per_s := G}) ->
    io_lib:format("The same with `{group_commit, false}' (a commit per put): ~s puts/s; group commit gives "
                  "~.1fx.~n", [num(U), G / U]);
ungrouped_lines(_, _) -> "".

grouped_read_lines(#{reads := R, writers := W, window := Win, alone := A, among := B,
                     puts_per_s := P, commits_per_s := C}) ->
    F = fun(#{median_us := M, p99_us := P99, max_us := Max}) ->
                io_lib:format("~s | ~s | ~s", [num(M), num(P99), num(Max)])
        end,
    io_lib:format("~n## Queued reads among grouped writes (no_sync)~n~n"
                  "~b async_get calls one at a time on random keys, alone and while ~b processes keep ~b "
                  "async_put calls each in flight (~s puts/s in ~s commits/s meanwhile). Latency of each "
                  "read in us.~n~n| Reader | Median | 99th percentile | Max |~n|---|--:|--:|--:|~n"
                  "| alone | ~s |~n| among grouped writes | ~s |~n",
                  [R, W, Win, num(P), num(C), F(A), F(B)]);
grouped_read_lines(_) -> "".

batch_lines(true, Rows, N) ->
    [io_lib:format("~n## Write batches~n~nwrite/2 of 1,000 puts, per put: ~s ns with default durability "
                   "(~s x C), ~s ns with no_sync (~s x C: batch_1000_one_txn, the same puts in one "
                   "transaction).~n",
                   lists:append([case find(Rows, vonak, "write/2 of 1,000 puts", M, N) of
                                     #{median := Med, ratio := X} when is_float(X) ->
                                         [num(Med), io_lib:format("~.2f", [X])];
                                     #{median := Med} -> [num(Med), "?"];
                                     undefined -> ["-", "-"]
                                 end || M <- [sync, no_sync]]))];
batch_lines(false, _, _) ->
    "\n## Write batches\n\nwrite/2 is not in this build of the library (erlang:function_exported(vonak, "
    "write, 2) is false): no row; the C row batch_1000_one_txn is the figure it will be compared with.\n".

open_lines([]) -> [];
open_lines(Opens) ->
    ["\n## Opening an environment\n\n"
     "env_open/2 to its reply, ms (median); with write_map the open allocates the data "
     "file's blocks for the whole map.\n\n"
     "| Map size | Flags | New environment | Opened again |\n|--:|---|--:|--:|\n",
     [io_lib:format("| ~s | ~s | ~.2f | ~.2f |~n",
                    [size_label(S), case F of [] -> "none"; _ -> "write_map" end, New, Again])
      || #{map_size := S, flags := F, new_ms := New, reopen_ms := Again} <- Opens]].

size_label(S) when S >= 1 bsl 30 -> io_lib:format("~b GiB", [S bsr 30]);
size_label(S) -> io_lib:format("~b MiB", [S bsr 20]).

memory_lines(#{rss_after_largest_kib := Rss, largest_n := LN,
               cycles := #{n := CN, rss_before_kib := B, rss_after_kib := A, growth_kib := Gr}}) ->
    io_lib:format("~n## Memory~n~n"
                  "VM resident memory after the ~b-key run: ~b KiB.~n"
                  "~b open-write-read-close cycles of ~b keys: resident ~b KiB before, ~b KiB after "
                  "the first, ~b KiB after the last (growth from first to last: ~b KiB).~n",
                  [LN, Rss, length(A), CN, B, hd(A), lists:last(A), Gr]).

num(X) when is_integer(X) -> integer_to_list(X);
num(X) when X >= 100 -> integer_to_list(round(X));
num(X) -> io_lib:format("~.1f", [X]).

%% --- targets -----------------------------------------------------------------------

find(Rows, G, Name, Mode, N) ->
    case [R || R = #{group := RG, name := RN, mode := RM, n := RS} <- Rows,
               RG =:= G, RN =:= Name, RM =:= Mode, RS =:= N] of
        [R] -> R;
        [] -> undefined
    end.

targets(Rows, Conc, N, Report) ->
    V = fun(Name, Mode) -> find(Rows, vonak, Name, Mode, N) end,
    P = fun(Name) -> find(Rows, peer, Name, none, N) end,
    Ratio = fun(T, R, Limit) ->
                case R of
                    #{ratio := X} when is_float(X) ->
                        [{T, io_lib:format("~.2fx", [X]), verdict(X =< Limit)}];
                    _ -> []
                end
            end,
    Vs = fun(T, A, B, Factor) ->
             case {A, B} of
                 {#{median := MA}, #{median := MB}} ->
                     [{T, io_lib:format("~s vs ~s ns (~.2fx)", [num(MA), num(MB), MB / MA]),
                       verdict(MB / MA >= Factor)}];
                 _ -> []
             end
         end,
    Under = fun(T, R, Limit) ->
                case R of
                    #{median := M} -> [{T, num(M) ++ " ns", verdict(M < Limit)}];
                    _ -> []
                end
            end,
    lists:append(
      [Ratio("get/2 within 1.2x of C (no_sync env)", V("get/2", no_sync), 1.2),
       Ratio("get/2 within 1.2x of C (default env)", V("get/2", sync), 1.2),
       Ratio("ro_txn_get/3 within 1.2x of C held txn (no_sync env)", V("ro_txn_get/3", no_sync), 1.2),
       Ratio("ro_txn_get/3 within 1.2x of C held txn (default env)", V("ro_txn_get/3", sync), 1.2),
       case {V("ro_txn_get/3", no_sync), P("ets set lookup")} of
           {#{median := A}, #{median := B}} ->
               [{"ro_txn_get/3 no slower than 1.1x ets set lookup",
                 io_lib:format("~s vs ~s ns (~.2fx)", [num(A), num(B), A / B]), verdict(A =< 1.1 * B)}];
           _ -> []
       end,
       Ratio("put/3 no_sync within 1.1x of C txn per put", V("put/3", no_sync), 1.1),
       Under("async_get one at a time under 10 us (no_sync env)", V("async_get one at a time", no_sync), 10000),
       Under("async_get pipelined under 2 us each", V("async_get pipelined", no_sync), 2000),
       Under("async_put pipelined (no_sync) under 2 us each", V("async_put pipelined", no_sync), 2000),
       Under("txn_put pipelined under 2 us each", V("txn_put pipelined", no_sync), 2000),
       Vs("get/2 at least 10x faster than dets lookup", V("get/2", no_sync), P("dets lookup"), 10),
       Vs("ro_txn_get/3 at least 10x faster than dets lookup", V("ro_txn_get/3", no_sync), P("dets lookup"), 10),
       Vs("get/2 faster than mnesia dirty_read", V("get/2", no_sync), P("mnesia dirty_read"), 1),
       Vs("put/3 (no_sync) at least 10x faster than mnesia transaction write",
          V("put/3", no_sync), P("mnesia transaction write"), 10),
       Vs("put/3 (default durability) at least 10x faster than mnesia transaction write",
          V("put/3", sync), P("mnesia transaction write"), 10),
       Vs("txn_put pipelined at least 10x faster than mnesia transaction write",
          V("txn_put pipelined", no_sync), P("mnesia transaction write"), 10)])
      ++ [{"aggregate " ++ Name ++ " scaling at 8 processes", io_lib:format("~.2fx", [S]), "reported"}
          || #{name := Name, rates := Rates} <- Conc, #{procs := 8, scaling := S} <- Rates,
             not lists:prefix("C: ", Name)]
      ++ new_targets(Rows, Conc, N, Report).

new_targets(Rows, Conc, N, #{idle_txn := Idle, writers := Ws}) ->
    V = fun(Name, Mode) -> find(Rows, vonak, Name, Mode, N) end,
    C = fun(Name, Mode) -> find(Rows, c, Name, Mode, N) end,
    Rel = fun(T, #{median := A}, #{median := B}, Limit) ->
                  [{T, io_lib:format("~s vs ~s ns (~.2fx)", [num(A), num(B), A / B]), verdict(A =< Limit * B)}];
             (_, _, _, _) -> []
          end,
    Rate = fun(Name, P) ->
                   case [R || #{name := Nm, rates := Rs} <- Conc, Nm =:= Name, #{procs := RP, ops_per_s := R} <- Rs,
                              RP =:= P] of
                       [R] -> R;
                       [] -> undefined
                   end
           end,
    %% The median of the rounds' ratios to a reader read in the same rounds.
    Paired = fun(T, #{beside := Bs}, Who, Limit) ->
                     [{T, io_lib:format("~.2fx", [X]), verdict(X =< Limit)}
                      || #{who := W, ratio := X} <- Bs, W =:= Who];
                (_, _, _, _) -> []
             end,
    Spin = find(Rows, c, "spin_round_trip", none, 0),
    Binding = fun(Who, Name) ->
                      case [R || R = #{group := binding, who := W, name := Nm, mode := no_sync, n := RN} <- Rows,
                                 W =:= Who, Nm =:= Name, RN =:= N] of
                          [R | _] -> R;
                          [] -> undefined
                      end
              end,
    #{txn_open := #{vm_cpu_s := IdleCpu}} = Idle,
    #{ops_per_s := Many} = Ws,
    SameMinute = maps:get(ratio, Ws, undefined),
    lists:append(
      [Rel("put/3 (no_sync) ahead of py-lmdb, a transaction per put", V("put/3", no_sync),
           Binding(py_lmdb, "put, txn per put"), 1),
       Rel("put/3 (no_sync) ahead of lmdb-js putSync, a transaction per put", V("put/3", no_sync),
           Binding(lmdb_js, "putSync, txn per put"), 1),
       Rel("async_get one at a time within 3x of the spinning hand-off", V("async_get one at a time", no_sync),
           Spin, 3),
       case V("async_get one at a time", no_sync) of
           #{median := M} -> [{"async_get one at a time under 8 us", num(M) ++ " ns", verdict(M < 8000)}];
           _ -> []
       end,
       [{"VM CPU over 2 s with a write transaction open and idle under 0.1 s",
         io_lib:format("~.3f s", [IdleCpu]), verdict(IdleCpu < 0.1)}],
       case {Rate("get/2", 1), Rate("get/2", 8)} of
           {R1, R8} when is_float(R1), is_float(R8) ->
               [{"get/2 at 8 processes at least 6x 1 process", io_lib:format("~.2fx", [R8 / R1]),
                 verdict(R8 / R1 >= 6)}];
           _ -> []
       end,
       Paired("get/2 within 1.1x of C reset/renew per get", V("get/2", no_sync), c, 1.1),
       Rel("fold/4 per entry at most ets:foldl over an ordered_set", V("fold/4", no_sync),
           find(Rows, peer, "ets ordered_set foldl", none, N), 1),
       Rel("ro_txn_get/3 within 1.1x of an ets set lookup", V("ro_txn_get/3", no_sync),
           find(Rows, peer, "ets set lookup", none, N), 1.1),
       Rel("get_many/2 per key within 1.2x of ro_txn_get/3 one by one", V("get_many/2 of 100 keys (per key)", no_sync),
           V("ro_txn_get/3 one by one, the same keys", no_sync), 1.2),
       Rel("get_many/2 per key of 4 bytes faster than ro_txn_get/3 one by one",
           V("get_many/2 of 100 keys of 4 bytes (per key)", no_sync), V("ro_txn_get/3 one by one, keys of 4 bytes", no_sync), 1),
       Rel("async_put, all in flight (no_sync) at most 1 us per put", V("async_put, all in flight", no_sync),
           #{median => 1000}, 1),
       Rel("async_write of 1,000 puts, all in flight (no_sync) at most 1 us per put",
           V("async_write of 1,000 puts, all in flight", no_sync), #{median => 1000}, 1),
       case V("async_put one at a time", sync) of
           #{median := S1} ->
               [{"64 writers (default durability) at least 20x one writer's async_put rate",
                 io_lib:format("~s vs ~s puts/s (~.2fx)", [num(Many), num(1.0e9 / S1), Many * S1 / 1.0e9]),
                 verdict(Many * S1 / 1.0e9 >= 20)}];
           _ -> []
       end,
       case SameMinute of
           X when is_float(X) ->
               [{"64 writers at least 20x one writer on the same environment right after",
                 io_lib:format("~.2fx", [X]), verdict(X >= 20)}];
           _ -> []
       end,
       Rel("write/2 of 1,000 puts within 1.5x of C in one transaction (no_sync)",
           V("write/2 of 1,000 puts", no_sync), C("batch_1000_one_txn", no_sync), 1.5),
       %% Writes one call per key, and batches inside a held transaction.
       Rel("txn_write of 1,000 puts within 1.2x of C's puts in one transaction (no_sync)",
           V("txn_write of 1,000 puts, one transaction", no_sync), C("all_puts_one_txn", no_sync), 1.2),
       Rel("txn_put pipelined (no_sync) at most 1 us per put", V("txn_put pipelined", no_sync),
           #{median => 1000}, 1),
       Rel("txn_put pipelined (no_sync) ahead of py-lmdb's put in one transaction", V("txn_put pipelined", no_sync),
           Binding(py_lmdb, "put, one txn (load)"), 1),
       Rel("txn_put pipelined (no_sync) ahead of lmdb-js putSync in one transaction",
           V("txn_put pipelined", no_sync), Binding(lmdb_js, "putSync, one txn (load)"), 1),
       Rel("async_put, all in flight (no_sync) ahead of lmdb-js's auto-batched put",
           V("async_put, all in flight", no_sync), Binding(lmdb_js, "put async, shared commits"), 1),
       Rel("async_put pipelined (no_sync) at most 1.5 us per put", V("async_put pipelined", no_sync),
           #{median => 1500}, 1),
       Rel("put/3 (no_sync) within 1.15x of C, a transaction per put", V("put/3", no_sync),
           C("txn_per_put", no_sync), 1.15),
       Paired("get/2 (no_sync) within 1.25x of C reset/renew per get", V("get/2", no_sync), c, 1.25),
       Paired("get/2 warm (no_sync) within 1.1x of the floor NIF, interleaved", V("get/2", no_sync), floor, 1.1),
       Paired("ro_txn_get/3 warm (no_sync) at most py-lmdb's get in one transaction, interleaved",
              V("ro_txn_get/3", no_sync), py_lmdb, 1),
       case V("get/2, first pass (cold)", no_sync) of
           #{median := Cold, beside := Bs} ->
               [{"get/2 first pass (cold, no_sync), beside the warm rows",
                 [num(Cold), " ns",
                  [io_lib:format("; ~s, first pass ~s ns (~.2fx)", [reader(W), num(M), X])
                   || #{who := W, median := M, ratio := X} <- Bs],
                  case C("reset_renew_per_get_first_pass", no_sync) of
                      #{median := CM} -> io_lib:format("; C's, its own process, ~s ns", [num(CM)]);
                      undefined -> ""
                  end], "reported"}];
           _ -> []
       end]).

verdict(true) -> "met";
verdict(false) -> "missed".

%% --- JSON --------------------------------------------------------------------------

json(Report) -> iolist_to_binary([enc(Report, undefined), "\n"]).

enc(M, _) when is_map(M) ->
    ["{", lists:join(",", [[enc_str(atom_to_list(K)), ":", enc(V, K)]
                           || {K, V} <- lists:sort(maps:to_list(M))]), "}"];
enc(L, K) when is_list(L) ->
    case lists:member(K, ?STRING_KEYS) of
        true -> enc_str(L);
        false -> ["[", lists:join(",", [enc(X, undefined) || X <- L]), "]"]
    end;
enc(undefined, _) -> "null";
enc(A, _) when is_atom(A) -> enc_str(atom_to_list(A));
enc(I, _) when is_integer(I) -> integer_to_list(I);
enc(F, _) when is_float(F) -> io_lib:format("~.3f", [F]).

enc_str(S) ->
    [$", [case C of $" -> "\\\""; $\\ -> "\\\\"; _ when C < 32 -> " "; _ -> C end
          || C <- unicode:characters_to_list(iolist_to_binary(S))], $"].

%% --- chart data --------------------------------------------------------------------

%% The rows at the default number of keys with no_sync (and the Erlang
%% stores): index, label, median, min, max, group.
chart_data(#{n := N}, Rows) ->
    Sel = [R || R = #{group := G, mode := M, n := RN} <- Rows, RN =:= N,
                (G =:= peer) orelse (M =:= no_sync)],
    Sorted = lists:sort(fun(A, B) -> maps:get(median, A) =< maps:get(median, B) end, Sel),
    [io_lib:format("~b \"~s\" ~.1f ~.1f ~.1f ~s~n",
                   [I, label(R), float(Med), float(Min), float(Max), atom_to_list(G)])
     || {I, R = #{group := G, median := Med, min := Min, max := Max}}
            <- lists:zip(lists:seq(0, length(Sorted) - 1), Sorted)].

%% One block per read path of the concurrency series (processes, aggregate
%% reads per second), its legend as the block's header, in the order whose
%% line styles bench/scaling.gp sets: the C rows first, each vonak path in
%% the colour of the C row making its calls.
scaling_data(Conc) ->
    Lines = [{"C: held_ro_txn_get", "C: held read-only txn (as ro_txn_get/3)"},
             {"C: ro_txn_per_get", "C: read-only txn per get (as get/2)"},
             {"C: reset_renew_per_get", "C: reset/renew per get (the ceiling)"},
             {"ro_txn_get/3", "ro_txn_get/3, a snapshot per process"},
             {"get/2", "get/2"}],
    %% Blocks are parted by two blank lines; none after the last, which
    %% gnuplot would count as a block of its own.
    lists:join("\n\n",
               [[io_lib:format("\"~s\" \"ops/s\"~n", [Legend]),
                 [io_lib:format("~b ~.1f~n", [P, float(R)]) || #{procs := P, ops_per_s := R} <- Rates]]
                || {Name, Legend} <- Lines, #{name := N, rates := Rates} <- Conc, N =:= Name]).
