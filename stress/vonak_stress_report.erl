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
            row("two VMs, one killed", fun() -> vonak_stress:two_vms(#{rounds => 5, snapshots => 40}) end,
                fun(F) -> {fmt("~b rounds; ~b committed keys from both VMs", [maps:get(rounds, F), maps:get(committed, F)]),
                           fmt("~b SIGKILLs of the second VM holding a write txn, an update_get or 40 snapshots", [maps:get(kills, F)]),
                           fmt("committed lost ~b, uncommitted seen ~b; next writes ~0p, longest (us) ~0p; "
                               "reader slots after 126->~b; data.mdb after 20000 rewrites of 2 KB (MB) ~0p",
                               [maps:get(lost, F), maps:get(uncommitted_seen, F), maps:get(answers, F),
                                maps:get(write_us, F), maps:get(slots_end, F), maps:get(file_mb, F)])} end),
            row("full disk", fun() -> vonak_stress:full_disk(#{fs => both}) end,
                fun(F) -> {fmt("~b cases: tmpfs and loop-mounted ext4 of 8 MiB, with and without write_map, "
                               "put, put_new, async_put, txn, update_get/txn_put/update_put", [maps:get(cases, F)]),
                           "disk filled after the open (1 MiB left); writes until the first error; filler removed",
                           fmt("acknowledged ~b, lost ~b; first errors ~0p; a delete on the full disk ~0p; "
                               "deletes refused map_full ~b of ~b; unusable after ~b; not run ~0p",
                               [maps:get(acked, F), maps:get(lost, F), maps:get(stops, F), maps:get(deletes_on_full, F),
                                maps:get(deletes_refused, F), maps:get(deletes, F), maps:get(unusable_after, F),
                                maps:get(not_run, F)])} end),
            row("scheduler hygiene", fun() -> vonak_stress:sched_hygiene(#{calls => 500}) end,
                fun(F) -> {"500 calls per function and mode", "long_schedule >= 1 ms",
                           fmt("longest ms per mode/function: ~0p", [F])} end),
            row("schedulers under write contention", fun() -> vonak_stress:sched_contention(#{calls => 4000}) end,
                fun(F) -> {"16 direct writers (put, put_new, write, delete), a write txn held 2 ms at a time",
                           "a second VM writing to the same directory (second round)",
                           fmt("long_schedule >= 1 ms, longest and counts (the holder makes only queued calls: the machine's floor): ~0p", [F])} end)],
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
