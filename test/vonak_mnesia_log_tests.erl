%% The details of OTP 25 that vonak_mnesia_log relies on, one test each,
%% named as in that module's doc, on one node with a real mnesia. The ones
%% that need two nodes are in the group log_details of make test-mnesia.
%%
%% A probe index plugin on a vonak_copies table runs inside the commit, in
%% the process that applies it, just before each record is written: what
%% the backend's insert would see there, the probe reports.
-module(vonak_mnesia_log_tests).

-include_lib("eunit/include/eunit.hrl").

-export([probe/3]).

-define(TIMEOUT, 5000).
-define(PROBE, vonak_mnesia_log_probe).

log_details_test_() ->
    {setup, fun start/0, fun stop/1,
     fun(_) ->
             [{"commit_logged_before_applied", fun commit_logged_before_applied/0},
              {"log_writes_count_commits", fun log_writes_count_commits/0},
              {"write_cache_message_writes_out_cache", fun write_cache_message_writes_out_cache/0},
              {"transaction_applied_in_caller", fun transaction_applied_in_caller/0},
              {"index_plugins_in_schema", fun index_plugins_in_schema/0},
              {"index_entries_precede_their_record", fun index_entries_precede_their_record/0},
              {"counter_index_entries_follow_record", fun counter_index_entries_follow_record/0},
              {"transaction_walk_needs_badarg_for_missing_key", fun transaction_walk_needs_badarg_for_missing_key/0},
              {"running_dump_drops_log_without_backend", fun running_dump_drops_log_without_backend/0}]
     end}.

start() ->
    Dir = vonak_test_util:tmpdir(),
    ok = application:set_env(mnesia, dir, Dir),
    ok = mnesia:create_schema([node()], [{backend_types, [{vonak_copies, vonak_mnesia}]},
                                         {index_plugins, [{{probe}, ?MODULE, probe}]}]),
    ok = mnesia:start(),
    {atomic, ok} = mnesia:create_table(p, [{vonak_copies, [node()]}, {attributes, [k, v]},
                                           {index, [{probe}]}]),
    {atomic, ok} = mnesia:create_table(plain, [{vonak_copies, [node()]}, {attributes, [k, v]}]),
    {atomic, ok} = mnesia:create_table(cp, [{vonak_copies, [node()]}, {attributes, [k, n]},
                                            {index, [{probe}]}]),
    ok = mnesia:wait_for_tables([p, plain, cp], ?TIMEOUT),
    Dir.

stop(Dir) ->
    stopped = mnesia:stop(),
    ok = mnesia:delete_schema([node()]),
    vonak_test_util:rmdir(Dir).

