%% Change subscriptions: one message per commit from every write path,
%% ranges and prefixes, values, nothing for what did not commit, the ends
%% (unsubscribe, exit, close) and the bound of unread messages.
-module(vonak_subs_tests).
-include_lib("eunit/include/eunit.hrl").

-define(TIMEOUT, 10000).

%% An environment with a named database a (and b, dup_sort), each case
%% given the database and a subscription to all of it.
with_db(Options, Fun) ->
    vonak_test_util:with_env([no_sync, {max_dbs, 4} | Options], fun(Env, Dir) ->
        {ok, Db} = vonak:db_open(Env, <<"a">>, [create]),
        {ok, Sub} = vonak:subscribe(Db, []),
        try Fun(Env, Db, Sub, Dir)
        after
            ok = vonak:unsubscribe(Sub)
        end
    end).

%% The next message of Sub.
changes(Sub) ->
    receive {vonak_change, Sub, Changes} -> Changes
    after ?TIMEOUT -> erlang:error({no_changes, Sub})
    end.

%% No message of Sub is here once a commit made after now has been heard.
none(Db, Sub) ->
    ok = vonak:put(Db, <<"zz-marker">>, <<>>),
    ?assertEqual([{put, <<"zz-marker">>}], changes(Sub)),
    {ok, 1} = vonak:delete_range(Db, <<"zz-marker">>, <<"zz-markes">>),
    ?assertMatch([{delete_range, _, _}], changes(Sub)).

%% Every path of a write: one message per commit, its changes in order.
write_paths_test_() ->
    K = fun(I) -> <<"k", (integer_to_binary(I))/binary>> end,
    Cases =
        [{"put", fun(_, Db) -> ok = vonak:put(Db, K(1), <<"v">>) end, [{put, K(1)}]},
         {"put_new", fun(_, Db) -> ok = vonak:put_new(Db, K(1), <<"v">>) end, [{put, K(1)}]},
         {"delete", fun(_, Db) -> ok = vonak:put(Db, K(1), <<"v">>), _ = changes_of(Db), ok = vonak:delete(Db, K(1)) end,
          [{delete, K(1)}]},
         {"queued put", fun(_, Db) -> ok = vonak:async_put(Db, K(2), <<"v">>) end, [{put, K(2)}]},
         {"queued batch", fun(Env, Db) -> ok = vonak:async_write(Env, [{put, Db, K(1), <<"a">>}, {put, Db, K(2), <<"b">>}]) end,
          [{put, K(1)}, {put, K(2)}]},
         {"batch", fun(Env, Db) -> ok = vonak:write(Env, [{put, Db, K(1), <<"a">>}, {delete, Db, K(9)}, {put, Db, K(2), <<"b">>}]) end,
          %% A delete of a key that is not there changed nothing.
          [{put, K(1)}, {put, K(2)}]},
         {"transaction", fun(Env, Db) ->
                             {ok, ok} = vonak:transaction(Env, fun(T) ->
                                 ok = vonak:txn_put(T, Db, K(1), <<"a">>),
                                 ok = vonak:txn_put(T, Db, K(2), <<"b">>),
                                 vonak:txn_delete(T, Db, K(1))
                             end)
                         end, [{put, K(1)}, {put, K(2)}, {delete, K(1)}]},
         {"held transaction", fun(Env, Db) ->
                                  {ok, T} = vonak:txn_begin(Env),
                                  ok = vonak:txn_write(T, [{put, Db, K(3), <<"c">>}]),
                                  ok = vonak:txn_commit(T)
                              end, [{put, K(3)}]},
         {"transaction cursor", fun(Env, Db) ->
                                    ok = vonak:put(Db, K(5), <<"e">>), _ = changes_of(Db),
                                    {ok, T} = vonak:txn_begin(Env),
                                    {ok, C} = vonak:txn_cursor_open(T, Db),
                                    ok = vonak:txn_cursor_put(C, K(4), <<"d">>),
                                    {ok, _, _} = vonak:txn_cursor_get(C, {set, K(5)}),
                                    ok = vonak:txn_cursor_delete(C),
                                    ok = vonak:txn_commit(T)
                                end, [{put, K(4)}, {delete, K(5)}]},
         {"update", fun(_, Db) ->
                        ok = vonak:put(Db, K(1), <<"a">>), _ = changes_of(Db),
                        {ok, <<"a">>, T} = vonak:update_get(Db, K(1)),
                        ok = vonak:update_put(T, Db, K(1), <<"b">>)
                    end, [{put, K(1)}]},
         {"replace, pop, put_if", fun(_, Db) ->
                                      not_found = vonak:replace(Db, K(1), <<"a">>),
                                      ok = vonak:put_if(Db, K(1), <<"a">>, <<"c">>),
                                      {mismatch, <<"c">>} = vonak:put_if(Db, K(1), <<"a">>, <<"d">>),
                                      {ok, <<"c">>} = vonak:pop(Db, K(1)),
                                      not_found = vonak:pop(Db, K(1))
                                  end, [[{put, K(1)}], [{put, K(1)}], [{delete, K(1)}]]},
         {"delete_range", fun(Env, Db) ->
                              ok = vonak:write(Env, [{put, Db, K(I), <<>>} || I <- [1, 2, 3]]), _ = changes_of(Db),
                              {ok, 2} = vonak:delete_range(Db, K(1), K(3)),
                              {ok, 0} = vonak:delete_range(Db, <<"x">>, <<"y">>),
                              {ok, 1} = vonak:delete_range(Db, {prefix, <<"k">>})
                          end, [[{delete_range, K(1), K(3)}], [{delete_prefix, <<"k">>}]]},
         {"drop", fun(_, Db) -> ok = vonak:drop(Db) end, [drop]}],
    [{Title, fun() ->
                 with_db([], fun(Env, Db, Sub, _) ->
                     Write(Env, Db),
                     Messages = case Expected of [L | _] when is_list(L) -> Expected; _ -> [Expected] end,
                     [?assertEqual(M, changes(Sub)) || M <- Messages],
                     none(Db, Sub)
                 end)
             end} || {Title, Write, Expected} <- Cases].

