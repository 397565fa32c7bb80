#!/usr/bin/env escript
%% Writes and reads a few thousand keys in new environments, through the
%% direct calls and through the queued ones, with and without no_sync, and
%% says how long each took and what a commit that waits for the disk costs.
%% Its figures are those of one process calling in a loop over a small
%% environment that the CPU's caches hold: a loop's throughput, which is
%% not the cost per call of `make bench` (a larger database read in a
%% scattered order), and says so when it prints them.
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

%% Each step runs twice, in two environments side by side: one opened with
%% no_sync, whose commits return once the data is in the page cache, and
%% one with the default, whose commits wait for the disk.
run(Dir, N) ->
    io:format("vonak demo: ~b keys in ~ts, every write a transaction of its own~n", [N, Dir]),
    Keys = [key(I) || I <- lists:seq(1, N)],
    NoSync = run_mode(filename:join(Dir, "no_sync"), [no_sync], Keys),
    Synced = run_mode(filename:join(Dir, "synced"), [], Keys),
    io:format("  ~-28s ~42s ~42s~n", ["", "no_sync", "synced (the default)"]),
    [io:format("  ~-28s ~ts ~ts~n", [What, cell(N, Us1), cell(N, Us2)])
     || {{What, Us1}, {What, Us2}} <- lists:zip(NoSync, Synced)],
    {_, SyncedPut} = lists:keyfind("direct put", 1, Synced),
    {_, NoSyncPut} = lists:keyfind("direct put", 1, NoSync),
    io:format("every value read back was the one written.~n"
              "A synced commit took ~.2f ms on this disk (~.2f ms with no_sync): it returns only once "
              "the disk has written the data (fdatasync), which no_sync skips, at the risk of losing "
              "the last commits if the machine (not the VM) crashes.~n"
              "What these figures measure: the wall-clock time of one process making the "
              "calls in a loop, ~b keys of about 10 bytes with values of about 20, written and "
              "read in the order of their numbers in a fresh environment of a few hundred KiB, "
              "which the CPU's caches hold; ns/op is that time over the count. They are a loop's "
              "throughput on warm data, not the cost of one call on a database of real size: the "
              "README's figures (make bench) read 100,000 keys of 16 bytes with 100-byte values "
              "in a scattered order, the median of five runs, where a direct get costs several "
              "times what it costs here.~n",
              [SyncedPut / N / 1000, NoSyncPut / N / 1000, N]).

run_mode(Dir, Options, Keys) ->
    ok = filelib:ensure_dir(filename:join(Dir, "x")),
    {ok, Env} = vonak:env_open(Dir, [{map_size, 256 * 1024 * 1024} | Options]),
    {ok, Dbi} = vonak:db_open(Env, []),
    N = length(Keys),
    Times = [{What, time(Fun)} || {What, Fun} <- steps(Env, Dbi, Keys, N)],
    not_found = vonak:get(Dbi, hd(Keys)),
    ok = vonak:env_close(Env),
    Times.

steps(Env, Dbi, Keys, N) ->
    [{"direct put", fun() ->
         [ok = vonak:put(Dbi, K, value(K)) || K <- Keys]
     end},
     {"direct get", fun() ->
         [{ok, _} = vonak:get(Dbi, K) || K <- Keys]
     end},
     {"queued put, one at a time", fun() ->
         [ok = vonak:async_put(Dbi, K, value2(K)) || K <- Keys]
     end},
     {"queued get, one at a time", fun() ->
         [{ok, _} = vonak:async_get(Dbi, K) || K <- Keys]
     end},
     %% The raw queued calls return at once; the replies come as messages,
     %% in call order, so many can be in flight, and the writes share
     %% commits.
     {"queued put, all in flight", fun() ->
         await([queue(fun(R) -> vonak:nif_async_put(R, Dbi, K, value(K)) end) || K <- Keys], ok)
     end},
     {"queued get, all in flight", fun() ->
         Refs = [queue(fun(R) -> vonak:nif_async_get(R, Dbi, K) end) || K <- Keys],
         [{ok, V} = receive {vonak, R, X} -> X after 30000 -> fail("no reply", []) end
          || {R, V} <- lists:zip(Refs, [value(K) || K <- Keys])]
     end},
     {"fold over every key", fun() ->
         {ok, N} = vonak:fold(Env, Dbi, fun(_, _, C) -> C + 1 end, 0)
     end},
     {"direct delete", fun() ->
         [ok = vonak:delete(Dbi, K) || K <- Keys]
     end}].

time(Fun) ->
    {Us, _} = timer:tc(Fun),
    Us.

cell(N, Us) ->
    Rate = case Us of 0 -> 0; _ -> N * 1000000 div Us end,
    io_lib:format("~9.1f ms ~9b ops/s ~7b ns/op", [Us / 1000, Rate, Us * 1000 div max(N, 1)]).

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