%% The index plugin: reports to the probe's process, when one is
%% registered, what it sees while a record is applied (not while the
%% backend validates the record, before the commit), then writes the log
%% out and looks for the record in its file; it indexes nothing.
%% Of a counter's record it reports what the backend holds under its key.
probe(cp, _Pos, {cp, K, _} = Obj) ->
    case whereis(?PROBE) of
        Pid when is_pid(Pid) -> Pid ! {probe, Obj, #{stored => vonak_mnesia:lookup(vonak_copies, cp, K)}};
        _ -> ok
    end,
    [];
probe(_Tab, _Pos, Obj) ->
    {current_stacktrace, Stack} = erlang:process_info(self(), current_stacktrace),
    Validating = lists:keymember(validate_record, 2, [{M, F} || {M, F, _, _} <- Stack]),
    case whereis(?PROBE) of
        Pid when is_pid(Pid), not Validating ->
            Seen = #{self => self(),
                     is_transaction => mnesia:is_transaction(),
                     applies => vonak_mnesia_log:applies_transactions()},
            ok = vonak_mnesia_log:flush(no_sync),
            Pid ! {probe, Obj, Seen#{written_out => in_file(log_file(), marker(Obj))}};
        _ ->
            ok
    end,
    [].

%% What the probe saw first for Obj, from a write made by Fun.
probed(Obj, Fun) ->
    true = register(?PROBE, self()),
    try
        Fun(),
        receive {probe, Obj, Seen} -> Seen after ?TIMEOUT -> error(no_probe) end
    after
        unregister(?PROBE),
        flush_probes()
    end.

flush_probes() ->
    receive {probe, _, _} -> flush_probes() after 0 -> ok end.

log_file() -> filename:join(mnesia:system_info(directory), "LATEST.LOG").

marker({p, _, V}) -> V.

in_file(File, Bin) ->
    {ok, Data} = file:read_file(File),
    binary:match(Data, Bin) =/= nomatch.

unique() -> <<"marker-", (integer_to_binary(erlang:unique_integer([positive])))/binary>>.

%% The commit is appended to latest_log before its records are applied,
%% from the applying process: a write-out from that process, before the
%% first record, puts it in the file.
commit_logged_before_applied() ->
    M = unique(),
    Seen = probed({p, 1, M}, fun() ->
                                     {atomic, ok} = mnesia:transaction(fun() -> mnesia:write({p, 1, M}), mnesia:write({p, 2, M}) end)
                             end),
    ?assertMatch(#{written_out := true}, Seen),
    %% Without a write-out, a commit of a disc_copies table is in the log's
    %% memory, not in its file.
    M2 = unique(),
    ok = mnesia:dirty_write({plain_dc(), 1, M2}),
    ?assertNot(in_file(log_file(), M2)),
    ok = vonak_mnesia_log:flush(no_sync),
    ?assert(in_file(log_file(), M2)).

plain_dc() ->
    case lists:member(dc, mnesia:system_info(tables)) of
        true -> dc;
        false ->
            {atomic, ok} = mnesia:create_table(dc, [{disc_copies, [node()]}, {attributes, [k, v]}]),
            dc
    end.

%% The count moves by one per logged commit, dirty or not.
log_writes_count_commits() ->
    N0 = mnesia:system_info(transaction_log_writes),
    {atomic, ok} = mnesia:transaction(fun() -> mnesia:write({plain, 1, a}), mnesia:write({plain, 2, b}) end),
    N1 = mnesia:system_info(transaction_log_writes),
    ok = mnesia:dirty_write({plain, 3, c}),
    N2 = mnesia:system_info(transaction_log_writes),
    ?assertEqual({1, 1}, {N1 - N0, N2 - N1}).

%% A private halt log: what is appended stays in the log's memory until
%% the write-out, which does not sync.
write_cache_message_writes_out_cache() ->
    File = filename:join(mnesia:system_info(directory), "probe.LOG"),
    {ok, Log} = disk_log:open([{name, vonak_probe_log}, {file, File}, {type, halt}]),
    try
        M = unique(),
        ok = disk_log:alog(Log, {item, M}),
        ?assertNot(in_file(File, M)),
        ok = vonak_mnesia_log:write_out(Log),
        ?assert(in_file(File, M))
    after
        ok = disk_log:close(Log),
        ok = file:delete(File)
    end.

%% On its coordinating node a transaction is applied in its own process,
%% with is_transaction() true; a dirty write in its caller, without.
transaction_applied_in_caller() ->
    Self = self(),
    Tx = probed({p, 10, unique_v(10)}, fun() ->
                                               {atomic, ok} = mnesia:transaction(fun() -> mnesia:write({p, 10, unique_v(10)}) end)
                                       end),
    ?assertMatch(#{self := Self, is_transaction := true, applies := true}, Tx),
    Dirty = probed({p, 11, unique_v(11)}, fun() -> ok = mnesia:dirty_write({p, 11, unique_v(11)}) end),
    ?assertMatch(#{self := Self, is_transaction := false, applies := false}, Dirty).

unique_v(K) -> <<"v", (integer_to_binary(K))/binary>>.

%% Plugins given to create_schema are the schema's property.
index_plugins_in_schema() ->
    ?assertEqual({?MODULE, probe}, vonak_mnesia_log:index_plugin({probe})),
    ?assertEqual(undefined, vonak_mnesia_log:index_plugin({nothing})).

%% The backend writes a record's index entries in one commit with the
%% record, relying on mnesia to write them just before it; an index built
%% in a commit (add_table_index, in the transaction's own process) ends
%% with index_is_consistent/3 instead. Either way the index is whole.
index_entries_precede_their_record() ->
    {atomic, ok} = mnesia:create_table(ixt, [{vonak_copies, [node()]}, {attributes, [k, v, w]},
                                             {index, [w]}]),
    Recs = [{ixt, K, K, K rem 3} || K <- lists:seq(1, 250)],
    {atomic, ok} = mnesia:transaction(fun() -> [mnesia:write(R) || R <- Recs], ok end),
    [?assertEqual([R || R <- Recs, element(4, R) =:= W], lists:sort(mnesia:dirty_index_read(ixt, W, w)))
     || W <- [0, 1, 2]],
    {atomic, ok} = mnesia:add_table_index(ixt, v),
    ?assertEqual([{ixt, 250, 250, 1}], mnesia:dirty_index_read(ixt, 250, v)),
    ?assertEqual(250, length(lists:append([mnesia:dirty_index_read(ixt, K, v) || K <- lists:seq(1, 250)]))),
    {atomic, ok} = mnesia:delete_table(ixt).

%% mnesia applies a counter by updating the record, then writing its
%% index entries (the probe, which computes them, finds the new value
%% stored), where a write's entries come before the record: the backend
%% must not keep a counter's entries for a record that follows.
counter_index_entries_follow_record() ->
    ok = mnesia:dirty_write({cp, b, 3}),
    Seen = probed({cp, b, 2}, fun() -> 2 = mnesia:dirty_update_counter(cp, b, -1) end),
    ?assertEqual(#{stored => [{cp, b, 2}]}, Seen).

%% Inside a transaction, mnesia's next of a set or bag table turns a
%% badarg from the storage, for a key it does not hold, into a walk of the
%% keys the transaction wrote; ets raises it, as the backend must, while
%% an ordered_set answers the following key. A walk of a ram_copies set
%% with a key written in the transaction ends, each key once.
transaction_walk_needs_badarg_for_missing_key() ->
    [begin
         {atomic, ok} = mnesia:create_table(W, [{ram_copies, [node()]}, {type, Type}, {attributes, [k, v]}]),
         [ok = mnesia:dirty_write({W, K, 1}) || K <- [1, 2, 4]],
         case Type of
             ordered_set -> ?assertEqual(4, ets:next(W, 3));
             _ -> ?assertError(badarg, ets:next(W, 3))
         end,
         {atomic, Keys} = mnesia:transaction(fun() -> ok = mnesia:write({W, 3, 2}), walk(W, mnesia:first(W), []) end),
         ?assertEqual([1, 2, 3, 4], lists:sort(Keys)),
         {atomic, ok} = mnesia:delete_table(W)
     end || {W, Type} <- [{walk_set, set}, {walk_bag, bag}, {walk_ordered, ordered_set}]],
    ok.

walk(_T, '$end_of_table', Acc) -> Acc;
walk(T, K, Acc) when length(Acc) < 10 -> walk(T, mnesia:next(T, K), [K | Acc]).

%% While mnesia runs, a dump of its log drops the log's records of a table
%% whose storage semantics is disc_only_copies with no call to its backend
%% but semantics/2, which it asks to learn that it skips them
%% (mnesia_dumper replays such records only at startup): nothing tells the
%% backend that the records of the commits it has applied, or is applying
%% at that moment in another process, are about to go from the log.
running_dump_drops_log_without_backend() ->
    M = unique(),
    {atomic, ok} = mnesia:transaction(fun() -> mnesia:write({plain, 20, M}) end),
    ok = vonak_mnesia_log:flush(no_sync),
    ?assert(in_file(log_file(), M)),
    true = erlang:trace_pattern({vonak_mnesia, '_', '_'}, true, [local]) > 0,
    _ = erlang:trace(new_processes, true, [call]),
    _ = erlang:trace(whereis(mnesia_controller), true, [call]),
    try
        ?assertEqual(dumped, mnesia:dump_log())
    after
        _ = erlang:trace(new_processes, false, [call]),
        _ = erlang:trace(whereis(mnesia_controller), false, [call]),
        erlang:trace_pattern({vonak_mnesia, '_', '_'}, false, [local])
    end,
    Ref = erlang:trace_delivered(all),
    receive {trace_delivered, all, Ref} -> ok after ?TIMEOUT -> error(trace_not_delivered) end,
    Calls = drain_calls([]),
    ?assertNot(in_file(log_file(), M)),
    ?assertNot(filelib:is_file(filename:join(mnesia:system_info(directory), "PREVIOUS.LOG"))),
    ?assertEqual([], [C || C <- Calls, C =/= {vonak_mnesia, semantics, [vonak_copies, storage]}]),
    ?assertEqual([{plain, 20, M}], mnesia:dirty_read(plain, 20)).

drain_calls(Acc) ->
    receive {trace, _, call, MFA} -> drain_calls([MFA | Acc]) after 0 -> lists:reverse(Acc) end.
