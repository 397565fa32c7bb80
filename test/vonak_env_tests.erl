-module(vonak_env_tests).
-include_lib("eunit/include/eunit.hrl").

-import(vonak_test_util, [open/1, db/1, q/1, tmpdir/0]).

open_close_test() ->
    {Env, _} = open([]),
    Dbi = db(Env),
    ok = vonak:put(Dbi, <<"k">>, <<"v">>),
    ?assertEqual({ok, <<"v">>}, vonak:get(Dbi, <<"k">>)),
    ?assertEqual(ok, vonak:env_close(Env)),
    ?assertEqual({error, env_closed}, vonak:get(Dbi, <<"k">>)).