%% The messages of a subscription made for the moment: what a case's
%% preparation wrote is not what it checks.
changes_of(_Db) ->
    receive {vonak_change, _, Changes} -> Changes after ?TIMEOUT -> erlang:error(no_changes) end.

%% What did not commit sends nothing: an aborted transaction, a fun that
%% raised, a refused put_new, a batch that failed, a delete of nothing.
nothing_uncommitted_test() ->
    with_db([], fun(Env, Db, Sub, _) ->
        {ok, T} = vonak:txn_begin(Env),
        ok = vonak:txn_put(T, Db, <<"a">>, <<"v">>),
        ok = vonak:txn_abort(T),
        ?assertError(boom, vonak:transaction(Env, fun(T2) -> ok = vonak:txn_put(T2, Db, <<"b">>, <<"v">>), error(boom) end)),
        ok = vonak:put(Db, <<"c">>, <<"v">>),
        [{put, <<"c">>}] = changes(Sub),
        exists = vonak:put_new(Db, <<"c">>, <<"w">>),
        not_found = vonak:delete(Db, <<"none">>),
        {error, {2, _}} = vonak:write(Env, [{put, Db, <<"d">>, <<"v">>}, {put_new, Db, <<"c">>, <<"w">>}]),
        none(Db, Sub)
    end).

%% A range, a start after a key, a prefix; range deletes heard when they
%% meet the range; values; another database's changes unheard.
ranges_test() ->
    with_db([], fun(Env, Db, All, _) ->
        {ok, Other} = vonak:db_open(Env, <<"b">>, [create]),
        {ok, R} = vonak:subscribe(Db, [{start, <<"b">>}, {stop, <<"d">>}]),
        {ok, A} = vonak:subscribe(Db, [{start_after, <<"b">>}, values]),
        {ok, P} = vonak:subscribe(Db, [{prefix, <<"c">>}, {values, true}]),
        ok = vonak:write(Env, [{put, Db, K, <<K/binary, "!">>} || K <- [<<"a">>, <<"b">>, <<"ba">>, <<"c">>, <<"cz">>, <<"d">>]]
                              ++ [{put, Other, <<"c">>, <<"x">>}]),
        ?assertEqual([{put, <<"b">>}, {put, <<"ba">>}, {put, <<"c">>}, {put, <<"cz">>}], changes(R)),
        ?assertEqual([{put, <<"ba">>, <<"ba!">>}, {put, <<"c">>, <<"c!">>}, {put, <<"cz">>, <<"cz!">>},
                      {put, <<"d">>, <<"d!">>}], changes(A)),
        ?assertEqual([{put, <<"c">>, <<"c!">>}, {put, <<"cz">>, <<"cz!">>}], changes(P)),
        ?assertEqual(7 - 1, length(changes(All))),
        %% Range deletes: heard where they meet the range.
        {ok, 1} = vonak:delete_range(Db, <<"a">>, <<"b">>),
        ?assertEqual([{delete_range, <<"a">>, <<"b">>}], changes(All)),
        {ok, 1} = vonak:delete_range(Db, {prefix, <<"cz">>}),
        [?assertEqual([{delete_prefix, <<"cz">>}], changes(S)) || S <- [All, R, A, P]],
        {ok, 1} = vonak:delete_range(Db, <<"d">>, <<"e">>),
        [?assertEqual([{delete_range, <<"d">>, <<"e">>}], changes(S)) || S <- [All, A]],
        [ok = vonak:unsubscribe(S) || S <- [R, A, P]],
        none(Db, All)
    end).

