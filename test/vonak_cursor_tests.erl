%% Where a cursor stands after a move that found nothing, after a count and
%% after a delete: the answers of the steps that follow, on snapshot
%% cursors, write cursors and the batched steps. LMDB itself leaves such a
%% cursor in states whose next step reads memory it never set (a crash of
%% the VM on a dup_sort database), so each case here is one that killed it.
-module(vonak_cursor_tests).
-include_lib("eunit/include/eunit.hrl").

-import(vonak_test_util, [q/1]).

-define(T, 10000).

%% --- fixture -------------------------------------------------------------------

%% a:{1,2,3}, c:{1,2}, e:{1} in a dup_sort database.
matrix_data() ->
    [{<<"a">>, <<"1">>}, {<<"a">>, <<"2">>}, {<<"a">>, <<"3">>},
     {<<"c">>, <<"1">>}, {<<"c">>, <<"2">>}, {<<"e">>, <<"1">>}].

fixture(Cases) ->
    vonak_test_util:fixture(foreach, [{max_dbs, 4}, no_sync],
                            [{dups, <<"dups">>, [create, dup_sort]}, {plain, <<"plain">>, [create]}],
                            fun(Fx) -> Fx end, Cases).

fill(Env, Dbi, Pairs) ->
    ok = vonak:write(Env, [{drop, Dbi} | [{put, Dbi, K, V} || {K, V} <- Pairs]]).

%% The kinds of cursor, each a fun that opens one on Dbi and answers the
%% move and count funs of it, and a fun that ends what it opened.
kinds(Env, Dbi) ->
    {ok, Snap} = vonak:ro_txn_begin(Env),
    {ok, Txn} = vonak:txn_begin(Env, ?T),
    Ro = fun() ->
                 {ok, C} = vonak:ro_txn_cursor_open(Snap, Dbi),
                 {fun(Op) -> vonak:ro_txn_cursor_get(C, Op) end, fun() -> vonak:ro_txn_cursor_count(C) end}
         end,
    %% A step through the batched call, answered as a single move is.
    Batch = fun() ->
                    {ok, C} = vonak:ro_txn_cursor_open(Snap, Dbi),
                    Move = fun(Op) when is_atom(Op), Op =/= get_current, Op =/= first, Op =/= last,
                                        Op =/= first_dup, Op =/= last_dup ->
                                   case vonak:ro_txn_cursor_next_n(C, Op, 1) of
                                       {ok, [{K, V}]} -> {ok, K, V};
                                       {ok, []} -> not_found;
                                       Other -> Other
                                   end;
                              (Op) -> vonak:ro_txn_cursor_get(C, Op)
                           end,
                    {Move, fun() -> vonak:ro_txn_cursor_count(C) end}
            end,
    W = fun() ->
                {ok, C} = vonak:txn_cursor_open(Txn, Dbi, ?T),
                {fun(Op) -> vonak:txn_cursor_get(C, Op, ?T) end, fun() -> vonak:txn_cursor_count(C) end}
        end,
    End = fun() -> ok = vonak:ro_txn_abort(Snap), ok = vonak:txn_abort(Txn) end,
    {[{snapshot, Ro}, {batched, Batch}, {write, W}], End}.

with_kinds(Env, Dbi, F) ->
    {Kinds, End} = kinds(Env, Dbi),
    try [F(Kind, New) || {Kind, New} <- Kinds]
    after End()
    end.

%% --- a model of the answers ---------------------------------------------------------

