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

setup() ->
    {Env, Dir} = open([{max_dbs, 4}, no_sync]),
    {ok, Dups} = db(Env, <<"dups">>, [create, dup_sort]),
    {ok, Plain} = db(Env, <<"plain">>, [create]),
    Fx = #{env => Env, dir => Dir, dups => Dups, plain => Plain},
    reset(Fx),
    Fx.

cleanup(#{env := Env, dir := Dir}) ->
    _ = vonak:env_close(Env),
    rmdir(Dir).

%% Puts the data of both databases back.
reset(#{env := Env, dups := Dups, plain := Plain}) ->
    ok = vonak:write(Env, [{drop, Dups}, {drop, Plain}]
                     ++ [{put, Dups, K, V} || {K, V} <- dup_data()]
                     ++ [{put, Plain, K, V} || {K, V} <- plain_data()]).

fixture(Cases) ->
    {setup, fun setup/0, fun cleanup/1,
     fun(Fx) -> [{Name, {timeout, 60, fun() -> F(Fx) end}} || {Name, F} <- Cases] end}.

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
