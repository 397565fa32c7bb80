%% Several values per key: deleting one value, positioning a cursor on a
%% key and value, counting a key's values, and deleting at a cursor, on a
%% dup_sort database and on a plain one, with closed handles and under a
%% concurrent close.
-module(vonak_dups_tests).
-include_lib("eunit/include/eunit.hrl").

-import(vonak_test_util, [open/1, db/3, q/1, rmdir/1]).

-define(T, 10000).
-define(BAD_VALSIZE,
        {error, {unknown, "MDB_BAD_VALSIZE: Unsupported size of key/DB name/data, "
                          "or wrong DUPFIXED size"}}).
-define(INCOMPATIBLE,
        {error, {incompatible, "MDB_INCOMPATIBLE: Operation and DB incompatible, or DB flags changed"}}).
-define(EINVAL, {error, {einval, "Invalid argument"}}).

%% --- fixture ---------------------------------------------------------------

%% dups: a=[1], b=[1,2,3], c=[1]; plain: a=A, b=B, c=C.
dup_data() ->
    [{<<"a">>, <<"1">>}, {<<"b">>, <<"1">>}, {<<"b">>, <<"2">>}, {<<"b">>, <<"3">>}, {<<"c">>, <<"1">>}].

plain_data() ->
    [{<<"a">>, <<"A">>}, {<<"b">>, <<"B">>}, {<<"c">>, <<"C">>}].