%% The answers of Ops on a new cursor over the sorted pairs Data: a cursor
%% stands on an entry ({at, I}) or nowhere, where a new cursor stands and
%% where a search that found nothing leaves it.
model(Data, Ops) ->
    T = list_to_tuple(Data),
    N = tuple_size(T),
    Key = fun(I) -> element(1, element(I, T)) end,
    Answer = fun(I) -> {K, V} = element(I, T), {ok, K, V} end,
    Find = fun(Pred) -> case [I || I <- lists:seq(1, N), Pred(I)] of [] -> none; Is -> Is end end,
    Place = fun(none) -> {nowhere, not_found}; (I) -> {{at, I}, Answer(I)} end,
    First = fun(none) -> none; (Is) -> hd(Is) end,
    Last = fun(none) -> none; (Is) -> lists:last(Is) end,
    Step = fun(_, nowhere) -> {nowhere, not_found};
              (none, At) -> {At, not_found};
              (I, _) -> {{at, I}, Answer(I)}
           end,
    Move =
        fun({set, K}, _) -> Place(First(Find(fun(I) -> Key(I) =:= K end)));
           ({set_range, K}, _) -> Place(First(Find(fun(I) -> Key(I) >= K end)));
           ({get_both, K, V}, _) -> Place(First(Find(fun(I) -> element(I, T) =:= {K, V} end)));
           ({get_both_range, K, V}, _) ->
                Place(First(Find(fun(I) -> {Key(I), element(2, element(I, T))} >= {K, V}
                                               andalso Key(I) =:= K end)));
           (first, _) -> Place(First(Find(fun(_) -> true end)));
           (last, _) -> Place(Last(Find(fun(_) -> true end)));
           (Op, nowhere) when Op =:= next; Op =:= next_nodup -> Place(First(Find(fun(_) -> true end)));
           (Op, nowhere) when Op =:= prev; Op =:= prev_nodup -> Place(Last(Find(fun(_) -> true end)));
           (_, nowhere) -> {nowhere, not_found};
           (next, {at, I} = At) -> Step(First(Find(fun(J) -> J > I end)), At);
           (prev, {at, I} = At) -> Step(Last(Find(fun(J) -> J < I end)), At);
           (next_dup, {at, I} = At) -> Step(First(Find(fun(J) -> J > I andalso Key(J) =:= Key(I) end)), At);
           (prev_dup, {at, I} = At) -> Step(Last(Find(fun(J) -> J < I andalso Key(J) =:= Key(I) end)), At);
           (next_nodup, {at, I} = At) -> Step(First(Find(fun(J) -> Key(J) > Key(I) end)), At);
           (prev_nodup, {at, I} = At) -> Step(Last(Find(fun(J) -> Key(J) < Key(I) end)), At);
           (first_dup, {at, I} = At) -> Step(First(Find(fun(J) -> Key(J) =:= Key(I) end)), At);
           (last_dup, {at, I} = At) -> Step(Last(Find(fun(J) -> Key(J) =:= Key(I) end)), At);
           (get_current, {at, I} = At) -> Step(I, At)
        end,
    {_, Answers} = lists:foldl(fun(Op, {At, Acc}) -> {At1, A} = Move(Op, At), {At1, [A | Acc]} end,
                               {nowhere, []}, Ops),
    lists:reverse(Answers).

%% --- after a search that found nothing ------------------------------------------------

miss_test_() ->
    fixture([{"every missed search, then every step twice, then first", fun miss_matrix/1},
              {"a step after a missed set on two keys of two values", fun miss_set_steps/1},
              {"a count or a delete after a miss, and the searches that place again", fun miss_then_place/1}]).

misses() ->
    [{set, <<"b">>}, {get_both, <<"b">>, <<"1">>}, {get_both, <<"a">>, <<"9">>},
     {get_both_range, <<"a">>, <<"9">>}, {set_range, <<"f">>}, {set, <<"0">>}].

steps() -> [next, next_dup, prev, prev_dup, next_nodup, prev_nodup, get_current, first_dup, last_dup].

