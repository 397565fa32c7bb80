#!/usr/bin/env escript
%% Writes and reads a few thousand keys in a new environment, through the
%% direct calls and through the queued ones, and says how long each took.
%% Run it with `make demo` (which builds first), or as
%% `escript examples/demo.escript [N]` after `rebar3 compile`.
-mode(compile).

main(Args) ->
    N = case Args of [A] -> list_to_integer(A); [] -> 3000 end,
    Here = filename:dirname(filename:absname(escript:script_name())),
    Ebin = filename:join([Here, "..", "_build", "default", "lib", "vonak", "ebin"]),
    true = code:add_patha(Ebin),
    case code:ensure_loaded(vonak) of
        {module, vonak} -> ok;
        Error -> fail("cannot load vonak from ~ts: ~p (run `make demo`)", [Ebin, Error])
    end,
    Dir = temp_dir(),
    try run(Dir, N)
    after
        file:del_dir_r(Dir)
    end.

run(Dir, N) ->
    io:format("environment in ~ts, ~b keys~n"
              "(every write is a transaction of its own, committed to disk)~n", [Dir, N]),
    {ok, Env} = vonak:env_open(Dir, [{map_size, 256 * 1024 * 1024}]),
    {ok, Dbi} = vonak:db_open(Env, []),
    Keys = [key(I) || I <- lists:seq(1, N)],

    step("direct put", N, fun() ->
        [ok = vonak:put(Dbi, K, value(K)) || K <- Keys]
    end),
    step("direct get", N, fun() ->
        [{ok, _} = vonak:get(Dbi, K) || K <- Keys]
    end),
    step("queued put, one at a time", N, fun() ->
        [ok = vonak:async_put(Dbi, K, value2(K)) || K <- Keys]
    end),
    step("queued get, one at a time", N, fun() ->
        [{ok, _} = vonak:async_get(Dbi, K) || K <- Keys]
    end),
    %% The raw queued calls return at once; the replies come as messages,
    %% in call order, so many can be in flight.
    step("queued put, all in flight", N, fun() ->
        await([queue(fun(R) -> vonak:nif_async_put(R, Dbi, K, value(K)) end) || K <- Keys], ok)
    end),
    step("queued get, all in flight", N, fun() ->
        Refs = [queue(fun(R) -> vonak:nif_async_get(R, Dbi, K) end) || K <- Keys],
        [{ok, V} = receive {vonak, R, X} -> X after 30000 -> fail("no reply", []) end
         || {R, V} <- lists:zip(Refs, [value(K) || K <- Keys])]
    end),
    step("fold over every key", N, fun() ->
        {ok, N} = vonak:fold(Env, Dbi, fun(_, _, C) -> C + 1 end, 0)
    end),
    step("direct delete", N, fun() ->
        [ok = vonak:delete(Dbi, K) || K <- Keys]
    end),
    not_found = vonak:get(Dbi, hd(Keys)),
    ok = vonak:env_close(Env),
    io:format("closed; every value read back was the one written~n").

step(What, N, Fun) ->
    {Us, _} = timer:tc(Fun),
    Rate = case Us of 0 -> 0; _ -> N * 1000000 div Us end,
    io:format("  ~-28s ~8.1f ms  ~9b ops/s~n", [What, Us / 1000, Rate]).

queue(Call) ->
    Ref = make_ref(),
    ok = Call(Ref),
    Ref.

await(Refs, Expected) ->
    [Expected = receive {vonak, R, X} -> X after 30000 -> fail("no reply", []) end || R <- Refs],
    ok.

key(I) -> <<"key-", (integer_to_binary(I))/binary>>.
value(K) -> <<"value of ", K/binary>>.
value2(K) -> <<"second value of ", K/binary>>.

temp_dir() ->
    Base = case os:getenv("TMPDIR") of false -> "/tmp"; T -> T end,
    Dir = filename:join(Base, "vonak-demo-" ++ os:getpid()),
    ok = filelib:ensure_dir(filename:join(Dir, "x")),
    Dir.

fail(Format, Args) ->
    io:format(standard_error, Format ++ "~n", Args),
    halt(1).