reset(#{env := Env, dups := Dups, plain := Plain}) ->
    ok = vonak:write(Env, [{drop, Dups}, {drop, Plain}]
                     ++ [{put, Dups, K, V} || {K, V} <- dup_data()]
                     ++ [{put, Plain, K, V} || {K, V} <- plain_data()]).

fixture(Cases) ->
    vonak_test_util:fixture(setup, [{max_dbs, 4}, no_sync],
                            [{dups, <<"dups">>, [create, dup_sort]}, {plain, <<"plain">>, [create]}],
                            fun(Fx) -> reset(Fx), Fx end, Cases).

contents(Env, Dbi) ->
    {ok, L} = vonak:fold(Env, Dbi, fun(K, V, Acc) -> [{K, V} | Acc] end, []),
    lists:reverse(L).

%% The data of Db less the pairs of Gone.
without(Data, Gone) -> [P || P <- Data, not lists:member(P, Gone)].

%% A closed environment with handles of it.
closed_env() ->
    {Env, Dir} = open([{max_dbs, 2}]),
    {ok, Dups} = db(Env, <<"dups">>, [create, dup_sort]),
    ok = vonak:env_close(Env),
    rmdir(Dir),
    {Env, Dups}.

%% --- delete/3 ----------------------------------------------------------------------

delete_value_test_() ->
    fixture([{"cases, direct and in a batch", fun delete_value_cases/1},
             {"refusals", fun delete_value_refusals/1}]).

%% Each case runs on fresh data, through delete/3 and through the batch's
%% {delete, Dbi, Key, Value}, which answer alike (a batch takes not_found
%% for success) and leave the same contents.
delete_value_cases(#{env := Env} = Fx) ->
    Cases =
        [{dups, <<"b">>, <<"2">>, ok, [{<<"b">>, <<"2">>}]},
         {dups, <<"a">>, <<"1">>, ok, [{<<"a">>, <<"1">>}]},
         {dups, [<<"b">>], [$3], ok, [{<<"b">>, <<"3">>}]},
         {dups, <<"b">>, <<"4">>, not_found, []},
         {dups, <<"zz">>, <<"1">>, not_found, []},
         {dups, <<"b">>, <<>>, ?BAD_VALSIZE, []},
         {dups, <<>>, <<"1">>, ?BAD_VALSIZE, []},
         {plain, <<"b">>, <<"B">>, ok, [{<<"b">>, <<"B">>}]},
         %% LMDB alone would delete b here: outside dup_sort it ignores the value.
         {plain, <<"b">>, <<"wrong">>, not_found, []},
         {plain, <<"b">>, <<"BB">>, not_found, []},
         {plain, <<"b">>, <<>>, not_found, []},
         {plain, <<"zz">>, <<"B">>, not_found, []},
         {plain, <<>>, <<"B">>, ?BAD_VALSIZE, []}],
    lists:foreach(
      fun({Db, K, V, Answer, Gone}) ->
              Dbi = maps:get(Db, Fx),
              Data = case Db of dups -> dup_data(); plain -> plain_data() end,
              Batch = case Answer of
                          ok -> ok;
                          not_found -> ok;
                          {error, Reason} -> {error, {1, Reason}}
                      end,
              [begin
                   reset(Fx),
                   Got = case Via of
                             direct -> vonak:delete(Dbi, K, V);
                             batch -> vonak:write(Env, [{delete, Dbi, bin(K), bin(V)}])
                         end,
                   Expected = case Via of direct -> Answer; batch -> Batch end,
                   ?assertEqual({Via, Db, K, V, Expected}, {Via, Db, K, V, Got}),
                   ?assertEqual({Via, Db, K, V, without(Data, Gone)}, {Via, Db, K, V, contents(Env, Dbi)})
               end || Via <- [direct, batch]]
      end, Cases).

bin(X) -> iolist_to_binary(X).

delete_value_refusals(#{dups := Dups}) ->
    [?assertError(badarg, vonak:delete(Dbi, K, V))
     || {Dbi, K, V} <- [{Dups, <<"b">>, two}, {Dups, b, <<"2">>}, {Dups, <<"b">>, [<<"2">>, 256]},
                        {make_ref(), <<"b">>, <<"2">>}, {self(), <<"b">>, <<"2">>}]],
    {Env, Closed} = closed_env(),
    ?assertEqual({error, env_closed}, vonak:delete(Closed, <<"b">>, <<"2">>)),
    ?assertEqual({error, env_closed}, vonak:delete(Closed, <<"b">>)),
    ?assertError(badarg, vonak:delete(Env, <<"b">>, <<"2">>)).

%% --- {get_both, K, V} and {get_both_range, K, V} ------------------------------------

get_both_test_() ->
    fixture([{"the moves, on both kinds of cursor, strict and lenient", fun get_both_moves/1},
             {"terms the lenient calls take for the first entry", fun get_both_lenient/1}]).

%% The four ways to move a cursor, each on a new cursor of Dbi:
%% [fun(Op) -> Answer end] for one sequence of moves.
getters(Env, Dbi) ->
    {ok, Snap} = vonak:ro_txn_begin(Env),
    {ok, Txn} = vonak:txn_begin(Env, ?T),
    RoCur = fun() -> {ok, C} = vonak:ro_txn_cursor_open(Snap, Dbi), C end,
    WCur = fun() -> {ok, C} = vonak:txn_cursor_open(Txn, Dbi, ?T), C end,
    Getters = [{ro_lenient, fun() -> C = RoCur(), fun(Op) -> vonak:ro_txn_cursor_get(C, Op) end end},
               {ro_strict, fun() -> C = RoCur(), fun(Op) -> vonak:ro_cursor_get(C, Op) end end},
               {lenient, fun() -> C = WCur(), fun(Op) -> q(fun(R) -> vonak:nif_txn_cursor_get(R, C, Op) end) end end},
               {strict, fun() -> C = WCur(), fun(Op) -> vonak:txn_cursor_get(C, Op, ?T) end end}],
    End = fun() -> ok = vonak:ro_txn_abort(Snap), ok = vonak:txn_abort(Txn) end,
    {Getters, End}.

run_moves(Env, Dbi, Cases, Kinds) ->
    {Getters, End} = getters(Env, Dbi),
    try
        [?assertEqual({Kind, Ops, Expected}, {Kind, Ops, [Get(Op) || Get <- [New()], Op <- Ops]})
         || {Kind, New} <- Getters, lists:member(Kind, Kinds), {Ops, Expected} <- Cases]
    after
        End()
    end.

get_both_moves(#{env := Env, dups := Dups, plain := Plain}) ->
    P = fun(K, V) -> {ok, K, V} end,
    B1 = P(<<"b">>, <<"1">>), B2 = P(<<"b">>, <<"2">>), B3 = P(<<"b">>, <<"3">>),
    DupCases =
        [{[{get_both, <<"b">>, <<"2">>}, next_dup, get_current, prev_dup], [B2, B3, B3, B2]},
         {[{get_both, <<"a">>, <<"1">>}, next_dup, next], [P(<<"a">>, <<"1">>), not_found, B1]},
         {[{get_both, <<"b">>, <<"3">>}, next_dup, next], [B3, not_found, P(<<"c">>, <<"1">>)]},
         {[{get_both, <<"b">>, <<"4">>}], [not_found]},
         {[{get_both, <<"b">>, <<"22">>}], [not_found]},
         {[{get_both, <<"zz">>, <<"1">>}], [not_found]},
         {[{get_both_range, <<"b">>, <<"15">>}, prev_dup], [B2, B1]},
         {[{get_both_range, <<"b">>, <<"0">>}], [B1]},
         {[{get_both_range, <<"b">>, <<"3">>}], [B3]},
         {[{get_both_range, <<"b">>, <<"4">>}], [not_found]},
         {[{get_both_range, <<"bb">>, <<"1">>}], [not_found]},
         %% A miss, then a hit on the same cursor.
         {[{get_both, <<"b">>, <<"9">>}, {get_both, <<"c">>, <<"1">>}], [not_found, P(<<"c">>, <<"1">>)]},
         {[{get_both, <<"b">>, <<>>}], [?BAD_VALSIZE]},
         {[{get_both_range, <<"b">>, <<>>}], [?BAD_VALSIZE]},
         {[{get_both, <<>>, <<"1">>}], [?BAD_VALSIZE]},
         %% A large value goes to LMDB as it is.
         {[{get_both, <<"b">>, binary:copy(<<"2">>, 100000)}], [not_found]}],
    All = [ro_lenient, ro_strict, lenient, strict],
    run_moves(Env, Dups, DupCases, All),
    A = P(<<"a">>, <<"A">>),
    PlainCases =
        [{[first, {get_both, <<"b">>, <<"B">>}, {get_both_range, <<"b">>, <<"A">>}, get_current],
          [A, ?INCOMPATIBLE, ?INCOMPATIBLE, A]}],
    run_moves(Env, Plain, PlainCases, All).

%% Outside the table, as any unknown term: the first entry.
get_both_lenient(#{env := Env, dups := Dups}) ->
    Last = {ok, <<"c">>, <<"1">>},
    First = {ok, <<"a">>, <<"1">>},
    Cases = [{[last, Op], [Last, First]}
             || Op <- [{get_both, "b", <<"2">>}, {get_both, <<"b">>, 2}, {get_both, <<"b">>},
                       {get_both_range, <<"b">>}, {get_both_range, b, <<"2">>},
                       {get_both, <<"b">>, <<"2">>, x}, {set, <<"b">>, <<"2">>}]],
    run_moves(Env, Dups, Cases, [ro_lenient, lenient]).

%% --- cursor counts -------------------------------------------------------------------

count_test_() ->
    fixture([{"counts after each kind of move, on both kinds of cursor", fun count_cases/1},
             {"a write cursor counts its transaction's own writes", fun count_own_writes/1},
             {"closed handles", fun count_closed/1}]).

%% Ways to count on a new cursor of Dbi, with the moves of the strict gets:
%% {Kind, fun() -> {Move, Count} end}.
counters(Env, Dbi) ->
    {ok, Snap} = vonak:ro_txn_begin(Env),
    {ok, Txn} = vonak:txn_begin(Env, ?T),
    Ro = fun() ->
                 {ok, C} = vonak:ro_txn_cursor_open(Snap, Dbi),
                 {fun(Op) -> vonak:ro_cursor_get(C, Op) end, fun() -> vonak:ro_txn_cursor_count(C) end}
         end,
    W = fun(Count) ->
                fun() ->
                        {ok, C} = vonak:txn_cursor_open(Txn, Dbi, ?T),
                        {fun(Op) -> vonak:txn_cursor_get(C, Op, ?T) end, fun() -> Count(C) end}
                end
        end,
    Counters = [{ro, Ro},
                {nif, W(fun(C) -> q(fun(R) -> vonak:nif_txn_cursor_count(R, C) end) end)},
                {wrapper, W(fun(C) -> vonak:txn_cursor_count(C) end)},
                {wrapper_timeout, W(fun(C) -> vonak:txn_cursor_count(C, ?T) end)}],
    End = fun() -> ok = vonak:ro_txn_abort(Snap), ok = vonak:txn_abort(Txn) end,
    {Counters, End}.

count_cases(#{env := Env, dups := Dups, plain := Plain}) ->
    Cases = [{Dups, [{set, <<"b">>}], {ok, 3}},
             {Dups, [{set, <<"a">>}], {ok, 1}},
             {Dups, [{get_both, <<"b">>, <<"2">>}], {ok, 3}},
             {Dups, [{set, <<"b">>}, last_dup], {ok, 3}},
             {Dups, [{set, <<"b">>}, next_nodup], {ok, 1}},
             {Dups, [], ?EINVAL},
             %% After a move that found nothing LMDB would count the key
             %% where its search stopped.
             {Dups, [last, next], not_found},
             {Dups, [{set, <<"b">>}, prev_nodup, prev], not_found},
             {Dups, [{set, <<"zz">>}], not_found},
             {Dups, [{set, <<"b">>}, {get_both, <<"b">>, <<"9">>}], not_found},
             {Dups, [{set, <<"a">>}, {get_both, <<"b">>, <<>>}], not_found},
             {Dups, [{set, <<"zz">>}, {set_range, <<"bb">>}], {ok, 1}},
             {Plain, [first], ?INCOMPATIBLE},
             {Plain, [], ?INCOMPATIBLE}],
    lists:foreach(
      fun(Dbi) ->
              {Counters, End} = counters(Env, Dbi),
              try
                  [begin
                       {Move, Count} = New(),
                       _ = [Move(Op) || Op <- Ops],
                       ?assertEqual({Kind, Ops, Expected}, {Kind, Ops, Count()})
                   end || {Kind, New} <- Counters, {D, Ops, Expected} <- Cases, D =:= Dbi]
              after
                  End()
              end
      end, [Dups, Plain]).

count_own_writes(#{env := Env, dups := Dups} = Fx) ->
    {ok, Txn} = vonak:txn_begin(Env, ?T),
    {ok, C} = vonak:txn_cursor_open(Txn, Dups),
    {ok, _, _} = vonak:txn_cursor_get(C, {set, <<"b">>}),
    ok = vonak:txn_put(Txn, Dups, <<"b">>, <<"4">>),
    ?assertEqual({ok, 4}, vonak:txn_cursor_count(C)),
    %% A snapshot begun before the commit keeps its count.
    {ok, Snap} = vonak:ro_txn_begin(Env),
    {ok, RoCur} = vonak:ro_txn_cursor_open(Snap, Dups),
    ok = vonak:txn_commit(Txn),
    {ok, _, _} = vonak:ro_txn_cursor_get(RoCur, {set, <<"b">>}),
    ?assertEqual({ok, 3}, vonak:ro_txn_cursor_count(RoCur)),
    ok = vonak:ro_txn_abort(Snap),
    reset(Fx).

count_closed(#{env := Env, dups := Dups}) ->
    {ok, Snap} = vonak:ro_txn_begin(Env),
    {ok, Closed} = vonak:ro_txn_cursor_open(Snap, Dups),
    {ok, Open} = vonak:ro_txn_cursor_open(Snap, Dups),
    {ok, _, _} = vonak:ro_txn_cursor_get(Open, first),
    ok = vonak:ro_txn_cursor_close(Closed),
    ?assertEqual({error, cur_closed}, vonak:ro_txn_cursor_count(Closed)),
    ok = vonak:ro_txn_commit(Snap),
    ?assertEqual({error, txn_closed}, vonak:ro_txn_cursor_count(Open)),
    {ok, Txn} = vonak:txn_begin(Env, ?T),
    {ok, C} = vonak:txn_cursor_open(Txn, Dups),
    ok = vonak:txn_commit(Txn),
    ?assertEqual({error, txn_closed}, vonak:txn_cursor_count(C)),
    ?assertEqual({now, {error, txn_closed}}, q(fun(R) -> vonak:nif_txn_cursor_count(R, C) end)),
    [?assertError(badarg, F()) || F <- [fun() -> vonak:ro_txn_cursor_count(C) end,
                                        fun() -> vonak:ro_txn_cursor_count(Dups) end,
                                        fun() -> vonak:nif_txn_cursor_count(make_ref(), Open) end,
                                        fun() -> vonak:nif_txn_cursor_count(not_a_ref, C) end,
                                        fun() -> vonak:txn_cursor_count(C, -1) end]],
    %% Handles of a closed environment.
    {Dir2Env, Dir2} = open([]),
    {ok, D2} = db(Dir2Env, <<>>, [dup_sort]),
    ok = vonak:put(D2, <<"k">>, <<"v">>),
    {ok, S2} = vonak:ro_txn_begin(Dir2Env),
    {ok, RC2} = vonak:ro_txn_cursor_open(S2, D2),
    {ok, T2} = vonak:txn_begin(Dir2Env, ?T),
    {ok, WC2} = vonak:txn_cursor_open(T2, D2),
    ok = vonak:env_close(Dir2Env),
    rmdir(Dir2),
    ?assertEqual({error, env_closed}, vonak:ro_txn_cursor_count(RC2)),
    ?assertEqual({error, env_closed}, vonak:txn_cursor_count(WC2)).

%% --- cursor deletes -------------------------------------------------------------------

cursor_delete_test_() ->
    fixture([{"what goes, and where the cursor stands after", fun cursor_delete_cases/1},
             {"the delete calls and their refusals", fun cursor_delete_calls/1}]).

%% Each case, on fresh data in a new write transaction: the moves to the
%% entry, the flags, the answer, the moves after it with their answers, and
%% the pairs gone once committed.
cursor_delete_cases(#{env := Env} = Fx) ->
    P = fun(K, V) -> {ok, K, V} end,
    A1 = P(<<"a">>, <<"1">>), B1 = P(<<"b">>, <<"1">>), B2 = P(<<"b">>, <<"2">>),
    B3 = P(<<"b">>, <<"3">>), C1 = P(<<"c">>, <<"1">>),
    Cases =
        [%% plain
         %% get_current reads the entry that followed and moves nothing: the
         %% next step reads it too (LMDB's own cursor would have passed it)
         {plain, [{set, <<"b">>}], [], ok, [get_current, next], [P(<<"c">>, <<"C">>), P(<<"c">>, <<"C">>)],
          [{<<"b">>, <<"B">>}]},
         {plain, [{set, <<"b">>}], [], ok, [next, get_current], [P(<<"c">>, <<"C">>), P(<<"c">>, <<"C">>)],
          [{<<"b">>, <<"B">>}]},
         {plain, [{set, <<"b">>}], [], ok, [prev], [P(<<"a">>, <<"A">>)], [{<<"b">>, <<"B">>}]},
         {plain, [{set, <<"b">>}], [all_dups], ok, [get_current], [P(<<"c">>, <<"C">>)], [{<<"b">>, <<"B">>}]},
         {plain, [last], [], ok, [get_current, next, prev], [not_found, not_found, P(<<"b">>, <<"B">>)],
          [{<<"c">>, <<"C">>}]},
         %% dup_sort: one value, the others stay
         {dups, [{get_both, <<"b">>, <<"2">>}], [], ok, [get_current, next], [B3, B3], [{<<"b">>, <<"2">>}]},
         {dups, [{get_both, <<"b">>, <<"2">>}], [], ok, [prev], [B1], [{<<"b">>, <<"2">>}]},
         {dups, [{get_both, <<"b">>, <<"1">>}], [], ok, [next, next], [B2, B3], [{<<"b">>, <<"1">>}]},
         {dups, [{set, <<"a">>}], [], ok, [get_current, prev], [B1, not_found], [{<<"a">>, <<"1">>}]},
         %% the last value of a key that keeps others: the entry that
         %% followed is the next key's first
         {dups, [{get_both, <<"b">>, <<"3">>}], [], ok, [get_current, next], [C1, C1],
          [{<<"b">>, <<"3">>}]},
         {dups, [{get_both, <<"b">>, <<"3">>}], [], ok, [prev], [B2], [{<<"b">>, <<"3">>}]},
         %% every value of the key
         {dups, [{get_both, <<"b">>, <<"2">>}], [all_dups], ok, [get_current, prev], [C1, A1],
          [{<<"b">>, <<"1">>}, {<<"b">>, <<"2">>}, {<<"b">>, <<"3">>}]},
         {dups, [last], [all_dups], ok, [get_current, prev], [not_found, B3], [{<<"c">>, <<"1">>}]},
         %% deletes in a row take the entries that follow
         {dups, [{set, <<"b">>}], [], ok, [delete, delete, get_current], [ok, ok, C1],
          [{<<"b">>, <<"1">>}, {<<"b">>, <<"2">>}, {<<"b">>, <<"3">>}]},
         {dups, [last], [], ok, [delete, last], [not_found, B3], [{<<"c">>, <<"1">>}]},
         %% a count moves nothing: the next step answers the entry that
         %% followed the one deleted
         {dups, [{set, <<"b">>}], [], ok, [count, next], [{ok, 2}, B2], [{<<"b">>, <<"1">>}]},
         {dups, [{get_both, <<"b">>, <<"3">>}], [], ok, [count, next], [{ok, 1}, C1], [{<<"b">>, <<"3">>}]},
         %% nothing to delete: no position, or a move that did not land
         {dups, [], [], ?EINVAL, [], [], []},
         {dups, [last, next], [], not_found, [get_current], [C1], []},
         %% neither the refused delete nor a count moves such a cursor
         {dups, [last, next], [], not_found, [prev], [B3], []},
         {dups, [last, next], [], not_found, [count, count, prev], [not_found, not_found, B3], []},
         {dups, [first, prev], [], not_found, [], [], []},
         {dups, [{set, <<"bb">>}], [], not_found, [], [], []},
         {dups, [{set, <<"b">>}, {get_both, <<"b">>, <<"9">>}], [], not_found, [], [], []},
         {dups, [{set, <<"b">>}, {get_both, <<"b">>, <<>>}], [], not_found, [], [], []},
         {plain, [first, {get_both, <<"a">>, <<"A">>}], [], not_found, [], [], []},
         %% a put through the cursor places it
         {dups, [{set, <<"zz">>}, {put, <<"b">>, <<"25">>}], [], ok, [get_current], [B3],
          [{<<"b">>, <<"25">>}]}],
    lists:foreach(
      fun({Db, Moves, Flags, Answer, After, AfterAnswers, Gone} = Case) ->
              reset(Fx),
              Dbi = maps:get(Db, Fx),
              {ok, Txn} = vonak:txn_begin(Env, ?T),
              {ok, C} = vonak:txn_cursor_open(Txn, Dbi),
              _ = [step(C, M) || M <- Moves],
              Got = vonak:txn_cursor_delete(C, Flags),
              GotAfter = [step(C, M) || M <- After],
              ok = vonak:txn_commit(Txn),
              Data = case Db of dups -> dup_data(); plain -> plain_data() end,
              Added = [{<<"b">>, <<"25">>} || {put, _, _} <- Moves],
              ?assertEqual({Case, Answer, AfterAnswers, lists:sort(without(Data ++ Added, Gone))},
                           {Case, Got, GotAfter, lists:sort(contents(Env, Dbi))})
      end, Cases).

step(C, delete) -> vonak:txn_cursor_delete(C);
step(C, count) -> vonak:txn_cursor_count(C);
step(C, {put, K, V}) -> vonak:txn_cursor_put(C, K, V);
step(C, Op) -> vonak:txn_cursor_get(C, Op).

cursor_delete_calls(#{env := Env, dups := Dups} = Fx) ->
    {ok, Txn} = vonak:txn_begin(Env, ?T),
    {ok, C} = vonak:txn_cursor_open(Txn, Dups),
    Del = fun(Flags) -> q(fun(R) -> vonak:nif_txn_cursor_delete(R, C, Flags) end) end,
    %% Each form deletes the value the cursor is on.
    Forms = [fun() -> vonak:txn_cursor_delete(C) end,
             fun() -> vonak:txn_cursor_delete(C, []) end,
             fun() -> vonak:txn_cursor_delete(C, [], 5000) end,
             fun() -> Del([]) end,
             %% the lenient call ignores unknown atoms
             fun() -> Del([bogus, no_dup_data]) end],
    [begin
         {ok, K, V} = vonak:txn_cursor_get(C, first),
         ?assertEqual(ok, F()),
         ?assertEqual(not_found, vonak:txn_cursor_get(C, {get_both, K, V}))
     end || F <- Forms],
    ?assertEqual(not_found, vonak:txn_cursor_get(C, first)),
    [ok = vonak:txn_put(Txn, Dups, <<"k">>, V) || V <- [<<"1">>, <<"2">>]],
    {ok, _, _} = vonak:txn_cursor_get(C, first),
    ?assertEqual(ok, Del([bogus, all_dups])),
    ?assertEqual(not_found, vonak:txn_cursor_get(C, first)),
    Outcome = fun(F) ->
                      try F() of R -> {returned, R}
                      catch error:badarg:Stack ->
                              [{vonak, _, _, Info} | _] = Stack,
                              maps:get(cause, proplists:get_value(error_info, Info), plain_badarg)
                      end
              end,
    Strict = [{[bogus], {unknown_flag, bogus}},
              {[all_dups, no_dup_data], {unknown_flag, no_dup_data}},
              {["all_dups"], {unknown_flag, "all_dups"}},
              {[all_dups | x], {not_a_list, x}},
              {all_dups, {not_a_list, all_dups}}],
    [?assertEqual({F, Cause}, {F, Outcome(fun() -> vonak:txn_cursor_delete(C, F, 5000) end)})
     || {F, Cause} <- Strict],
    [?assertError(badarg, X())
     || X <- [fun() -> vonak:nif_txn_cursor_delete(make_ref(), C, all_dups) end,
              fun() -> vonak:nif_txn_cursor_delete(make_ref(), C, ["all_dups"]) end,
              fun() -> vonak:nif_txn_cursor_delete(make_ref(), Txn, []) end,
              fun() -> vonak:nif_txn_cursor_delete(not_a_ref, C, []) end,
              fun() -> vonak:txn_cursor_delete(C, [], -1) end]],
    ok = vonak:txn_commit(Txn),
    ?assertEqual({error, txn_closed}, vonak:txn_cursor_delete(C)),
    ?assertEqual({now, {error, txn_closed}}, Del([])),
    reset(Fx),
    %% A closed environment.
    {Env2, Dir2} = open([]),
    {ok, D2} = db(Env2, <<>>, [dup_sort]),
    ok = vonak:put(D2, <<"k">>, <<"v">>),
    {ok, T2} = vonak:txn_begin(Env2, ?T),
    {ok, C2} = vonak:txn_cursor_open(T2, D2),
    {ok, _, _} = vonak:txn_cursor_get(C2, first),
    ok = vonak:env_close(Env2),
    ?assertEqual({error, env_closed}, vonak:txn_cursor_delete(C2)),
    {Env3, _} = vonak_test_util:open(Dir2, []),
    ?assertEqual({ok, <<"v">>}, vonak:get(element(2, db(Env3, <<>>, [dup_sort])), <<"k">>)),
    ok = vonak:env_close(Env3),
    rmdir(Dir2).

%% --- many processes, and a close -------------------------------------------------------

%% Processes delete values directly, count them through snapshots, and
%% delete and count through write cursors while the environment is closed
%% under them. Every call answers within the contract, every worker ends,
%% and each acknowledged delete is on disk while every value nobody deleted
%% is still there.
concurrent_close_test_() ->
    {timeout, 120, fun concurrent_close/0}.

concurrent_close() ->
    [concurrent_round(R) || R <- lists:seq(1, 5)],
    ok.

concurrent_round(Round) ->
    {Env, Dir} = open([{max_dbs, 2}, no_sync]),
    {ok, Dups} = db(Env, <<"dups">>, [create, dup_sort]),
    Keys = [<<"k", (integer_to_binary(I))/binary>> || I <- lists:seq(1, 4)],
    Values = [<<V:16>> || V <- lists:seq(1, 300)],
    ok = vonak:write(Env, [{put, Dups, K, V} || K <- Keys, V <- Values]),
    Parent = self(),
    Roles = lists:zip([direct, direct, cursor, counter], Keys),
    Workers = [spawn_monitor(fun() -> exit({done, work(Role, Env, Dups, K, Values, Parent)}) end)
               || {Role, K} <- Roles],
    %% Close once every worker has made some progress.
    [receive {progress, Pid} -> ok after ?T -> error({no_progress, Role}) end
     || {{Pid, _}, {Role, _}} <- lists:zip(Workers, Roles)],
    ok = vonak:env_close(Env),
    Results = [receive {'DOWN', M, process, P, {done, R}} -> R;
                       {'DOWN', M, process, P, Other} -> error({worker_failed, Round, Other})
               after ?T -> error({worker_stuck, Round})
               end || {P, M} <- Workers],
    {Env2, _} = vonak_test_util:open(Dir, [{max_dbs, 2}]),
    {ok, D2} = db(Env2, <<"dups">>, [dup_sort]),
    Stored = contents(Env2, D2),
    lists:foreach(
      fun({{_Role, K}, Deleted}) ->
              Left = [V || {K1, V} <- Stored, K1 =:= K],
              ?assertEqual({K, lists:sort(Deleted)}, {K, Values -- Left})
      end, lists:zip(Roles, Results)),
    ok = vonak:env_close(Env2),
    rmdir(Dir).

%% Returns the values whose delete was acknowledged.
work(Role, Env, Dups, K, Values, Parent) ->
    work(Role, Env, Dups, K, Values, Parent, 0, []).

work(_Role, _Env, _Dups, _K, [], _Parent, _N, Acc) ->
    Acc;
work(Role, Env, Dups, K, [V | Rest], Parent, N, Acc) ->
    N =:= 20 andalso (Parent ! {progress, self()}),
    case step(Role, Env, Dups, K, V) of
        closed -> Acc;
        deleted -> work(Role, Env, Dups, K, Rest, Parent, N + 1, [V | Acc]);
        kept -> work(Role, Env, Dups, K, Rest, Parent, N + 1, Acc)
    end.

step(direct, _Env, Dups, K, V) ->
    case vonak:delete(Dups, K, V) of
        ok -> deleted;
        {error, env_closed} -> closed
    end;
step(counter, Env, Dups, K, _V) ->
    case vonak:ro_txn_begin(Env) of
        {ok, T} ->
            R = case vonak:ro_txn_cursor_open(T, Dups) of
                    {ok, C} ->
                        case {vonak:ro_cursor_get(C, {set, K}), vonak:ro_txn_cursor_count(C)} of
                            {{ok, K, _}, {ok, N}} when N > 0 -> kept;
                            {{error, env_closed}, {error, env_closed}} -> closed;
                            {{ok, K, _}, {error, env_closed}} -> closed
                        end;
                    {error, env_closed} -> closed
                end,
            _ = vonak:ro_txn_abort(T),
            R;
        {error, env_closed} ->
            closed
    end;
step(cursor, Env, Dups, K, V) ->
    %% A value is acknowledged only once its commit answered ok.
    case vonak:txn_begin(Env, ?T) of
        {ok, T} ->
            Steps = [fun(C) -> vonak:txn_cursor_get(C, {get_both, K, V}) end,
                     fun(C) -> vonak:txn_cursor_count(C) end,
                     fun(C) -> vonak:txn_cursor_delete(C) end],
            case vonak:txn_cursor_open(T, Dups) of
                {ok, C} ->
                    Answers = [S(C) || S <- Steps],
                    case {Answers, vonak:txn_commit(T)} of
                        {[{ok, K, V}, {ok, N}, ok], ok} when N > 0 -> deleted;
                        {_, {error, env_closed}} -> closed;
                        {_, {error, txn_closed}} -> closed
                    end;
                {error, E} when E =:= env_closed; E =:= txn_closed -> closed
            end;
        {error, env_closed} ->
            closed
    end.
