%% Turns the benchmark's measurements into the Markdown table, the JSON
%% file and the data file of the chart.
-module(vonak_bench_report).

-export([markdown/2, json/1, chart_data/2]).

-define(STRING_KEYS, [name, baseline, date, cpu, otp, load_before, load_after, verdict, target]).

%% --- Markdown ----------------------------------------------------------------------

markdown(#{n := N, reps := Reps}, #{header := H, rows := Rows, concurrency := Conc, memory := Mem} = Report) ->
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
                     "ns per operation, median of ~b repetitions with min and max. "
                     "\"x C\" is the ratio to the C row making the same LMDB calls. "
                     "\"Sched ms\" is the longest stretch the benchmark process ran without being "
                     "scheduled out (long_schedule reports; 0: none reached 1 ms).~n~n", [N, Reps]),
       "## LMDB paths\n\n",
       "| Path | Durability | Ops | Median ns/op | Min | Max | Same calls in C | x C | Sched ms |\n",
       "|---|---|--:|--:|--:|--:|---|--:|--:|\n",
       [path_line(R) || R <- sort_rows(At(c) ++ At(vonak))],
       "\n## Peers in the same VM\n\n",
       "| Peer | Ops | Median ns/op | Min | Max |\n|---|--:|--:|--:|--:|\n",
       [io_lib:format("| ~s | ~b | ~s | ~s | ~s |~n",
                      [Name, Ops, num(Med), num(Min), num(Max)])
        || #{name := Name, ops := Ops, median := Med, min := Min, max := Max} <- At(peer)],
       scale_table(Rows, ScaleNs),
       wakeup_lines(Rows),
       "\n## Concurrent direct reads (no_sync environment)\n\n"
       "Processes (C: threads) reading every key at once, each from its own starting point; "
       "ro_txn_get/3 with a snapshot per process.\n\n",
       "| Path | Processes | Aggregate ops/s | Scaling to 1 process |\n|---|--:|--:|--:|\n",
       [[io_lib:format("| ~s | ~b | ~s | ~.2f |~n", [Name, P, num(R), S])
         || #{procs := P, ops_per_s := R, scaling := S} <- Rates]
        || #{name := Name, rates := Rates} <- Conc],
       memory_lines(Mem),
       open_lines(maps:get(opens, Report, [])),
       "\n## Targets\n\n| Target | Measured | Verdict |\n|---|---|---|\n",
       [io_lib:format("| ~s | ~s | ~s |~n", [T, M, V]) || {T, M, V} <- targets(Rows, Conc, N)]]).

sort_rows(Rows) ->
    Order = fun(#{mode := M}) -> case M of sync -> 0; no_sync -> 1; _ -> 2 end end,
    lists:sort(fun(A, B) -> {Order(A), maps:get(group, A)} =< {Order(B), maps:get(group, B)} end, Rows).

path_line(#{group := G, name := Name, mode := Mode, ops := Ops, median := Med, min := Min, max := Max} = R) ->
    Label = case G of c -> "C: " ++ Name; _ -> Name end,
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

wakeup_lines(Rows) ->
    case [R || R = #{name := "condvar_round_trip"} <- Rows] of
        [#{median := Med, min := Min, max := Max, ops := Ops}] ->
            io_lib:format("~nC pthread condition-variable ping-pong (two wake-ups per round trip, "
                          "~b rounds): median ~s ns, min ~s, max ~s.~n",
                          [Ops, num(Med), num(Min), num(Max)]);
        [] -> []
    end.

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

targets(Rows, Conc, N) ->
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
             not lists:prefix("C: ", Name)].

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

%% The rows at the default number of keys with no_sync (and the peers):
%% index, label, median, min, max.
chart_data(#{n := N}, Rows) ->
    Sel = [R || R = #{group := G, mode := M, n := RN} <- Rows, RN =:= N,
                (G =:= peer) orelse (M =:= no_sync)],
    Sorted = lists:sort(fun(A, B) -> maps:get(median, A) =< maps:get(median, B) end, Sel),
    [io_lib:format("~b \"~s\" ~.1f ~.1f ~.1f ~s~n",
                   [I, case G of c -> "C: " ++ Name; _ -> Name end, float(Med), float(Min), float(Max),
                    atom_to_list(G)])
     || {I, #{group := G, name := Name, median := Med, min := Min, max := Max}}
            <- lists:zip(lists:seq(0, length(Sorted) - 1), Sorted)].
