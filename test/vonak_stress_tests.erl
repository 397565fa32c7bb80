%% Quick forms of the reliability suites; stress/run.sh runs them long.
-module(vonak_stress_tests).
-include_lib("eunit/include/eunit.hrl").

subscriptions_test_() ->
    {timeout, 120, fun() ->
        F = vonak_stress:subscriptions(#{rounds => 1, writers => 4, commits => 8000}),
        ?assertMatch(#{missing := 0, duplicates := 0, aborted_heard := 0, not_committed_heard := 0,
                       late := 0, no_closed := 0, bad_overflow := 0}, F),
        ?assert(maps:get(committed, F) > 0)
    end}.

close_storm_test_() ->
    {timeout, 60, fun() ->
        F = vonak_stress:close_storm(#{procs => 8, rounds => 10, ops => 150}),
        ?assertEqual(maps:get(sent, F), maps:get(received, F)),
        ?assertMatch(#{lost := 0, unexpected := 0}, F),
        ?assert(maps:get(threads_end, F) =< maps:get(threads_start, F))
    end}.

reader_storm_test_() ->
    {timeout, 60, fun() ->
        F = vonak_stress:reader_storm(#{rounds => 4}),
        ?assertMatch(#{unexpected := 0}, F),
        ?assert(maps:get(reads, F) > 0),
        ?assert(maps:get(threads_end, F) =< maps:get(threads_start, F))
    end}.

bad_input_test_() ->
    {timeout, 60, fun() ->
        F = vonak_stress:bad_input(#{calls => 2000}),
        ?assertMatch(#{bad_answers := 0, bad_replies := 0, lost := 0, extra_replies := 0}, F),
        ?assert(maps:get(badarg, F) > 0 andalso maps:get(replies, F) > 0)
    end}.

owners_die_test_() ->
    {timeout, 60, fun() ->
        F = vonak_stress:owners_die(#{rounds => 1, readers => 60}),
        ?assertEqual(maps:get(slots_start, F), maps:get(slots_end, F))
    end}.

resource_limits_test_() ->
    {timeout, 60, fun() ->
        F = vonak_stress:resource_limits(#{}),
        #{map_full := MF, readers_full := RF, keys := Keys, empty_key := Empty} = F,
        ?assertMatch(#{direct := {map_full, _}, queued := {error, {map_full, _}},
                       txn := {error, {map_full, _}}}, MF),
        ?assertMatch(#{ro_txn_begin := {error, {readers_full, _}},
                       get := {error, {readers_full, _}}}, RF),
        [begin
             ?assertMatch({ok, {ok, _}}, At),
             ?assertMatch({{error, {_, "MDB_BAD_VALSIZE" ++ _}}, {error, {_, "MDB_BAD_VALSIZE" ++ _}}}, Past)
         end || {_, At, Past} <- Keys],
        ?assertMatch({error, {_, "MDB_BAD_VALSIZE" ++ _}}, Empty)
    end}.

crash_durability_test_() ->
    {timeout, 120, fun() ->
        F = vonak_stress:crash_durability(#{kills => 1}),
        ?assertMatch(#{lost := 0, unreadable := 0}, F),
        ?assert(maps:get(acked, F) > 0)
    end}.

crash_groups_test_() ->
    {timeout, 120, fun() ->
        F = vonak_stress:crash_groups(#{kills => 2}),
        ?assertMatch(#{lost := 0, unreadable := 0, half_applied := 0}, F),
        ?assert(maps:get(acked, F) > 0 andalso maps:get(batches, F) > 0)
    end}.

group_failures_test_() ->
    {timeout, 60, fun() ->
        F = vonak_stress:group_failures(#{rounds => 2, writes => 300}),
        ?assertMatch(#{wrong_answers := 0, lost := 0, failed_but_stored := 0}, F),
        ?assert(maps:get(failing, F) > 0),
        %% The writes took fewer commits than there were writes.
        ?assert(maps:get(commits, F) < maps:get(writes, F))
    end}.

unload_reload_test_() ->
    {timeout, 120, fun() ->
        F = vonak_stress:unload_reload(#{rounds => 2, envs => 2, queued => 100}),
        ?assertEqual(maps:get(queued, F), maps:get(answered, F)),
        ?assertMatch(#{unexpected := 0, threads_left := 0}, F),
        ?assertEqual(maps:get(rounds, F), maps:get(old_handles_refused, F))
    end}.

soak_test_() ->
    {timeout, 60, fun() ->
        #{start := S, 'end' := E} = vonak_stress:soak(#{cycles => 100, txns => 2000}),
        ?assert(maps:get(threads, E) =< maps:get(threads, S)),
        ?assert(maps:get(fds, E) =< maps:get(fds, S))
    end}.

two_vms_test_() ->
    {timeout, 120, fun() ->
        F = vonak_stress:two_vms(#{rounds => 1, snapshots => 40}),
        ?assertMatch(#{kills := 3, lost := 0, uncommitted_seen := 0, answers := [ok], slots_end := 126}, F),
        %% Pages pinned by a dead reader would grow the file to about 40 MB.
        ?assert(lists:max(maps:values(maps:get(file_mb, F))) < 8)
    end}.

%% Runs where a tmpfs can be mounted (as root); elsewhere every case says why not.
full_disk_test_() ->
    {timeout, 120, fun() ->
        F = vonak_stress:full_disk(#{fs => tmpfs}),
        case F of
            #{cases := 0, not_run := [_ | _]} -> ok;
            _ ->
                ?assertMatch(#{cases := 10, lost := 0, unusable_after := 0}, F),
                ?assertEqual([{tmpfs, plain, enospc}, {tmpfs, write_map, map_full}], maps:get(stops, F)),
                ?assert(maps:get(acked, F) > 0)
        end
    end}.

%% As many direct writers as there are schedulers wait for the writer lock
%% while another process holds a write transaction: the holder must still
%% get a scheduler to finish it.
writers_leave_schedulers_free_test_() ->
    {timeout, 30, fun() ->
        {Env, Dir} = vonak_test_util:open([]),
        Dbi = vonak_test_util:db(Env),
        Self = self(),
        Holder = spawn(fun() ->
                               {ok, Txn} = vonak_test_util:q(fun(R) -> vonak:nif_txn_begin(R, Env) end),
                               Self ! {holding, self()},
                               receive go -> ok end,
                               ok = vonak_test_util:q(fun(R) -> vonak:nif_txn_put(R, Txn, Dbi, <<"t">>, <<"1">>) end),
                               Self ! {committed, self(), vonak_test_util:q(fun(R) -> vonak:nif_txn_commit(R, Txn) end)}
                       end),
        receive {holding, Holder} -> ok after 5000 -> error(no_txn) end,
        N = erlang:system_info(schedulers_online),
        Writers = [spawn_monitor(fun() -> exit({put, vonak:put(Dbi, <<I:32>>, <<"w">>)}) end)
                   || I <- lists:seq(1, N)],
        Holder ! go,
        ?assertEqual(ok, receive {committed, Holder, R} -> R after 10000 -> timeout end),
        [receive {'DOWN', M, process, P, Why} -> ?assertEqual({put, ok}, Why) after 10000 -> error(writer_stuck) end
         || {P, M} <- Writers],
        ok = vonak:env_close(Env),
        vonak_test_util:rmdir(Dir)
    end}.

growth_test_() ->
    {timeout, 120, fun() ->
        F = vonak_stress:growth(#{procs => 8, seconds => 3, resizes => 50}),
        ?assertEqual(0, maps:get(unexpected, F, 0)),
        ?assertEqual(0, maps:get(lost, F, 0)),
        ?assertEqual([], maps:get(crashed, F, [])),
        ?assert(maps:get(deletes, F) > 0),
        ?assert(maps:get(map_size_end, F) > 1048576)
    end}.
