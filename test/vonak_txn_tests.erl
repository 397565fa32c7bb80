%% Write transactions held open on the worker, their cursors, and the
%% read-modify-write pair: replies, immediate refusals, the order of the
%% argument checks, handles dropped while a transaction is open, closing,
%% and many processes at once.
-module(vonak_txn_tests).
-include_lib("eunit/include/eunit.hrl").

-import(vonak_test_util, [q/1, gc/0, tmpdir/0, rmdir/1, send/1, await/1, with_env/3, aget/2]).

%% Run in a second VM by the single-scheduler tests.
-export([freeze_cases/2, write_behind/1, write_behind_go/0, write_behind_result/0]).

-define(T, 10000).

%% --- helpers ---------------------------------------------------------------

%% Runs Fun(Env, Dbi) on a fresh environment and removes it afterwards.
tbegin(Env) ->
    {ok, T} = q(fun(R) -> vonak:nif_txn_begin(R, Env) end),
    T.

tput(T, D, K, V) -> q(fun(R) -> vonak:nif_txn_put(R, T, D, K, V) end).
tget(T, D, K) -> q(fun(R) -> vonak:nif_txn_get(R, T, D, K) end).
commit(T) -> q(fun(R) -> vonak:nif_txn_commit(R, T) end).
abort(T) -> q(fun(R) -> vonak:nif_txn_abort(R, T) end).
cur(T, D) ->
    {ok, C} = q(fun(R) -> vonak:nif_txn_cursor_open(R, T, D) end),
    C.
cget(C, Op) -> q(fun(R) -> vonak:nif_txn_cursor_get(R, C, Op) end).
cput(C, K, V) -> q(fun(R) -> vonak:nif_txn_cursor_put(R, C, K, V) end).
uget(D, K) -> q(fun(R) -> vonak:nif_update_get(R, D, K) end).
uput(T, D, K, V) -> q(fun(R) -> vonak:nif_update_put(R, T, D, K, V) end).

%% The answer of a queued call, whether refused at the call or replied.
answer(Call) ->
    case q(Call) of
        {now, X} -> X;
        X -> X
    end.

%% Returns once the worker serves its general queue again, that is once no
%% write transaction is open on it.
barrier(D) ->
    _ = aget(D, <<"barrier">>),
    ok.

%% Runs Fun in a new process; result/1 gives what it returned.
elsewhere(Fun) ->
    Parent = self(),
    Tag = make_ref(),
    spawn(fun() -> Parent ! {Tag, catch Fun()} end),
    Tag.

result(Tag) ->
    receive {Tag, R} -> R
    after ?T -> erlang:error({no_result, Tag})
    end.

%% True while the process behind Tag has not answered within a short while.
pending(Tag) ->
    receive {Tag, _} = M -> self() ! M, false
    after 200 -> true
    end.

%% Runs Fun in a process of its own and returns once that process has ended.
in_process(Fun) ->
    {Pid, Mon} = spawn_monitor(Fun),
    receive {'DOWN', Mon, process, Pid, Reason} -> ?assertEqual(normal, Reason)
    after ?T -> erlang:error(process_did_not_end)
    end.

abc(D) ->
    [ok = vonak:put(D, K, V) || {K, V} <- [{<<"a">>, <<"Va">>}, {<<"b">>, <<"Vb">>}, {<<"c">>, <<"Vc">>}]],
    ok.

contents(Env, D) ->
    {ok, L} = vonak:fold(Env, D, fun(K, V, Acc) -> [{K, V} | Acc] end, []),
    lists:sort(L).

%% --- main paths --------------------------------------------------------------

