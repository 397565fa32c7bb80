%% The mnesia backend against mnesia's own disc_copies: every command runs
%% on a vonak_copies table and on its disc_copies twin (same type, same
%% record name, an index on the third field and a plugin index), and the
%% answers must agree. set and bag tables have no order of keys in ets, so
%% their records are compared in key order, and a bag's records of one key
%% in the order they come (insertion order, in both); ordered_set answers
%% are compared as they come.
-module(vonak_mnesia_model_tests).

-include_lib("proper/include/proper.hrl").
-include_lib("eunit/include/eunit.hrl").

-behaviour(proper_statem).
-export([initial_state/0, command/1, precondition/2, postcondition/3, next_state/3]).
-export([run/2, start/0, stop/1, pfx/3]).

-define(TYPES, [set, ordered_set, bag]).
-define(TIMEOUT, 20000).

model_test_() ->
    {setup, fun start/0, fun stop/1,
     fun(_) ->
             [{"a bag keeps a key's objects in the order they were first written",
               fun bag_order/0},
              {"an ordered_set's index drops the entry of a key rewritten as an equal one",
               fun ordered_index_rewrite/0},
              {"a set's index keeps a record whose equal twin key was rewritten",
               fun set_index_twin/0},
              {"a counter's index entries are written at once, in a transaction's process too",
               fun counter_index_at_once/0},
              {"a first/next or last/prev walk in a transaction that wrote new keys answers each key once",
               fun walk_in_transaction/0},
              {"first, next, prev and last on every type, on keys held and keys missing",
               fun iteration_callbacks/0},
              {"a copy's entries of another layout are refused, and nothing of them stored",
               fun copy_layout/0},
              {timeout, 300,
               ?_assert(proper:quickcheck(prop_twins(),
                                          [{numtests, numtests()}, {to_file, user}, noshrink]))}]
     end}.

%% Writes 2, 3, 1 and 3 again under one key: every way of reading it on
%% either twin answers 2, 3, 1.
bag_order() ->
    Order = [{r, k, V, i} || V <- [2, 3, 1]],
    [begin
         {atomic, ok} = mnesia:clear_table(T),
         [ok = mnesia:dirty_write(T, R) || R <- Order ++ [lists:nth(2, Order)]],
         [?assertEqual({S, How, Order}, {S, How, Read()})
          || {How, Read} <- [{dirty_read, fun() -> mnesia:dirty_read(T, k) end},
                             {transaction, fun() -> in(tx, fun() -> mnesia:read(T, k) end) end},
                             {match_object, fun() -> mnesia:dirty_match_object(T, {r, k, '_', '_'}) end},
                             {select, fun() -> mnesia:dirty_select(T, [{{r, k, '_', '_'}, [], ['$_']}]) end},
                             {select_all, fun() -> mnesia:dirty_select(T, [{'_', [], ['$_']}]) end},
                             {index_read, fun() -> mnesia:dirty_index_read(T, i, w) end}]]
     end || S <- [vonak_copies, disc_copies], T <- [tab(S, bag)]],
    ok.

numtests() ->
    case os:getenv("VONAK_MNESIA_MODEL_TESTS") of
        false -> 150;
        N -> list_to_integer(N)
    end.

start() ->
    Dir = vonak_test_util:tmpdir(),
    ok = application:set_env(mnesia, dir, Dir),
    ok = mnesia:create_schema([node()], [{backend_types, [{vonak_copies, vonak_mnesia}]},
                                         {index_plugins, [{{pfx}, ?MODULE, pfx}]}]),
    ok = mnesia:start(),
    [begin
         {atomic, ok} = mnesia:create_table(tab(S, T), [{S, [node()]}, {type, T}, {record_name, r},
                                                          {attributes, [k, v, w]}, {index, [w, {pfx}]}]),
         {atomic, ok} = mnesia:create_table(ctab(S, T), [{S, [node()]}, {type, T}, {record_name, c},
                                                           {attributes, [k, n]}, {index, [n]}])
     end || S <- [vonak_copies, disc_copies], T <- ?TYPES, true],
    ok = mnesia:wait_for_tables([tab(S, T) || S <- [vonak_copies, disc_copies], T <- ?TYPES], ?TIMEOUT),
    Dir.

