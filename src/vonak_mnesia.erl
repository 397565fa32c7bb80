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
%% storage semantics answered here is `disc_only_copies' for that reason)
%% and which {@link vonak_mnesia_log} has written out before a commit's
%% first record. Work on several entries at once (bag writes and deletes,
%% `match_delete', clearing, received chunks) is one batch, and in a commit
%% a record's index entries go in the record's LMDB commit. Writes are
%% vonak's direct writes, which run on the caller's scheduler when they
%% cannot take long and otherwise on the environment's worker, which
%% commits the writes queued together at once.
%%
%% Keys are stored in the order-preserving encoding of `vonak_key'
%% (`ordered' for ordered_set, where `1' and `1.0' are one key; `exact'
%% for set and bag); values are `term_to_binary/1' of the whole record.
%%
%% A bag keeps a key's objects in the order they were first written, as
%% mnesia's own types do, with two entries per object, both under the
%% encoded key followed by a tag byte and 16 bytes: the object itself
%% under `0' and a sequence number (this start's generation, then a
%% counter), and a marker under `1' and the MD5 of the object, holding
%% that sequence number. An insert puts the marker with `put_new' and the
%% object in one batch: when the marker is there the object already is,
%% and it keeps its place, without a read. A lookup reads the key's
%% objects in sequence order; LMDB's 511-byte limit on dup_sort values
%% does not apply to records.
%%
%% A write that fails after mnesia's commit point would silently leave
%% this replica behind the others; it stops mnesia on this node instead,
%% and the node takes a fresh copy when it comes back. What can fail is
%% refused earlier, in `validate_key/6' and `validate_record/6'. A write
%% to a table this node no longer holds (mnesia can keep an index entry of
%% a copy whose type changed) does nothing.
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
-define(CHUNK, 1000).
%% The layout of stored entries (key encoding, value, bag entries) that a
%% table copy sends as it is; a receiver stores only its own.
-ifndef(COPY_LAYOUT).
-define(COPY_LAYOUT, 1).
-endif.
%% A bag entry's key is the encoded key, a tag byte and 16 bytes.
-define(BAG_SUFFIX, 17).
-define(OBJECT, 0).
-define(MARKER, 1).
%% The process dictionary key of the index entries kept for the next
%% record write (see index_write/5).
-define(INDEX_OPS, vonak_mnesia_index_ops).
%% The process dictionary key of the table and key of this process's last
%% counter, whose index entries mnesia writes after the record.
-define(COUNTED, vonak_mnesia_counted).

-record(t, {dbi :: vonak:dbi(),
            env :: vonak:env(),
            mode :: ordered | exact,
            type :: set | ordered_set | bag,
            kind :: data | index | retainer,
            keypos :: pos_integer(),
            durability :: vonak_mnesia_log:durability(),
            %% the bag sequence: this start's generation and a counter
            seq :: {non_neg_integer(), atomics:atomics_ref()}}).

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
    vonak_mnesia_owner:ensure().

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
    case T#t.kind =:= data andalso not keeps_index(Reason) of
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

%% @doc Forgets the table's handle; its data stays, synced: mnesia closes
%% a table after replaying its log into it, and then drops the log.
-spec close_table(alias(), tab()) -> ok.
close_table(_Alias, Tab) ->
    ok = case vonak_mnesia_owner:env() of
             #{env := Env} -> check(vonak:env_sync(Env), close_table, Tab);
             closed -> ok
         end,
    _ = (catch ets:delete(?REG, {tab, Tab})),
    ok.

%% @doc As {@link close_table/2}.
-spec sync_close_table(alias(), tab()) -> ok.
sync_close_table(Alias, Tab) ->
    close_table(Alias, Tab).

%% @doc Removes the table's data, its definition and its database, whose
%% name LMDB frees for another table.
-spec delete_table(alias(), tab()) -> ok.
delete_table(_Alias, Tab) ->
    #{env := Env, meta := Meta} = shared(),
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

