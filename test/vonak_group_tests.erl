%% Group commit: the queued writes (async_put, async_write) that the worker
%% finds waiting together share one transaction and one commit. A write that
%% fails on its own is answered with its error and leaves the others
%% applied; reads and transactions queued between writes see the writes
%% queued before them; {group_commit, false} gives each write its own
%% commit; a close answers every write exactly once.
%%
%% The writes of a test are queued while a write transaction is open: the
%% worker serves only that transaction then, so when it commits the worker
%% finds all of them waiting, in the order they were queued.
-module(vonak_group_tests).
-include_lib("eunit/include/eunit.hrl").

-import(vonak_test_util, [open/1, open/2, with_env/3, db/1, rmdir/1, send/1, await/1, send_put/3, send_get/2,
                          send_write/2]).

-define(T, 10000).

%% --- helpers ---------------------------------------------------------------

last_txn(Env) ->
    {ok, #{last_txn_id := Id}} = vonak:env_info(Env),
    Id.

%% Queues the calls of Queue() while a write transaction with one put of its
%% own is open, then commits it; returns the replies in queue order and the
%% number of commits the queued writes took.
queued_together(Env, Dbi, Queue) ->
    Before = last_txn(Env),
    {ok, T} = vonak:txn_begin(Env),
    ok = vonak:txn_put(T, Dbi, <<"held">>, <<"1">>),
    Refs = Queue(),
    ok = vonak:txn_commit(T),
    Replies = [await(R) || R <- Refs],
    %% A barrier: the worker is done with them once this is answered.
    _ = await(send(fun(R) -> vonak:nif_async_get(R, Dbi, <<"held">>) end)),
    {Replies, last_txn(Env) - Before - 1}.


key(I) -> <<"k", (integer_to_binary(I))/binary>>.

%% --- one write fails on its own ------------------------------------------------

%% Twenty writes before and twenty after a write that fails: that write gets
%% its own error, every other one ok, and the others are stored. A failure
%% that leaves LMDB's transaction as it was costs nothing; one that may have
%% applied part of the write or broke the transaction (a value too big for
%% the map marks it failed) has the writes before it applied again in a new
%% transaction, and the rest go in a second commit.
one_failing_write_test_() ->
    Long = binary:copy(<<"k">>, 512),
    Big = binary:copy(<<"v">>, 2 bsl 20),
    Cases =
        [{"a key too long", fun(_E, M) -> send_put(M, Long, <<"v">>) end,
          fun(R) -> match_text(R, "MDB_BAD_VALSIZE") end, 1},
         {"an empty key in a batch", fun(E, M) -> send_write(E, [{put, M, <<>>, <<"v">>}]) end,
          fun({error, {1, {_, "MDB_BAD_VALSIZE" ++ _}}}) -> true; (_) -> false end, 1},
         {"put_new of a key that is there", fun(E, M) -> send_write(E, [{put_new, M, <<"seed">>, <<"v">>}]) end,
          fun(R) -> R =:= {error, {1, exists}} end, 1},
         {"a batch whose second write fails",
          fun(E, M) -> send_write(E, [{put, M, <<"half">>, <<"v">>}, {put_new, M, <<"seed">>, <<"v">>}]) end,
          fun(R) -> R =:= {error, {2, exists}} end, 2},
         {"a value too big for the map", fun(_E, M) -> send_put(M, <<"big">>, Big) end,
          fun(R) -> match({error, {map_full, '_'}}, R) end, 2},
         {"a batch too big for the map",
          fun(E, M) -> send_write(E, [{put, M, <<"half">>, <<"v">>}, {put, M, <<"big">>, Big}]) end,
          fun(R) -> match({error, {2, {map_full, '_'}}}, R) end, 2}],
    [{Name, fun() ->
          with_env([{map_size, 1 bsl 20}], [], fun(#{env := Env, main := M}) ->
              ok = vonak:put(M, <<"seed">>, <<"s">>),
              {Replies, Commits} =
                  queued_together(Env, M, fun() ->
                      Before = [send_put(M, key(I), <<"b">>) || I <- lists:seq(1, 20)],
                      Failing = Bad(Env, M),
                      After = [send_write(Env, [{put, M, key(I), <<"a">>}, {delete, M, <<"none">>}])
                               || I <- lists:seq(21, 40)],
                      Before ++ [Failing | After]
                  end),
              {Good1, [Failed | Good2]} = lists:split(20, Replies),
              ?assert(Check(Failed)),
              ?assertEqual([ok || _ <- Good1 ++ Good2], Good1 ++ Good2),
              ?assertEqual([{ok, V} || I <- lists:seq(1, 40), V <- [if I =< 20 -> <<"b">>; true -> <<"a">> end]],
                           [vonak:get(M, key(I)) || I <- lists:seq(1, 40)]),
              ?assertEqual({ok, <<"s">>}, vonak:get(M, <<"seed">>)),
              ?assertEqual([not_found, not_found], [vonak:get(M, K) || K <- [<<"half">>, <<"big">>]]),
              ?assertEqual(ExpectedCommits, Commits)
          end)
      end} || {Name, Bad, Check, ExpectedCommits} <- Cases].

match_text({error, {_, Text}}, Prefix) -> lists:prefix(Prefix, Text);
match_text(_, _) -> false.

%% Tuples compared with '_' standing for anything.
match('_', _) -> true;
match(P, X) when is_tuple(P), is_tuple(X), tuple_size(P) =:= tuple_size(X) ->
    lists:all(fun({A, B}) -> match(A, B) end, lists:zip(tuple_to_list(P), tuple_to_list(X)));
match(P, X) -> P =:= X.

%% Several failures in one group, of both kinds, with writes between them.
many_failures_test() ->
    with_env([{map_size, 1 bsl 20}], [], fun(#{env := Env, main := M}) ->
        ok = vonak:put(M, <<"seed">>, <<"s">>),
        Big = binary:copy(<<"v">>, 2 bsl 20),
        Bad = [fun() -> send_put(M, <<"big">>, Big) end,
               fun() -> send_write(Env, [{put_new, M, <<"seed">>, <<"x">>}]) end,
               fun() -> send_write(Env, [{put, M, <<"half">>, <<"x">>}, {put, M, <<"big">>, Big}]) end],
        {Replies, _} =
            queued_together(Env, M, fun() ->
                lists:append([[send_put(M, key(I), <<"v">>), (lists:nth(I rem 3 + 1, Bad))()]
                              || I <- lists:seq(1, 30)])
            end),
        Good = [R || {I, R} <- lists:enumerate(Replies), I rem 2 =:= 1],
        Failed = [R || {I, R} <- lists:enumerate(Replies), I rem 2 =:= 0],
        ?assertEqual([ok || _ <- Good], Good),
        ?assertEqual([], [R || R <- Failed, element(1, R) =/= error]),
        ?assertEqual([{ok, <<"v">>} || _ <- lists:seq(1, 30)], [vonak:get(M, key(I)) || I <- lists:seq(1, 30)]),
        ?assertEqual([not_found, not_found], [vonak:get(M, K) || K <- [<<"half">>, <<"big">>]])
    end).

%% --- sharing and not sharing --------------------------------------------------

%% Fifty writes waiting together take one commit with group commit, and one
%% each without; the answers and the data are the same either way. A group is
%% bounded: three thousand puts take more than one commit.
commits_test_() ->
    Cases = [{"grouped", [], 50, 1, 1},
             {"group_commit false", [{group_commit, false}], 50, 50, 50},
             {"more than a group holds", [no_sync], 3000, 2, 3000 div 2}],
    [{Name, fun() ->
          with_env(Options, [], fun(#{env := Env, main := M}) ->
              {Replies, Commits} =
                  queued_together(Env, M, fun() ->
                      [case I rem 2 of
                           0 -> send_put(M, key(I), <<"v">>);
                           1 -> send_write(Env, [{put, M, key(I), <<"v">>}])
                       end || I <- lists:seq(1, N)]
                  end),
              ?assertEqual([ok || _ <- lists:seq(1, N)], Replies),
              ?assertEqual({ok, N + 1}, entries(M)),
              ?assert(Commits >= Min andalso Commits =< Max)
          end)
      end} || {Name, Options, N, Min, Max} <- Cases].

entries(M) ->
    {ok, #{entries := E}} = vonak:db_stat(M),
    {ok, E}.

group_commit_option_test() ->
    Dir = vonak_test_util:tmpdir(),
    [?assertError(badarg, vonak:env_open(Dir, [{group_commit, X}])) || X <- [yes, 1, "true", undefined]],
    rmdir(Dir).

%% --- order ------------------------------------------------------------------------

%% Reads and a transaction queued between writes see exactly the writes
%% queued before them; the writes queued after the transaction wait for its
%% end.
queue_order_test() ->
    with_env([], [], fun(#{env := Env, main := M}) ->
        Parent = self(),
        {Replies, _} =
            queued_together(Env, M, fun() ->
                R1 = send_get(M, <<"k">>),
                R2 = send_put(M, <<"k">>, <<"1">>),
                R3 = send_get(M, <<"k">>),
                R4 = send_write(Env, [{put, M, <<"k">>, <<"2">>}, {put, M, <<"j">>, <<"2">>}]),
                R5 = send_get(M, <<"k">>),
                R6 = send_write(Env, [{delete, M, <<"k">>}]),
                R7 = send_get(M, <<"k">>),
                %% The transaction is granted to a helper process, which
                %% reads in it and commits; then the last put runs.
                Helper = spawn_link(fun() ->
                    receive go -> ok after ?T -> exit(no_go) end,
                    Ref = make_ref(),
                    ok = vonak:nif_txn_begin(Ref, Env),
                    Parent ! {queued, self()},
                    {ok, T} = receive {vonak, Ref, X} -> X after ?T -> exit(no_grant) end,
                    Parent ! {helper_saw, vonak:txn_get(T, M, <<"j">>), vonak:txn_get(T, M, <<"last">>)},
                    ok = vonak:txn_put(T, M, <<"j">>, <<"3">>),
                    ok = vonak:txn_commit(T)
                end),
                Helper ! go,
                receive {queued, Helper} -> ok after ?T -> erlang:error(helper_not_queued) end,
                R8 = send_put(M, <<"last">>, <<"4">>),
                R9 = send_get(M, <<"j">>),
                [R1, R2, R3, R4, R5, R6, R7, R8, R9]
            end),
        ?assertEqual([not_found, ok, {ok, <<"1">>}, ok, {ok, <<"2">>}, ok, not_found, ok, {ok, <<"3">>}],
                     Replies),
        receive {helper_saw, J, Last} -> ?assertEqual({{ok, <<"2">>}, not_found}, {J, Last})
        after ?T -> erlang:error(no_helper)
        end
    end).

%% --- many writers -------------------------------------------------------------------

%% With default durability, sixteen processes writing one put at a time share
%% commits; every answered put is stored.
concurrent_writers_share_commits_test_() ->
    {timeout, 60, fun() ->
        with_env([], [], fun(#{env := Env, main := M}) ->
            Before = last_txn(Env),
            Parent = self(),
            Pids = [spawn_link(fun() ->
                                   [ok = vonak:async_put(M, <<W:8, I:16>>, <<"v">>) || I <- lists:seq(1, 40)],
                                   [ok = vonak:async_write(Env, [{put, M, <<W:8, I:16>>, <<"w">>}])
                                    || I <- lists:seq(41, 50)],
                                   Parent ! {done, self()}
                               end) || W <- lists:seq(1, 16)],
            [receive {done, P} -> ok after 50000 -> erlang:error(writer_stuck) end || P <- Pids],
            ?assertEqual({ok, 16 * 50}, entries(M)),
            Commits = last_txn(Env) - Before,
            ?assert(Commits < 16 * 50)
        end)
    end}.

%% A close while writers keep groups in flight: every write is answered
%% exactly once, ok or env_closed, and every write answered ok is there when
%% the environment is opened again.
close_with_groups_in_flight_test_() ->
    {timeout, 60, fun() ->
        {Env, Dir} = open([no_sync]),
        M = db(Env),
        Parent = self(),
        Writers = [spawn_link(fun() -> Parent ! {self(), pipelined_writes(Env, M, W, Parent)} end)
                   || W <- lists:seq(1, 8)],
        %% Let the writers get going, then close under them.
        [receive {started, W} -> ok after ?T -> erlang:error(no_start) end || W <- Writers],
        ok = vonak:env_close(Env),
        Results = [receive {W, R} -> R after 30000 -> erlang:error(writer_stuck) end || W <- Writers],
        Acked = lists:append([Ks || {Ks, _Closed} <- Results]),
        ?assert(lists:sum([C || {_, C} <- Results]) > 0),
        {Env2, _} = open(Dir, []),
        M2 = db(Env2),
        ?assertEqual([], [K || K <- Acked, vonak:get(M2, K) =/= {ok, K}]),
        ok = vonak:env_close(Env2),
        rmdir(Dir)
    end}.

%% Keeps up to 64 writes in flight until one is refused or answered
%% env_closed; returns the keys answered ok and the number closed. Fails on
%% a second answer for any write.
pipelined_writes(Env, M, W, Parent) ->
    Warm = [<<W:8, 1:1, I:31>> || I <- lists:seq(1, 10)],
    [ok = vonak:async_put(M, K, K) || K <- Warm],
    Parent ! {started, self()},
    pipeline(Env, M, W, 0, #{}, Warm, 0, false).

pipeline(_Env, _M, _W, _I, Pending, Acked, Closed, true) when map_size(Pending) =:= 0 ->
    %% Nothing may arrive for a write already answered.
    receive {vonak, _, _} = Extra -> erlang:error({second_answer, Extra})
    after 200 -> {Acked, Closed}
    end;
pipeline(Env, M, W, I, Pending, Acked, Closed, Stopped) when not Stopped, map_size(Pending) < 64 ->
    K = <<W:8, 0:1, I:31>>,
    Ref = make_ref(),
    Queued = case I rem 2 of
                 0 -> vonak:nif_async_put(Ref, M, K, K);
                 1 -> vonak:nif_async_write(Ref, Env, [{put, M, K, K}])
             end,
    case Queued of
        ok -> pipeline(Env, M, W, I + 1, Pending#{Ref => K}, Acked, Closed, false);
        {error, env_closed} -> pipeline(Env, M, W, I, Pending, Acked, Closed + 1, true)
    end;
pipeline(Env, M, W, I, Pending, Acked, Closed, Stopped) ->
    receive
        {vonak, Ref, Result} ->
            {K, Rest} = case maps:take(Ref, Pending) of
                            error -> erlang:error({unknown_or_second_answer, Ref, Result});
                            Found -> Found
                        end,
            case Result of
                ok -> pipeline(Env, M, W, I, Rest, [K | Acked], Closed, Stopped);
                {error, env_closed} -> pipeline(Env, M, W, I, Rest, Acked, Closed + 1, true)
            end
    after ?T ->
            erlang:error({no_answer, maps:size(Pending)})
    end.
