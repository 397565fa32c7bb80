%% @doc What the mnesia backend relies on of OTP 25's mnesia beyond the
%% backend callbacks themselves, kept in this one module: how mnesia logs
%% and applies a commit, where it keeps index plugins, and how a node
%% stops on a fault.
%%
%% mnesia hands a backend one record at a time and no commit boundary, so
%% a transaction of several records is several LMDB commits; what makes it
%% all-or-nothing across a crash is mnesia's own transaction log,
%% `LATEST.LOG', which mnesia replays into the backend at startup. But
%% mnesia appends a commit to that log asynchronously: the log's process
%% keeps up to 64 KiB for up to 2 s in its own memory, while the records go
%% to LMDB (and so to the operating system) at once. A `kill -9' in between
%% would keep part of a transaction that the log no longer holds.
%%
%% So before the first record of each commit it applies, the writing
%% process has the log written out: to the operating system with
%% `no_sync', where a crash of the VM must not split a transaction, and to
%% the disk with `sync', where a power loss must not either, and where the
%% log, replayed at startup, also makes the transaction durable.
%%
%% The details of OTP 25 this depends on, each with a test named after it
%% in `vonak_mnesia_log_tests' or `make test-mnesia' (group `log_details'):
%% <ol>
%% <li>`commit_logged_before_applied': the process that applies a commit
%% has appended it to the disk log `latest_log' before it applies the
%% first record, so a flush of that log from this process covers it
%% (a disk log serves one process's requests in order);</li>
%% <li>`log_writes_count_commits': `mnesia:system_info(transaction_log_writes)'
%% moves with every commit logged, so a process whose count has not moved
%% since its last flush has logged nothing since;</li>
%% <li>`chunk_writes_out_cache': a `disk_log:bchunk/3' on a halt log writes
%% the log's cache to its file (without an fsync) before it reads;</li>
%% <li>`transaction_applied_in_caller': on the coordinating node a
%% transaction is applied in its own process, while
%% `mnesia:is_transaction()' holds;</li>
%% <li>`replica_applied_in_tm' and `participant_applied_in_own_process':
%% on the other nodes, in the process registered as `mnesia_tm', or, for
%% a transaction whose tables have different replicas, in a process started
%% as `mnesia_tm:commit_participant/6';</li>
%% <li>`replayed_at_startup' (the crash group of `make test-mnesia'): at
%% startup mnesia replays the log into an external table whose storage
%% semantics is `disc_only_copies';</li>
%% <li>`index_plugins_in_schema': the index plugins registered with
%% `mnesia:add_index_plugin/3' are the schema's property
%% `mnesia_index_plugins', a list of `{Name, Module, Function}';</li>
%% <li>`fatal_stops_mnesia': `mnesia_lib:fatal/2' stops mnesia on this
%% node.</li>
%% </ol>
%%
%% Which records wait. A dirty write is one record and one LMDB commit: a
%% crash cannot split it, so with `no_sync' it waits for nothing. With
%% `sync' it waits too, since its log entry is what makes it durable (each
%% LMDB commit syncs its pages, but not the page that publishes them, so
%% that a transaction of many records pays one sync a record, not two; see
%% {@link vonak_mnesia_owner}). A process flushes once per commit it logged:
%% when the log's count has moved since its last flush. Other processes'
%% commits move the count too, so under concurrent writers a process may
%% flush more than once per commit; it never flushes less. Index and
%% checkpoint tables go without: mnesia writes a record's index entries
%% just before the record itself, whose flush comes next, and indexes are
%% rebuilt after an unclean stop.
-module(vonak_mnesia_log).

-compile([warn_missing_spec]).

-export([before_record/1, flush/1, applies_transactions/0, index_plugin/1, fatal/2]).

-type durability() :: sync | no_sync.
-export_type([durability/0]).

%% The process dictionary key of this process's count at its last flush.
-define(FLUSHED, vonak_mnesia_log_flushed).
%% The process dictionary key of whether this process applies transactions
%% received from other nodes (it does not change for a process's life).
-define(APPLIER, vonak_mnesia_log_applier).

%% @doc The barrier before a record of a data table is written: has
%% mnesia's log written out (`no_sync') or synced (`sync') when this
%% process has logged a commit since its last flush. With `no_sync', only
%% processes that apply transactions flush.
-spec before_record(durability()) -> ok.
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
                    ok = flush(Durability),
                    _ = put(?FLUSHED, Count),
                    ok
            end;
        false ->
            ok
    end.

%% @doc Writes mnesia's log out to the operating system (`no_sync') or to
%% the disk (`sync'), covering every commit this process has appended.
%% Without an open log (mnesia starting from a fallback, a diskless node)
%% there is nothing to flush.
-spec flush(durability()) -> ok.
flush(sync) ->
    _ = disk_log:sync(latest_log),
    ok;
flush(no_sync) ->
    %% A read of the log writes its cache out first and syncs nothing. The
    %% first chunk is read and dropped.
    _ = disk_log:bchunk(latest_log, start, 1),
    ok.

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