%% @doc `size' (exact, from LMDB's statistics; a bag has two entries per
%% object) and `memory' (bytes of the table's pages); `undefined' for
%% anything else.
-spec info(alias(), tab(), atom()) -> term().
info(_Alias, Tab, size) ->
    #t{dbi = Dbi, type = Type} = read_tab(Tab),
    {ok, #{entries := N}} = vonak:db_stat(Dbi),
    case Type of
        bag -> N div 2;
        _ -> N
    end;
info(_Alias, Tab, memory) ->
    #t{dbi = Dbi} = read_tab(Tab),
    {ok, #{page_size := P, branch_pages := B, leaf_pages := L, overflow_pages := O}} =
        vonak:db_stat(Dbi),
    P * (B + L + O);
info(_Alias, _Tab, _Item) ->
    undefined.

%% --- writes ---------------------------------------------------------------------

%% @doc Writes one object (adds it to a bag, where an object already there
%% keeps its place).
-spec insert(alias(), tab(), tuple()) -> ok.
insert(_Alias, Tab, Obj) ->
    case held(Tab) of
        undefined ->
            write_kept();
        T = #t{kind = index, dbi = Dbi} ->
            IxKey = element(1, Obj),
            index_write(T, {put, Dbi, must_encode(T, IxKey), term_to_binary(Obj)}, IxKey, insert, Tab);
        T = #t{keypos = KP} ->
            Key = element(KP, Obj),
            ok = counted_until(Tab, Key),
            record_write(T, Tab, insert, fun() -> put_object(T, must_encode(T, Key), Obj) end)
    end.

put_object(T = #t{type = bag, dbi = Dbi}, K, Obj) ->
    Seq = next_seq(T),
    Ix = take_index_ops(),
    case batch(T, Ix ++ [{put_new, Dbi, marker_key(K, Obj), Seq},
                         {put, Dbi, object_key(K, Seq), term_to_binary(Obj)}]) of
        {error, {N, exists}} when N =:= length(Ix) + 1 -> batch(T, Ix);
        Other -> Other
    end;
put_object(T = #t{dbi = Dbi}, K, Obj) ->
    case take_index_ops() of
        [] -> put1(T, K, term_to_binary(Obj));
        Ix -> batch(T, Ix ++ [{put, Dbi, K, term_to_binary(Obj)}])
    end.

%% In a commit, mnesia writes a record's index entries just before the
%% record itself, from the same process: there they are kept, and written
%% in one commit with the record (or the delete) that follows, instead of
%% one commit each. A counter's entries come after its record instead,
%% and nothing may follow them: the entries of the key this process last
%% counted go at once (see counted_until/2). A process that builds an
%% index in a commit (a schema change) writes no record after its
%% entries; mnesia ends the build with index_is_consistent/3, which
%% writes them, as a read or any other write of this process does first.
%% Outside commits (an index built at a load) they go at once.
index_write(T, Op, {_Value, Key}, What, {Parent, index, _} = Tab) ->
    case vonak_mnesia_log:applies_transactions() andalso get(?COUNTED) =/= {Parent, Key} of
        true ->
            _ = put(?INDEX_OPS, [Op | case get(?INDEX_OPS) of undefined -> []; L -> L end]),
            ok;
        false ->
            ok = write_kept(),
            check(batch(T, [Op]), What, Tab)
    end.

%% A record write of Key in Tab: the entries of a counter of another key
%% or table no longer come. (A counter of a missing key is followed by a
%% write of its record, then its entries.)
counted_until(Tab, Key) ->
    case get(?COUNTED) of
        undefined -> ok;
        {Tab, Key} -> ok;
        _ -> _ = erase(?COUNTED), ok
    end.

%% Writes the index entries this process keeps, if any.
write_kept() ->
    case get(?INDEX_OPS) of
        undefined ->
            ok;
        _ ->
            #{env := Env} = shared(),
            check(vonak:write(Env, take_index_ops()), index, index)
    end.

%% The index entries kept for the next record write, in order.
take_index_ops() ->
    case erase(?INDEX_OPS) of
        undefined -> [];
        L -> lists:reverse(L)
    end.

%% @doc Deletes every object of `Key'.
-spec delete(alias(), tab(), term()) -> ok.
delete(_Alias, Tab, Key) ->
    case held(Tab) of
        undefined ->
            write_kept();
        T = #t{kind = index, dbi = Dbi} ->
            case encode(T, Key) of
                error -> write_kept();
                K -> index_write(T, {delete, Dbi, K}, Key, delete, Tab)
            end;
        T = #t{dbi = Dbi} ->
            ok = counted_until(Tab, Key),
            record_write(T, Tab, delete,
                         fun() ->
                                 Ix = take_index_ops(),
                                 case {encode(T, Key), Ix} of
                                     {error, _} -> batch(T, Ix);
                                     {K, _} when T#t.type =:= bag ->
                                         batch(T, Ix ++ [{delete, Dbi, E} || E <- entry_keys(T, K)]);
                                     {K, []} -> delete1(T, K);
                                     {K, _} -> batch(T, Ix ++ [{delete, Dbi, K}])
                                 end
                         end)
    end.