%% On databases with an encoding the bounds are terms; the messages carry
%% the stored bytes.
encoded_test() ->
    with_db([], fun(Env, _Db, _Sub, _) ->
        {ok, T} = vonak:db_open(Env, <<"t">>, [create, {key, term}, {value, term}]),
        {ok, U} = vonak:db_open(Env, <<"u">>, [create, {key, uint64}]),
        {ok, ST} = vonak:subscribe(T, [{prefix, {user, '_'}}, values]),
        {ok, SU} = vonak:subscribe(U, [{start, 10}]),
        ok = vonak:put(T, {user, 1}, #{name => a}),
        ok = vonak:put(T, {group, 1}, x),
        ok = vonak:put(U, 5, <<"five">>),
        ok = vonak:put(U, 12, <<"twelve">>),
        [{put, K, V}] = changes(ST),
        ?assertEqual({{user, 1}, #{name => a}}, {vonak_key:decode(K), binary_to_term(V)}),
        ?assertEqual([{put, <<12:64>>}], changes(SU)),
        ?assertError(badarg, vonak:subscribe(U, [{prefix, 1}])),
        ?assertError(badarg, vonak:subscribe(T, [reverse])),
        ?assertError(badarg, vonak:subscribe(T, [{values, maybe}])),
        ?assertError(badarg, vonak:subscribe(T, not_a_list))
    end).

%% A dup_sort value deleted alone names its value; the database deleted is
%% one entry, and its subscription hears nothing of the next database in
%% its slot.
dups_and_db_delete_test() ->
    with_db([], fun(Env, _Db, _Sub, _) ->
        {ok, D} = vonak:db_open(Env, <<"d">>, [create, dup_sort]),
        {ok, S} = vonak:subscribe(D, [values]),
        ok = vonak:write(Env, [{put, D, <<"k">>, <<"1">>}, {put, D, <<"k">>, <<"2">>}]),
        ?assertEqual([{put, <<"k">>, <<"1">>}, {put, <<"k">>, <<"2">>}], changes(S)),
        ok = vonak:delete(D, <<"k">>, <<"1">>),
        ?assertEqual([{delete, <<"k">>, <<"1">>}], changes(S)),
        ok = vonak:db_delete(D),
        ?assertEqual([db_delete], changes(S)),
        {ok, E} = vonak:db_open(Env, <<"e">>, [create]),
        ok = vonak:put(E, <<"k">>, <<"v">>),
        {ok, Again} = vonak:subscribe(E, []),
        ok = vonak:put(E, <<"k2">>, <<"v">>),
        ?assertEqual([{put, <<"k2">>}], changes(Again)),
        receive {vonak_change, S, M} -> erlang:error({heard, M}) after 0 -> ok end,
        ?assertEqual({error, db_deleted}, vonak:subscribe(D, []))
    end).

%% A second handle of the same file: its commits are heard too.
second_handle_test() ->
    with_db([], fun(_Env, _Db, Sub, Dir) ->
        {ok, Env2} = vonak:env_open(Dir, [no_sync, {max_dbs, 4}]),
        try
            {ok, Db2} = vonak:db_open(Env2, <<"a">>, []),
            ok = vonak:put(Db2, <<"from2">>, <<"v">>),
            ?assertEqual([{put, <<"from2">>}], changes(Sub))
        after
            ok = vonak:env_close(Env2)
        end
    end).

%% The ends: unsubscribe (no message after it returns, those sent already
%% flushed), the subscriber's exit, and the close of the handle.
ends_test() ->
    with_db([], fun(Env, Db, Sub, _) ->
        {ok, S} = vonak:subscribe(Db, []),
        ok = vonak:put(Db, <<"a">>, <<"v">>),
        [{put, <<"a">>}] = changes(Sub),
        ok = vonak:unsubscribe(S),
        receive {vonak_change, S, _} = M -> erlang:error({after_unsubscribe, M}) after 0 -> ok end,
        ok = vonak:unsubscribe(S),
        ok = vonak:put(Db, <<"b">>, <<"v">>),
        [{put, <<"b">>}] = changes(Sub),
        receive {vonak_change, S, _} = M2 -> erlang:error({after_unsubscribe, M2}) after 0 -> ok end,
        %% A subscriber that exits: the writer goes on.
        Self = self(),
        {Pid, Mon} = spawn_monitor(fun() -> {ok, _} = vonak:subscribe(Db, []), Self ! {subscribed, self()} end),
        receive {subscribed, Pid} -> ok after ?TIMEOUT -> erlang:error(no_subscriber) end,
        receive {'DOWN', Mon, process, Pid, normal} -> ok after ?TIMEOUT -> erlang:error(no_exit) end,
        [ok = vonak:put(Db, <<I:32>>, <<>>) || I <- lists:seq(1, 100)],
        [[_] = changes(Sub) || _ <- lists:seq(1, 100)],
        ok = vonak:env_close(Env),
        ?assertEqual(closed, changes(Sub)),
        ?assertEqual({error, env_closed}, vonak:subscribe(Db, []))
    end).

%% A subscriber that does not read: it is sent overflow once its unread
%% messages reach the bound, and nothing after; the writer never waits.
overflow_test_() ->
    {timeout, 120, fun() ->
        with_db([], fun(_Env, Db, Sub, _) ->
            ok = vonak:unsubscribe(Sub),
            Self = self(),
            Sleeper = spawn_link(fun() ->
                {ok, S} = vonak:subscribe(Db, []),
                Self ! {subscribed, self(), S},
                receive count -> ok end,
                Self ! {counted, count_changes(S, 0)}
            end),
            S = receive {subscribed, Sleeper, Sub1} -> Sub1 after ?TIMEOUT -> erlang:error(no_subscriber) end,
            Bound = 10000,
            [ok = vonak:put(Db, <<I:32>>, <<"v">>) || I <- lists:seq(1, Bound + 50)],
            Sleeper ! count,
            receive {counted, Counted} -> ?assertEqual({Bound, overflow}, Counted)
            after 60000 -> erlang:error(not_counted)
            end,
            ?assertEqual(ok, vonak:unsubscribe(S))
        end)
    end}.

count_changes(S, N) ->
    receive
        {vonak_change, S, overflow} -> {N, overflow};
        {vonak_change, S, [_]} -> count_changes(S, N + 1)
    after 0 -> {N, none}
    end.

%% A reader that reads and lets go is never dropped, however many commits.
reader_keeps_up_test_() ->
    {timeout, 120, fun() ->
        with_db([], fun(_Env, Db, Sub, _) ->
            N = 30000,
            Writer = spawn_link(fun() -> [ok = vonak:put(Db, <<I:32>>, <<"v">>) || I <- lists:seq(1, N)] end),
            %% Read as they come: more than the bound in all.
            ?assertEqual(N, read_all(Sub, 0, N)),
            unlink(Writer)
        end)
    end}.

read_all(_, N, N) -> N;
read_all(Sub, Got, N) ->
    receive
        {vonak_change, Sub, overflow} -> erlang:error({overflow_after, Got});
        {vonak_change, Sub, [_]} -> read_all(Sub, Got + 1, N)
    after ?TIMEOUT -> erlang:error({stuck_at, Got})
    end.

%% Several subscribers of every commit, found by the stress run: each send
%% must leave the next one a clean message environment (a second
%% subscriber's message was corrupt, and the VM died hashing its keys).
several_subscribers_test_() ->
    {timeout, 120, fun() ->
        with_db([], fun(_Env, Db, Sub, _) ->
            N = 20000,
            Self = self(),
            Readers = [spawn_link(fun() ->
                           {ok, S} = vonak:subscribe(Db, []),
                           Self ! {ready, self()},
                           Self ! {keys, self(), keys(S, #{}, N)}
                       end) || _ <- [1, 2]],
            [receive {ready, R} -> ok after ?TIMEOUT -> erlang:error(no_reader) end || R <- Readers],
            Keys = [<<I:32>> || I <- lists:seq(1, N)],
            Writer = spawn_link(fun() -> [ok = vonak:put(Db, K, <<"v">>) || K <- Keys] end),
            Want = maps:from_list([{K, 1} || K <- Keys]),
            ?assertEqual(Want, keys(Sub, #{}, N)),
            [receive {keys, R, Got} -> ?assertEqual(Want, Got) after 60000 -> erlang:error(reader_stuck) end
             || R <- Readers],
            unlink(Writer)
        end)
    end}.

keys(_, Acc, 0) -> Acc;
keys(S, Acc, N) ->
    receive
        {vonak_change, S, L} when is_list(L) ->
            keys(S, lists:foldl(fun({put, K}, A) -> maps:update_with(K, fun(C) -> C + 1 end, 1, A) end, Acc, L),
                 N - length(L))
    after ?TIMEOUT -> erlang:error({stuck, N})
    end.