stop(Dir) ->
    stopped = mnesia:stop(),
    ok = mnesia:delete_schema([node()]),
    vonak_test_util:rmdir(Dir).

%% In an ordered_set {x, 1} and {x, 1.0} are one key: rewriting the record
%% under the other form removes its index entry, on both twins. (A plugin
%% index shows it: mnesia checks a plain index's answers against the
%% field, not a plugin's.)
ordered_index_rewrite() ->
    [begin
         {atomic, ok} = mnesia:clear_table(T),
         ok = mnesia:dirty_write(T, {r, {x, 1}, 2, j}),
         ok = in(tx, fun() -> mnesia:write(T, {r, {x, 1.0}, 1, j}, write) end),
         ?assertEqual({S, []}, {S, in(tx, fun() -> mnesia:index_read(T, j, {pfx}) end)}),
         ?assertEqual({S, []}, {S, mnesia:dirty_index_read(T, j, {pfx})})
     end || S <- [vonak_copies, disc_copies], T <- [tab(S, ordered_set)]],
    ok.

%% In a set {x, 1} and {x, 1.0} are two keys, and a rewrite of one leaves
%% the other's index entry: vonak answers it, where disc_copies, whose
%% ordered index keys its entries under ==, loses it on OTP 25 (and the
%% property takes either answer of the twin).
set_index_twin() ->
    Read = fun(T) ->
                   {atomic, ok} = mnesia:clear_table(T),
                   ok = in(tx, fun() -> mnesia:write(T, {r, {x, 1.0}, 2, 7}, write) end),
                   ok = in(tx, fun() -> mnesia:write(T, {r, {x, 1}, 2, 7}, write) end),
                   ok = in(tx, fun() -> mnesia:write(T, {r, {x, 1.0}, 2, k}, write) end),
                   mnesia:dirty_index_read(T, 7, {pfx})
           end,
    V = Read(tab(vonak_copies, set)),
    ?assertEqual([{r, {x, 1}, 2, 7}], V),
    ?assert(same(set, {index, V}, {index, Read(tab(disc_copies, set))})).

%% mnesia writes a counter's index entries after its record. Counted in
%% a process that applies a transaction (a dirty counter inside one; on
%% a replica, mnesia_tm), they must not wait for a record that may never
%% come from that process: read from another process while the counting
%% one lives on, the index has the new value, on both twins. A counter of
%% a missing key writes the record (mnesia's put after the backend's
%% badarg), then its index entries.
counter_index_at_once() ->
    Cases = [{"existing key counted down", [{c, b, 3}], b, -1, [{c, b, 2}]},
             {"missing key counted up", [], m, 5, [{c, m, 5}]},
             {"two counters of one key", [{c, b, 3}], b, -2, [{c, b, 1}]}],
    [begin
         {atomic, ok} = mnesia:clear_table(C),
         [ok = mnesia:dirty_write(C, R) || R <- Init],
         Self = self(),
         {Pid, Ref} = spawn_monitor(fun() ->
                                            {atomic, _} = mnesia:transaction(fun() -> mnesia:dirty_update_counter(C, K, Incr) end),
                                            Self ! {counted, self()},
                                            receive stop -> ok after ?TIMEOUT -> ok end
                                    end),
         receive {counted, Pid} -> ok; {'DOWN', Ref, process, Pid, Why} -> error({counter, Why})
         after ?TIMEOUT -> error(counter_timeout) end,
         [N] = [element(3, R) || R <- Want],
         Seen = {mnesia:dirty_index_read(C, N, n), [mnesia:dirty_index_read(C, element(3, R), n) || R <- Init]},
         Pid ! stop,
         receive {'DOWN', Ref, process, Pid, _} -> ok after ?TIMEOUT -> error(counter_stuck) end,
         ?assertEqual({S, Name, {Want, [[] || _ <- Init]}}, {S, Name, Seen})
     end || {Name, Init, K, Incr, Want} <- Cases, S <- [vonak_copies, disc_copies], C <- [ctab(S, set)]],
    ok.

%% Inside a transaction mnesia walks a table with the backend's first and
%% next (last and prev), then goes on with the keys the transaction wrote;
%% of a set or bag it asks next of such a key, which the table does not
%% hold, and relies on that raising badarg as ets does. Keys 1, 2, 4 and
%% 5 in the table, 3 and 6 written in the transaction (and 4 rewritten):
%% each walk answers each key once.
walk_in_transaction() ->
    Dirs = [{forward, first, next}, {backward, last, prev}],
    [begin
         {atomic, ok} = mnesia:clear_table(T),
         [ok = mnesia:dirty_write(T, {r, K, 1, i}) || K <- [1, 2, 4, 5]],
         Keys = in(tx, fun() ->
                               [ok = mnesia:write(T, {r, K, 2, i}, write) || K <- [3, 4, 6]],
                               tx_walk(T, mnesia:First(T), Step, [])
                       end),
         ?assertEqual({S, Type, Dir, [1, 2, 3, 4, 5, 6]}, {S, Type, Dir, lists:sort(Keys)}),
         case Type of
             ordered_set when Dir =:= forward -> ?assertEqual([1, 2, 3, 4, 5, 6], Keys);
             ordered_set -> ?assertEqual([6, 5, 4, 3, 2, 1], Keys);
             _ -> ok
         end
     end || S <- [vonak_copies, disc_copies], Type <- ?TYPES, T <- [tab(S, Type)], {Dir, First, Step} <- Dirs],
    ok.

tx_walk(_T, '$end_of_table', _Step, Acc) -> lists:reverse(Acc);
tx_walk(T, K, Step, Acc) when length(Acc) < 20 -> tx_walk(T, mnesia:Step(T, K), Step, [K | Acc]);
tx_walk(_T, _K, _Step, Acc) -> error({walk_does_not_end, lists:reverse(Acc)}).

%% What each iteration callback answers on each type, compared with the
%% disc_copies twin: on an empty table, on a key the table holds and on
%% one it does not. next and prev of a missing key raise badarg for a set
%% or bag (mnesia aborts with {badarg, [Tab, Key]}) and answer the
%% neighbour for an ordered_set. A set or bag has no order to compare,
%% so there only the kinds of answers must agree, in any order: a key of
%% the table, the end, or badarg.
iteration_callbacks() ->
    Probe = fun(T, Cmd) ->
                    case catch mnesia:activity(async_dirty, Cmd) of
                        {'EXIT', {aborted, {badarg, [T, _]}}} -> badarg;
                        Other -> Other
                    end
            end,
    Answers = fun(S, Type) ->
                      T = tab(S, Type),
                      {atomic, ok} = mnesia:clear_table(T),
                      Empty = [Probe(T, fun() -> mnesia:first(T) end), Probe(T, fun() -> mnesia:last(T) end),
                               Probe(T, fun() -> mnesia:next(T, 3) end), Probe(T, fun() -> mnesia:prev(T, 3) end)],
                      [ok = mnesia:dirty_write(T, {r, K, 1, i}) || K <- [1, 2, 4, 5]],
                      Held = [Probe(T, fun() -> mnesia:Op(T, K) end) || Op <- [next, prev], K <- [1, 2, 4, 5]],
                      Missing = [Probe(T, fun() -> mnesia:Op(T, K) end) || Op <- [next, prev], K <- [0, 3, 6, 1.0, a]],
                      Ends = [Probe(T, fun() -> mnesia:Op(T) end) || Op <- [first, last]],
                      {Empty, Held, Missing, Ends}
              end,
    Kind = fun(badarg) -> badarg; ('$end_of_table') -> '$end_of_table'; (K) when is_integer(K) -> key; (X) -> X end,
    [begin
         V = Answers(vonak_copies, Type),
         D = Answers(disc_copies, Type),
         case Type of
             ordered_set -> ?assertEqual({Type, D}, {Type, V});
             _ ->
                 Kinds = fun(Answer) -> [lists:sort([Kind(X) || X <- L]) || L <- tuple_to_list(Answer)] end,
                 ?assertEqual({Type, Kinds(D)}, {Type, Kinds(V)})
         end
     end || Type <- ?TYPES],
    ok.

%% A chunk of a table copy as the sender makes it for a vonak_copies
%% receiver carries its layout; the receiver stores a chunk of its own
%% layout, and refuses one of another (or of none, from a sender older
%% than the layout's version) with an error that names both, storing
%% nothing of it.
copy_layout() ->
    Src = tab(vonak_copies, set),
    Dst = ctab(vonak_copies, set),
    [{atomic, ok} = mnesia:clear_table(T) || T <- [Src, Dst]],
    [ok = mnesia:dirty_write(Src, {r, K, 1, i}) || K <- [1, 2, 3]],
    {standard, Init, _} = vonak_mnesia:sender_init(vonak_copies, Src, {ext, vonak_copies, vonak_mnesia}, self()),
    {{vonak_entries, Layout, Entries} = Chunk, '$end_of_table'} = Init(),
    ?assertEqual(3, length(Entries)),
    Refused = [{vonak_entries, Layout + 1, Entries}, {vonak_entries, other, Entries}, {vonak_entries, Entries}],
    [?assertError({vonak_mnesia, {copy_layout, Dst, Theirs, Layout}},
                  vonak_mnesia:receive_data(C, vonak_copies, Dst, self(), state))
     || C <- Refused, Theirs <- [case C of {_, L, _} -> L; _ -> unversioned end]],
    ?assertEqual(0, mnesia:table_info(Dst, size)),
    ?assertEqual({more, state}, vonak_mnesia:receive_data(Chunk, vonak_copies, Dst, self(), state)),
    ?assertEqual([{r, K, 1, i} || K <- [1, 2, 3]], mnesia:dirty_select(Dst, [{'_', [], ['$_']}])).

%% The plugin index: none, one or two values per record.
pfx(_Tab, {pfx}, {r, _K, 1, _W}) -> [];
pfx(_Tab, {pfx}, {r, _K, 2, W}) -> [W];
pfx(_Tab, {pfx}, {r, _K, V, W}) -> [W, {V, W}].

tab(vonak_copies, T) -> list_to_atom("v_" ++ atom_to_list(T));
tab(disc_copies, T) -> list_to_atom("d_" ++ atom_to_list(T)).
ctab(S, T) -> list_to_atom(atom_to_list(tab(S, T)) ++ "_c").

%% --- the property --------------------------------------------------------------

prop_twins() ->
    ?FORALL(Cmds, commands(?MODULE),
            begin
                [{atomic, ok} = mnesia:clear_table(Tab)
                 || S <- [vonak_copies, disc_copies], T <- ?TYPES, Tab <- [tab(S, T), ctab(S, T)]],
                {H, St, Res} = run_commands(?MODULE, Cmds),
                ?WHENFAIL(io:format("history ~p~nstate ~p~nresult ~p~n", [H, St, Res]),
                          aggregate(command_names(Cmds), Res =:= ok))
            end).

initial_state() -> #{}.
precondition(_, _) -> true.
next_state(S, _, _) -> S.

postcondition(_S, {call, _, run, [Type, _Op]}, {V, D}) ->
    case same(Type, V, D) of
        true -> true;
        false -> io:format("~p: vonak ~p~n   disc_copies ~p~n", [Type, V, D]), false
    end.

command(_S) ->
    {call, ?MODULE, run, [oneof(?TYPES), op()]}.

key() -> oneof([1, 2, 3, 4, 5, -1, 1000, 2.5, 1.0, 2.0, a, b, {x, 1}, {x, 2}, {x, 1.0}, {y, a}, "s", <<"b">>]).
val() -> oneof([1, 2, 3]).
ixval() -> oneof([i, j, k, 7]).
ctx() -> oneof([dirty, tx]).
limit() -> oneof([1, 2, 5]).

op() ->
    frequency(
      [{6, {write, key(), val(), ixval(), ctx()}},
       {3, {delete, key(), ctx()}},
       {2, {delete_object, key(), val(), ixval(), ctx()}},
       {3, {read, key(), ctx()}},
       {2, {index_read, ixval(), ctx()}},
       {2, {plugin_read, oneof([i, j, 7, {3, i}, {3, 7}]), ctx()}},
       {2, {walk, oneof([forward, backward])}},
       {2, {next, key(), oneof([next, prev])}},
       {2, {tx_next, key(), val(), oneof([next, prev])}},
       {3, {select, ms(), oneof([all, limit()]), ctx()}},
       {2, {match_object, pattern(), ctx()}},
       {1, {foldl, ctx()}},
       {2, {counter, key(), oneof([1, 5, -2])}},
       {1, {tx_multi, [{key(), val(), ixval()}], key()}},
       {1, clear}]).

ms() ->
    oneof([[{'_', [], ['$_']}],
           [{{r, '$1', '$2', '_'}, [{'<', '$2', 3}], [{{'$1', '$2'}}]}],
           [{{r, {x, '_'}, '_', '_'}, [], ['$_']}],
           [{{r, '$1', '_', i}, [], ['$1']}, {{r, '$1', '_', 7}, [], ['$1']}],
           [{{r, '$1', '_', '_'}, [{is_integer, '$1'}, {'>=', '$1', 2}], ['$_']}]]).

pattern() ->
    oneof([{r, '_', '_', '_'}, {r, {x, '_'}, '_', '_'}, {r, '_', 2, '_'}, {r, key(), '_', '_'}]).

%% --- running one command on both twins ---------------------------------------------

run(Type, Op) ->
    {apply_op(tab(vonak_copies, Type), ctab(vonak_copies, Type), Op),
     apply_op(tab(disc_copies, Type), ctab(disc_copies, Type), Op)}.

in(dirty, F) -> mnesia:activity(async_dirty, F);
in(tx, F) -> mnesia:activity(transaction, F).

apply_op(T, _, {write, K, V, W, Ctx}) ->
    in(Ctx, fun() -> mnesia:write(T, {r, K, V, W}, write) end);
apply_op(T, _, {delete, K, Ctx}) ->
    in(Ctx, fun() -> mnesia:delete(T, K, write) end);
apply_op(T, _, {delete_object, K, V, W, Ctx}) ->
    in(Ctx, fun() -> mnesia:delete_object(T, {r, K, V, W}, write) end);
apply_op(T, _, {read, K, Ctx}) ->
    in(Ctx, fun() -> mnesia:read(T, K, read) end);
apply_op(T, _, {index_read, W, Ctx}) ->
    {index, in(Ctx, fun() -> mnesia:index_read(T, W, w) end)};
apply_op(T, _, {plugin_read, W, Ctx}) ->
    {index, in(Ctx, fun() -> mnesia:index_read(T, W, {pfx}) end)};
apply_op(T, _, {walk, Dir}) ->
    {First, Step} = case Dir of
                        forward -> {fun mnesia:dirty_first/1, fun mnesia:dirty_next/2};
                        backward -> {fun mnesia:dirty_last/1, fun mnesia:dirty_prev/2}
                    end,
    walk(T, First(T), Step, []);
apply_op(T, _, {next, K, Dir}) ->
    {ordered_only, catch mnesia:activity(async_dirty, fun() -> mnesia:Dir(T, K) end)};
apply_op(T, _, {tx_next, K, V, Dir}) ->
    %% Inside a transaction mnesia merges its own store with the backend's
    %% order.
    {ordered_only, mnesia:activity(transaction,
                                   fun() ->
                                           ok = mnesia:write(T, {r, K, V, i}, write),
                                           First = mnesia:first(T),
                                           {First, mnesia:Dir(T, K)}
                                   end)};
apply_op(T, _, {select, MS, all, Ctx}) ->
    in(Ctx, fun() -> mnesia:select(T, MS) end);
apply_op(T, _, {select, MS, Limit, Ctx}) ->
    %% ets's chunked select gives a bag key's objects in no set order.
    {chunks, in(Ctx, fun() -> chunks(mnesia:select(T, MS, Limit, read), []) end)};
apply_op(T, _, {match_object, Pat, Ctx}) ->
    in(Ctx, fun() -> mnesia:match_object(T, Pat, read) end);
apply_op(T, _, {foldl, Ctx}) ->
    in(Ctx, fun() -> mnesia:foldl(fun(R, Acc) -> [R | Acc] end, [], T) end);
apply_op(_, C, {counter, K, Incr}) ->
    case mnesia:table_info(C, type) of
        bag -> skip;
        _ -> {mnesia:dirty_update_counter(C, K, Incr), mnesia:dirty_read(C, K)}
    end;
apply_op(T, _, {tx_multi, Recs0, Del}) ->
    %% A write of {x, 1.0} and a delete of {x, 1} in one transaction are two
    %% entries of mnesia's own store, applied to an ordered_set in the order
    %% of that store's hash, which differs between the twins' table names:
    %% mnesia's answer itself is not defined, so the twins do not get it.
    Recs = [R || R = {K, _, _} <- Recs0, not (K == Del andalso K =/= Del)],
    mnesia:activity(transaction,
                    fun() ->
                            [ok = mnesia:write(T, {r, K, V, W}, write) || {K, V, W} <- Recs],
                            ok = mnesia:delete(T, Del, write),
                            mnesia:read(T, Del)
                    end),
    {mnesia:dirty_select(T, [{'_', [], ['$_']}]), mnesia:table_info(T, size)};
apply_op(T, _, clear) ->
    {atomic, ok} = mnesia:clear_table(T),
    mnesia:table_info(T, size).

walk(_T, '$end_of_table', _Step, Acc) -> lists:reverse(Acc);
walk(T, K, Step, Acc) when length(Acc) < 100 -> walk(T, Step(T, K), Step, [K | Acc]).

chunks('$end_of_table', Acc) -> lists:append(lists:reverse(Acc));
chunks({L, Cont}, Acc) -> chunks(mnesia:select(Cont), [L | Acc]).

%% mnesia's ordered index of a disc_copies set or bag keys its entries
%% {Value, Key} under ==, so of two primary keys that are == but not =:=
%% ({x, 1} and {x, 1.0}) it keeps one entry, and a rewrite of either
%% deletes it: its index read drops records the table holds. There, every
%% record of the twin's answer must be in vonak's, and each record only
%% vonak answers must be in the table with such a twin key beside it.
same(Type, {index, V}, {index, D}) when is_list(V), is_list(D), Type =/= ordered_set ->
    T = tab(vonak_copies, Type),
    Keys = mnesia:dirty_all_keys(T),
    Held = fun(R) ->
                   K = element(2, R),
                   lists:member(R, mnesia:dirty_read(T, K)) andalso
                       lists:any(fun(K2) -> K2 == K andalso K2 =/= K end, Keys)
           end,
    (D -- V) =:= [] andalso lists:all(Held, V -- D);
same(Type, V, D) ->
    norm(Type, V) =:= norm(Type, D).

%% ets set and bag have no order of keys: compare lists of records in key
%% order, keeping a bag's records of one key in the order they came (the
%% sort is stable), and other lists sorted. Moving from a key in a set or
%% bag has no meaning to compare.
norm(ordered_set, R) -> R;
norm(_, {ordered_only, _}) -> skip;
norm(_, {chunks, L}) -> lists:sort(fun exact_le/2, L);
norm(_, L) when is_list(L) ->
    case lists:all(fun(R) -> is_tuple(R) andalso tuple_size(R) >= 2 andalso element(1, R) =:= r end, L) of
        true -> lists:sort(fun(A, B) -> exact_le(element(2, A), element(2, B)) end, L);
        false -> lists:sort(fun exact_le/2, L)
    end;
norm(_, T) when is_tuple(T) -> list_to_tuple([norm(set, E) || E <- tuple_to_list(T)]);
norm(_, X) -> X.

%% A total order: `1' and `1.0' compare equal, and lists:sort/1 would keep
%% them in the order they came.
exact_le(A, B) -> {A, term_to_binary(A)} =< {B, term_to_binary(B)}.
