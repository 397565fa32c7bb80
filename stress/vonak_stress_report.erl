%% Runs the long forms of the reliability suites and prints one table.
-module(vonak_stress_report).
-export([main/1]).

main([Out]) ->
    Rows = [row("close storm", fun() -> vonak_stress:close_storm(#{procs => 16, rounds => 150, ops => 300}) end,
                fun(F) -> {fmt("~b rounds x ~b procs, ~b queued ops", [maps:get(rounds, F), maps:get(procs, F), maps:get(sent, F)]),
                           "closes by handle, path, all, GC, and all at once",
                           fmt("replies ~b/~b, lost ~b, unexpected ~b, longest wait ~b ms, threads ~b->~b",
                               [maps:get(received, F), maps:get(sent, F), maps:get(lost, F), maps:get(unexpected, F),
                                maps:get(max_wait_ms, F), maps:get(threads_start, F), maps:get(threads_end, F)])} end),
            row("model (PropEr)", fun() -> vonak_prop_tests:run(1500) end,
                fun(F) -> {fmt("~b sequences, ~b commands", [maps:get(sequences, F), maps:get(commands, F)]),
                           "random puts, deletes, gets, txns, cursors, snapshots",
                           fmt("divergences ~b", [maps:get(divergences, F)])} end),
            row("bad input", fun() -> vonak_stress:bad_input(#{calls => 40000}) end,
                fun(F) -> {fmt("~b calls over ~b functions", [maps:get(calls, F), maps:get(functions, F)]),
                           fmt("random terms; ~b badarg, ~b replies", [maps:get(badarg, F), maps:get(replies, F)]),
                           fmt("answers outside the contract ~b, bad replies ~b, lost ~b, extra ~b",
                               [maps:get(bad_answers, F), maps:get(bad_replies, F), maps:get(lost, F), maps:get(extra_replies, F)])} end),
            row("owners that die", fun() -> vonak_stress:owners_die(#{rounds => 5, readers => 120}) end,
                fun(F) -> {fmt("~b rounds, ~b readers killed", [maps:get(rounds, F), maps:get(readers_killed, F)]),
                           "holders of txn, queued txn, rmw, cursor killed",
                           fmt("next writer waited (us) ~0p; reader slots ~b->~b",
                               [maps:get(writer_wait_us, F), maps:get(slots_start, F), maps:get(slots_end, F)])} end),
            row("crash durability", fun() -> vonak_stress:crash_durability(#{kills => 6}) end,
                fun(F) -> {fmt("~b acknowledged writes", [maps:get(acked, F)]),
                           fmt("~b SIGKILLs of a writing VM (direct, queued, txn, rmw)", [maps:get(kills, F)]),
                           fmt("acknowledged lost ~b, unreadable ~b", [maps:get(lost, F), maps:get(unreadable, F)])} end),
            row("resource limits", fun() -> vonak_stress:resource_limits(#{}) end,
                fun(F) -> {"1 MiB map, 126 readers, 511/512-byte keys, 16 MiB values",
                           "map_full, readers_full, bad_valsize, overflow pages",
                           fmt("~0P", [maps:with([map_full, readers_full], F), 12])} end),
            row("unload and reload", fun() -> vonak_stress:unload_reload(#{rounds => 5, envs => 4, queued => 300}) end,
                fun(F) -> {fmt("~b rounds, ~b environments, ~b queued synced writes", [maps:get(rounds, F), maps:get(envs, F), maps:get(queued, F)]),
                           "purged with workers busy and a write transaction open, loaded again, old handles dropped",
                           fmt("answered ~b/~b, unexpected ~b, old handles refused ~b, worker threads left ~b, threads ~b->~b",
                               [maps:get(answered, F), maps:get(queued, F), maps:get(unexpected, F),
                                maps:get(old_handles_refused, F), maps:get(threads_left, F), maps:get(threads_start, F), maps:get(threads_end, F)])} end),
            row("soak", fun() -> vonak_stress:soak(#{cycles => 100000, txns => 1000000}) end,
                fun(F) -> {fmt("~b open/write/read/close cycles, ~b txns", [maps:get(cycles, F), maps:get(txns, F)]),
                           "none",
                           fmt("start ~0p end ~0p", [maps:get(start, F), maps:get('end', F)])} end),
            row("scheduler hygiene", fun() -> vonak_stress:sched_hygiene(#{calls => 500}) end,
                fun(F) -> {"500 calls per function and mode", "long_schedule >= 1 ms",
                           fmt("longest ms per mode/function: ~0p", [F])} end)],
    Table = ["| suite | load held | injected | lost / figures | time |\n|---|---|---|---|---|\n" |
             [io_lib:format("| ~ts | ~ts | ~ts | ~ts | ~b s |~n", [N, L, I, R, T]) || {N, L, I, R, T} <- Rows]],
    io:format("~ts", [Table]),
    ok = file:write_file(Out, ["# Reliability figures (make stress)\n\n", Table]),
    halt(0).

row(Name, Run, Show) ->
    io:format(standard_error, "running ~ts...~n", [Name]),
    T0 = erlang:monotonic_time(second),
    {L, I, R} = try Show(Run()) catch C:E:S -> {"failed", "-", fmt("~0p:~0P ~0P", [C, E, 20, S, 20])} end,
    {Name, L, I, R, erlang:monotonic_time(second) - T0}.

fmt(F, A) -> lists:flatten(io_lib:format(F, A)).
