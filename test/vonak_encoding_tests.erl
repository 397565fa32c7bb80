%% Databases with an encoding of their keys and values: every call on such
%% a handle takes and answers terms, keys in term (or numeric) order; the
%% encoding is stored with the database, checked at every open and gone
%% with the database; the native functions take only plain handles; and
%% the key size limit holds for the encoded key.
-module(vonak_encoding_tests).
-include_lib("eunit/include/eunit.hrl").

-import(vonak_test_util, [open/1, rmdir/1]).

-define(BAD_SIZE, {error, {unknown, "MDB_BAD_VALSIZE: Unsupported size of key/DB name/data, or wrong DUPFIXED size"}}).

setup() ->
    {Env, Dir} = open([{max_dbs, 8}, no_sync]),
    {ok, Db} = vonak:db_open(Env, <<"t">>, [create, {key, term}, {value, term}]),
    #{env => Env, db => Db, dir => Dir}.

cleanup(#{env := Env, dir := Dir}) ->
    ok = vonak:env_close(Env),
    rmdir(Dir).

fixture(Cases) ->
    {foreach, fun setup/0, fun cleanup/1,
     [fun(S) -> {Name, {timeout, 60, fun() -> F(S) end}} end || {Name, F} <- Cases]}.

entries(Env, Db) ->
    {ok, L} = vonak:fold(Env, Db, fun(K, V, A) -> [{K, V} | A] end, []),
    lists:reverse(L).

%% --- every call ------------------------------------------------------------------

calls_test_() ->
    fixture([{"single reads and writes, direct and queued", fun single/1},
             {"write transactions and their cursors", fun in_txn/1},
             {"snapshots, their cursors and iterators", fun in_snapshot/1},
             {"batches of write/2, async_write/2 and txn_write/2", fun batches/1},
             {"folds and their options", fun folds/1},
             {"updates of a write transaction of their own", fun updates/1},
             {"a database of uint64 keys", fun uint64_keys/1},
             {"a database of term values only, and one of term keys only", fun halves/1},
             {"dup_sort values", fun dup_values/1}]).

single(#{db := Db}) ->
    Table = [{fun() -> vonak:put(Db, {user, 1}, #{name => "ann"}) end, ok},
             {fun() -> vonak:get(Db, {user, 1}) end, {ok, #{name => "ann"}}},
             {fun() -> vonak:put_new(Db, {user, 1}, x) end, exists},
             {fun() -> vonak:put_new(Db, {user, 2}, [1, 2.0]) end, ok},
             {fun() -> vonak:put(Db, <<"bin">>, <<"v">>, 5000) end, ok},
             {fun() -> vonak:get(Db, <<"bin">>) end, {ok, <<"v">>}},
             {fun() -> vonak:async_put(Db, 1.5, float) end, ok},
             {fun() -> vonak:async_get(Db, 1.5) end, {ok, float}},
             {fun() -> vonak:get(Db, 1.5) end, {ok, float}},
             %% 1 and 1.0 are two keys: exact mode.
             {fun() -> vonak:get(Db, 1) end, not_found},
             {fun() -> vonak:get_many(Db, [{user, 2}, nope, 1.5]) end, [{ok, [1, 2.0]}, not_found, {ok, float}]},
             {fun() -> vonak:delete(Db, {user, 2}, [1, 2.0]) end, ok},
             {fun() -> vonak:delete(Db, {user, 1}) end, ok},
             {fun() -> vonak:delete(Db, {user, 1}) end, not_found},
             {fun() -> vonak:delete(Db, 1.5, float, 5000) end, ok},
             {fun() -> vonak:db_stat(Db) end, {ok, entries, 1}},
             {fun() -> vonak:drop(Db) end, ok},
             {fun() -> vonak:db_stat(Db) end, {ok, entries, 0}}],
    [?assertEqual({N, Want}, {N, stat_entries(Call())})
     || {N, {Call, Want}} <- lists:zip(lists:seq(1, length(Table)), Table)].

stat_entries({ok, #{entries := E}}) -> {ok, entries, E};
stat_entries(Answer) -> Answer.

in_txn(#{env := Env, db := Db}) ->
    {ok, Got} = vonak:transaction(Env, fun(Txn) ->
        ok = vonak:txn_put(Txn, Db, [a, b], {v, 1}),
        ok = vonak:txn_put(Txn, Db, [a], {v, 0}),
        ok = vonak:txn_put(Txn, Db, z, gone),
        ok = vonak:txn_delete(Txn, Db, z),
        {ok, Cur} = vonak:txn_cursor_open(Txn, Db),
        ok = vonak:txn_cursor_put(Cur, [a, c], {v, 2}),
        #{get => vonak:txn_get(Txn, Db, [a, b]),
          set => vonak:txn_cursor_get(Cur, {set, [a]}),
          next => vonak:txn_cursor_get(Cur, next),
          set_range => vonak:txn_cursor_get(Cur, {set_range, [a, b, a]}),
          count_refused => element(1, vonak:txn_cursor_count(Cur)),
          delete => vonak:txn_cursor_delete(Cur),
          after_delete => vonak:txn_get(Txn, Db, [a, c]),
          gone => vonak:txn_get(Txn, Db, z)}
    end),
    ?assertEqual(#{get => {ok, {v, 1}}, set => {ok, [a], {v, 0}}, next => {ok, [a, b], {v, 1}},
                   set_range => {ok, [a, c], {v, 2}}, count_refused => error, delete => ok,
                   after_delete => not_found, gone => not_found}, Got),
    {ok, {v, 1}, Txn} = vonak:update_get(Db, [a, b]),
    ok = vonak:update_put(Txn, Db, [a, b], {v, 10}),
    ?assertEqual({ok, {v, 10}}, vonak:get(Db, [a, b])).

in_snapshot(#{env := Env, db := Db}) ->
    ok = vonak:write(Env, [{put, Db, K, K} || K <- [3, 1, 2, {x}]]),
    {ok, Snap} = vonak:ro_txn_begin(Env),
    ?assertEqual({ok, 2}, vonak:ro_txn_get(Snap, Db, 2)),
    ?assertEqual([{ok, 1}, not_found], vonak:ro_txn_get_many(Snap, Db, [1, 4])),
    {ok, Cur} = vonak:ro_txn_cursor_open(Snap, Db),
    ?assertEqual({ok, 2, 2}, vonak:ro_cursor_get(Cur, {set, 2})),
    ?assertEqual({ok, 3, 3}, vonak:ro_cursor_get(Cur, {set_range, 2.5})),
    ?assertEqual({ok, 1, 1}, vonak:ro_txn_cursor_get(Cur, first)),
    ?assertEqual({ok, [{2, 2}, {3, 3}]}, vonak:ro_txn_cursor_next_n(Cur, next, 2)),
    ?assertMatch({error, {incompatible, _}}, vonak:ro_txn_cursor_count(Cur)),
    ?assertEqual(ok, vonak:ro_txn_cursor_close(Cur)),
    {ok, It} = vonak:iterator(Snap, Db, [reverse, {stop, 1}]),
    ?assertEqual({ok, {x}, {x}}, vonak:iterator_next(It)),
    ?assertEqual({ok, [{3, 3}, {2, 2}]}, vonak:iterator_next(It, 5)),
    ?assertEqual(done, vonak:iterator_next(It)),
    ?assertEqual(ok, vonak:iterator_close(It)),
    %% A strict move with a key of the database's own kind.
    {ok, Cur2} = vonak:ro_txn_cursor_open(Snap, Db),
    ?assertEqual({ok, 3, 3}, vonak:ro_cursor_get(Cur2, {set, 3})).

batches(#{env := Env, db := Db}) ->
    {ok, Plain} = vonak:db_open(Env, <<"plain">>, [create]),
    Ops = [{put, Db, {k, 1}, one}, {put, Plain, <<"p">>, <<"1">>}, {put_new, Db, {k, 2}, two},
           {put, Db, {k, 3}, three, []}, {delete, Db, {k, 3}}, {delete, Db, {k, 2}, two}],
    ?assertEqual(ok, vonak:write(Env, Ops)),
    ?assertEqual([{{k, 1}, one}], entries(Env, Db)),
    ?assertEqual({error, {1, exists}}, vonak:write(Env, [{put_new, Db, {k, 1}, x}], 5000)),
    ?assertEqual(ok, vonak:async_write(Env, [{put, Db, {k, 4}, four}, {drop, Plain}])),
    ?assertEqual(not_found, vonak:get(Plain, <<"p">>)),
    {ok, ok} = vonak:transaction(Env, fun(Txn) -> vonak:txn_write(Txn, [{put, Db, {k, 5}, five}]) end),
    ?assertEqual([{{k, 1}, one}, {{k, 4}, four}, {{k, 5}, five}], entries(Env, Db)),
    %% A bad batch is refused whole, with handles of both kinds in it.
    [?assertError(badarg, vonak:write(Env, Bad))
     || Bad <- [[{put, Db, {k, 6}, six}, {put, Plain, not_a_binary, <<>>}],
                [{put, Db, maps:from_list([{K, K} || K <- lists:seq(1, 40)]), x}],
                [{put, Db, a, b} | tail]]],
    ?assertEqual(not_found, vonak:get(Db, {k, 6})).

folds(#{env := Env, db := Db}) ->
    Keys = [1, 2, 10, 256, -1, a, {1, 2}, [], "str", <<"bin">>, 1.5, {user, 1}, {user, 2}, {users, 1},
            [x, y], [x | y]],
    ok = vonak:write(Env, [{put, Db, K, v} || K <- Keys]),
    Sorted = lists:sort(Keys),
    KeysOf = fun(Opts) ->
                     {ok, L} = vonak:fold(Env, Db, fun(K, _, A) -> [K | A] end, [], Opts),
                     lists:reverse(L)
             end,
    Table = [{[], Sorted},
             {[{start, a}], [K || K <- Sorted, K >= a]},
             {[{start_after, 10}, {stop, a}], [256]},
             {[{prefix, {user, '_'}}], [{user, 1}, {user, 2}]},
             {[{prefix, [x | '_']}], [[x | y], [x, y]]},
             {[{prefix, {'_', 1}}], [{1, 2}, {user, 1}, {user, 2}, {users, 1}]},
             {[reverse, {limit, 3}], lists:sublist(lists:reverse(Sorted), 3)},
             {[reverse, {start, 2}], [2, 1.5, 1, -1]}],
    [?assertEqual({Opts, Want}, {Opts, KeysOf(Opts)}) || {Opts, Want} <- Table],
    %% The order is the term order, numbers by value.
    ?assertEqual(Sorted, KeysOf([])),
    %% A start key that is not a list, without options.
    ?assertEqual({ok, length([K || K <- Sorted, K >= {user, 2}])},
                 vonak:fold(Env, Db, fun(_, _, A) -> A + 1 end, 0, {user, 2})),
    {ok, Snap} = vonak:ro_txn_begin(Env),
    ?assertEqual({ok, [10, 2, 1.5]}, vonak:ro_txn_fold(Snap, Db, fun(K, _, A) -> [K | A] end, [],
                                                         [{start_after, 1}, {limit, 3}])),
    ?assertEqual({ok, {ok, 2}}, vonak:transaction(Env, fun(Txn) ->
        vonak:txn_fold(Txn, Db, fun(_, _, A) -> A + 1 end, 0, [{prefix, {user, '_'}}])
    end)),
    ?assertError(badarg, vonak:fold(Env, Db, fun(_, _, A) -> A end, 0, [{start, maps:from_list([{K, K} || K <- lists:seq(1, 40)])}])),
    ?assertError(badarg, vonak:fold(Env, Db, fun(_, _, A) -> A end, 0, [{first, 1}])).

updates(#{db := Db}) ->
    ok = vonak:put(Db, {n}, 1),
    ?assertEqual({ok, 1}, vonak:replace(Db, {n}, 2)),
    ?assertEqual(not_found, vonak:replace(Db, {m}, #{})),
    ?assertEqual({mismatch, 2}, vonak:put_if(Db, {n}, 1, 3)),
    ?assertEqual(ok, vonak:put_if(Db, {n}, 2, 3)),
    %% A map compares by its one encoding, however it was built.
    ok = vonak:put(Db, {m}, maps:from_list([{I, I} || I <- lists:seq(1, 40)])),
    ?assertEqual(ok, vonak:put_if(Db, {m}, maps:from_list([{I, I} || I <- lists:seq(40, 1, -1)]), x)),
    ?assertEqual({ok, x}, vonak:get(Db, {m})),
    ?assertEqual({ok, 3}, vonak:pop(Db, {n})),
    ?assertEqual(not_found, vonak:pop(Db, {n}, 5000)),
    ok = vonak:put(Db, {r, 1}, a),
    ok = vonak:put(Db, {r, 2}, b),
    ok = vonak:put(Db, {s, 1}, c),
    ?assertEqual({ok, 2}, vonak:delete_range(Db, {prefix, {r, '_'}})),
    ?assertEqual({ok, 0}, vonak:delete_range(Db, {prefix, {r, '_'}}, 5000)),
    ?assertEqual({ok, 1}, vonak:delete_range(Db, {s, 0}, {s, 2})),
    ?assertEqual({ok, 1}, vonak:delete_range(Db, {m}, {n}, infinity)),
    ?assertEqual({ok, #{entries => 0}}, stat(Db)).

stat(Db) ->
    {ok, #{entries := E}} = vonak:db_stat(Db),
    {ok, #{entries => E}}.

uint64_keys(#{env := Env}) ->
    {ok, U} = vonak:db_open(Env, <<"u">>, [create, {key, uint64}]),
    Keys = [300, 2, 1 bsl 63, 70000, 0, 16#FFFFFFFFFFFFFFFF, 255, 256],
    ok = vonak:write(Env, [{put, U, K, <<K:64>>} || K <- Keys]),
    ?assertEqual([{K, <<K:64>>} || K <- lists:sort(Keys)], entries(Env, U)),
    ?assertEqual({ok, [255, 256, 300]},
                 vonak:fold(Env, U, fun(K, _, A) -> [K | A] end, [], [reverse, {start, 300}, {stop, 3}])),
    ?assertEqual({ok, 2}, vonak:delete_range(U, 250, 300)),
    [?assertError(badarg, Call())
     || Call <- [fun() -> vonak:put(U, -1, <<>>) end,
                 fun() -> vonak:put(U, 1 bsl 64, <<>>) end,
                 fun() -> vonak:get(U, <<1:64>>) end,
                 fun() -> vonak:get(U, 1.0) end,
                 fun() -> vonak:delete_range(U, {prefix, <<0>>}) end,
                 fun() -> vonak:fold(Env, U, fun(_, _, A) -> A end, 0, [{prefix, 1}]) end,
                 fun() -> vonak:fold(Env, U, fun(_, _, A) -> A end, 0, [{start, -1}]) end]],
    %% Values stay binaries.
    ?assertEqual({ok, <<2:64>>}, vonak:get(U, 2)).

halves(#{env := Env}) ->
    {ok, V} = vonak:db_open(Env, <<"v">>, [create, {value, term}]),
    ok = vonak:put(V, <<"k">>, {any, "term"}),
    ?assertEqual({ok, {any, "term"}}, vonak:get(V, <<"k">>)),
    ?assertEqual({ok, [{<<"k">>, {any, "term"}}]},
                 vonak:fold(Env, V, fun(K, Val, A) -> [{K, Val} | A] end, [], [{prefix, <<"k">>}])),
    ?assertError(badarg, vonak:put(V, not_a_binary, x)),
    {ok, K} = vonak:db_open(Env, <<"k">>, [create, {key, term}, {value, binary}]),
    ok = vonak:put(K, {any}, <<"bytes">>),
    ?assertEqual({ok, <<"bytes">>}, vonak:get(K, {any})),
    ?assertError(badarg, vonak:put(K, {any}, not_a_binary)).

dup_values(#{env := Env}) ->
    {ok, D} = vonak:db_open(Env, <<"dups">>, [create, dup_sort, {key, term}, {value, term}]),
    ok = vonak:write(Env, [{put, D, k, V} || V <- [b, a, {c}, 1]]),
    {ok, Snap} = vonak:ro_txn_begin(Env),
    {ok, Cur} = vonak:ro_txn_cursor_open(Snap, D),
    ?assertEqual({ok, k, a}, vonak:ro_cursor_get(Cur, {get_both, k, a})),
    ?assertEqual({ok, 4}, vonak:ro_txn_cursor_count(Cur)),
    ?assertEqual(ok, vonak:delete(D, k, {c})),
    {ok, Values} = vonak:fold(Env, D, fun(_, Val, A) -> [Val | A] end, []),
    ?assertEqual([1, a, b], lists:sort(Values)).

%% --- the stored encoding -----------------------------------------------------------

stored_test_() ->
    fixture([{"a later open must ask for the same encoding", fun reopen/1},
             {"a database made without one has none", fun made_plain/1},
             {"db_delete takes it away", fun deleted/1},
             {"drop/1 of the unnamed database keeps it", fun unnamed_drop/1},
             {"the unnamed database takes none", fun unnamed/1}]).

reopen(#{env := Env, db := Db, dir := Dir}) ->
    ok = vonak:put(Db, {k}, v),
    Refused = [[], [{key, binary}, {value, binary}], [{key, term}], [{value, term}],
               [{key, uint64}, {value, term}]],
    [?assertMatch({Flags, {error, {incompatible, "the database has term keys and term values" ++ _}}},
                  {Flags, vonak:db_open(Env, <<"t">>, Flags)}) || Flags <- Refused],
    ?assertMatch({error, {incompatible, _}}, vonak_test_util:db(Env, <<"t">>, [])),
    {ok, Again} = vonak:db_open(Env, <<"t">>, [{value, term}, {key, term}]),
    ?assertEqual({ok, v}, vonak:get(Again, {k})),
    %% After the file is closed and opened again, in another handle too.
    ok = vonak:env_close(Env),
    {Env2, _} = vonak_test_util:open(Dir, [{max_dbs, 8}]),
    try
        ?assertMatch({error, {incompatible, _}}, vonak:db_open(Env2, <<"t">>, [])),
        {ok, Third} = vonak:db_open(Env2, <<"t">>, [{key, term}, {value, term}]),
        ?assertEqual({ok, v}, vonak:get(Third, {k})),
        {Env3, _} = vonak_test_util:open(Dir, [{max_dbs, 8}]),
        ?assertMatch({error, {incompatible, _}}, vonak:db_open(Env3, <<"t">>, [{key, uint64}])),
        ok = vonak:env_close(Env3)
    after
        ok = vonak:env_close(Env2)
    end,
    %% The fixture's cleanup closes its environment again: a no-op.
    ok.

made_plain(#{env := Env}) ->
    {ok, P} = vonak:db_open(Env, <<"p">>, [create]),
    ok = vonak:put(P, <<"k">>, <<"v">>),
    ?assertMatch({error, {incompatible, "the database has binary keys and binary values, the open asked for term keys"
                          ++ _}}, vonak:db_open(Env, <<"p">>, [create, {key, term}])),
    ?assertMatch({ok, _}, vonak:db_open(Env, <<"p">>, [create, {key, binary}])).

deleted(#{env := Env, db := Db}) ->
    ok = vonak:put(Db, {k}, v),
    ok = vonak:db_delete(Db),
    ?assertEqual({error, db_deleted}, vonak:get(Db, {k})),
    {ok, Plain} = vonak:db_open(Env, <<"t">>, [create]),
    ok = vonak:put(Plain, <<"k">>, <<"v">>),
    ok = vonak:db_delete(Plain),
    {ok, Ints} = vonak:db_open(Env, <<"t">>, [create, {key, uint64}]),
    ?assertEqual(ok, vonak:put(Ints, 7, <<>>)),
    %% Nothing is left in the unnamed database but the records.
    Main = vonak_test_util:db(Env),
    {ok, Records} = vonak:fold(Env, Main, fun(K, _, A) -> [K | A] end, []),
    ?assertEqual([<<"t">>, <<0, "t">>], Records).

unnamed_drop(#{env := Env, db := Db}) ->
    Main = vonak_test_util:db(Env),
    ok = vonak:put(Main, <<"plain">>, <<"v">>),
    ok = vonak:put(Db, {k}, v),
    ok = vonak:drop(Main),
    ?assertEqual(not_found, vonak:get(Main, <<"plain">>)),
    ?assertEqual({ok, v}, vonak:get(Db, {k})),
    ?assertMatch({error, {incompatible, _}}, vonak:db_open(Env, <<"t">>, [])).

unnamed(#{env := Env}) ->
    [?assertError(badarg, vonak:db_open(Env, Flags))
     || Flags <- [[{key, term}], [{value, term}], [{key, uint64}]]],
    ?assertError(badarg, vonak:db_open(Env, <<"x">>, [{key, atom}])),
    ?assertError(badarg, vonak:db_open(Env, <<"x">>, [{value, uint64}])),
    ?assertError(badarg, vonak_test_util:db(Env, <<>>, [{key, term}])),
    ?assertMatch({ok, _}, vonak:db_open(Env, [{key, binary}])),
    {'EXIT', {badarg, [{vonak, db_open, _, Info} | _]}} = catch vonak:db_open(Env, [{key, term}]),
    #{cause := {unnamed_encoding, _}} = proplists:get_value(error_info, Info).

%% --- plain handles only, and sizes ---------------------------------------------------

native_test_() ->
    fixture([{"nif_ functions refuse a handle with an encoding", fun native_refuses/1},
             {"keys up to 511 encoded bytes", fun key_sizes/1},
             {"a name of 511 bytes takes no encoding", fun long_name/1}]).

native_refuses(#{env := Env, db := Db}) ->
    {ok, Snap} = vonak:ro_txn_begin(Env),
    {ok, Cur} = vonak:ro_txn_cursor_open(Snap, Db),
    {ok, It} = vonak:iterator(Snap, Db, []),
    R = make_ref(),
    [?assertError(badarg, Call())
     || Call <- [fun() -> vonak:nif_get(Db, <<"k">>) end,
                 fun() -> vonak:nif_put(R, Db, <<"k">>, <<"v">>) end,
                 fun() -> vonak:nif_delete(R, Db, <<"k">>) end,
                 fun() -> vonak:nif_async_put(R, Db, <<"k">>, <<"v">>) end,
                 fun() -> vonak:nif_async_get(R, Db, <<"k">>) end,
                 fun() -> vonak:nif_ro_txn_get(Snap, Db, <<"k">>) end,
                 fun() -> vonak:nif_get_many(Db, [<<"k">>]) end,
                 fun() -> vonak:nif_ro_txn_cursor_open(Snap, Db) end,
                 fun() -> vonak:nif_ro_txn_cursor_get(Cur, first) end,
                 fun() -> vonak:nif_ro_txn_cursor_next_n(Cur, next, 1) end,
                 fun() -> vonak:nif_iterator(Snap, Db, []) end,
                 fun() -> vonak:nif_iterator_next(It) end,
                 fun() -> vonak:nif_db_stat(Db) end,
                 fun() -> vonak:nif_replace(R, Db, <<"k">>, <<"v">>) end,
                 fun() -> vonak:nif_put_if(R, Db, <<"k">>, <<"v">>, <<"w">>) end,
                 fun() -> vonak:nif_delete_range(R, Db, {prefix, <<>>}) end,
                 fun() -> vonak:nif_write(R, Env, [{put, Db, <<"k">>, <<"v">>}]) end,
                 fun() -> vonak:nif_db_delete(R, Db) end]].

%% A binary of N bytes without zeros encodes to N + 3 bytes.
key_sizes(#{db := Db}) ->
    Fits = binary:copy(<<"k">>, 508),
    ?assertEqual(511, byte_size(vonak_key:encode(Fits))),
    ?assertEqual(ok, vonak:put(Db, Fits, v)),
    ?assertEqual({ok, v}, vonak:get(Db, Fits)),
    TooLong = binary:copy(<<"k">>, 509),
    ?assertEqual({error, {key_too_large, 512}}, vonak_key:validate(TooLong)),
    [?assertEqual(?BAD_SIZE, Call())
     || Call <- [fun() -> vonak:put(Db, TooLong, v) end,
                 fun() -> vonak:get(Db, TooLong) end,
                 fun() -> vonak:replace(Db, TooLong, v) end]],
    ?assertEqual([?BAD_SIZE], vonak:get_many(Db, [TooLong])),
    %% A map too large for a key is no key at all.
    Big = maps:from_list([{I, I} || I <- lists:seq(1, 33)]),
    {'EXIT', {badarg, [{vonak, put, _, Info} | _]}} = catch vonak:put(Db, Big, v),
    ?assertMatch(#{cause := {bad_key, {term, Big}}, argument := 2}, proplists:get_value(error_info, Info)).

long_name(#{env := Env}) ->
    Name = binary:copy(<<"n">>, 511),
    ?assertEqual(?BAD_SIZE, vonak:db_open(Env, Name, [create, {key, term}])),
    {ok, Plain} = vonak:db_open(Env, Name, [create]),
    ok = vonak:put(Plain, <<"k">>, <<"v">>),
    ?assertEqual(ok, vonak:db_delete(Plain)).
