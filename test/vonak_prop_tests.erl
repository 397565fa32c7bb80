%% Random sequences of writes, reads, transactions, cursors and snapshots
%% checked against a map; PropEr shrinks a divergence to a minimal sequence.
-module(vonak_prop_tests).
-include_lib("proper/include/proper.hrl").
-include_lib("eunit/include/eunit.hrl").

-export([run/1]).

model_test_() ->
    {timeout, 60, fun() -> ?assertMatch(#{divergences := 0}, run(150)) end}.

%% Returns the figures of NumTests sequences.
run(NumTests) ->
    {Env, Dir} = vonak_test_util:open([{map_size, 64 bsl 20}, no_sync]),
    Dbi = vonak_test_util:db(Env),
    Count = counters:new(1, []),
    Ok = proper:quickcheck(prop_model(Env, Dbi, Count), [{numtests, NumTests}, {to_file, user}]),
    ok = vonak:env_close(Env),
    vonak_test_util:rmdir(Dir),
    #{sequences => NumTests, commands => counters:get(Count, 1),
      divergences => case Ok of true -> 0; _ -> 1 end}.

key() -> oneof([<<"a">>, <<"b">>, <<"c">>, <<"d">>, non_empty(binary(4))]).
val() -> binary().

write() -> oneof([{put, key(), val()}, {delete, key()}, {put_new, key(), val()}, {async_put, key(), val()}]).

cmd() ->
    frequency([{6, write()}, {3, {get, key()}}, {2, {async_get, key()}},
               {2, {txn, list(oneof([{put, key(), val()}, {get, key()}, {cursor_put, key(), val()}, scan])),
                    oneof([commit, abort])}},
               {2, {rmw, key(), val()}}, {1, scan}, {1, {scan_from, key()}},
               {2, {snapshot, list(write())}}]).

prop_model(Env, Dbi, Count) ->
    ?FORALL(Cmds, list(cmd()),
            begin
                ok = vonak:drop(Dbi),
                counters:add(Count, 1, length(Cmds)),
                R = (catch lists:foldl(fun(C, M) -> step(C, M, Env, Dbi) end, #{}, Cmds)),
                ?WHENFAIL(io:format(user, "diverged: ~p~n", [R]), is_map(R))
            end).

expect(Got, Got, M) -> M;
expect(Got, Want, _) -> throw({diverged, Got, Want}).

q(F) -> vonak_test_util:q(F).

lookup(K, M) -> case M of #{K := V} -> {ok, V}; _ -> not_found end.

step({put, K, V}, M, _, D) -> expect(vonak:put(D, K, V), ok, M#{K => V});
step({async_put, K, V}, M, _, D) -> expect(q(fun(R) -> vonak:nif_async_put(R, D, K, V) end), ok, M#{K => V});
step({delete, K}, M, _, D) ->
    expect(vonak:delete(D, K), case M of #{K := _} -> ok; _ -> not_found end, maps:remove(K, M));
step({put_new, K, V}, M, _, D) ->
    case M of
        #{K := _} -> expect(vonak:put_new(D, K, V), exists, M);
        _ -> expect(vonak:put_new(D, K, V), ok, M#{K => V})
    end;
step({get, K}, M, _, D) -> expect(vonak:get(D, K), lookup(K, M), M);
step({async_get, K}, M, _, D) -> expect(q(fun(R) -> vonak:nif_async_get(R, D, K) end), lookup(K, M), M);
step(scan, M, E, D) -> expect(scan(E, D), lists:sort(maps:to_list(M)), M);
step({scan_from, K}, M, E, D) ->
    {ok, L} = vonak:fold(E, D, fun(K1, V, A) -> [{K1, V} | A] end, [], K),
    expect(lists:reverse(L), [KV || {K1, _} = KV <- lists:sort(maps:to_list(M)), K1 >= K], M);
step({rmw, K, V}, M, _, D) ->
    case q(fun(R) -> vonak:nif_update_get(R, D, K) end) of
        {ok, Old, Txn} ->
            expect({ok, Old}, lookup(K, M), M),
            expect(q(fun(R) -> vonak:nif_update_put(R, Txn, D, K, V) end), ok, M#{K => V});
        Other -> expect(Other, lookup(K, M), M)
    end;
step({txn, Ops, End}, M, E, D) ->
    {ok, Txn} = q(fun(R) -> vonak:nif_txn_begin(R, E) end),
    {ok, Cur} = q(fun(R) -> vonak:nif_txn_cursor_open(R, Txn, D) end),
    Local = lists:foldl(fun(Op, L) -> txn_step(Op, L, Txn, Cur, D) end, M, Ops),
    case End of
        commit -> expect(q(fun(R) -> vonak:nif_txn_commit(R, Txn) end), ok, Local);
        abort -> expect(q(fun(R) -> vonak:nif_txn_abort(R, Txn) end), ok, M)
    end;
step({snapshot, Writes}, M, E, D) ->
    {ok, T} = vonak:ro_txn_begin(E),
    M1 = lists:foldl(fun(W, A) -> step(W, A, E, D) end, M, Writes),
    %% The snapshot still sees the state before the writes.
    [expect(vonak:ro_txn_get(T, D, K), lookup(K, M), M) || K <- maps:keys(M1) ++ maps:keys(M)],
    {ok, C} = vonak:ro_txn_cursor_open(T, D),
    expect(ro_walk(C, vonak:ro_txn_cursor_get(C, first)), lists:sort(maps:to_list(M)), M),
    ok = vonak:ro_txn_abort(T),
    M1.

txn_step({put, K, V}, L, Txn, _Cur, D) -> expect(q(fun(R) -> vonak:nif_txn_put(R, Txn, D, K, V) end), ok, L#{K => V});
txn_step({cursor_put, K, V}, L, _Txn, Cur, _D) -> expect(q(fun(R) -> vonak:nif_txn_cursor_put(R, Cur, K, V) end), ok, L#{K => V});
txn_step({get, K}, L, Txn, _Cur, D) -> expect(q(fun(R) -> vonak:nif_txn_get(R, Txn, D, K) end), lookup(K, L), L);
txn_step(scan, L, _Txn, Cur, _D) -> expect(txn_walk(Cur, q(fun(R) -> vonak:nif_txn_cursor_get(R, Cur, first) end)), lists:sort(maps:to_list(L)), L).

scan(E, D) ->
    {ok, L} = vonak:fold(E, D, fun(K, V, A) -> [{K, V} | A] end, []),
    lists:reverse(L).

ro_walk(C, {ok, K, V}) -> [{K, V} | ro_walk(C, vonak:ro_txn_cursor_get(C, next))];
ro_walk(_, not_found) -> [].

txn_walk(C, {ok, K, V}) -> [{K, V} | txn_walk(C, q(fun(R) -> vonak:nif_txn_cursor_get(R, C, next) end))];
txn_walk(_, not_found) -> [].
