%% @doc What the mnesia backend relies on of OTP 25 beyond mnesia's
%% backend callbacks, kept in this one module: how mnesia logs and applies
%% a commit, how its log's process writes, where mnesia keeps index
%% plugins, and how a node stops on a fault.
%%
%% mnesia hands a backend one record at a time and no commit boundary, so
%% a transaction of several records is several LMDB commits; what makes it
%% all-or-nothing across a crash is mnesia's own transaction log,
%% `LATEST.LOG', which mnesia replays into the backend at startup. But the
%% log's process keeps what is appended to it in its own memory, up to
%% 64 KiB for up to 2 s, while the records go to LMDB, and so to the
%% operating system, at once: a `kill -9' in between would keep part of a
%% transaction that the log no longer holds.
%%
%% So before the first record of each commit it applies, the writing
%% process has the log written out ({@link before_record/1}): to the
%% operating system with `no_sync', where a crash of the VM must not split
%% a transaction, and to the disk with `sync', where a power loss must not
%% either, and where the log, replayed at startup, is also what makes the
%% last commit durable (see {@link vonak_mnesia_owner}).
%%
%% Which records wait:
%% <ul>
%% <li>A process waits once per commit it logged, when the log's count of
%% commits has moved since its last flush. Other processes' commits move
%% the count too, so under concurrent writers a process may flush more
%% than once per commit.</li>
%% <li>A dirty write in its caller is one record and one LMDB commit,
%% which a crash cannot split: it does not wait. With `sync' it is made
%% durable by a sync of LMDB just after it instead, since its commit's
%% meta page is not synced with it; that sync (of one page of a file that
%% does not grow) costs less than the log's (an append). A dirty write
%% that another node applies, in its `mnesia_tm', waits as that process's
%% transactions do.</li>
%% <li>Writes to index and checkpoint tables do not wait (the callers
%% leave them out): mnesia writes a record's index entries just before the
%% record, whose flush comes next, and indexes are rebuilt after an
%% unclean stop.</li>
%% </ul>
%%
%% The details of OTP 25 relied on, each with a test of its name in
%% `vonak_mnesia_log_tests' (one node) or in the group `log_details' of
%% `make test-mnesia' (two nodes), so that an OTP release that changes one
%% fails that test:
%% <ol>
%% <li>`commit_logged_before_applied': the process that applies a commit
%% has appended it to the disk log `latest_log' before it writes the first
%% record, so a request to that log from the same process comes after the
%% append (a process's messages to another arrive in order);</li>
%% <li>`log_writes_count_commits': `mnesia:system_info(transaction_log_writes)'
%% grows by one with each commit logged;</li>
%% <li>`write_cache_message_writes_out_cache': a disk log's process writes
%% its cache to its file, without an fsync, on the message
%% `{LogPid, write_cache}' (what its own 2 s timer sends it), and
%% `disk_log_server:get_log_pid/1' gives that pid;</li>
%% <li>`transaction_applied_in_caller': on the coordinating node a
%% transaction is applied in its own process, while
%% `mnesia:is_transaction()' holds;</li>
%% <li>`replica_applied_in_tm' and `participant_applied_in_own_process':
%% on the other nodes, in the process registered as `mnesia_tm', or, for
%% a transaction whose tables have different replica sets, in a process
%% started as `mnesia_tm:commit_participant/6';</li>
%% <li>`index_entries_precede_their_record': in a commit, mnesia writes a
%% record's index entries just before the record (or its delete), from the
%% same process, and ends an index it builds with
%% `index_is_consistent/3' (so {@link vonak_mnesia} can write the entries
%% in one commit with what follows them);</li>
%% <li>`counter_index_entries_follow_record': a counter's index entries,
%% unlike a write's, come after its record (so {@link vonak_mnesia} writes
%% them at once);</li>
%% <li>`transaction_walk_needs_badarg_for_missing_key': inside a
%% transaction, mnesia's `next' of a set or bag goes on with the keys the
%% transaction wrote when the storage raises `badarg' for a key it does
%% not hold, as ets does (so {@link vonak_mnesia:next/3} raises it there);
%% an ordered_set's `next' answers the following key;</li>
%% <li>`index_plugins_in_schema': the index plugins of a schema are its
%% table property `mnesia_index_plugins', a list of
%% `{Name, Module, Function}';</li>
%% <li>`fatal_stops_mnesia': `mnesia_lib:fatal/2' stops mnesia on the
%% node;</li>
%% <li>`running_dump_drops_log_without_backend': while mnesia runs, a dump
%% of its log drops the records of such a table without calling its
%% backend (but for `semantics/2', which tells mnesia to skip them), while
%% other processes may still be applying the commits those records
%% cover, so there is no point at which the backend could sync LMDB before
%% the log records that cover a commit go: each record's LMDB commit is
%% synced on its own (with `sync');</li>
%% <li>and, in the crash group of `make test-mnesia', that at startup
%% mnesia replays its log into an external table whose storage semantics
%% is `disc_only_copies'.</li>
%% </ol>
%% One gap is known: while mnesia resets its count at a log dump, a reader
%% may see the count of the previous dump for a moment; a process whose
%% last flush saw exactly that count would then skip one flush.
-module(vonak_mnesia_log).

-compile([warn_missing_spec]).

-export([before_record/1, flush/1, write_out/1, applies_transactions/0, index_plugin/1, fatal/2]).

-type durability() :: sync | no_sync.
-export_type([durability/0]).

%% The process dictionary key of this process's count at its last flush.
-define(FLUSHED, vonak_mnesia_log_flushed).
%% The process dictionary key of whether this process applies transactions
%% received from other nodes (which does not change for its life).
-define(APPLIER, vonak_mnesia_log_applier).

%% @doc The barrier before a record of a data table is written, when this
%% process has logged a commit since it last passed one: a process that
%% applies transactions has mnesia's log written out (`no_sync') or synced
%% (`sync'); with `sync', any other process (a dirty write in its caller)
%% is told to sync LMDB once the record is written (`sync_after'), which
%% costs less than a sync of the log and makes its one commit durable.
-spec before_record(durability()) -> ok | sync_after.
before_record(Durability) ->
    case Durability =:= sync orelse applies_transactions() of
        true ->
            Count = log_writes(),
            case get(?FLUSHED) of
                Count when is_integer(Count) ->
                    ok;
                _ ->
                    %% Read before the flush: a commit logged while it runs
                    %% makes the next record flush again.
                    _ = put(?FLUSHED, Count),
                    case Durability =:= no_sync orelse applies_transactions() of
                        true -> flush(Durability);
                        false -> sync_after
                    end
            end;
        false ->
            ok
    end.

%% @doc Writes mnesia's log out to the operating system (`no_sync') or to
%% the disk (`sync'), covering every commit this process has appended to
%% it. Without an open log (mnesia starting from a fallback, a diskless
%% node) there is nothing to write.
-spec flush(durability()) -> ok.
flush(sync) ->
    _ = disk_log:sync(latest_log),
    ok;
flush(no_sync) ->
    write_out(latest_log).

%% @doc Has the disk log `Log' write what it keeps in memory to its file,
%% without an fsync, and waits for that: the cache goes out as on the
%% log's own timer, then a request from this process, served after that
%% message, answers. A read of the log writes the cache out too, with
%% public calls only, but reads 64 KiB to do it: 3 times the cost,
%% measured.
-spec write_out(term()) -> ok.
write_out(Log) ->
    case disk_log_server:get_log_pid(Log) of
        Pid when is_pid(Pid) ->
            Pid ! {Pid, write_cache},
            _ = disk_log:info(Log),
            ok;
        undefined ->
            ok
    end.

%% @doc Whether this process applies whole transactions: a transaction's
%% own process on the coordinating node, and `mnesia_tm' or a commit
%% participant on the others. Dirty writes in their caller, the log's
%% replay, table copies and restores do not.
-spec applies_transactions() -> boolean().
applies_transactions() ->
    mnesia:is_transaction() orelse applier().

applier() ->
    case get(?APPLIER) of
        undefined ->
            A = whereis(mnesia_tm) =:= self()
                orelse erlang:process_info(self(), initial_call)
                       =:= {initial_call, {mnesia_tm, commit_participant, 6}},
            _ = put(?APPLIER, A),
            A;
        A ->
            A
    end.

%% The number of commits mnesia has logged since it started; `unknown'
%% while mnesia is starting, which never matches a count.
-spec log_writes() -> integer() | unknown.
log_writes() ->
    try mnesia:system_info(transaction_log_writes)
    catch _:_ -> unknown
    end.

%% @doc The module and function of the index plugin `Name', or `undefined'.
-spec index_plugin({atom()}) -> {module(), atom()} | undefined.
index_plugin(Name) ->
    try mnesia:read_table_property(schema, mnesia_index_plugins) of
        {mnesia_index_plugins, Plugins} ->
            case lists:keyfind(Name, 1, Plugins) of
                {Name, M, F} -> {M, F};
                false -> undefined
            end
    catch
        _:_ -> undefined
    end.

%% @doc Stops mnesia on this node, logging `Format' with `Args': a write
%% failed where mnesia cannot take the failure back, and the node must
%% take a fresh copy rather than go on as a replica that differs.
-spec fatal(io:format(), [term()]) -> no_return().
fatal(Format, Args) ->
    mnesia_lib:fatal(Format, Args).