miss_matrix(#{env := Env, dups := Dups}) ->
    fill(Env, Dups, matrix_data()),
    with_kinds(Env, Dups,
               fun(Kind, New) ->
                       [begin
                            {Move, _} = New(),
                            Ops = [Miss, Step, Step, first],
                            ?assertEqual({Kind, Ops, model(matrix_data(), Ops)}, {Kind, Ops, [Move(Op) || Op <- Ops]})
                        end || Miss <- misses(), Step <- steps()]
               end).

%% The shape a random test first found: a miss between and before the keys
%% of a database holding two keys of two values each.
miss_set_steps(#{env := Env, dups := Dups}) ->
    Data = [{<<"a">>, <<"x">>}, {<<"a">>, <<"y">>}, {<<"b">>, <<"x">>}, {<<"b">>, <<"y">>}],
    fill(Env, Dups, Data),
    with_kinds(Env, Dups,
               fun(Kind, New) ->
                       [begin
                            {Move, _} = New(),
                            ?assertEqual({Kind, Miss, not_found}, {Kind, Miss, Move({set, Miss})}),
                            Ops = [{set, Miss}, Step],
                            ?assertEqual({Kind, Ops, model(Data, Ops)}, {Kind, Ops, [Move(Op) || Op <- Ops]})
                        end || Miss <- [<<"aa">>, <<"0">>, <<"c">>], Step <- [next, next_dup, prev, prev_nodup]]
               end).

miss_then_place(#{env := Env, dups := Dups}) ->
    fill(Env, Dups, matrix_data()),
    with_kinds(Env, Dups,
               fun(Kind, New) ->
                       [begin
                            {Move, Count} = New(),
                            not_found = Move(Miss),
                            ?assertEqual({Kind, Miss, not_found}, {Kind, Miss, Count()}),
                            ?assertEqual({Kind, Miss, {ok, <<"c">>, <<"1">>}}, {Kind, Miss, Move({set, <<"c">>})}),
                            ?assertEqual({Kind, Miss, {ok, 2}}, {Kind, Miss, Count()}),
                            ?assertEqual({Kind, Miss, {ok, <<"c">>, <<"2">>}}, {Kind, Miss, Move(next)})
                        end || Miss <- misses()]
               end),
    %% A write cursor deletes nothing after a miss.
    {ok, Txn} = vonak:txn_begin(Env, ?T),
    {ok, C} = vonak:txn_cursor_open(Txn, Dups),
    not_found = vonak:txn_cursor_get(C, {set, <<"b">>}),
    ?assertEqual(not_found, vonak:txn_cursor_delete(C)),
    ?assertEqual(not_found, vonak:txn_cursor_delete(C, [all_dups])),
    ok = vonak:txn_commit(Txn),
    {ok, L} = vonak:fold(Env, Dups, fun(K, V, Acc) -> [{K, V} | Acc] end, []),
    ?assertEqual(matrix_data(), lists:reverse(L)).

%% --- counts and deletes ------------------------------------------------------------

delete_test_() ->
    fixture([{"a count between a delete and the next step moves nothing", fun count_after_delete/1},
             {"the steps after the last key is deleted with all its values", fun all_dups_last_key/1},
             {"all values deleted through one cursor, others through another", fun all_dups_two_cursors/1},
             {"a plain database deletes as before", fun plain_delete/1}]).

%% Runs Ops on a write cursor of Dbi opened in a new transaction, then
%% aborts; the answers.
in_txn(Env, Dbi, Ops) ->
    {ok, Txn} = vonak:txn_begin(Env, ?T),
    {ok, C} = vonak:txn_cursor_open(Txn, Dbi),
    try [run(C, Op) || Op <- Ops]
    after ok = vonak:txn_abort(Txn)
    end.

run(C, count) -> vonak:txn_cursor_count(C);
run(C, delete) -> vonak:txn_cursor_delete(C);
run(C, delete_all) -> vonak:txn_cursor_delete(C, [all_dups]);
run(C, Op) -> vonak:txn_cursor_get(C, Op).

count_after_delete(#{env := Env, dups := Dups}) ->
    fill(Env, Dups, [{<<"k">>, <<"a">>}, {<<"k">>, <<"b">>}, {<<"k">>, <<"c">>}, {<<"z">>, <<"a">>}]),
    K = fun(V) -> {ok, <<"k">>, V} end,
    ?assertEqual([K(<<"a">>), ok, {ok, 2}, K(<<"b">>), K(<<"c">>), not_found],
                 in_txn(Env, Dups, [{set, <<"k">>}, delete, count, next_dup, next_dup, next_dup])),
    ?assertEqual([K(<<"a">>), ok, {ok, 2}, K(<<"b">>), K(<<"c">>), {ok, <<"z">>, <<"a">>}],
                 in_txn(Env, Dups, [{set, <<"k">>}, delete, count, next, next, next])),
    %% Counts anywhere in a walk that deletes as it goes; after a key's last
    %% value the entry that followed is the next key's.
    ?assertEqual([K(<<"a">>), {ok, 3}, ok, {ok, 2}, K(<<"b">>), {ok, 2}, K(<<"c">>), ok, {ok, 1}, not_found],
                 in_txn(Env, Dups, [{set, <<"k">>}, count, delete, count, next, count, next, delete, count,
                                    next_dup])).

all_dups_last_key(#{env := Env, dups := Dups}) ->
    fill(Env, Dups, [{<<"k1">>, <<"a">>}, {<<"k1">>, <<"b">>}, {<<"k2">>, <<"a">>}, {<<"k2">>, <<"b">>}]),
    K1 = fun(V) -> {ok, <<"k1">>, V} end,
    ?assertEqual([{ok, <<"k2">>, <<"b">>}, ok, K1(<<"b">>), K1(<<"a">>), not_found],
                 in_txn(Env, Dups, [last, delete_all, prev, prev, prev])),
    ?assertEqual([{ok, <<"k2">>, <<"b">>}, ok, not_found, not_found, not_found, not_found, K1(<<"b">>)],
                 in_txn(Env, Dups, [last, delete_all, get_current, count, next, next_dup, prev_nodup])),
    %% The first key: the steps go on from the key after it.
    ?assertEqual([K1(<<"a">>), ok, {ok, <<"k2">>, <<"a">>}, {ok, 2}, {ok, <<"k2">>, <<"a">>}, not_found],
                 in_txn(Env, Dups, [first, delete_all, get_current, count, next, prev])),
    ?assertEqual([K1(<<"b">>), ok, {ok, <<"k2">>, <<"a">>}, {ok, <<"k2">>, <<"b">>}],
                 in_txn(Env, Dups, [{get_both, <<"k1">>, <<"b">>}, delete_all, next_nodup, next])),
    %% Deleting again deletes the entry after the key that went.
    ?assertEqual([K1(<<"a">>), ok, ok, {ok, <<"k2">>, <<"b">>}, not_found],
                 in_txn(Env, Dups, [first, delete_all, delete, next, prev])).

all_dups_two_cursors(#{env := Env, dups := Dups}) ->
    fill(Env, Dups, [{<<"k1">>, <<"a">>}, {<<"k1">>, <<"b">>}, {<<"k2">>, <<"a">>}, {<<"k2">>, <<"b">>},
                     {<<"k3">>, <<"a">>}, {<<"k3">>, <<"b">>}]),
    {ok, Txn} = vonak:txn_begin(Env, ?T),
    {ok, A} = vonak:txn_cursor_open(Txn, Dups),
    {ok, B} = vonak:txn_cursor_open(Txn, Dups),
    {ok, <<"k3">>, <<"b">>} = vonak:txn_cursor_get(A, last),
    ok = vonak:txn_cursor_delete(A, [all_dups]),
    {ok, <<"k2">>, <<"a">>} = vonak:txn_cursor_get(B, {set, <<"k2">>}),
    ok = vonak:txn_cursor_delete(B),
    {ok, <<"k1">>, <<"a">>} = vonak:txn_cursor_get(B, first),
    ok = vonak:txn_cursor_delete(B, [all_dups]),
    ?assertEqual({ok, <<"k2">>, <<"b">>}, vonak:txn_cursor_get(A, prev)),
    ?assertEqual(not_found, vonak:txn_cursor_get(A, prev)),
    ok = vonak:txn_commit(Txn),
    ?assertEqual({ok, [{<<"k2">>, <<"b">>}]}, vonak:fold(Env, Dups, fun(K, V, Acc) -> [{K, V} | Acc] end, [])).

plain_delete(#{env := Env, plain := Plain}) ->
    fill(Env, Plain, [{<<"a">>, <<"A">>}, {<<"b">>, <<"B">>}, {<<"c">>, <<"C">>}]),
    ?assertEqual([{ok, <<"c">>, <<"C">>}, ok, {ok, <<"b">>, <<"B">>}, {ok, <<"b">>, <<"B">>}],
                 in_txn(Env, Plain, [last, delete_all, prev, get_current])),
    ?assertEqual([{ok, <<"b">>, <<"B">>}, ok, {ok, <<"c">>, <<"C">>}, {ok, <<"a">>, <<"A">>}],
                 in_txn(Env, Plain, [{set, <<"b">>}, delete, next, {set_range, <<"a">>}])).
