%% @doc A mnesia storage backend on vonak: tables of type `vonak_copies'
%% (or any alias registered for this module) kept in LMDB on each node.
%%
%% Register it with `mnesia:create_schema(Nodes, [{backend_types,
%% [{vonak_copies, vonak_mnesia}]}])' or on a running system with
%% `mnesia:add_backend_type(vonak_copies, vonak_mnesia)'. Each node keeps
%% one environment, `vonak.VKDB' in mnesia's directory, opened by
%% {@link vonak_mnesia_owner} under `mnesia_ext_sup'; each table, index
%% table and checkpoint retainer is one named database in it, beside a
%% meta database.
%%
%% Reads and writes run in the calling process. mnesia hands the backend
%% one record at a time and no commit boundary: one record write is one
%% LMDB commit, and the atomicity of a multi-record transaction comes from
%% mnesia's own log, which it replays into the backend at startup (the
%% storage semantics answered here is `disc_only_copies' for that reason).
%% Work on several entries at once (bag deletes, `match_delete', clearing,
%% received chunks) is one batch. A write goes straight from the caller
%% when it is the node's only one in progress, and through the
%% environment's worker, which commits the writes queued together at once,
%% when others are running.
%%
%% Keys are stored in the order-preserving encoding of
%% `vonak_key' (`ordered' for ordered_set, where `1' and `1.0' are
%% one key; `exact' for set and bag); values are `term_to_binary/1' of the
%% whole record. A bag entry's key is the encoded key followed by a 16-byte
%% MD5 of the object, so that inserting an object twice keeps one copy
%% without a read, and LMDB's 511-byte limit on dup_sort values does not
%% apply to records.
%%
%% A write that fails after mnesia's commit point would silently leave
%% this replica behind the others; it stops mnesia on this node instead
%% (`mnesia_lib:fatal/2'), and the node takes a fresh copy when it comes
%% back. What can fail is refused earlier, in `validate_key/6' and
%% `validate_record/6'.
-module(vonak_mnesia).
%% The callbacks of mnesia_backend_type; that module names them through
%% behaviour_info/1, which Dialyzer cannot read, so the behaviour is not
%% declared here. mnesia checks the exports when the type is registered.

%% mnesia_backend_type
-export([add_aliases/1, remove_aliases/1, init_backend/0, check_definition/4,
         create_table/3, load_table/4, close_table/2, sync_close_table/2, delete_table/2,
         info/3, real_suffixes/0, tmp_suffixes/0, semantics/2,
         insert/3, lookup/3, delete/3, match_delete/3, update_counter/4,
         first/2, last/2, next/3, prev/3, slot/3,
         select/1, select/3, select/4, repair_continuation/2, fixtable/3,
         validate_key/6, validate_record/6,
         is_index_consistent/2, index_is_consistent/3]).
%% table copies
-export([sender_init/4, sender_handle_info/5, receiver_first_message/4,
         receive_data/5, receive_done/4]).

-define(REG, vonak_mnesia_tabs).
-define(HASH_SIZE, 16).
-define(CHUNK, 1000).
%% vonak_key:max_key_size/0
-define(MAX_KEY, 511).

-record(t, {dbi :: vonak:dbi(),
            env :: vonak:env(),
            mode :: ordered | exact,
            type :: set | ordered_set | bag,
            keypos :: pos_integer(),
            %% the count of this node's writes in progress
            busy :: atomics:atomics_ref()}).

-record(vonak_sel, {tab :: term(), ms :: ets:match_spec(), prefix :: binary(),
                    last :: binary() | undefined, limit :: pos_integer()}).

-type alias() :: atom().
-type tab() :: atom() | tuple().
-type cont() :: #vonak_sel{} | '$end_of_table'.

%% --- registration -------------------------------------------------------------

%% @doc Starts the owner of this node's environment if it does not run yet.
%% mnesia calls it at every start, on every node of the schema.
-spec init_backend() -> ok | {error, term()}.
init_backend() ->
    case whereis(vonak_mnesia_owner) of
        Pid when is_pid(Pid) ->
            ok;
        undefined ->
            case mnesia_ext_sup:start_proc(vonak_mnesia_owner, vonak_mnesia_owner,
                                           start_link, [], [{restart, temporary}]) of
                {ok, _} -> ok;
                {ok, _, _} -> ok;
                {error, {already_started, _}} -> ok;
                {error, Reason} -> {error, Reason}
            end
    end.

%% @doc Nothing to do per alias.
-spec add_aliases([alias()]) -> ok.
add_aliases(_Aliases) ->
    ok.

%% @doc Nothing to do per alias.
-spec remove_aliases([alias()]) -> ok.
remove_aliases(_Aliases) ->
    ok.

%% @doc Accepts the definition unless it asks for a bag index, which this
%% backend does not keep.
-spec check_definition(alias(), tab(), [node()], list()) -> ok | {error, term()}.
check_definition(_Alias, Tab, _Nodes, Props) ->
    case [P || {P, Type} <- proplists:get_value(index, Props, []), Type =/= ordered] of
        [] -> ok;
        Bad -> {error, {bad_index_type, Tab, Bad}}
    end.

%% @doc The suffix of the environment's directory, so that mnesia's own
%% schema deletion removes it.
-spec real_suffixes() -> [string()].
real_suffixes() ->
    [".VKDB"].

%% @doc No temporary files.
-spec tmp_suffixes() -> [string()].
tmp_suffixes() ->
    [].

%% @doc `disc_only_copies' storage, so that mnesia replays its log into the
%% backend at startup instead of keeping a log of its own for it.
-spec semantics(alias(), atom()) -> term().
semantics(_Alias, storage) -> disc_only_copies;
semantics(_Alias, types) -> [set, ordered_set, bag];
semantics(_Alias, index_types) -> [ordered];
semantics(_Alias, _) -> undefined.

%% --- tables ---------------------------------------------------------------------

%% @doc Opens (creating if needed) the table's database. Runs in
%% `mnesia_monitor'; called again at every load, so it keeps the data.
-spec create_table(alias(), tab(), list()) -> ok.
create_table(_Alias, Tab, Props) ->
    _ = open_table(Tab, Props),
    ok.

%% @doc Loads a table. A copy from another node (`{net_load, _}') or a new
%% table starts from an empty database: records deleted while this node
%% was away must not come back. Index flags survive only a load from this
%% node's own disc.
-spec load_table(alias(), tab(), term(), list()) -> ok.
load_table(_Alias, Tab, Reason, Props) ->
    {T, Changed} = open_table(Tab, Props),
    case Changed orelse empties(Reason) of
        true -> ok = clear(Tab, T);
        false -> ok
    end,
    case kind(Tab) =:= data andalso not keeps_index(Reason) of
        true -> ok = forget_indexes(Tab);
        false -> ok
    end.

empties({net_load, _}) -> true;
empties({dumper, create_table}) -> true;
empties({dumper, add_table_copy}) -> true;
empties({dumper, change_table_copy_type}) -> true;
empties(_) -> false.

keeps_index(initial) -> true;
keeps_index(local_only) -> true;
keeps_index(local_master) -> true;
keeps_index({dumper, create_table}) -> true;
keeps_index(_) -> false.

%% @doc Forgets the table's handle; its data stays.
-spec close_table(alias(), tab()) -> ok.
close_table(_Alias, Tab) ->
    _ = (catch ets:delete(?REG, {tab, Tab})),
    ok.

%% @doc As {@link close_table/2}: every write is already committed.
-spec sync_close_table(alias(), tab()) -> ok.
sync_close_table(Alias, Tab) ->
    close_table(Alias, Tab).

%% @doc Removes the table's data, its definition and its database, whose
%% name LMDB frees for another table.
-spec delete_table(alias(), tab()) -> ok.
delete_table(_Alias, Tab) ->
    {Env, Meta, _} = vonak_mnesia_owner:env(),
    ok = check(forget_db(Env, Meta, Tab), delete_table, Tab),
    _ = (catch ets:delete(?REG, {tab, Tab})),
    case Tab of
        {Parent, index, {Pos, _}} -> set_ixpos(Parent, Pos, false);
        _ -> ok
    end.

%% The one place that removes a table's database, in two commits, since
%% LMDB deletes a database in a transaction of its own: first the table's
%% definition and index flag go and a marker naming the database is put,
%% in one batch; then the database is deleted and the marker with it. A
%% crash in between leaves the marker, and the owner finishes the delete
%% at the next start (as does open_table for a name that still has one),
%% so no database outlives its table and takes one of max_dbs for good,
%% and a table made again under the name starts empty.
-spec forget_db(vonak:env(), vonak:dbi(), tab()) -> ok | {error, term()}.
forget_db(Env, Meta, Tab) ->
    Name = db_name(Tab),
    case vonak:write(Env, [{delete, Meta, def_key(Tab)}, {delete, Meta, ixc_key(Tab)},
                           {put, Meta, vonak_mnesia_owner:gone_key(Name), <<>>}]) of
        ok -> vonak_mnesia_owner:drop_db(Env, Meta, Name);
        Error -> Error
    end.

%% @doc `size' (exact, from LMDB's statistics) and `memory' (bytes of the
%% table's pages); `undefined' for anything else.
-spec info(alias(), tab(), atom()) -> term().
info(_Alias, Tab, size) ->
    #t{dbi = Dbi} = tab(Tab),
    {ok, #{entries := N}} = vonak:db_stat(Dbi),
    N;
info(_Alias, Tab, memory) ->
    #t{dbi = Dbi} = tab(Tab),
    {ok, #{page_size := P, branch_pages := B, leaf_pages := L, overflow_pages := O}} =
        vonak:db_stat(Dbi),
    P * (B + L + O);
info(_Alias, _Tab, _Item) ->
    undefined.

%% --- writes ---------------------------------------------------------------------

%% @doc Writes one object (adds it to a bag).
-spec insert(alias(), tab(), tuple()) -> ok.
insert(_Alias, Tab, Obj) ->
    T = #t{keypos = KP} = tab(Tab),
    ok = log_barrier(Tab),
    K = entry_key(T, element(KP, Obj), Obj),
    check(put1(T, K, term_to_binary(Obj)), insert, Tab).

%% @doc Deletes every object of `Key'.
-spec delete(alias(), tab(), term()) -> ok.
delete(_Alias, Tab, Key) ->
    T = #t{dbi = Dbi} = tab(Tab),
    ok = log_barrier(Tab),
    case encode(T, Key) of
        error ->
            ok;
        K when T#t.type =:= bag ->
            Keys = scan_keys(T, K),
            check(batch(T, [{delete, Dbi, E} || E <- Keys]), delete, Tab);
        K ->
            check(delete1(T, K), delete, Tab)
    end.

%% @doc Deletes every object that matches `Pattern', in one batch; `'_''
%% or an all-wildcard pattern clears the table.
-spec match_delete(alias(), tab(), term()) -> ok.
match_delete(_Alias, Tab, Pattern) ->
    T = #t{dbi = Dbi} = tab(Tab),
    ok = log_barrier(Tab),
    case wildcard(Pattern) of
        true ->
            clear(Tab, T);
        false when T#t.type =:= bag ->
            case ground(Pattern) of
                true ->
                    %% A whole object names its one entry.
                    case encode(T, element(T#t.keypos, Pattern)) of
                        error -> ok;
                        _ -> check(batch(T, [{delete, Dbi, entry_key(T, element(T#t.keypos, Pattern), Pattern)}]),
                                   match_delete, Tab)
                    end;
                false ->
                    delete_matching(Tab, T, Pattern)
            end;
        false ->
            delete_matching(Tab, T, Pattern)
    end.

delete_matching(Tab, T = #t{dbi = Dbi}, Pattern) ->
    MS = [{Pattern, [], [true]}],
    Comp = ets:match_spec_compile(MS),
    Keys = fold_range(T, prefix(T, MS), undefined,
                      fun(K, Obj, Acc) ->
                              case ets:match_spec_run([Obj], Comp) of
                                  [] -> {cont, Acc};
                                  _ -> {cont, [K | Acc]}
                              end
                      end, []),
    check(batch(T, [{delete, Dbi, K} || K <- Keys]), match_delete, Tab).

clear(Tab, T = #t{dbi = Dbi}) ->
    check(batch(T, [{drop, Dbi}]), clear, Tab).

%% A record goes straight from the caller (a direct put takes about 10 us
%% on its scheduler with no_sync, an fsync without) unless another process
%% of this node is writing at that moment: concurrent direct writes wait
%% for each other's commit, on dirty schedulers, one fsync each when synced,
%% while the environment's worker gives the writes queued together one
%% commit. Measured with 8 writers: 17 us a record direct against 8 through
%% the worker with no_sync; synced, 390 us against 70 us.
-spec put1(#t{}, binary(), binary()) -> ok | {error, term()}.
put1(T = #t{dbi = Dbi}, K, V) ->
    writing(T, fun() -> vonak:put(Dbi, K, V) end, fun() -> vonak:async_put(Dbi, K, V) end).

-spec delete1(#t{}, binary()) -> ok | {error, term()}.
delete1(T = #t{dbi = Dbi}, K) ->
    writing(T, fun() ->
                       case vonak:delete(Dbi, K) of
                           not_found -> ok;
                           Other -> Other
                       end
               end,
            fun() -> vonak:async_write(T#t.env, [{delete, Dbi, K}]) end).

-spec batch(#t{}, [vonak:batch_op()]) -> ok | {error, term()}.
batch(T = #t{env = Env}, Ops) ->
    writing(T, fun() -> vonak:write(Env, Ops) end, fun() -> vonak:async_write(Env, Ops) end).

-spec writing(#t{}, fun(() -> R), fun(() -> R)) -> R.
writing(#t{busy = Busy}, Direct, Queued) ->
    try
        case atomics:add_get(Busy, 1, 1) of
            1 -> Direct();
            _ -> Queued()
        end
    after
        atomics:sub(Busy, 1, 1)
    end.

%% @doc Adds `Incr' to the counter of a `{Rec, Key, N}' record, atomically
%% (under the environment's writer lock, since dirty counters take no
%% mnesia lock); raises `badarg' when the record is missing.
-spec update_counter(alias(), tab(), term(), integer()) -> integer().
update_counter(_Alias, Tab, Key, Incr) when is_integer(Incr) ->
    T = #t{dbi = Dbi} = tab(Tab),
    ok = log_barrier(Tab),
    K = case encode(T, Key) of
            error -> error(badarg);
            Enc -> Enc
        end,
    case vonak:update_get(Dbi, K) of
        {ok, V, Txn} ->
            case binary_to_term(V) of
                Obj = {_, _, Old} when is_integer(Old) ->
                    New = Old + Incr,
                    ok = check(vonak:update_put(Txn, Dbi, K, term_to_binary(setelement(3, Obj, New))),
                               update_counter, Tab),
                    New;
                _ ->
                    _ = vonak:txn_abort(Txn),
                    error(badarg)
            end;
        not_found ->
            error(badarg);
        Error ->
            fatal(Error, update_counter, Tab)
    end.

%% mnesia appends a commit to its log asynchronously, and the log's
%% process keeps up to 64 KiB for up to 2 s before it writes them, while
%% the commit's records go to LMDB at once: a crash in between would keep
%% part of a transaction that the log cannot replay. So before the first
%% record of each transaction this process applies, it has the log written
%% out and synced. The log's process handles this process's messages in
%% order, so the commit this process appended just before is among those
%% written. A dirty commit is one record (its index entries are rebuilt
%% after a crash) and cannot be half applied, so it goes without. Where
%% transactions are applied:
%% <ul>
%% <li>in their own process on the coordinating node, whose activity state
%% holds the tid: one sync per tid;</li>
%% <li>in a process of their own on the other nodes of a transaction whose
%% tables have different replicas (mnesia_tm's commit_participant): one sync
%% per process;</li>
%% <li>in mnesia_tm on the other nodes, which also applies dirty commits
%% from other nodes: those are told apart by the dirty handler on the
%% stack, and a transaction syncs again only when the log's write count
%% has moved since this process's last sync.</li>
%% </ul>
%% Anything else (dirty writes in their caller, the log's replay at
%% startup, copies) applies no multi-record commit. Index tables go
%% without: they are rebuilt after a crash, and mnesia writes a record's
%% index entries before the record, whose own barrier comes next.
-spec log_barrier(tab()) -> ok.
log_barrier(Tab) ->
    case kind(Tab) of
        data -> log_barrier();
        _ -> ok
    end.

-spec log_barrier() -> ok.
log_barrier() ->
    case get(mnesia_activity_state) of
        {_, Tid, _} when is_tuple(Tid), element(1, Tid) =:= tid ->
            case get(vonak_mnesia_synced) of
                Tid -> ok;
                _ -> sync_log(Tid)
            end;
        _ ->
            case whereis(mnesia_tm) =:= self() of
                true -> tm_barrier();
                false -> participant_barrier()
            end
    end.

-spec tm_barrier() -> ok.
tm_barrier() ->
    {current_stacktrace, Stack} = erlang:process_info(self(), current_stacktrace),
    case [F || {mnesia_tm, F, _, _} <- Stack, F =:= do_async_dirty orelse F =:= do_sync_dirty] of
        [] ->
            N = try mnesia_dumper:get_log_writes() catch error:_ -> unknown end,
            case get(vonak_mnesia_synced) of
                N when is_integer(N) -> ok;
                _ -> sync_log(N)
            end;
        _ ->
            ok
    end.

-spec participant_barrier() -> ok.
participant_barrier() ->
    case get(vonak_mnesia_synced) of
        undefined ->
            case erlang:process_info(self(), initial_call) of
                {initial_call, {mnesia_tm, commit_participant, _}} -> sync_log(participant);
                _ -> _ = put(vonak_mnesia_synced, none), ok
            end;
        _ ->
            ok
    end.

%% The tm's count is read before the sync, so a commit logged while the
%% sync runs makes the next record sync again.
-spec sync_log(term()) -> ok.
sync_log(Mark) ->
    _ = disk_log:sync(latest_log),
    _ = put(vonak_mnesia_synced, Mark),
    ok.

%% A write after mnesia's commit point has no way to fail cleanly.
check(ok, _Op, _Tab) ->
    ok;
check(Error, Op, Tab) ->
    fatal(Error, Op, Tab).

-spec fatal(term(), atom(), tab()) -> no_return().
fatal(Error, Op, Tab) ->
    mnesia_lib:fatal("vonak_mnesia: ~p on ~tp failed after the commit point: ~tp~n",
                     [Op, Tab, Error]).

%% --- reads ----------------------------------------------------------------------

%% @doc The objects of `Key'.
-spec lookup(alias(), tab(), term()) -> [tuple()].
lookup(_Alias, Tab, Key) ->
    T = #t{dbi = Dbi} = tab(Tab),
    case encode(T, Key) of
        error ->
            [];
        K when T#t.type =:= bag ->
            lists:reverse(fold_range(T, K, undefined, fun(_, Obj, Acc) -> {cont, [Obj | Acc]} end, []));
        K ->
            case vonak:get(Dbi, K) of
                {ok, V} -> [binary_to_term(V)];
                not_found -> [];
                Error -> error({vonak_mnesia, Tab, Error})
            end
    end.

%% @doc The first key in the table's order.
-spec first(alias(), tab()) -> term().
first(_Alias, Tab) ->
    T = tab(Tab),
    with_cursor(T, fun(Cur) -> key_at(T, vonak:ro_txn_cursor_get(Cur, first)) end).

%% @doc The last key in the table's order.
-spec last(alias(), tab()) -> term().
last(_Alias, Tab) ->
    T = tab(Tab),
    with_cursor(T, fun(Cur) -> key_at(T, vonak:ro_txn_cursor_get(Cur, last)) end).

%% @doc The key after `Key', which need not be in the table.
-spec next(alias(), tab(), term()) -> term().
next(_Alias, Tab, Key) ->
    T = tab(Tab),
    K = must_encode(T, Key),
    with_cursor(T, fun(Cur) -> key_at(T, skip_prefix(Cur, K, vonak:ro_txn_cursor_get(Cur, {set_range, K}))) end).

skip_prefix(Cur, K, {ok, E, _} = At) ->
    case binary:longest_common_prefix([K, E]) =:= byte_size(K) of
        true -> skip_prefix(Cur, K, vonak:ro_txn_cursor_get(Cur, next));
        false -> At
    end;
skip_prefix(_Cur, _K, Other) ->
    Other.

%% @doc The key before `Key', which need not be in the table.
-spec prev(alias(), tab(), term()) -> term().
prev(_Alias, Tab, Key) ->
    T = tab(Tab),
    K = must_encode(T, Key),
    with_cursor(T, fun(Cur) ->
                           case vonak:ro_txn_cursor_get(Cur, {set_range, K}) of
                               {ok, _, _} -> key_at(T, vonak:ro_txn_cursor_get(Cur, prev));
                               not_found -> key_at(T, vonak:ro_txn_cursor_get(Cur, last));
                               Error -> error({vonak_mnesia, Error})
                           end
                   end).

%% @doc The object at position `N' (from 0) in the table's order, as a
%% one-element list, or `'$end_of_table''.
-spec slot(alias(), tab(), non_neg_integer()) -> [tuple()] | '$end_of_table'.
slot(_Alias, Tab, N) when is_integer(N), N >= 0 ->
    T = tab(Tab),
    case fold_range(T, <<>>, undefined,
                    fun(_, Obj, 0) -> {stop, [Obj]};
                       (_, _, I) -> {cont, I - 1}
                    end, N) of
        [Obj] -> [Obj];
        _ -> '$end_of_table'
    end.

%% @doc Every result of the match spec, in one snapshot.
-spec select(alias(), tab(), ets:match_spec()) -> [term()].
select(_Alias, Tab, MS) ->
    T = tab(Tab),
    Comp = ets:match_spec_compile(MS),
    lists:reverse(fold_range(T, prefix(T, MS), undefined, run_fun(Comp), [])).

%% @doc At most `Limit' results and a continuation. A continuation holds no
%% snapshot: the next chunk begins a new one and seeks past the last key
%% seen, so it sees writes made in between.
-spec select(alias(), tab(), ets:match_spec(), pos_integer()) ->
          {[term()], cont()} | '$end_of_table'.
select(_Alias, Tab, MS, Limit) when is_integer(Limit), Limit > 0 ->
    T = tab(Tab),
    chunk(T, #vonak_sel{tab = Tab, ms = MS, prefix = prefix(T, MS), limit = Limit}).

%% @doc The next chunk of a {@link select/4}.
-spec select(cont()) -> {[term()], cont()} | '$end_of_table'.
select('$end_of_table') ->
    '$end_of_table';
select(C = #vonak_sel{tab = Tab}) ->
    chunk(tab(Tab), C).

%% @doc A continuation needs no repair: it holds the match spec
%% itself, not a compiled form.
-spec repair_continuation(cont(), ets:match_spec()) -> cont().
repair_continuation(Cont, _MS) ->
    Cont.

%% @doc Scans see one snapshot each and continuations re-seek, so there is
%% nothing to fix.
-spec fixtable(alias(), tab(), boolean()) -> true.
fixtable(_Alias, _Tab, _Bool) ->
    true.

chunk(T, C = #vonak_sel{ms = MS, prefix = Prefix, last = Last, limit = Limit}) ->
    Comp = ets:match_spec_compile(MS),
    Step = fun(K, Obj, {N, LastK, Acc}) ->
                   case ets:match_spec_run([Obj], Comp) of
                       [] -> {cont, {N, LastK, Acc}};
                       [R] when N + 1 >= Limit -> {stop, {N + 1, K, [R | Acc]}};
                       [R] -> {cont, {N + 1, K, [R | Acc]}}
                   end
           end,
    case fold_range(T, Prefix, Last, Step, {0, Last, []}) of
        {0, _, []} -> '$end_of_table';
        {N, K, Acc} when N >= Limit -> {lists:reverse(Acc), C#vonak_sel{last = K}};
        {_, _, Acc} -> {lists:reverse(Acc), '$end_of_table'}
    end.

run_fun(Comp) ->
    fun(_K, Obj, Acc) ->
            case ets:match_spec_run([Obj], Comp) of
                [] -> {cont, Acc};
                [R] -> {cont, [R | Acc]}
            end
    end.

%% --- validation -----------------------------------------------------------------

%% @doc Refuses, before the commit, a key that could not be stored.
-spec validate_key(alias(), tab(), atom(), pos_integer(), atom(), term()) ->
          {atom(), pos_integer(), atom()}.
validate_key(_Alias, Tab, RecName, Arity, Type, Key) ->
    ok = valid_key(Tab, tab(Tab), Key),
    {RecName, Arity, Type}.

%% @doc Refuses, before the commit, a record whose key or index entries
%% could not be stored.
-spec validate_record(alias(), tab(), atom(), pos_integer(), atom(), tuple()) ->
          {atom(), pos_integer(), atom()}.
validate_record(_Alias, Tab, RecName, Arity, Type, Obj) ->
    T = #t{keypos = KP} = tab(Tab),
    Key = element(KP, Obj),
    ok = valid_key(Tab, T, Key),
    [ok = valid_ix_key(Tab, {Ix, Key}) || Pos <- ixpos(Tab), Ix <- [element(Pos, Obj)]],
    {RecName, Arity, Type}.

valid_key(Tab, #t{mode = Mode, type = Type}, Key) ->
    Room = case Type of
               bag -> vonak_key:max_key_size() - ?HASH_SIZE;
               _ -> vonak_key:max_key_size()
           end,
    try vonak_key:encode(Key, Mode) of
        K when byte_size(K) =< Room ->
            %% A dirty write inserts the record right after this.
            _ = put(vonak_key, {Mode, Key, K}),
            ok;
        _ -> mnesia:abort({bad_type, Tab, {key_too_large, Room}})
    catch
        error:{unsupported_key, Reason} -> mnesia:abort({bad_type, Tab, {key, Reason}})
    end.

valid_ix_key(Tab, IxKey) ->
    case vonak_key:validate(IxKey, exact) of
        ok -> ok;
        {error, Reason} -> mnesia:abort({bad_type, Tab, {index_key, Reason}})
    end.

%% --- indexes ----------------------------------------------------------------------

%% @doc Whether the index table was complete when this node last stopped
%% cleanly.
-spec is_index_consistent(alias(), tab()) -> boolean().
is_index_consistent(_Alias, IxTab) ->
    {_Env, Meta, _} = vonak_mnesia_owner:env(),
    vonak:get(Meta, ixc_key(IxTab)) =:= {ok, <<"1">>}.

%% @doc Records whether the index table is complete.
-spec index_is_consistent(alias(), tab(), boolean()) -> ok.
index_is_consistent(_Alias, IxTab, true) ->
    {_Env, Meta, _} = vonak_mnesia_owner:env(),
    ok = vonak:put(Meta, ixc_key(IxTab), <<"1">>);
index_is_consistent(_Alias, IxTab, false) ->
    {_Env, Meta, _} = vonak_mnesia_owner:env(),
    _ = vonak:delete(Meta, ixc_key(IxTab)),
    ok.

%% Index entries are not maintained by log replays or copies.
forget_indexes(Tab) ->
    {Env, Meta, _} = vonak_mnesia_owner:env(),
    {ok, Keys} = vonak:fold(Env, Meta, fun(K, _, Acc) -> [K | Acc] end, [], <<"ixc:">>),
    Mine = [K || K = <<"ixc:", Name/binary>> <- Keys,
                 case binary_to_term(Name) of
                     {Tab, index, _} -> true;
                     _ -> false
                 end],
    vonak:write(Env, [{delete, Meta, K} || K <- Mine]).

ixpos(Tab) ->
    case ets:lookup(?REG, {ixpos, Tab}) of
        [{_, L}] -> L;
        [] -> []
    end.

set_ixpos(Tab, Pos, On) ->
    Old = ixpos(Tab) -- [Pos],
    true = ets:insert(?REG, {{ixpos, Tab}, case On of true -> [Pos | Old]; false -> Old end}),
    ok.

%% --- table copies -------------------------------------------------------------------

%% @doc Sends the table as chunks of records, whatever the receiver's
%% storage.
-spec sender_init(alias(), tab(), term(), pid()) -> {standard, fun(), fun()}.
sender_init(Alias, Tab, _RemoteStorage, _Pid) ->
    {standard,
     fun() -> select(Alias, Tab, [{'_', [], ['$_']}], ?CHUNK) end,
     fun(Cont) -> select(Cont) end}.

%% @doc Not used by the standard protocol; keeps the chunk function.
-spec sender_handle_info(term(), alias(), tab(), pid(), term()) -> {fun(), term()}.
sender_handle_info(_Msg, _Alias, _Tab, _ReceiverPid, Cont) ->
    {fun(C) -> select(C) end, Cont}.

%% @doc The size the sender announced.
-spec receiver_first_message(pid(), {first, non_neg_integer()}, alias(), tab()) ->
          {non_neg_integer(), ok}.
receiver_first_message(_Sender, {first, Size}, _Alias, _Tab) ->
    {Size, ok}.

%% @doc Stores one received chunk in one batch.
-spec receive_data([tuple()], alias(), tab(), pid(), term()) -> {more, term()}.
receive_data(Objs, _Alias, Tab, _Sender, State) ->
    T = #t{dbi = Dbi, keypos = KP} = tab(Tab),
    Ops = [{put, Dbi, entry_key(T, element(KP, O), O), term_to_binary(O)} || O <- Objs],
    ok = check(batch(T, Ops), receive_data, Tab),
    {more, State}.

%% @doc Nothing is left to do when the copy ends.
-spec receive_done(alias(), tab(), pid(), term()) -> ok.
receive_done(_Alias, _Tab, _Sender, _State) ->
    ok.

%% --- internals -------------------------------------------------------------------------

tab(Tab) ->
    case ets:lookup(?REG, {tab, Tab}) of
        [{_, T}] -> T;
        [] -> mnesia:abort({no_exists, Tab})
    end.

kind({_, index, {_, _}}) -> index;
kind({_, retainer, _}) -> retainer;
kind(_) -> data.

db_name(Tab) when is_atom(Tab) ->
    <<"t/", (atom_to_binary(Tab, utf8))/binary>>;
db_name(Tab) ->
    Hex = binary:encode_hex(erlang:md5(term_to_binary(Tab, [deterministic]))),
    <<"x/", Hex/binary>>.

def_key(Tab) -> <<"def:", (term_to_binary(Tab, [deterministic]))/binary>>.
ixc_key(Tab) -> <<"ixc:", (term_to_binary(Tab, [deterministic]))/binary>>.

%% Opens the table's database and registers it. Answers whether the data
%% on disc was stored for another table type (then it must go).
open_table(Tab, Props) ->
    {Env, Meta, _} = vonak_mnesia_owner:env(),
    Name = db_name(Tab),
    ok = case vonak:get(Meta, vonak_mnesia_owner:gone_key(Name)) of
             not_found -> ok;
             {ok, _} -> vonak_mnesia_owner:drop_db(Env, Meta, Name)
         end,
    {ok, Dbi} = vonak:db_open(Env, Name, [create]),
    Stored = case vonak:get(Meta, def_key(Tab)) of
                 {ok, Bin} -> binary_to_term(Bin);
                 not_found -> undefined
             end,
    Type = case {kind(Tab), proplists:get_value(type, Props), Stored} of
               {index, _, _} -> ordered_set;
               {retainer, _, _} -> set;
               {data, undefined, undefined} -> set;
               {data, undefined, S} -> S;
               {data, Given, _} -> Given
           end,
    Changed = Stored =/= undefined andalso Stored =/= Type,
    case Stored =:= Type of
        true -> ok;
        false -> ok = vonak:put(Meta, def_key(Tab), term_to_binary(Type))
    end,
    T = #t{dbi = Dbi, env = Env, type = Type,
           mode = case {kind(Tab), Type} of
                      {data, ordered_set} -> ordered;
                      _ -> exact
                  end,
           keypos = case kind(Tab) of index -> 1; _ -> 2 end,
           busy = vonak_mnesia_owner:writes_in_progress()},
    true = ets:insert(?REG, {{tab, Tab}, T}),
    case Tab of
        {Parent, index, {Pos, _}} -> ok = set_ixpos(Parent, Pos, true);
        _ -> ok
    end,
    {T, Changed}.

%% The encoded key, or `error' for a key that cannot have been stored.
encode(#t{mode = Mode}, Key) ->
    case get(vonak_key) of
        {Mode, Key1, K} when Key1 =:= Key -> K;
        _ -> encode_key(Mode, Key)
    end.

-spec encode_key(vonak_key:mode(), term()) -> binary() | error.
encode_key(Mode, Key) ->
    try vonak_key:encode(Key, Mode) of
        K when byte_size(K) =< ?MAX_KEY -> K;
        _ -> error
    catch
        error:_ -> error
    end.

must_encode(T, Key) ->
    case encode(T, Key) of
        error -> error(badarg);
        K -> K
    end.

entry_key(T = #t{type = bag}, Key, Obj) ->
    <<(must_encode(T, Key))/binary, (erlang:md5(term_to_binary(Obj, [deterministic])))/binary>>;
entry_key(T, Key, _Obj) ->
    must_encode(T, Key).

key_at(#t{keypos = KP}, {ok, _K, V}) -> element(KP, binary_to_term(V));
key_at(_T, not_found) -> '$end_of_table';
key_at(_T, Error) -> error({vonak_mnesia, Error}).

%% The byte prefix every key matching one of the clauses starts with.
prefix(#t{mode = Mode, keypos = KP}, MS) ->
    Ps = [case Pat of
              _ when is_tuple(Pat), tuple_size(Pat) >= KP ->
                  try vonak_key:prefix(element(KP, Pat), Mode)
                  catch error:_ -> <<>>
                  end;
              _ -> <<>>
          end || {Pat, _, _} <- MS],
    case Ps of
        [] -> <<>>;
        [P] -> P;
        _ -> binary:part(hd(Ps), 0, binary:longest_common_prefix(Ps))
    end.

wildcard('_') -> true;
wildcard(P) when is_tuple(P), tuple_size(P) >= 2 ->
    lists:all(fun(E) -> E =:= '_' end, tl(tuple_to_list(P)));
wildcard(_) -> false.

%% No match variable or wildcard anywhere in the term.
ground(A) when is_atom(A) ->
    case atom_to_list(A) of
        "_" -> false;
        [$$ | Ds] when Ds =/= [] -> not lists:all(fun(C) -> C >= $0 andalso C =< $9 end, Ds);
        _ -> true
    end;
ground(T) when is_tuple(T) -> ground(tuple_to_list(T));
ground([H | T]) -> ground(H) andalso ground(T);
ground(M) when is_map(M) -> ground(maps:to_list(M));
ground(_) -> true.

scan_keys(T, Prefix) ->
    fold_range(T, Prefix, undefined, fun(K, _, Acc) -> {cont, [K | Acc]} end, []).

with_cursor(#t{env = Env, dbi = Dbi}, Fun) ->
    {ok, Txn} = ok_or_raise(vonak:ro_txn_begin(Env)),
    try
        {ok, Cur} = ok_or_raise(vonak:ro_txn_cursor_open(Txn, Dbi)),
        try Fun(Cur)
        after vonak:ro_txn_cursor_close(Cur)
        end
    after
        vonak:ro_txn_abort(Txn)
    end.

ok_or_raise(R = {ok, _}) -> R;
ok_or_raise(Error) -> error({vonak_mnesia, Error}).

%% Folds `Fun(Key, Object, Acc) -> {cont | stop, Acc}' over the entries
%% whose keys begin with `Prefix', from the first one after `After' (a key
%% already seen) or from the start of the range, in one snapshot.
fold_range(T, Prefix, After, Fun, Acc) ->
    with_cursor(T, fun(Cur) ->
                           First = case After of
                                       undefined when Prefix =:= <<>> -> first;
                                       undefined -> {set_range, Prefix};
                                       _ -> {set_range, After}
                                   end,
                           At = case {After, vonak:ro_txn_cursor_get(Cur, First)} of
                                    {undefined, R} -> R;
                                    {_, {ok, After, _}} -> vonak:ro_txn_cursor_get(Cur, next);
                                    {_, R} -> R
                                end,
                           range(Cur, Prefix, byte_size(Prefix), At, Fun, Acc)
                   end).

range(Cur, Prefix, PL, {ok, K, V}, Fun, Acc) ->
    case K of
        <<Prefix:PL/binary, _/binary>> ->
            case Fun(K, binary_to_term(V), Acc) of
                {cont, Acc1} -> range(Cur, Prefix, PL, vonak:ro_txn_cursor_get(Cur, next), Fun, Acc1);
                {stop, Acc1} -> Acc1
            end;
        _ ->
            Acc
    end;
range(_Cur, _Prefix, _PL, not_found, _Fun, Acc) ->
    Acc;
range(_Cur, _Prefix, _PL, Error, _Fun, _Acc) ->
    error({vonak_mnesia, Error}).