%% @doc Deletes every object that matches `Pattern', in one batch; `'_''
%% or an all-wildcard pattern clears the table.
-spec match_delete(alias(), tab(), term()) -> ok.
match_delete(_Alias, Tab, Pattern) ->
    case held(Tab) of
        undefined ->
            write_kept();
        T ->
            _ = erase(?COUNTED),
            record_write(T, Tab, match_delete, fun() -> match_delete(T, Pattern) end)
    end.

match_delete(T, Pattern) ->
    ok = write_kept(),
    case {wildcard(Pattern), T#t.type =:= bag andalso ground(Pattern)} of
        {true, _} -> batch(T, [{drop, T#t.dbi}]);
        {false, true} -> delete_object(T, Pattern);
        {false, false} -> delete_matching(T, Pattern)
    end.

%% A whole object names its marker, which names the object's entry. The
%% marker goes only if it still names that entry.
delete_object(T = #t{dbi = Dbi, keypos = KP}, Obj) ->
    case encode(T, element(KP, Obj)) of
        error ->
            ok;
        K ->
            Marker = marker_key(K, Obj),
            case vonak:get(Dbi, Marker) of
                {ok, Seq} -> batch(T, [{delete, Dbi, Marker, Seq}, {delete, Dbi, object_key(K, Seq)}]);
                not_found -> ok;
                Error -> Error
            end
    end.

delete_matching(T = #t{dbi = Dbi, type = Type}, Pattern) ->
    MS = [{Pattern, [], [true]}],
    Comp = ets:match_spec_compile(MS),
    Ops = fold_objects(T, range(prefix(T, MS)),
                       fun(E, Obj, Acc) ->
                               case ets:match_spec_run([Obj], Comp) of
                                   [] -> Acc;
                                   _ when Type =:= bag ->
                                       [{delete, Dbi, E}, {delete, Dbi, marker_key(bag_key(E), Obj)} | Acc];
                                   _ -> [{delete, Dbi, E} | Acc]
                               end
                       end, []),
    batch(T, Ops).

clear(Tab, T = #t{dbi = Dbi}) ->
    check(batch(T, [{drop, Dbi}]), clear, Tab).

%% A record write is vonak's direct write, which chooses where it runs:
%% on the caller's scheduler when it cannot take long, else on the
%% environment's worker, which commits the writes queued together at once
%% (so concurrent writers share commits, and synced ones share syncs).
-spec put1(#t{}, binary(), binary()) -> ok | {error, term()}.
put1(#t{dbi = Dbi}, K, V) ->
    vonak:put(Dbi, K, V).

-spec delete1(#t{}, binary()) -> ok | {error, term()}.
delete1(#t{dbi = Dbi}, K) ->
    case vonak:delete(Dbi, K) of
        not_found -> ok;
        Other -> Other
    end.

-spec batch(#t{}, [vonak:batch_op()]) -> ok | {error, term()}.
batch(_T, []) ->
    ok;
batch(#t{env = Env}, Ops) ->
    vonak:write(Env, Ops).

%% @doc Adds `Incr' to the counter of a `{Rec, Key, N}' record, atomically
%% (under the environment's writer lock, since dirty counters take no
%% mnesia lock); raises `badarg' when the record is missing.
-spec update_counter(alias(), tab(), term(), integer()) -> integer().
update_counter(_Alias, Tab, Key, Incr) when is_integer(Incr) ->
    T = #t{dbi = Dbi} = tab(Tab),
    _ = put(?COUNTED, {Tab, Key}),
    Then = before_record(T),
    ok = write_kept(),
    K = must_encode(T, Key),
    case vonak:update_get(Dbi, K) of
        {ok, V, Txn} ->
            case binary_to_term(V) of
                Obj = {_, _, Old} when is_integer(Old) ->
                    New = Old + Incr,
                    ok = check(vonak:update_put(Txn, Dbi, K, term_to_binary(setelement(3, Obj, New))),
                               update_counter, Tab),
                    ok = after_record(T, Then, update_counter, Tab),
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

%% A record write of a data table: mnesia's log written out first when
%% this process logged a commit since (see vonak_mnesia_log), and with
%% sync a dirty write made durable right after.
record_write(T, Tab, What, Write) ->
    Then = before_record(T),
    ok = check(Write(), What, Tab),
    after_record(T, Then, What, Tab).

before_record(#t{kind = data, durability = Durability}) ->
    vonak_mnesia_log:before_record(Durability);
before_record(_) ->
    ok.

after_record(#t{env = Env}, sync_after, What, Tab) ->
    check(vonak:env_sync(Env), What, Tab);
after_record(_T, ok, _What, _Tab) ->
    ok.

%% A write after mnesia's commit point has no way to fail cleanly.
check(ok, _Op, _Tab) ->
    ok;
check(Error, Op, Tab) ->
    fatal(Error, Op, Tab).

-spec fatal(term(), atom(), tab()) -> no_return().
fatal(Error, Op, Tab) ->
    vonak_mnesia_log:fatal("vonak_mnesia: ~p on ~tp failed after the commit point: ~tp~n",
                           [Op, Tab, Error]).

%% --- reads ----------------------------------------------------------------------

%% @doc The objects of `Key' (of a bag, in the order they were written).
-spec lookup(alias(), tab(), term()) -> [tuple()].
lookup(_Alias, Tab, Key) ->
    T = #t{dbi = Dbi} = read_tab(Tab),
    case encode(T, Key) of
        error ->
            [];
        K when T#t.type =:= bag ->
            lists:reverse(fold_objects(T, [{prefix, <<K/binary, ?OBJECT>>}],
                                       fun(_, Obj, Acc) -> [Obj | Acc] end, []));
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
    edge(read_tab(Tab), []).

%% @doc The last key in the table's order.
-spec last(alias(), tab()) -> term().
last(_Alias, Tab) ->
    edge(read_tab(Tab), [reverse]).

%% @doc The key after `Key'. Of an ordered_set, `Key' need not be in the
%% table; of a set or bag it must, or the call raises `badarg', as ets's
%% next does: mnesia's walk inside a transaction relies on that to go on
%% with the keys the transaction wrote, and would otherwise cycle.
-spec next(alias(), tab(), term()) -> term().
next(_Alias, Tab, Key) ->
    T = read_tab(Tab),
    K = walked_key(T, Key),
    %% Past every entry of the key: a bag's carry a tag below 2.
    edge(T, case T#t.type of
                bag -> [{start, <<K/binary, 2>>}];
                _ -> [{start_after, K}]
            end).

%% @doc The key before `Key', in the table's order; `Key' must be in a
%% set or bag, as for {@link next/3}.
-spec prev(alias(), tab(), term()) -> term().
prev(_Alias, Tab, Key) ->
    T = read_tab(Tab),
    edge(T, [reverse, {start_after, walked_key(T, Key)}]).

%% The encoded key to walk from; badarg for a key a set or bag does not
%% hold (one that cannot be encoded cannot be held either).
walked_key(T = #t{type = Type, dbi = Dbi}, Key) ->
    K = must_encode(T, Key),
    Held = case Type of
               ordered_set -> true;
               set -> vonak:get(Dbi, K) =/= not_found;
               bag -> fold_objects(T, [{prefix, <<K/binary, ?OBJECT>>}], fun(_, _, _) -> {stop, true} end, false)
           end,
    case Held of
        true -> K;
        false -> error(badarg)
    end.

%% The key of the first entry of a fold with Opts.
edge(#t{env = Env, dbi = Dbi, type = Type, keypos = KP}, Opts) ->
    case vonak:fold(Env, Dbi, fun(E, V, _) -> {stop, {E, V}} end, none, [{limit, 1} | Opts]) of
        {ok, none} -> '$end_of_table';
        {ok, {E, _}} when Type =:= bag -> vonak_key:decode(bag_key(E));
        {ok, {_, V}} -> element(KP, binary_to_term(V));
        Error -> error({vonak_mnesia, Error})
    end.

%% @doc The object at position `N' (from 0) in the table's order, as a
%% one-element list, or `'$end_of_table''.
-spec slot(alias(), tab(), non_neg_integer()) -> [tuple()] | '$end_of_table'.
slot(_Alias, Tab, N) when is_integer(N), N >= 0 ->
    case fold_objects(read_tab(Tab), [], fun(_, Obj, 0) -> {stop, [Obj]};
                                       (_, _, I) -> I - 1
                                    end, N) of
        [Obj] -> [Obj];
        _ -> '$end_of_table'
    end.

%% @doc Every result of the match spec, in one snapshot.
-spec select(alias(), tab(), ets:match_spec()) -> [term()].
select(_Alias, Tab, MS) ->
    T = read_tab(Tab),
    Run = matcher(MS),
    lists:reverse(fold_objects(T, range(prefix(T, MS)),
                               fun(_, Obj, Acc) ->
                                       case Run(Obj) of
                                           [] -> Acc;
                                           [R] -> [R | Acc]
                                       end
                               end, [])).

%% The match spec run on one object; every object as it is for the
%% spec of a whole-table scan (a copy to another node, a foldl).
matcher([{'_', [], ['$_']}]) ->
    fun(Obj) -> [Obj] end;
matcher(MS) ->
    Comp = ets:match_spec_compile(MS),
    fun(Obj) -> ets:match_spec_run([Obj], Comp) end.

%% @doc At most `Limit' results and a continuation. A continuation holds no
%% snapshot: the next chunk begins a new one and seeks past the last key
%% seen, so it sees writes made in between.
-spec select(alias(), tab(), ets:match_spec(), pos_integer()) ->
          {[term()], cont()} | '$end_of_table'.
select(_Alias, Tab, MS, Limit) when is_integer(Limit), Limit > 0 ->
    T = read_tab(Tab),
    chunk(T, #vonak_sel{tab = Tab, ms = MS, prefix = prefix(T, MS), limit = Limit}).

%% @doc The next chunk of a {@link select/4}.
-spec select(cont()) -> {[term()], cont()} | '$end_of_table'.
select('$end_of_table') ->
    '$end_of_table';
select(C = #vonak_sel{tab = Tab}) ->
    chunk(read_tab(Tab), C).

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
    Run = matcher(MS),
    Step = fun(E, Obj, {N, LastE, Acc}) ->
                   case Run(Obj) of
                       [] -> {N, LastE, Acc};
                       [R] when N + 1 >= Limit -> {stop, {N + 1, E, [R | Acc]}};
                       [R] -> {N + 1, E, [R | Acc]}
                   end
           end,
    Opts = range(Prefix) ++ [{start_after, Last} || Last =/= undefined],
    case fold_objects(T, Opts, Step, {0, Last, []}) of
        {0, _, []} -> '$end_of_table';
        {N, E, Acc} when N >= Limit -> {lists:reverse(Acc), C#vonak_sel{last = E}};
        {_, _, Acc} -> {lists:reverse(Acc), '$end_of_table'}
    end.

%% --- validation -----------------------------------------------------------------

%% @doc Refuses, before the commit, a key that could not be stored.
-spec validate_key(alias(), tab(), atom(), pos_integer(), atom(), term()) ->
          {atom(), pos_integer(), atom()}.
validate_key(_Alias, Tab, RecName, Arity, Type, Key) ->
    ok = valid_key(Tab, tab(Tab), Key),
    {RecName, Arity, Type}.

%% @doc Refuses, before the commit, a record whose key or index entries
%% could not be stored, and one whose index plugin answers what mnesia
%% could not index.
-spec validate_record(alias(), tab(), atom(), pos_integer(), atom(), tuple()) ->
          {atom(), pos_integer(), atom()}.
validate_record(_Alias, Tab, RecName, Arity, Type, Obj) ->
    T = #t{keypos = KP} = tab(Tab),
    Key = element(KP, Obj),
    ok = valid_key(Tab, T, Key),
    [ok = valid_ix_key(Tab, T, {V, Key}) || Pos <- ixpos(Tab), V <- index_values(Tab, Pos, Obj)],
    {RecName, Arity, Type}.

%% What mnesia will put in the index at Pos for Obj: the field, or what
%% the index plugin answers.
index_values(_Tab, Pos, Obj) when is_integer(Pos) ->
    [element(Pos, Obj)];
index_values(Tab, Pos, Obj) ->
    Values = case vonak_mnesia_log:index_plugin(Pos) of
                 {M, F} -> try M:F(Tab, Pos, Obj) catch C:R -> {C, R} end;
                 undefined -> {no_index_plugin, Pos}
             end,
    case is_list(Values) of
        true -> Values;
        false -> mnesia:abort({bad_type, Tab, {index_plugin, Pos, Values}})
    end.

valid_key(Tab, #t{mode = Mode, type = Type}, Key) ->
    Room = case Type of
               bag -> vonak_key:max_key_size() - ?BAG_SUFFIX;
               _ -> vonak_key:max_key_size()
           end,
    try vonak_coded:encode_key(Key, Mode) of
        K when byte_size(K) =< Room ->
            %% A dirty write inserts the record right after this.
            _ = put(vonak_key, {Mode, Key, K}),
            ok;
        _ -> mnesia:abort({bad_type, Tab, {key_too_large, Room}})
    catch
        error:{unsupported_key, Reason} -> mnesia:abort({bad_type, Tab, {key, Reason}})
    end.

valid_ix_key(Tab, #t{mode = Mode}, IxKey) ->
    case vonak_key:validate(IxKey, Mode) of
        ok -> ok;
        {error, Reason} -> mnesia:abort({bad_type, Tab, {index_key, Reason}})
    end.

%% --- indexes ----------------------------------------------------------------------

%% @doc Whether the index table was complete when this node last stopped
%% cleanly.
-spec is_index_consistent(alias(), tab()) -> boolean().
is_index_consistent(_Alias, IxTab) ->
    #{meta := Meta} = shared(),
    vonak:get(Meta, ixc_key(IxTab)) =:= {ok, <<"1">>}.

%% @doc Records whether the index table is complete. mnesia says so at the
%% end of an index build, whose entries are written by then.
-spec index_is_consistent(alias(), tab(), boolean()) -> ok.
index_is_consistent(_Alias, IxTab, true) ->
    ok = write_kept(),
    #{meta := Meta} = shared(),
    ok = vonak:put(Meta, ixc_key(IxTab), <<"1">>);
index_is_consistent(_Alias, IxTab, false) ->
    ok = write_kept(),
    #{meta := Meta} = shared(),
    _ = vonak:delete(Meta, ixc_key(IxTab)),
    ok.

%% Index entries are not maintained by log replays or copies.
forget_indexes(Tab) ->
    #{env := Env, meta := Meta} = shared(),
    {ok, Keys} = vonak:fold(Env, Meta, fun(K, _, Acc) -> [K | Acc] end, [], [{prefix, <<"ixc:">>}]),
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

%% @doc Sends the table in chunks: to a receiver that keeps it in this
%% backend too, a set's or ordered_set's entries as they are stored, with
%% the version of their layout (`{vonak_entries, Layout, [{Key, Value}]}'),
%% which it writes without decoding or encoding them; otherwise, and for a
%% bag (whose receiver numbers the objects in an order of its own), as
%% records.
-spec sender_init(alias(), tab(), term(), pid()) -> {standard, fun(), fun()}.
sender_init(Alias, Tab, RemoteStorage, _Pid) ->
    case {RemoteStorage, (read_tab(Tab))#t.type} of
        {{ext, _, ?MODULE}, Type} when Type =/= bag ->
            {standard, fun() -> entries(Tab, undefined) end, fun(After) -> entries(Tab, After) end};
        _ ->
            {standard,
             fun() -> select(Alias, Tab, [{'_', [], ['$_']}], ?CHUNK) end,
             fun(Cont) -> select(Cont) end}
    end.

%% A chunk of stored entries after the key After, and the key to go on
%% after; a continuation holds no snapshot, as select/4's do not.
entries(_Tab, '$end_of_table') ->
    '$end_of_table';
entries(Tab, After) ->
    #t{env = Env, dbi = Dbi} = read_tab(Tab),
    Opts = [{limit, ?CHUNK} | [{start_after, After} || After =/= undefined]],
    case vonak:fold(Env, Dbi, fun(K, V, Acc) -> [{K, V} | Acc] end, [], Opts) of
        {ok, []} -> '$end_of_table';
        {ok, Rev} when length(Rev) < ?CHUNK -> {{vonak_entries, ?COPY_LAYOUT, lists:reverse(Rev)}, '$end_of_table'};
        {ok, Rev = [{Last, _} | _]} -> {{vonak_entries, ?COPY_LAYOUT, lists:reverse(Rev)}, Last};
        Error -> error({vonak_mnesia, Error})
    end.

%% @doc Not used by the standard protocol; keeps the chunk function.
-spec sender_handle_info(term(), alias(), tab(), pid(), term()) -> {fun(), term()}.
sender_handle_info(_Msg, _Alias, Tab, _ReceiverPid, Cont) when is_binary(Cont) ->
    {fun(After) -> entries(Tab, After) end, Cont};
sender_handle_info(_Msg, _Alias, _Tab, _ReceiverPid, Cont) ->
    {fun(C) -> select(C) end, Cont}.

%% @doc The size the sender announced.
-spec receiver_first_message(pid(), {first, non_neg_integer()}, alias(), tab()) ->
          {non_neg_integer(), ok}.
receiver_first_message(_Sender, {first, Size}, _Alias, _Tab) ->
    {Size, ok}.

%% @doc Stores one received chunk in one batch: entries as they came, or
%% records. A bag's objects come in the sender's order, and take sequence
%% numbers in it. Entries of another layout than this node's (a sender of
%% another version) are refused, before anything of the chunk is stored:
%% the copy fails with `{vonak_mnesia, {copy_layout, Tab, Theirs, Ours}}',
%% also logged as an error, and the table is not loaded from that node.
-spec receive_data([tuple()] | {vonak_entries, term(), [{binary(), binary()}]}, alias(), tab(), pid(), term()) ->
          {more, term()}.
receive_data({vonak_entries, ?COPY_LAYOUT, Entries}, _Alias, Tab, _Sender, State) ->
    T = #t{dbi = Dbi} = tab(Tab),
    ok = check(batch(T, [{put, Dbi, K, V} || {K, V} <- Entries]), receive_data, Tab),
    {more, State};
receive_data(Chunk, _Alias, Tab, Sender, _State) when element(1, Chunk) =:= vonak_entries ->
    Theirs = case Chunk of
                 {vonak_entries, L, _} -> L;
                 _ -> unversioned
             end,
    Why = {copy_layout, Tab, Theirs, ?COPY_LAYOUT},
    logger:error("vonak_mnesia: a copy of ~tp from ~p refused: its entries have layout ~tp, this node's is ~p~n",
                 [Tab, node(Sender), Theirs, ?COPY_LAYOUT]),
    error({vonak_mnesia, Why});
receive_data(Objs, _Alias, Tab, _Sender, State) ->
    T = #t{dbi = Dbi, keypos = KP, type = Type} = tab(Tab),
    Ops = lists:append(
            [begin
                 K = must_encode(T, element(KP, O)),
                 case Type of
                     bag ->
                         Seq = next_seq(T),
                         [{put, Dbi, marker_key(K, O), Seq}, {put, Dbi, object_key(K, Seq), term_to_binary(O)}];
                     _ ->
                         [{put, Dbi, K, term_to_binary(O)}]
                 end
             end || O <- Objs]),
    ok = check(batch(T, Ops), receive_data, Tab),
    {more, State}.

%% @doc Nothing is left to do when the copy ends.
-spec receive_done(alias(), tab(), pid(), term()) -> ok.
receive_done(_Alias, _Tab, _Sender, _State) ->
    ok.

%% --- internals -------------------------------------------------------------------------

%% The environment and what goes with it, the owner started if a callback
%% comes before init_backend/0 (mnesia starting from a fallback deletes
%% and restores tables first).
-spec shared() -> vonak_mnesia_owner:shared().
shared() ->
    case vonak_mnesia_owner:env() of
        closed ->
            ok = vonak_mnesia_owner:ensure(),
            #{} = vonak_mnesia_owner:env();
        Shared ->
            Shared
    end.

%% A table this node holds, for reading, with the index entries this
%% process keeps written first.
read_tab(Tab) ->
    T = tab(Tab),
    ok = write_kept(),
    T.

%% A table this node holds: mnesia aborts the call otherwise.
tab(Tab) ->
    case ets:lookup(?REG, {tab, Tab}) of
        [{_, T}] -> T;
        [] -> mnesia:abort({no_exists, Tab})
    end.

%% A table this node holds, for writing, or undefined.
held(Tab) ->
    try ets:lookup(?REG, {tab, Tab}) of
        [{_, T}] -> T;
        [] -> undefined
    catch
        error:badarg -> undefined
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
    #{env := Env, meta := Meta, durability := Durability, seq := Seq} = shared(),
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
    Kind = kind(Tab),
    Type = case {Kind, proplists:get_value(type, Props), Stored} of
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
    T = #t{dbi = Dbi, env = Env, type = Type, kind = Kind,
           %% An index of an ordered_set has its keys {Value, Key} compare
           %% as the table's do (and as mnesia's own ordered indexes).
           mode = case {Kind, Type, proplists:get_value(type, Props)} of
                      {data, ordered_set, _} -> ordered;
                      {index, _, ordered_set} -> ordered;
                      _ -> exact
                  end,
           keypos = case Kind of index -> 1; _ -> 2 end,
           durability = Durability, seq = Seq},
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
    try vonak_coded:encode_key(Key, Mode) of
        K -> case byte_size(K) =< vonak_key:max_key_size() of
                 true -> K;
                 false -> error
             end
    catch
        error:_ -> error
    end.

must_encode(T, Key) ->
    case encode(T, Key) of
        error -> error(badarg);
        K -> K
    end.

%% --- bag entries: see the module doc ---

next_seq(#t{seq = {Gen, Counter}}) ->
    <<Gen:64, (atomics:add_get(Counter, 1, 1)):64>>.

object_key(K, Seq) -> <<K/binary, ?OBJECT, Seq/binary>>.

marker_key(K, Obj) -> <<K/binary, ?MARKER, (erlang:md5(term_to_binary(Obj, [deterministic])))/binary>>.

%% The encoded key of a bag entry.
bag_key(E) -> binary:part(E, 0, byte_size(E) - ?BAG_SUFFIX).

%% Every entry of the encoded key K: a bag's objects and markers.
entry_keys(#t{env = Env, dbi = Dbi}, K) ->
    case vonak:fold(Env, Dbi, fun(E, _, Acc) -> [E | Acc] end, [], [{prefix, K}]) of
        {ok, Es} -> Es;
        Error -> error({vonak_mnesia, Error})
    end.

%% Folds Fun(EntryKey, Object, Acc) over the table's objects in key order
%% (a bag's markers left out), in one snapshot; Fun may answer
%% {stop, Acc}.
fold_objects(#t{env = Env, dbi = Dbi, type = Type}, Opts, Fun, Acc) ->
    Step = case Type of
               bag ->
                   fun(E, V, A) ->
                           case binary:at(E, byte_size(E) - ?BAG_SUFFIX) of
                               ?OBJECT -> Fun(E, binary_to_term(V), A);
                               ?MARKER -> A
                           end
                   end;
               _ ->
                   fun(E, V, A) -> Fun(E, binary_to_term(V), A) end
           end,
    case vonak:fold(Env, Dbi, Step, Acc, Opts) of
        {ok, R} -> R;
        Error -> error({vonak_mnesia, Error})
    end.

range(<<>>) -> [];
range(Prefix) -> [{prefix, Prefix}].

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