own_writes_test() ->
    with_env([], [], fun(#{env := Env, main := D}) ->
        ok = vonak:put(D, <<"k">>, <<"old">>),
        T = tbegin(Env),
        ?assertEqual(ok, tput(T, D, <<"k">>, <<"new">>)),
        ?assertEqual({ok, <<"new">>}, tget(T, D, <<"k">>)),
        ?assertEqual({ok, <<"old">>}, vonak:get(D, <<"k">>)),
        %% A miss and a failed put leave the transaction open.
        ?assertEqual(not_found, tget(T, D, <<"missing">>)),
        ?assertMatch({error, {unknown, "MDB_BAD_VALSIZE" ++ _}}, tput(T, D, <<>>, <<"x">>)),
        ?assertEqual(ok, tput(T, D, <<"k2">>, <<"v2">>)),
        ?assertEqual({ok, <<"old">>}, vonak:get(D, <<"k">>)),
        ?assertEqual(ok, commit(T)),
        ?assertEqual([{<<"k">>, <<"new">>}, {<<"k2">>, <<"v2">>}], contents(Env, D))
    end).

%% Transactions follow one another; a handle of an earlier one is never
%% taken for a later one.
sequence_test() ->
    with_env([], [], fun(#{env := Env, main := D}) ->
        Ts = [begin
                  T = tbegin(Env),
                  ok = tput(T, D, <<I>>, <<I>>),
                  ok = case I rem 2 of 0 -> commit(T); 1 -> abort(T) end,
                  T
              end || I <- lists:seq(1, 6)],
        Open = tbegin(Env),
        ?assertEqual([{now, {error, txn_closed}} || _ <- Ts],
                     [tput(T, D, <<"x">>, <<"x">>) || T <- Ts]),
        ?assertEqual(ok, abort(Open)),
        ?assertEqual([{<<I>>, <<I>>} || I <- [2, 4, 6]], contents(Env, D))
    end).

%% A begin LMDB refuses (the environment is read-only) leaves the worker on
%% its general queue.
failed_begin_test() ->
    Dir = tmpdir(),
    {Env0, _} = vonak_test_util:open(Dir, []),
    ok = vonak:put(vonak_test_util:db(Env0), <<"k">>, <<"v">>),
    ok = vonak:env_close(Env0),
    {Env, _} = vonak_test_util:open(Dir, [read_only]),
    try
        D = vonak_test_util:db(Env),
        ?assertMatch({error, {eacces, _}}, q(fun(R) -> vonak:nif_txn_begin(R, Env) end)),
        ?assertMatch({error, {eacces, _}}, uget(D, <<"k">>)),
        ?assertEqual({ok, <<"v">>}, aget(D, <<"k">>))
    after
        vonak:env_close(Env),
        rmdir(Dir)
    end.

two_commits_test() ->
    with_env([], [], fun(#{env := Env, main := D}) ->
        T = tbegin(Env),
        ok = tput(T, D, <<"k">>, <<"v">>),
        First = send(fun(R) -> vonak:nif_txn_commit(R, T) end),
        Second = answer(fun(R) -> vonak:nif_txn_commit(R, T) end),
        ?assertEqual(ok, await(First)),
        ?assertEqual({error, txn_closed}, Second),
        ?assertEqual({ok, <<"v">>}, vonak:get(D, <<"k">>))
    end).

%% The big value keeps the worker busy on the commit while the put behind
%% it is queued; the put is refused either at the call or by the worker.
put_behind_commit_test() ->
    with_env([], [], fun(#{env := Env, main := D}) ->
        T = tbegin(Env),
        Big = binary:copy(<<"v">>, 4 bsl 20),
        ok = tput(T, D, <<"big">>, Big),
        C = send(fun(R) -> vonak:nif_txn_commit(R, T) end),
        Late = answer(fun(R) -> vonak:nif_txn_put(R, T, D, <<"late">>, <<"x">>) end),
        ?assertEqual(ok, await(C)),
        ?assertEqual({error, txn_closed}, Late),
        ?assertEqual(not_found, vonak:get(D, <<"late">>)),
        ?assertEqual({ok, Big}, vonak:get(D, <<"big">>))
    end).

%% Once the worker has left transaction mode every call on the ended
%% transaction, and on its cursor, is refused at once.
ended_txn_refused_test() ->
    with_env([], [], fun(#{env := Env, main := D}) ->
        abc(D),
        T = tbegin(Env),
        C = cur(T, D),
        ok = commit(T),
        barrier(D),
        Calls = [fun(R) -> vonak:nif_txn_put(R, T, D, <<"k">>, <<"v">>) end,
                 fun(R) -> vonak:nif_txn_get(R, T, D, <<"a">>) end,
                 fun(R) -> vonak:nif_txn_commit(R, T) end,
                 fun(R) -> vonak:nif_txn_abort(R, T) end,
                 fun(R) -> vonak:nif_txn_cursor_open(R, T, D) end,
                 fun(R) -> vonak:nif_txn_cursor_get(R, C, first) end,
                 fun(R) -> vonak:nif_txn_cursor_put(R, C, <<"k">>, <<"v">>) end,
                 fun(R) -> vonak:nif_update_put(R, T, D, <<"k">>, <<"v">>) end],
        Refused = [{now, {error, txn_closed}} || _ <- Calls],
        ?assertEqual(Refused, [q(Call) || Call <- Calls]),
        %% Still refused while a newer transaction is open.
        T2 = tbegin(Env),
        ?assertEqual(Refused, [q(Call) || Call <- Calls]),
        ?assertEqual(ok, abort(T2)),
        ?assertEqual(not_found, vonak:get(D, <<"k">>))
    end).

%% --- waiting for the writer --------------------------------------------------------

%% While a transaction is open, general-queue work of another process is
%% answered only after it has ended.
waits_for_open_txn_test_() ->
    Cases =
        [{"txn_begin", fun(Env, _) -> q(fun(R) -> vonak:nif_txn_begin(R, Env) end) end,
          fun({ok, T}) -> ok = abort(T) end},
         {"update_get", fun(_, D) -> uget(D, <<"k">>) end,
          fun({ok, <<"new">>, T}) -> ok = abort(T) end},
         {"async_get", fun(_, D) -> aget(D, <<"k">>) end,
          fun(R) -> ?assertEqual({ok, <<"new">>}, R) end},
         {"async_put", fun(_, D) -> q(fun(R) -> vonak:nif_async_put(R, D, <<"k2">>, <<"v">>) end) end,
          fun(R) -> ?assertEqual(ok, R) end},
         {"db_open", fun(Env, _) -> q(fun(R) -> vonak:nif_db_open(R, Env, <<>>, []) end) end,
          fun(R) -> ?assertMatch({ok, _}, R) end}],
    [{Name, fun() ->
          with_env([], [], fun(#{env := Env, main := D}) ->
              ok = vonak:put(D, <<"k">>, <<"old">>),
              T = tbegin(Env),
              ok = tput(T, D, <<"k">>, <<"new">>),
              Tag = elsewhere(fun() -> Call(Env, D) end),
              ?assert(pending(Tag)),
              ?assertEqual(ok, commit(T)),
              Check(result(Tag))
          end)
      end} || {Name, Call, Check} <- Cases].

%% --- dropped handles -----------------------------------------------------------------

%% Each row leaves an open transaction, with a write of k in it, that only
%% the returned fun lets go of.
dropped_txn_test_() ->
    Cases =
        [{"owner exits",
          fun(Env, D) ->
              Parent = self(),
              Pid = spawn(fun() ->
                              T = tbegin(Env),
                              ok = tput(T, D, <<"k">>, <<"v">>),
                              Parent ! {self(), ready},
                              receive go -> ok end
                          end),
              receive {Pid, ready} -> ok after ?T -> erlang:error(no_ready) end,
              fun() -> Pid ! go end
          end},
         {"term collected",
          fun(Env, D) ->
              held_until_collected(fun() ->
                  T = tbegin(Env),
                  ok = tput(T, D, <<"k">>, <<"v">>),
                  T
              end)
          end},
         {"update_get handle collected",
          fun(_Env, D) ->
              ok = vonak:put(D, <<"seed">>, <<"s">>),
              held_until_collected(fun() ->
                  {ok, <<"s">>, T} = uget(D, <<"seed">>),
                  ok = tput(T, D, <<"k">>, <<"v">>),
                  T
              end)
          end}],
    [{Name, fun() ->
          with_env([], [], fun(#{env := Env, main := D}) ->
              LetGo = Leave(Env, D),
              Next = send(fun(R) -> vonak:nif_txn_begin(R, Env) end),
              ?assert(vonak_test_util:no_reply(Next)),
              LetGo(),
              {ok, T2} = await(Next),
              ?assertEqual(not_found, tget(T2, D, <<"k">>)),
              ?assertEqual(ok, abort(T2)),
              ?assertEqual(not_found, vonak:get(D, <<"k">>))
          end)
      end} || {Name, Leave} <- Cases].

%% A process that makes a handle with Make and holds it until the returned
%% fun is called; the process then drops it and collects its garbage, and
%% lives on. Holding it in a process of its own keeps a collection of the
%% test process from dropping it early.
held_until_collected(Make) ->
    Parent = self(),
    Pid = spawn(fun() ->
                    T = Make(),
                    Parent ! {self(), ready},
                    receive go -> erlang:phash2(T) end,
                    erlang:garbage_collect(),
                    receive stop -> ok after 30000 -> ok end
                end),
    receive {Pid, ready} -> ok after ?T -> erlang:error(no_ready) end,
    fun() -> Pid ! go end.

%% Work queued for a transaction keeps it alive: a process that queues its
%% writes and commit and then lets go of every term still has them run.
queued_commit_survives_test_() ->
    V = <<"stored">>,
    Cases =
        [{"exit after queuing put and commit",
          fun(Env, D, K) ->
              in_process(fun() ->
                  T = tbegin(Env),
                  ok = vonak:nif_txn_put(make_ref(), T, D, K, V),
                  ok = vonak:nif_txn_commit(make_ref(), T)
              end)
          end},
         {"exit after queuing the commit",
          fun(Env, D, K) ->
              in_process(fun() ->
                  T = tbegin(Env),
                  ok = tput(T, D, K, V),
                  ok = vonak:nif_txn_commit(make_ref(), T)
              end)
          end},
         {"exit after queuing a cursor put and the commit",
          fun(Env, D, K) ->
              in_process(fun() ->
                  T = tbegin(Env),
                  C = cur(T, D),
                  ok = vonak:nif_txn_cursor_put(make_ref(), C, K, V),
                  ok = vonak:nif_txn_commit(make_ref(), T)
              end)
          end},
         {"exit after queuing update_put",
          fun(_Env, D, K) ->
              ok = vonak:put(D, K, <<"old">>),
              in_process(fun() ->
                  {ok, <<"old">>, T} = uget(D, K),
                  ok = vonak:nif_update_put(make_ref(), T, D, K, V)
              end)
          end},
         {"exit after queuing a delete and the commit",
          fun(Env, D, K) ->
              ok = vonak:put(D, <<"gone">>, <<"x">>),
              in_process(fun() ->
                  T = tbegin(Env),
                  ok = tput(T, D, K, V),
                  ok = vonak:nif_txn_delete(make_ref(), T, D, <<"gone">>),
                  ok = vonak:nif_txn_commit(make_ref(), T)
              end),
              barrier(D),
              ?assertEqual(not_found, vonak:get(D, <<"gone">>))
          end},
         {"term dropped and collected after queuing put and commit",
          fun(Env, D, K) ->
              T = tbegin(Env),
              ok = vonak:nif_txn_put(make_ref(), T, D, K, V),
              ok = vonak:nif_txn_commit(make_ref(), T)
          end}],
    [{Name, fun() ->
          with_env([], [], fun(#{env := Env, main := D}) ->
              K = <<"k">>,
              Queue(Env, D, K),
              gc(),
              ?assertEqual({ok, V}, aget(D, K)),
              ?assertEqual({ok, V}, vonak:get(D, K))
          end)
      end} || {Name, Queue} <- Cases].

%% --- deletes ----------------------------------------------------------------------------

%% Deletes in a write transaction, from a transaction that holds a=1 in the
%% main database and k=x, k=y in a dup_sort one: the answers, what the
%% transaction sees after them, and what the commit keeps.
txn_delete_test_() ->
    Cases =
        [{"a key", fun(T, M, _) -> vonak:txn_delete(T, M, <<"a">>) end, ok, [], [<<"x">>, <<"y">>]},
         {"a missing key", fun(T, M, _) -> vonak:txn_delete(T, M, <<"z">>) end,
          not_found, [<<"1">>], [<<"x">>, <<"y">>]},
         {"every value of a dup_sort key", fun(T, _, Ds) -> vonak:txn_delete(T, Ds, <<"k">>) end,
          ok, [<<"1">>], []},
         {"one value of a dup_sort key", fun(T, _, Ds) -> vonak:txn_delete(T, Ds, <<"k">>, <<"x">>) end,
          ok, [<<"1">>], [<<"y">>]},
         {"a value the dup_sort key lacks", fun(T, _, Ds) -> vonak:txn_delete(T, Ds, <<"k">>, <<"q">>) end,
          not_found, [<<"1">>], [<<"x">>, <<"y">>]},
         {"a plain key with its value", fun(T, M, _) -> vonak:txn_delete(T, M, <<"a">>, <<"1">>) end,
          ok, [], [<<"x">>, <<"y">>]},
         {"a plain key with another value", fun(T, M, _) -> vonak:txn_delete(T, M, <<"a">>, <<"2">>) end,
          not_found, [<<"1">>], [<<"x">>, <<"y">>]},
         {"an empty key", fun(T, M, _) -> vonak:txn_delete(T, M, <<>>) end,
          {error, bad_valsize}, [<<"1">>], [<<"x">>, <<"y">>]}],
    [{Name, fun() ->
          {Env, Dir} = vonak_test_util:open([{max_dbs, 1}]),
          try
              M = vonak_test_util:db(Env),
              {ok, Ds} = vonak_test_util:db(Env, <<"dups">>, [create, dup_sort]),
              T = tbegin(Env),
              ok = tput(T, M, <<"a">>, <<"1">>),
              [ok = tput(T, Ds, <<"k">>, V) || V <- [<<"x">>, <<"y">>]],
              ?assertEqual(Answer, short(Delete(T, M, Ds))),
              ?assertEqual(Main, [V || {ok, V} <- [tget(T, M, <<"a">>)]]),
              ok = commit(T),
              ?assertEqual(Main, [V || {ok, V} <- [vonak:get(M, <<"a">>)]]),
              ?assertEqual(Dups, [V || {_, V} <- contents(Env, Ds)])
          after
              vonak:env_close(Env),
              rmdir(Dir)
          end
      end} || {Name, Delete, Answer, Main, Dups} <- Cases].

%% An error term without its text, the reason named after LMDB's code.
short({error, {_, "MDB_BAD_VALSIZE" ++ _}}) -> {error, bad_valsize};
short(X) -> X.

%% --- cursors ----------------------------------------------------------------------------

with_abc_cursor(Fun) ->
    with_env([], [], fun(#{env := Env, main := D}) ->
        abc(D),
        T = tbegin(Env),
        C = cur(T, D),
        Fun(Env, D, T, C)
    end).

cursor_moves_test() ->
    with_abc_cursor(fun(_Env, _D, T, C) ->
        A = {ok, <<"a">>, <<"Va">>},
        B = {ok, <<"b">>, <<"Vb">>},
        Cc = {ok, <<"c">>, <<"Vc">>},
        Steps = [{first, A}, {next, B}, {next, Cc}, {next, not_found},
                 {last, Cc}, {prev, B}, {prev, A}, {prev, not_found},
                 {{set, <<"b">>}, B}, {get_current, B},
                 {{set, <<"bb">>}, not_found},
                 {{set_range, <<"bb">>}, Cc}, {{set_range, <<"d">>}, not_found},
                 {{set_range, <<>>}, {error, {unknown, "MDB_BAD_VALSIZE: Unsupported size of key/DB name/data, or wrong DUPFIXED size"}}}],
        ?assertEqual(Steps, [{Op, cget(C, Op)} || {Op, _} <- Steps]),
        ?assertEqual(ok, commit(T))
    end).

%% Terms outside the table move to the first entry.
cursor_unknown_op_is_first_test() ->
    with_abc_cursor(fun(_Env, _D, T, C) ->
        Ops = [bogus, set, set_range, {set, "b"}, {set, <<"b">>, x}, {next},
               {set_range}, {other, <<"c">>}, {set, [<<"b">>]}],
        ?assertEqual([{Op, {ok, <<"a">>, <<"Va">>}} || Op <- Ops],
                     [begin {ok, _, _} = cget(C, last), {Op, cget(C, Op)} end || Op <- Ops]),
        ?assertEqual(ok, abort(T))
    end).

cursor_bad_op_test() ->
    with_abc_cursor(fun(_Env, _D, T, C) ->
        [?assertError(badarg, vonak:nif_txn_cursor_get(make_ref(), C, Op))
         || Op <- [42, 1.5, "first", <<"first">>, self(), make_ref(), #{}]],
        ?assertEqual(ok, abort(T))
    end).

%% Operations LMDB refuses for this database give an error term and leave
%% the transaction usable.
cursor_refused_op_test() ->
    with_env([], [], fun(#{env := Env, main := D}) ->
        abc(D),
        T = tbegin(Env),
        Fresh = cur(T, D),
        ?assertMatch({error, {einval, _}}, cget(Fresh, get_current)),
        ?assertMatch({error, {einval, _}}, cget(Fresh, first_dup)),
        C = cur(T, D),
        {ok, _, _} = cget(C, first),
        [?assertMatch({error, {Atom, [_ | _]}}, cget(C, Op))
         || {Op, Atom} <- [{get_both, incompatible}, {get_both_range, incompatible},
                           {first_dup, incompatible}, {last_dup, incompatible}]],
        ?assertEqual({ok, <<"b">>, <<"Vb">>}, cget(C, {set, <<"b">>})),
        ?assertEqual(ok, commit(T))
    end).

cursor_put_test() ->
    with_abc_cursor(fun(Env, D, T, C) ->
        ?assertEqual(ok, cput(C, <<"d">>, <<"Vd">>)),
        ?assertEqual({ok, <<"d">>, <<"Vd">>}, cget(C, get_current)),
        ?assertEqual(ok, cput(C, <<"b">>, <<"new">>)),
        ?assertEqual({ok, <<"b">>, <<"new">>}, cget(C, {set, <<"b">>})),
        ?assertEqual({ok, <<"new">>}, tget(T, D, <<"b">>)),
        ?assertEqual(ok, tput(T, D, <<"e">>, <<"Ve">>)),
        ?assertEqual({ok, <<"e">>, <<"Ve">>}, cget(C, last)),
        ?assertMatch({error, {unknown, "MDB_BAD_VALSIZE" ++ _}}, cput(C, <<>>, <<"x">>)),
        ?assertEqual({ok, <<"Vb">>}, vonak:get(D, <<"b">>)),
        ?assertEqual(ok, commit(T)),
        ?assertEqual([{<<"a">>, <<"Va">>}, {<<"b">>, <<"new">>}, {<<"c">>, <<"Vc">>},
                      {<<"d">>, <<"Vd">>}, {<<"e">>, <<"Ve">>}], contents(Env, D))
    end).

%% A cursor holds its transaction: losing the Txn term alone leaves the
%% transaction open, losing the cursor as well aborts it.
cursor_keeps_txn_test() ->
    with_env([], [], fun(#{env := Env, main := D}) ->
        abc(D),
        Parent = self(),
        Holder = spawn(fun() ->
                           C = cursor_only(Env, D),
                           erlang:garbage_collect(),
                           Parent ! {self(), [cput(C, <<"k">>, <<"v">>), cget(C, get_current)]},
                           receive go -> ok end
                       end),
        Used = receive {Holder, U} -> U after ?T -> erlang:error(no_holder) end,
        ?assertEqual([ok, {ok, <<"k">>, <<"v">>}], Used),
        Next = send(fun(R) -> vonak:nif_txn_begin(R, Env) end),
        ?assert(vonak_test_util:no_reply(Next)),
        Holder ! go,
        {ok, T2} = await(Next),
        ?assertEqual(not_found, tget(T2, D, <<"k">>)),
        ?assertEqual(ok, abort(T2))
    end).

%% Only the cursor leaves this function; its Txn term dies here.
cursor_only(Env, D) ->
    cur(tbegin(Env), D).

%% --- read-modify-write --------------------------------------------------------------------

update_absent_key_test() ->
    with_env([], [], fun(#{env := _Env, main := D}) ->
        ?assertEqual(not_found, uget(D, <<"k">>)),
        %% Nothing holds the writer: a direct put elsewhere returns.
        ?assertEqual(ok, result(elsewhere(fun() -> vonak:put(D, <<"k">>, <<"v">>) end))),
        ?assertEqual({ok, <<"v">>}, aget(D, <<"k">>))
    end).

%% Between the read and the write no other writer runs; readers see the
%% old value until the commit.
update_excludes_writers_test() ->
    with_env([], [], fun(#{env := _Env, main := D}) ->
        ok = vonak:put(D, <<"n">>, <<"1">>),
        {ok, <<"1">>, T} = uget(D, <<"n">>),
        Writer = elsewhere(fun() -> vonak:put(D, <<"other">>, <<"x">>) end),
        ?assert(pending(Writer)),
        ?assertEqual({ok, <<"1">>}, vonak:get(D, <<"n">>)),
        ?assertEqual(not_found, vonak:get(D, <<"other">>)),
        ?assertEqual(ok, uput(T, D, <<"n">>, <<"2">>)),
        ?assertEqual(ok, result(Writer)),
        ?assertEqual({ok, <<"2">>}, vonak:get(D, <<"n">>)),
        ?assertEqual({ok, <<"x">>}, vonak:get(D, <<"other">>))
    end).

update_put_twice_test() ->
    with_env([], [], fun(#{env := _Env, main := D}) ->
        ok = vonak:put(D, <<"n">>, <<"1">>),
        {ok, <<"1">>, T} = uget(D, <<"n">>),
        First = send(fun(R) -> vonak:nif_update_put(R, T, D, <<"n">>, <<"2">>) end),
        Second = answer(fun(R) -> vonak:nif_update_put(R, T, D, <<"n">>, <<"3">>) end),
        ?assertEqual(ok, await(First)),
        ?assertEqual({error, txn_closed}, Second),
        barrier(D),
        ?assertEqual({now, {error, txn_closed}}, uput(T, D, <<"n">>, <<"4">>)),
        ?assertEqual({ok, <<"2">>}, vonak:get(D, <<"n">>))
    end).

%% A put LMDB refuses aborts the whole transaction, its earlier writes too.
update_put_refused_test() ->
    with_env([], [], fun(#{env := _Env, main := D}) ->
        ok = vonak:put(D, <<"n">>, <<"1">>),
        {ok, <<"1">>, T} = uget(D, <<"n">>),
        ok = tput(T, D, <<"n">>, <<"written">>),
        ?assertMatch({error, {unknown, "MDB_BAD_VALSIZE" ++ _}}, uput(T, D, <<>>, <<"2">>)),
        barrier(D),
        ?assertEqual({now, {error, txn_closed}}, tget(T, D, <<"n">>)),
        ?assertEqual({ok, <<"1">>}, vonak:get(D, <<"n">>)),
        ?assertEqual(ok, result(elsewhere(fun() -> vonak:put(D, <<"n">>, <<"3">>) end)))
    end).

%% The two kinds of write-transaction handle are one kind.
update_handles_interchange_test() ->
    with_env([], [], fun(#{env := Env, main := D}) ->
        ok = vonak:put(D, <<"n">>, <<"1">>),
        {ok, <<"1">>, T1} = uget(D, <<"n">>),
        ok = tput(T1, D, <<"m">>, <<"from get">>),
        ?assertEqual(ok, commit(T1)),
        ?assertEqual({ok, <<"1">>}, vonak:get(D, <<"n">>)),
        ?assertEqual({ok, <<"from get">>}, vonak:get(D, <<"m">>)),
        T2 = tbegin(Env),
        ok = tput(T2, D, <<"p">>, <<"from begin">>),
        ?assertEqual(ok, uput(T2, D, <<"n">>, <<"2">>)),
        ?assertEqual({ok, <<"2">>}, vonak:get(D, <<"n">>)),
        ?assertEqual({ok, <<"from begin">>}, vonak:get(D, <<"p">>))
    end).

%% --- argument checks --------------------------------------------------------------------

replace(Args, Pos, New) ->
    {Before, [_ | After]} = lists:split(Pos - 1, Args),
    Before ++ [New | After].

badarg(F, Args) ->
    try apply(vonak, F, Args) of
        Other -> {returned, Other}
    catch
        error:badarg -> badarg
    end.

%% The substitutions of Rows that do not raise badarg, leaving out a Dbi of
%% the other environment, whose test comes after the state tests.
not_badarg(Rows, D2) ->
    [{F, P, X, Got} || {F, Args, Subs} <- Rows, {P, X} <- Subs, X =/= D2,
                       (Got = badarg(F, replace(Args, P, X))) =/= badarg].

%% Each row: a function, arguments it accepts, and the substitutions that
%% each make it raise badarg. Wrong kinds are refused before any state test.
arg_checks_test() ->
    with_env([], [], fun(#{env := Env, main := D}) ->
        {Env2, Dir2} = vonak_test_util:open([]),
        D2 = vonak_test_util:db(Env2),
        ok = vonak:put(D, <<"k">>, <<"v">>),
        {ok, Ro} = vonak:ro_txn_begin(Env),
        {ok, RoCur} = vonak:ro_txn_cursor_open(Ro, D),
        T = tbegin(Env),
        C = cur(T, D),
        R = make_ref(),
        K = <<"k">>,
        V = <<"v">>,
        NotBin = ["k", [<<"k">>], k, 1],
        Rows =
            [{nif_txn_begin, [R, Env], [{1, notref}, {2, D}, {2, T}, {2, Ro}]},
             {nif_txn_put, [R, T, D, K, V],
              [{1, notref}, {2, Env}, {2, D}, {2, C}, {2, Ro}, {3, T}, {3, Env}, {3, D2}]
              ++ [{P, X} || P <- [4, 5], X <- NotBin]},
             {nif_txn_get, [R, T, D, K],
              [{1, notref}, {2, Env}, {2, C}, {2, Ro}, {3, T}, {3, D2}] ++ [{4, X} || X <- NotBin]},
             {nif_txn_delete, [R, T, D, K],
              [{1, notref}, {2, Env}, {2, D}, {2, C}, {2, Ro}, {3, T}, {3, Env}, {3, D2}]
              ++ [{4, X} || X <- NotBin]},
             {nif_txn_delete, [R, T, D, K, V],
              [{1, notref}, {2, Env}, {2, C}, {3, T}, {3, D2}] ++ [{P, X} || P <- [4, 5], X <- NotBin]},
             {nif_txn_commit, [R, T], [{1, notref}, {2, Env}, {2, D}, {2, C}, {2, Ro}]},
             {nif_txn_abort, [R, T], [{1, notref}, {2, Env}, {2, D}, {2, C}, {2, Ro}]},
             {nif_txn_cursor_open, [R, T, D],
              [{1, notref}, {2, Env}, {2, C}, {2, Ro}, {3, T}, {3, Ro}, {3, D2}]},
             {nif_txn_cursor_get, [R, C, first],
              [{1, notref}, {2, T}, {2, RoCur}, {2, D}, {3, 1}, {3, "first"}]},
             {nif_txn_cursor_put, [R, C, K, V],
              [{1, notref}, {2, T}, {2, RoCur}] ++ [{P, X} || P <- [3, 4], X <- NotBin]},
             {nif_update_get, [R, D, K], [{1, notref}, {2, Env}, {2, T}] ++ [{3, X} || X <- NotBin]},
             {nif_update_put, [R, T, D, K, V],
              [{1, notref}, {2, Env}, {2, C}, {2, Ro}, {3, T}, {3, D2}]
              ++ [{P, X} || P <- [4, 5], X <- NotBin]}],
        Open = [{F, P, X, Got} || {F, Args, Subs} <- Rows, {P, X} <- Subs,
                                  (Got = badarg(F, replace(Args, P, X))) =/= badarg],
        ?assertEqual([], Open),
        %% Once the transaction has ended, a Dbi of another environment
        %% gives txn_closed; wrong kinds are still badarg.
        ok = commit(T),
        barrier(D),
        Ended = [{nif_txn_put, [R, T, D2, K, V]}, {nif_txn_get, [R, T, D2, K]},
                 {nif_txn_delete, [R, T, D2, K]}, {nif_txn_delete, [R, T, D2, K, V]},
                 {nif_txn_cursor_open, [R, T, D2]}, {nif_update_put, [R, T, D2, K, V]}],
        ?assertEqual([{error, txn_closed} || _ <- Ended], [apply(vonak, F, A) || {F, A} <- Ended]),
        ?assertEqual([], not_badarg(Rows, D2)),
        ok = vonak:ro_txn_cursor_close(RoCur),
        ok = vonak:ro_txn_abort(Ro),
        %% After the close every state test answers env_closed, before the
        %% test of the other environment.
        ok = vonak:env_close(Env),
        AfterClose = Ended ++ [{nif_txn_begin, [R, Env]}, {nif_txn_commit, [R, T]},
                               {nif_txn_abort, [R, T]}, {nif_txn_cursor_get, [R, C, next]},
                               {nif_txn_cursor_put, [R, C, K, V]}, {nif_update_get, [R, D, K]},
                               {nif_txn_put, [R, T, D, K, V]}],
        ?assertEqual([{error, env_closed} || _ <- AfterClose],
                     [apply(vonak, F, A) || {F, A} <- AfterClose]),
        ?assertEqual([], not_badarg(Rows, D2)),
        ok = vonak:env_close(Env2),
        rmdir(Dir2)
    end).

%% --- closing -------------------------------------------------------------------------------

%% A close while a transaction is open and idle aborts it and answers the
%% general-queue work waiting behind it.
close_with_open_txn_test() ->
    Dir = tmpdir(),
    {Env, _} = vonak_test_util:open(Dir, []),
    D = vonak_test_util:db(Env),
    ok = vonak:put(D, <<"k">>, <<"old">>),
    T = tbegin(Env),
    C = cur(T, D),
    ok = tput(T, D, <<"k">>, <<"new">>),
    ok = tput(T, D, <<"k2">>, <<"v">>),
    Behind = [send(fun(R) -> vonak:nif_async_get(R, D, <<"k">>) end),
              send(fun(R) -> vonak:nif_txn_begin(R, Env) end),
              send(fun(R) -> vonak:nif_update_get(R, D, <<"k">>) end),
              send(fun(R) -> vonak:nif_db_open(R, Env, <<>>, []) end),
              send(fun(R) -> vonak:nif_async_put(R, D, <<"k3">>, <<"v">>) end)],
    ?assertEqual(ok, vonak:env_close(Env)),
    ?assertEqual([{error, env_closed} || _ <- Behind], [await(R) || R <- Behind]),
    ?assertEqual({now, {error, env_closed}}, tput(T, D, <<"k">>, <<"x">>)),
    ?assertEqual({now, {error, env_closed}}, cget(C, first)),
    ?assertEqual({now, {error, env_closed}}, commit(T)),
    {Env1, _} = vonak_test_util:open(Dir, []),
    D1 = vonak_test_util:db(Env1),
    ?assertEqual([{<<"k">>, <<"old">>}], contents(Env1, D1)),
    ok = vonak:env_close(Env1),
    rmdir(Dir).

%% --- synchronous calls --------------------------------------------------------------------

wrappers_test() ->
    with_env([], [], fun(#{env := Env, main := D}) ->
        {ok, T} = vonak:txn_begin(Env),
        ?assertEqual(ok, vonak:txn_put(T, D, <<"a">>, <<"1">>)),
        ?assertEqual(ok, vonak:txn_put(T, D, <<"b">>, <<"2">>, 5000)),
        ?assertEqual({ok, <<"1">>}, vonak:txn_get(T, D, <<"a">>)),
        ?assertEqual(not_found, vonak:txn_get(T, D, <<"x">>, 5000)),
        {ok, C} = vonak:txn_cursor_open(T, D),
        {ok, C2} = vonak:txn_cursor_open(T, D, 5000),
        ?assertEqual({ok, <<"a">>, <<"1">>}, vonak:txn_cursor_get(C, first)),
        ?assertEqual({ok, <<"b">>, <<"2">>}, vonak:txn_cursor_get(C, next, 5000)),
        ?assertEqual(ok, vonak:txn_cursor_put(C, <<"c">>, <<"3">>)),
        ?assertEqual(ok, vonak:txn_cursor_put(C2, <<"d">>, <<"4">>, 5000)),
        ?assertEqual(ok, vonak:txn_put(T, D, <<"e">>, <<"5">>)),
        ?assertEqual(ok, vonak:txn_put(T, D, <<"f">>, <<"6">>)),
        ?assertEqual(ok, vonak:txn_delete(T, D, <<"e">>)),
        ?assertEqual(not_found, vonak:txn_delete(T, D, <<"f">>, <<"7">>)),
        ?assertEqual({ok, <<"6">>}, vonak:txn_get(T, D, <<"f">>)),
        ?assertEqual(ok, vonak:txn_delete(T, D, <<"f">>, <<"6">>, 5000)),
        ?assertError(badarg, vonak:txn_delete(T, D, "e")),
        ?assertError(badarg, vonak:txn_put(T, D, "a", <<"1">>, 5000)),
        ?assertError(badarg, vonak:txn_cursor_get(C, 7, 5000)),
        ?assertEqual(ok, vonak:txn_commit(T)),
        ?assertEqual({error, txn_closed}, vonak:txn_commit(T, 5000)),
        {ok, T2} = vonak:txn_begin(Env, 5000),
        ?assertEqual(ok, vonak:txn_abort(T2)),
        ?assertEqual({error, txn_closed}, vonak:txn_abort(T2, 5000)),
        ?assertEqual({error, txn_closed}, vonak:txn_commit(T2)),
        ?assertEqual({error, txn_closed}, vonak:txn_abort(T2)),
        {ok, <<"1">>, T3} = vonak:update_get(D, <<"a">>),
        ?assertEqual(ok, vonak:update_put(T3, D, <<"a">>, <<"10">>)),
        {ok, <<"10">>, T4} = vonak:update_get(D, <<"a">>, 5000),
        ?assertEqual(ok, vonak:update_put(T4, D, <<"a">>, <<"11">>, 5000)),
        ?assertEqual({error, txn_closed}, vonak:update_put(T4, D, <<"a">>, <<"12">>, 5000)),
        ?assertEqual(not_found, vonak:update_get(D, <<"x">>, 5000)),
        ?assertEqual([{<<"a">>, <<"11">>}, {<<"b">>, <<"2">>}, {<<"c">>, <<"3">>}, {<<"d">>, <<"4">>}],
                     contents(Env, D))
    end).

%% A timeout that is not one raises badarg in every wrapper, as the native
%% functions do, and queues nothing: the transaction is still open after.
wrapper_badarg_test() ->
    with_env([], [], fun(#{env := Env, main := D}) ->
        K = <<"k">>,
        V = <<"v">>,
        T = tbegin(Env),
        C = cur(T, D),
        Calls = [fun(X) -> vonak:txn_put(T, D, K, V, X) end,
                 fun(X) -> vonak:txn_get(T, D, K, X) end,
                 fun(X) -> vonak:txn_delete(T, D, K, V, X) end,
                 fun(X) -> vonak:txn_commit(T, X) end,
                 fun(X) -> vonak:txn_abort(T, X) end,
                 fun(X) -> vonak:txn_cursor_open(T, D, X) end,
                 fun(X) -> vonak:txn_cursor_get(C, first, X) end,
                 fun(X) -> vonak:txn_cursor_put(C, K, V, X) end,
                 fun(X) -> vonak:update_put(T, D, K, V, X) end,
                 fun(X) -> vonak:txn_begin(Env, X) end,
                 fun(X) -> vonak:update_get(D, K, X) end],
        Bad = [soon, -1, 1.5, "10"],
        Got = [{I, X, try Call(X) of R -> {returned, R} catch Class:E -> {Class, E} end}
               || {I, Call} <- lists:enumerate(Calls), X <- Bad],
        ?assertEqual([{I, X, {error, badarg}} || {I, _} <- lists:enumerate(Calls), X <- Bad], Got),
        ?assertEqual(not_found, tget(T, D, K)),
        ?assertEqual(ok, commit(T)),
        ?assertEqual(not_found, vonak:get(D, K))
    end).

%% A begin that times out is not left holding the writer when its reply
%% comes late: the reply dies with the helper that waited for it.
late_begin_reply_test_() ->
    Cases = [{"txn_begin", fun(Env, _) -> vonak:txn_begin(Env, 100) end},
             {"update_get", fun(_, D) -> vonak:update_get(D, <<"k">>, 100) end}],
    [{Name, fun() ->
          with_env([], [], fun(#{env := Env, main := D}) ->
              ok = vonak:put(D, <<"k">>, <<"v">>),
              T = tbegin(Env),
              %% Another process waits for the writer; the holder itself
              %% would wait for itself, and is told so at once.
              Self = self(),
              Other = spawn_link(fun() -> Self ! {late, self(), Late(Env, D)} end),
              ?assertEqual({error, timeout}, receive {late, Other, R} -> R after ?T -> no_answer end),
              ?assertEqual({error, deadlock}, Late(Env, D)),
              ?assertEqual(ok, commit(T)),
              {ok, T2} = vonak:txn_begin(Env, ?T),
              ?assertEqual(ok, vonak:txn_abort(T2, ?T)),
              vonak_test_util:flush()
          end)
      end} || {Name, Late} <- Cases].

%% The grant that comes just as the timeout runs out. A holder ends its
%% transaction at about the caller's timeout, a little before or after;
%% the caller's begin is then granted around the moment it gives up. The
%% call either returns the grant (and the caller ends it) or returns
%% {error, timeout} with no transaction left behind: the caller then stays
%% alive and idle, so a handle left in its heap would never be collected,
%% and a probe writer must get through within a second. Both outcomes must
%% have been seen, or the rounds missed the moment.
late_grant_race_test_() ->
    Cases = [{"txn_begin", fun(Env, _, T) -> vonak:txn_begin(Env, T) end},
             {"update_get", fun(_, D, T) -> vonak:update_get(D, <<"k">>, T) end}],
    [{Name, {timeout, 120, fun() ->
          with_env([], [], fun(#{env := Env, main := D}) ->
              ok = vonak:put(D, <<"k">>, <<"v">>),
              Outcomes = [race_round(Env, D, Begin, I) || I <- lists:seq(1, 300)],
              ?assertEqual([], [O || O <- Outcomes, O =/= granted, O =/= timeout]),
              ?assert(lists:member(granted, Outcomes)),
              ?assert(lists:member(timeout, Outcomes))
          end)
      end}} || {Name, Begin} <- Cases].

-define(RACE_MS, 10).

race_round(Env, D, Begin, I) ->
    Self = self(),
    Holder = spawn_link(fun() ->
        {ok, T} = vonak:txn_begin(Env),
        Self ! {held, self()},
        receive {release_at, At} -> spin_until(At) end,
        ok = vonak:txn_abort(T)
    end),
    receive {held, Holder} -> ok after ?T -> erlang:error(no_holder) end,
    Caller = spawn_link(fun() ->
        Self ! {calling, self(), erlang:monotonic_time(microsecond)},
        Outcome = case Begin(Env, D, ?RACE_MS) of
                      {ok, T} -> ok = vonak:txn_abort(T), granted;
                      {ok, _, T} -> ok = vonak:txn_abort(T), granted;
                      {error, timeout} -> timeout;
                      Other -> Other
                  end,
        Self ! {outcome, self(), Outcome},
        %% Idle, with no garbage collection, until the probe is done.
        receive stop -> ok after 30000 -> ok end
    end),
    Start = receive {calling, Caller, S} -> S after ?T -> erlang:error(no_caller) end,
    Jitter = rand:uniform(3001) - 1501,
    Holder ! {release_at, Start + ?RACE_MS * 1000 + Jitter},
    Outcome = receive {outcome, Caller, O} -> O after ?T -> erlang:error(no_outcome) end,
    Probe = vonak:async_put(D, <<"probe">>, <<I:32>>, 1000),
    Caller ! stop,
    case Probe of
        ok -> Outcome;
        _ -> {writer_held_after, Outcome, Probe}
    end.

spin_until(At) ->
    case erlang:monotonic_time(microsecond) >= At of
        true -> ok;
        false -> spin_until(At)
    end.

%% --- many processes -------------------------------------------------------------------------

%% One process's transactions: in each, a few puts and a read of its own
%% write, then a commit (even rounds) or an abort. Returns the pairs of the
%% transactions whose commit was answered ok, and every answer it saw.
client(Env, D, I, Rounds, Parent) ->
    lists:foldl(
      fun(J, {Stored, Seen}) ->
          case vonak:txn_begin(Env, ?T) of
              {ok, T} ->
                  Pairs = [{<<I:16, J:16, N:8>>, <<I:16, J:16, N:8, "v">>} || N <- [1, 2, 3]],
                  Puts = [vonak:txn_put(T, D, K, V, ?T) || {K, V} <- Pairs],
                  [{K1, V1} | _] = Pairs,
                  Get = vonak:txn_get(T, D, K1, ?T),
                  End = case J rem 2 of
                            0 -> vonak:txn_commit(T, ?T);
                            1 -> vonak:txn_abort(T, ?T)
                        end,
                  Parent ! {round, self(), J},
                  Own = case Get of {ok, V1} -> ok; _ -> Get end,
                  New = case {J rem 2, End} of {0, ok} -> Pairs; _ -> [] end,
                  {New ++ Stored, [{begin_, ok}, {end_, End}, {get, Own}] ++ [{put, P} || P <- Puts] ++ Seen};
              Other ->
                  {Stored, [{begin_, Other} | Seen]}
          end
      end, {[], []}, lists:seq(1, Rounds)).

run_clients(Env, D, N, Rounds) ->
    Parent = self(),
    [elsewhere(fun() -> client(Env, D, I, Rounds, Parent) end) || I <- lists:seq(1, N)].

concurrent_txns_test_() ->
    {timeout, 60, fun() ->
        with_env([], [], fun(#{env := Env, main := D}) ->
            Tags = run_clients(Env, D, 20, 6),
            Results = [result(Tag) || Tag <- Tags],
            Stored = lists:append([S || {S, _} <- Results]),
            Seen = lists:usort([A || {_, As} <- Results, A <- As]),
            ?assertEqual([{begin_, ok}, {end_, ok}, {get, ok}, {put, ok}], Seen),
            ?assertEqual(20 * 3 * 3, length(Stored)),
            ?assertEqual(lists:sort(Stored), contents(Env, D)),
            vonak_test_util:flush()
        end)
    end}.

%% A close in the middle: every call is answered, with a result or
%% env_closed, and what is on disk is exactly what was committed.
concurrent_txns_with_close_test_() ->
    {timeout, 60, fun() ->
        Dir = tmpdir(),
        {Env, _} = vonak_test_util:open(Dir, []),
        D = vonak_test_util:db(Env),
        Tags = run_clients(Env, D, 20, 20),
        %% Close once a few dozen transactions have ended.
        [receive {round, _, _} -> ok after ?T -> erlang:error(no_progress) end
         || _ <- lists:seq(1, 40)],
        ?assertEqual(ok, vonak:env_close(Env)),
        Results = [result(Tag) || Tag <- Tags],
        Allowed = [{begin_, ok}, {begin_, {error, env_closed}}, {end_, ok},
                   {end_, {error, env_closed}}, {get, ok}, {get, {error, env_closed}},
                   {put, ok}, {put, {error, env_closed}}],
        Seen = lists:usort([A || {_, As} <- Results, A <- As]),
        ?assertEqual([], Seen -- Allowed),
        ?assert(lists:member({begin_, {error, env_closed}}, Seen)),
        Stored = lists:append([S || {S, _} <- Results]),
        vonak_test_util:flush(),
        {Env1, _} = vonak_test_util:open(Dir, []),
        D1 = vonak_test_util:db(Env1),
        ?assertEqual(lists:sort(Stored), contents(Env1, D1)),
        ok = vonak:env_close(Env1),
        rmdir(Dir)
    end}.

%% --- direct writes beside a transaction held across calls -----------------------------

%% A direct write that may run on the calling scheduler must not do so
%% while a transaction is held across calls: waiting there for LMDB's
%% writer lock, it would keep the holder, which needs that scheduler to end
%% its transaction, from ever running. In a VM with one normal scheduler and
%% one dirty I/O scheduler that freezes the whole VM, and the call into it
%% times out. The durability that allows the fast path and one that does
%% not, both ways of holding a transaction, every direct write.
single_scheduler_freeze_test_() ->
    {timeout, 60, fun() ->
        Cases = [{Hold, Write, Opts} || Opts <- [[no_sync], [write_map, map_async]],
                                        Hold <- [txn_begin, update_get],
                                        Write <- [put, put_new, delete, delete_value, write]],
        Results = in_single_scheduler_vm(fun(VM, Dir) ->
                      catch peer:call(element(1, VM), ?MODULE, freeze_cases, [Dir, Cases], 30000)
                  end),
        ?assertEqual([{C, ok} || C <- Cases], Results)
    end}.

%% Another OS process holds LMDB's writer lock (a transaction held in this
%% VM, the second VM writing): the second VM's direct write must wait on its
%% dirty scheduler and leave its only normal scheduler free to answer.
other_process_writer_test_() ->
    {timeout, 60, fun() ->
        in_single_scheduler_vm(fun({Peer, _}, Dir) ->
            {Env, _} = vonak_test_util:open(Dir, [no_sync]),
            D = vonak_test_util:db(Env),
            try
                ok = peer:call(Peer, ?MODULE, write_behind, [Dir], ?T),
                T = tbegin(Env),
                ok = tput(T, D, <<"first">>, <<"1">>),
                ok = peer:call(Peer, ?MODULE, write_behind_go, [], ?T),
                %% The call above returned with the writer in its put; this one
                %% needs the second VM's scheduler.
                ?assertMatch({ok, _}, catch {ok, peer:call(Peer, erlang, monotonic_time, [], 5000)}),
                ?assertEqual(ok, commit(T)),
                ?assertEqual(ok, peer:call(Peer, ?MODULE, write_behind_result, [], ?T)),
                ?assertEqual({ok, <<"2">>}, vonak:get(D, <<"behind">>))
            after
                vonak:env_close(Env)
            end
        end)
    end}.

%% Runs Fun(VM, Dir) beside a second VM with one normal and one dirty I/O
%% scheduler; a VM that stopped answering is killed.
in_single_scheduler_vm(Fun) ->
    VM = vonak_test_util:start_vm(["+S", "1", "+SDio", "1"]),
    Dir = tmpdir(),
    try Fun(VM, Dir) of
        {'EXIT', _} = Stuck -> vonak_test_util:kill_vm(VM), Stuck;
        R -> vonak_test_util:stop_vm(element(1, VM)), R
    catch C:E:S ->
        vonak_test_util:kill_vm(VM),
        erlang:raise(C, E, S)
    after
        rmdir(Dir)
    end.

%% In the second VM: each case on an environment of its own under Dir.
freeze_cases(Dir, Cases) ->
    [{C, freeze_case(filename:join(Dir, integer_to_list(I)), C)}
     || {I, C} <- lists:zip(lists:seq(1, length(Cases)), Cases)].

freeze_case(Dir, {Hold, Write, Opts}) ->
    ok = file:make_dir(Dir),
    {Env, _} = vonak_test_util:open(Dir, Opts),
    D = vonak_test_util:db(Env),
    ok = vonak:put(D, <<"k">>, <<"0">>),
    Ended = hold(Hold, Env, D),
    Self = self(),
    {W, M} = spawn_monitor(fun() ->
                               Self ! {writing, self()},
                               exit({written, direct(Write, Env, D)})
                           end),
    %% With one scheduler the writer runs from its message into its call.
    receive {writing, W} -> ok after ?T -> erlang:error(no_writer) end,
    ok = Ended(),
    Result = receive {'DOWN', M, process, W, {written, R}} -> R after ?T -> writer_stuck end,
    Values = {vonak:get(D, <<"h">>), vonak:get(D, <<"w">>)},
    ok = vonak:env_close(Env),
    case {Result, Values} of
        {ok, {{ok, <<"held">>}, {ok, <<"direct">>}}} when Write =:= put; Write =:= put_new; Write =:= write -> ok;
        {ok, {{ok, <<"held">>}, not_found}} when Write =:= delete; Write =:= delete_value -> ok;
        Other -> Other
    end.

%% Begins a transaction held across calls; returns the function that ends
%% it with a write of its own.
hold(txn_begin, Env, D) ->
    T = tbegin(Env),
    fun() -> ok = tput(T, D, <<"h">>, <<"held">>), commit(T) end;
hold(update_get, _Env, D) ->
    {ok, <<"0">>, T} = uget(D, <<"k">>),
    fun() -> uput(T, D, <<"h">>, <<"held">>) end.

direct(put, _Env, D) -> vonak:put(D, <<"w">>, <<"direct">>);
direct(put_new, _Env, D) -> vonak:put_new(D, <<"w">>, <<"direct">>);
direct(delete, _Env, D) -> vonak:delete(D, [<<"k">>]);
direct(delete_value, _Env, D) -> vonak:delete(D, <<"k">>, [<<"0">>]);
direct(write, Env, D) -> vonak:write(Env, [{put, D, <<"w">>, <<"direct">>}]).

%% In the second VM: a process that opens Dir (opening a database needs
%% the writer lock, so before the first VM holds it) and, once told, puts.
write_behind(Dir) ->
    Parent = self(),
    P = spawn(fun() ->
                  {Env, _} = vonak_test_util:open(Dir, [no_sync]),
                  D = vonak_test_util:db(Env),
                  Parent ! {behind, self()},
                  behind_loop(Env, D, none)
              end),
    register(vonak_write_behind, P),
    receive {behind, P} -> ok after ?T -> erlang:error(no_open) end.

%% Starts the put; returns once the writer is in its call.
write_behind_go() -> behind_call(go).
%% The put's result, once it ended.
write_behind_result() -> behind_call(result).

behind_call(What) ->
    vonak_write_behind ! {What, self()},
    receive {behind, What, R} -> R after ?T -> erlang:error({no_answer, What}) end.

behind_loop(Env, D, Writer) ->
    receive
        {go, From} ->
            Self = self(),
            {W, M} = spawn_monitor(fun() ->
                                       Self ! {writing, self()},
                                       exit({written, vonak:put(D, <<"behind">>, <<"2">>)})
                                   end),
            receive {writing, W} -> From ! {behind, go, ok} after ?T -> exit(no_writer) end,
            behind_loop(Env, D, {W, M});
        {result, From} ->
            {W, M} = Writer,
            R = receive {'DOWN', M, process, W, {written, X}} -> X after ?T -> writer_stuck end,
            ok = vonak:env_close(Env),
            From ! {behind, result, R}
    after 2 * ?T -> vonak:env_close(Env)
    end.

%% --- transaction/2,3 and read_transaction/2 -----------------------------------

%% Commit, abort and an exception in the fun: each ends the transaction,
%% and the writer is free the moment the call returns.
transaction_test() ->
    with_env([], [], fun(#{env := Env, main := Dbi}) ->
        Free = fun() -> {ok, T} = vonak:txn_begin(Env, 1000), ok = vonak:txn_abort(T) end,
        ?assertEqual({ok, done}, vonak:transaction(Env, fun(T) -> ok = vonak:txn_put(T, Dbi, <<"a">>, <<"1">>), done end)),
        ?assertEqual({ok, <<"1">>}, vonak:get(Dbi, <<"a">>)),
        Free(),
        ?assertEqual({error, {aborted, no}},
                     vonak:transaction(Env, fun(T) -> ok = vonak:txn_put(T, Dbi, <<"b">>, <<"2">>), {abort, no} end)),
        ?assertEqual(not_found, vonak:get(Dbi, <<"b">>)),
        Free(),
        ?assertError({boom, _}, vonak:transaction(Env, fun(T) -> ok = vonak:txn_put(T, Dbi, <<"c">>, <<"3">>),
                                                            erlang:error({boom, T}) end, 5000)),
        ?assertThrow(thrown, vonak:transaction(Env, fun(_) -> throw(thrown) end)),
        ?assertEqual(not_found, vonak:get(Dbi, <<"c">>)),
        Free(),
        %% The stack trace is the fun's own.
        try vonak:transaction(Env, fun(_) -> lists:nth(0, []) end)
        catch error:function_clause:Stack -> ?assertMatch([{lists, nth, _, _} | _], Stack)
        end,
        Free(),
        ?assertError(badarg, vonak:transaction(Env, not_a_fun)),
        ok = vonak:put(Dbi, <<"d">>, <<"4">>),
        ?assertEqual({ok, {ok, <<"4">>}}, vonak:read_transaction(Env, fun(S) -> vonak:ro_txn_get(S, Dbi, <<"d">>) end)),
        %% The snapshot ends on an exception too: more than the reader
        %% table's slots in a row.
        [?assertError(oops, vonak:read_transaction(Env, fun(_) -> erlang:error(oops) end)) || _ <- lists:seq(1, 130)],
        {ok, S} = vonak:ro_txn_begin(Env),
        ok = vonak:ro_txn_abort(S),
        ok = vonak:env_close(Env),
        ?assertEqual({error, env_closed}, vonak:transaction(Env, fun(_) -> ok end)),
        ?assertEqual({error, env_closed}, vonak:read_transaction(Env, fun(_) -> ok end))
    end).

%% A fun that ends its own transaction gets what it did: its commit kept
%% the writes, its abort dropped them; either way the writer is free after.
transaction_ended_by_fun_test() ->
    with_env([], [], fun(#{env := Env, main := Dbi}) ->
        Cases = [{fun(T) -> ok = vonak:txn_commit(T), done end, {ok, done}, {ok, <<"x">>}},
                 {fun(T) -> ok = vonak:txn_commit(T, 5000), {abort, late} end, {ok, {abort, late}}, {ok, <<"x">>}},
                 {fun(T) -> ok = vonak:txn_abort(T), done end, {error, {aborted, txn_abort}}, not_found},
                 {fun(T) -> ok = vonak:txn_abort(T), {abort, again} end, {error, {aborted, txn_abort}}, not_found}],
        [begin
             ok = vonak:drop(Dbi),
             Fun = fun(T) -> ok = vonak:txn_put(T, Dbi, <<"k">>, <<"x">>), Ends(T) end,
             ?assertEqual({N, Answer}, {N, vonak:transaction(Env, Fun)}),
             ?assertEqual({N, Stored}, {N, vonak:get(Dbi, <<"k">>)}),
             {ok, Free} = vonak:txn_begin(Env, 1000),
             ok = vonak:txn_abort(Free)
         end || {N, {Ends, Answer, Stored}} <- lists:zip(lists:seq(1, length(Cases)), Cases)],
        %% Nothing of it stays in the process.
        ?assertEqual([], [K || {{vonak, fun_txn, _} = K, _} <- get()])
    end).

%% A transaction's end lets its holder go before the answer reaches it: the
%% holder's next begin, right after, never takes itself for one waiting on
%% its own transaction.
holder_let_go_test() ->
    with_env([no_sync], [], fun(#{env := Env, main := Dbi}) ->
        ok = vonak:put(Dbi, <<"k">>, <<"0">>),
        Ends = [fun(T) -> vonak:txn_commit(T) end,
                fun(T) -> vonak:txn_abort(T) end,
                fun(T) -> vonak:update_put(T, Dbi, <<"k">>, <<"1">>) end],
        [begin
             {ok, _, T} = vonak:update_get(Dbi, <<"k">>),
             ok = End(T),
             {ok, T2} = vonak:txn_begin(Env),
             ok = vonak:txn_abort(T2)
         end || End <- Ends, _ <- lists:seq(1, 300)]
    end).

%% A direct write with a timeout of 0 answers a write that ran at once, and
%% gives up at once on one that has to wait for the writer.
zero_timeout_test() ->
    with_env([no_sync], [], fun(#{env := Env, main := Dbi}) ->
        [?assertEqual(ok, vonak:put(Dbi, <<I:32>>, <<"v">>, 0)) || I <- lists:seq(1, 100)],
        ?assertEqual(ok, vonak:delete(Dbi, <<1:32>>, <<"v">>, 0)),
        ?assertEqual(ok, vonak:write(Env, [{put, Dbi, <<"w">>, <<"v">>}], 0)),
        Parent = self(),
        Holder = spawn_link(fun() ->
                                    {ok, T} = vonak:txn_begin(Env),
                                    Parent ! {holding, self()},
                                    receive done -> ok = vonak:txn_abort(T), Parent ! {released, self()} end
                            end),
        receive {holding, Holder} -> ok after ?T -> erlang:error(no_transaction) end,
        ?assertEqual({error, timeout}, vonak:put(Dbi, <<"held">>, <<"v">>, 0)),
        Holder ! done,
        receive {released, Holder} -> ok after ?T -> erlang:error(not_released) end
    end).

%% The holder of a write transaction never waits for itself: every call
%% it would wait for behind its own transaction answers deadlock at once,
%% on the environment and, for writes, on another handle of the file; a
%% read there still answers, a nif_ call still queues, and once the
%% transaction ends every call runs.
self_wait_test() ->
    with_env([{max_dbs, 2}], [], fun(#{env := Env, main := Dbi, dir := Dir}) ->
        {ok, Env2} = vonak:env_open(Dir, [{max_dbs, 2}]),
        {ok, Dbi2} = vonak:db_open(Env2, []),
        ok = vonak:put(Dbi, <<"k">>, <<"v">>),
        {ok, Txn} = vonak:txn_begin(Env),
        Waits = [{put, fun(D, _) -> vonak:put(D, <<"k">>, <<"x">>) end},
                 {put_timed, fun(D, _) -> vonak:put(D, <<"k">>, <<"x">>, 5000) end},
                 {delete, fun(D, _) -> vonak:delete(D, <<"k">>) end},
                 {write, fun(D, E) -> vonak:write(E, [{put, D, <<"k">>, <<"x">>}]) end},
                 {async_put, fun(D, _) -> vonak:async_put(D, <<"k">>, <<"x">>) end},
                 {async_put_timed, fun(D, _) -> vonak:async_put(D, <<"k">>, <<"x">>, 5000) end},
                 {async_write, fun(D, E) -> vonak:async_write(E, [{put, D, <<"k">>, <<"x">>}]) end},
                 {update_get, fun(D, _) -> vonak:update_get(D, <<"k">>) end},
                 {txn_begin, fun(_, E) -> vonak:txn_begin(E) end},
                 {txn_begin_timed, fun(_, E) -> vonak:txn_begin(E, 5000) end},
                 {transaction, fun(_, E) -> vonak:transaction(E, fun(_) -> ok end) end}],
        [?assertEqual({Name, Where, {error, deadlock}}, {Name, Where, Call(D, E)})
         || {Where, D, E} <- [{same, Dbi, Env}, {other_handle, Dbi2, Env2}], {Name, Call} <- Waits],
        ?assertEqual({error, deadlock}, vonak:async_get(Dbi, <<"k">>)),
        ?assertEqual({ok, <<"v">>}, vonak:async_get(Dbi2, <<"k">>)),
        Queued = make_ref(),
        ok = vonak:nif_async_put(Queued, Dbi, <<"q">>, <<"queued">>),
        ok = vonak:txn_put(Txn, Dbi, <<"t">>, <<"in txn">>),
        ok = vonak:txn_commit(Txn),
        receive {vonak, Queued, R} -> ?assertEqual(ok, R) after ?T -> erlang:error(no_reply) end,
        %% (the calls that begin a transaction would hold it after)
        [?assertNotEqual({Name, {error, deadlock}}, {Name, Call(Dbi, Env)})
         || {Name, Call} <- Waits, not lists:member(Name, [txn_begin, txn_begin_timed, update_get])],
        ?assertEqual({ok, <<"in txn">>}, vonak:get(Dbi, <<"t">>)),
        ?assertEqual({ok, <<"queued">>}, vonak:get(Dbi, <<"q">>)),
        %% A transaction inside the fun of another, on the same file.
        ?assertEqual({ok, {error, deadlock}},
                     vonak:transaction(Env2, fun(_) -> vonak:transaction(Env, fun(_) -> ok end) end)),
        ok = vonak:env_close(Env2)
    end).

%% --- direct writes behind a held transaction ----------------------------------

%% A process holds a write transaction while twelve processes put directly
%% on the environment, commits that sync: the puts wait for the writer in a
%% receive, not on dirty schedulers (the VM has ten dirty I/O ones), so a file
%% read in another process answers at once, the holder can load code and
%% commit, and then every put is applied. A timed put gives up meanwhile.
writes_behind_held_txn_test_() ->
    {timeout, 60, fun() ->
        {Env, Dir} = vonak_test_util:open([]),
        Dbi = vonak_test_util:db(Env),
        Self = self(),
        {ok, Txn} = vonak:txn_begin(Env, ?T),
        Putters = [spawn(fun() -> Self ! {put, I, vonak:put(Dbi, <<I>>, <<"v">>)} end) || I <- lists:seq(1, 12)],
        Waiting = fun() -> lists:all(fun(P) -> process_info(P, current_function) =:= {current_function, {vonak, put, 3}}
                                                andalso process_info(P, status) =:= {status, waiting}
                                     end, Putters) end,
        true = vonak_test_util:wait_until(Waiting, ?T),
        %% A timed put of another process gives up; the holder's own is
        %% told at once that it would wait for itself.
        ?assertEqual({error, timeout}, vonak_test_util:run_in_process(fun() -> vonak:put(Dbi, <<"timed">>, <<"v">>, 50) end)),
        ?assertEqual({error, deadlock}, vonak:put(Dbi, <<"timed">>, <<"v">>, 50)),
        File = filename:join(Dir, "probe"),
        ok = file:write_file(File, <<"probe">>),
        Reader = self(),
        spawn(fun() -> Reader ! {read, timer:tc(file, read_file, [File])} end),
        {Us, {ok, <<"probe">>}} = receive {read, Read} -> Read after ?T -> erlang:error(file_read_stuck) end,
        ?assert(Us < 100000),
        %% The holder loads a module not loaded yet, then commits.
        [Module | _] = [M || M <- [erl_tar, ms_transform, erl_pp, cerl, sys_core_fold], code:is_loaded(M) =:= false],
        {module, Module} = code:ensure_loaded(Module),
        ok = vonak:txn_commit(Txn),
        [receive {put, I, R} -> ?assertEqual({I, ok}, {I, R}) after ?T -> erlang:error({put_stuck, I}) end
         || I <- lists:seq(1, 12)],
        ?assertEqual({ok, <<"v">>}, vonak:get(Dbi, <<12>>)),
        ok = vonak:env_close(Env),
        rmdir(Dir)
    end}.

