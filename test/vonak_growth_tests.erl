%% Changing the map size (by hand and automatically) and deleting named
%% databases, with the other handles of the file, snapshots, cursors and
%% transactions of other processes around.
-module(vonak_growth_tests).
-include_lib("eunit/include/eunit.hrl").

-import(vonak_test_util, [open/1, open/2, with_env/2, db/1, db/3, rmdir/1]).

-export([grow_and_fill/4, hold_and_read/3]).

-define(TIMEOUT, 10000).
-define(MiB, 1048576).

mapped(Env) ->
    {ok, #{map_size := Size}} = vonak:env_info(Env),
    Size.

%% Puts 2000-byte values under fresh keys until the map is full; returns the
%% number stored and the key that did not fit.
fill(Dbi) ->
    fill(Dbi, 0).

fill(Dbi, N) ->
    Key = <<N:32>>,
    case vonak:put(Dbi, Key, value(N)) of
        ok -> fill(Dbi, N + 1);
        {error, {map_full, _}} -> {N, Key}
    end.

value(N) -> binary:copy(<<(N rem 256)>>, 2000).

%% Runs Fun in a new process that stays alive, holding what Fun opened,
%% until told to stop; returns the process once Fun has run.
holder(Fun) ->
    Parent = self(),
    {Pid, Mon} = spawn_monitor(fun() ->
        Held = Fun(),
        Parent ! {held, self()},
        receive stop -> Held end
    end),
    receive {held, Pid} -> {Pid, Mon}
    after ?TIMEOUT -> erlang:error(holder_timeout)
    end.

stop({Pid, Mon}) ->
    Pid ! stop,
    receive {'DOWN', Mon, process, Pid, _} -> ok
    after ?TIMEOUT -> erlang:error(stop_timeout)
    end.

%% --- env_set_map_size ------------------------------------------------------------

set_map_size_grows_a_full_map_test() ->
    with_env([{map_size, ?MiB}, no_sync], fun(Env, Dir) ->
        Dbi = db(Env),
        %% A second handle of the file shares the map, and sees the change.
        {ok, Env2} = vonak:env_open(Dir, [no_sync]),
        {N, Key} = fill(Dbi),
        ?assertEqual(ok, vonak:env_set_map_size(Env, 4 * ?MiB)),
        ?assertEqual(4 * ?MiB, mapped(Env)),
        ?assertEqual(4 * ?MiB, mapped(Env2)),
        ?assertEqual(ok, vonak:put(Dbi, Key, value(N))),
        %% What was there before the change is still there.
        ?assertEqual({ok, value(0)}, vonak:get(Dbi, <<0:32>>)),
        ?assertEqual({ok, value(N - 1)}, vonak:get(Dbi, <<(N - 1):32>>)),
        ok = vonak:env_close(Env2)
    end).

%% Each row opens something of the file that holds a transaction, in
%% another process; the change answers busy and changes nothing until it
%% is let go.
set_map_size_busy_test_() ->
    Rows = [{snapshot, fun(Env, _Env2, _Dbi) -> vonak:ro_txn_begin(Env) end},
            {snapshot_of_another_handle, fun(_Env, Env2, _Dbi) -> vonak:ro_txn_begin(Env2) end},
            {cursor, fun(Env, _Env2, Dbi) ->
                         {ok, T} = vonak:ro_txn_begin(Env),
                         {ok, C} = vonak:ro_txn_cursor_open(T, Dbi),
                         {T, C}
                     end},
            {write_txn_of_another_handle, fun(_Env, Env2, _Dbi) -> vonak:txn_begin(Env2) end}],
    [{atom_to_list(Name), fun() -> busy_case(Open) end} || {Name, Open} <- Rows].

busy_case(Open) ->
    with_env([{map_size, ?MiB}], fun(Env, Dir) ->
        Dbi = db(Env),
        {ok, Env2} = vonak:env_open(Dir, []),
        Holder = holder(fun() -> Open(Env, Env2, Dbi) end),
        ?assertEqual({error, busy}, vonak:env_set_map_size(Env, 2 * ?MiB)),
        ?assertEqual(?MiB, mapped(Env)),
        %% Direct calls go on meanwhile.
        ?assertEqual(not_found, vonak:get(Dbi, <<"k">>)),
        stop(Holder),
        vonak_test_util:gc(),
        vonak_test_util:wait_until(fun() -> vonak:env_set_map_size(Env, 2 * ?MiB) =:= ok end, 5000),
        ?assertEqual(2 * ?MiB, mapped(Env)),
        ok = vonak:env_close(Env2)
    end).

%% The handle's own write transaction keeps its worker in the transaction:
%% the change waits for it to end, then applies.
set_map_size_waits_for_own_transaction_test() ->
    with_env([{map_size, ?MiB}], fun(Env, _) ->
        Dbi = db(Env),
        {ok, Txn} = vonak:txn_begin(Env),
        ok = vonak:txn_put(Txn, Dbi, <<"k">>, <<"v">>),
        Ref = make_ref(),
        ok = vonak:nif_env_set_map_size(Ref, Env, 2 * ?MiB),
        ?assert(vonak_test_util:no_reply(Ref)),
        ok = vonak:txn_commit(Txn),
        receive {vonak, Ref, R} -> ?assertEqual(ok, R)
        after ?TIMEOUT -> erlang:error(no_reply)
        end,
        ?assertEqual(2 * ?MiB, mapped(Env)),
        ?assertEqual({ok, <<"v">>}, vonak:get(Dbi, <<"k">>))
    end).

set_map_size_refuses_below_use_test() ->
    with_env([{map_size, 4 * ?MiB}, no_sync], fun(Env, _) ->
        Dbi = db(Env),
        ok = vonak:write(Env, [{put, Dbi, <<I:32>>, value(I)} || I <- lists:seq(1, 500)]),
        {ok, #{last_page := Last, page_size := Page}} = vonak:env_info(Env),
        InUse = (Last + 1) * Page,
        ?assertMatch({error, {too_small, _}}, vonak:env_set_map_size(Env, InUse - 1)),
        ?assertMatch({error, {too_small, _}}, vonak:env_set_map_size(Env, 1)),
        ?assertEqual(4 * ?MiB, mapped(Env)),
        %% Shrinking to what is in use is allowed, and nothing is lost.
        ?assertEqual(ok, vonak:env_set_map_size(Env, InUse)),
        ?assertEqual(InUse, mapped(Env)),
        ?assertEqual({ok, value(500)}, vonak:get(Dbi, <<500:32>>)),
        [?assertError(badarg, vonak:env_set_map_size(Env, Bad)) || Bad <- [0, -1, 1.5, big, 1 bsl 64]],
        ?assertMatch({now, _}, vonak_test_util:q(fun(Ref) -> catch vonak:nif_env_set_map_size(Ref, Env, 0) end))
    end).

set_map_size_of_a_closed_env_test() ->
    {Env, Dir} = open([]),
    ok = vonak:env_close(Env),
    ?assertEqual({error, env_closed}, vonak:env_set_map_size(Env, ?MiB)),
    rmdir(Dir).

%% Another VM on the file grows the map past this one's and fills it: this
%% VM's reads, snapshots and writes take the new size instead of answering
%% map_resized.
map_grown_by_another_vm_test_() ->
    {timeout, 60, fun() ->
        with_env([{map_size, ?MiB}, no_sync], fun(Env, Dir) ->
            Dbi = db(Env),
            ok = vonak:put(Dbi, <<"mine">>, <<"1">>),
            Paths = lists:append([["-pa", filename:dirname(code:which(M))] || M <- [vonak, ?MODULE]]),
            {ok, Peer, _} = peer:start_link(#{connection => standard_io, args => Paths}),
            try
                Grow = fun(Size, From, To) ->
                               ok = peer:call(Peer, ?MODULE, grow_and_fill, [Dir, Size, From, To], ?TIMEOUT)
                       end,
                Grow(4 * ?MiB, 0, 499),
                ?assertEqual({ok, value(499)}, vonak:get(Dbi, <<499:32>>)),
                ?assertEqual(4 * ?MiB, mapped(Env)),
                Grow(8 * ?MiB, 500, 1499),
                {ok, T} = vonak:ro_txn_begin(Env),
                ?assertEqual({ok, value(1499)}, vonak:ro_txn_get(T, Dbi, <<1499:32>>)),
                ok = vonak:ro_txn_abort(T),
                Grow(16 * ?MiB, 1500, 2999),
                ?assertEqual(ok, vonak:put(Dbi, <<"mine">>, <<"2">>)),
                ?assertEqual(16 * ?MiB, mapped(Env)),
                ?assertEqual({ok, value(2999)}, vonak:get(Dbi, <<2999:32>>))
            after
                peer:stop(Peer)
            end
        end)
    end}.

%% The same for each call that begins its transaction on the worker or in
%% a dirty job: the first call after the other VM's growth takes the new
%% size, each in an environment of its own.
map_grown_by_another_vm_queued_test_() ->
    {timeout, 60, fun() ->
        Paths = lists:append([["-pa", filename:dirname(code:which(M))] || M <- [vonak, ?MODULE]]),
        {ok, Peer, _} = peer:start_link(#{connection => standard_io, args => Paths}),
        Calls = [{txn, fun(Env, Dbi) ->
                               {ok, T} = vonak:txn_begin(Env),
                               R = vonak:txn_get(T, Dbi, <<499:32>>),
                               ok = vonak:txn_commit(T),
                               R
                       end},
                 {update_get, fun(_Env, Dbi) ->
                                      {ok, V, T} = vonak:update_get(Dbi, <<499:32>>),
                                      ok = vonak:txn_abort(T),
                                      {ok, V}
                              end},
                 {async_get, fun(_Env, Dbi) -> vonak:async_get(Dbi, <<499:32>>) end},
                 {db_open, fun(Env, _Dbi) ->
                                   {ok, D} = vonak:db_open(Env, []),
                                   vonak:get(D, <<499:32>>)
                           end},
                 {db_stat, fun(_Env, Dbi) ->
                                   {ok, #{entries := N}} = vonak:db_stat(Dbi),
                                   {ok, N}
                           end},
                 {env_copy, fun(Env, _Dbi) ->
                                    Target = vonak_test_util:tmpdir(),
                                    try
                                        ok = vonak:env_copy(Env, Target),
                                        {ok, Copy} = vonak:env_open(Target, [{map_size, 4 * ?MiB}]),
                                        {ok, D} = vonak:db_open(Copy, []),
                                        R = vonak:get(D, <<499:32>>),
                                        ok = vonak:env_close(Copy),
                                        R
                                    after
                                        rmdir(Target)
                                    end
                            end}],
        try
            Results = [{Name, with_env([{map_size, ?MiB}, no_sync], fun(Env, Dir) ->
                                   Dbi = db(Env),
                                   ok = peer:call(Peer, ?MODULE, grow_and_fill, [Dir, 4 * ?MiB, 0, 499], ?TIMEOUT),
                                   catch Call(Env, Dbi)
                               end)} || {Name, Call} <- Calls],
            Expected = [{Name, case Name of db_stat -> {ok, 500}; _ -> {ok, value(499)} end}
                        || {Name, _} <- Calls],
            ?assertEqual(Expected, Results)
        after
            peer:stop(Peer)
        end
    end}.

%% A map size LMDB cannot map (here, past the address space) is refused
%% with the old map in place: every call goes on, and a size that can be
%% mapped is taken after. Sizes no file can have are refused before LMDB.
unmappable_size_test_() ->
    [{Desc, fun() ->
         with_env([{map_size, ?MiB} | Opts], fun(Env, _Dir) ->
             Dbi = db(Env),
             ok = vonak:put(Dbi, <<"k">>, <<"v">>),
             [?assertMatch({Size, {error, {_, _}}}, {Size, vonak:env_set_map_size(Env, Size)})
              || Size <- [1 bsl 47, 1 bsl 62, (1 bsl 63) - 1]],
             ?assertError(badarg, vonak:env_set_map_size(Env, 1 bsl 63)),
             ?assertError(badarg, vonak:nif_env_set_map_size(make_ref(), Env, 1 bsl 63)),
             ?assertEqual(?MiB, mapped(Env)),
             ?assertEqual({ok, <<"v">>}, vonak:get(Dbi, <<"k">>)),
             ?assertMatch({ok, _}, vonak:db_open(Env, [])),
             ?assertEqual(ok, vonak:put(Dbi, <<"k2">>, <<"v2">>)),
             ?assertEqual(ok, vonak:env_set_map_size(Env, 4 * ?MiB)),
             ?assertEqual(4 * ?MiB, mapped(Env)),
             ?assertEqual({ok, <<"v2">>}, vonak:get(Dbi, <<"k2">>))
         end)
     end} || {Desc, Opts} <- [{"read-only map", [no_sync]}, {"write_map", [write_map, no_sync]}]].

%% Another VM grows the file to a size this one cannot map (its address
%% space is limited): each of its calls answers map_resized, with its old
%% map in place, and none crashes; it closes cleanly.
unmappable_adoption_test_() ->
    case os:getenv("ASAN_OPTIONS") of
        false -> {timeout, 60, fun unmappable_adoption/0};
        %% The sanitizers' shadow memory takes far more address space than
        %% the limited VM has.
        _ -> {"unmappable adoption not run under the sanitizers", fun() -> ok end}
    end.

unmappable_adoption() ->
    begin
        with_env([{map_size, ?MiB}, no_sync], fun(Env, Dir) ->
            Dbi = db(Env),
            ok = vonak:put(Dbi, <<"first">>, <<"1">>),
            Paths = lists:append([["-pa", filename:dirname(code:which(M))] || M <- [vonak, ?MODULE]]),
            %% About 4 GB of address space: the VM starts, a 16 GiB map does not fit.
            Limit = "ulimit -v 4000000 && exec \"$0\" \"$@\"",
            {ok, Peer, _} = peer:start_link(#{connection => standard_io, args => Paths,
                                              exec => {"/bin/sh", ["-c", Limit, os:find_executable("erl")]}}),
            try
                ok = peer:call(Peer, ?MODULE, hold_and_read, [self(), Dir, open], ?TIMEOUT),
                ok = vonak:env_set_map_size(Env, 16384 * ?MiB),
                [ok = vonak:put(Dbi, <<I:32>>, value(I)) || I <- lists:seq(1, 1500)],
                Answers = peer:call(Peer, ?MODULE, hold_and_read, [self(), Dir, read], ?TIMEOUT),
                ?assertMatch([{error, {map_resized, _}}, {error, {map_resized, _}}, {ok, _},
                              {error, {map_resized, _}}, {error, {map_resized, _}}, ok], Answers)
            after
                peer:stop(Peer)
            end
        end)
    end.

%% In the limited VM: opens Dir and keeps it in a process of its own
%% (open), or reads through it: a get twice, env_info, a snapshot's begin,
%% a put, and the close.
hold_and_read(_Parent, Dir, open) ->
    Self = self(),
    spawn(fun() ->
                  {Env, _} = open(Dir, [{map_size, ?MiB}, no_sync]),
                  Dbi = db(Env),
                  register(vonak_growth_holder, self()),
                  Self ! opened,
                  holder_loop(Env, Dbi)
          end),
    receive opened -> ok after ?TIMEOUT -> erlang:error(not_opened) end;
hold_and_read(_Parent, _Dir, read) ->
    vonak_growth_holder ! {read, self()},
    receive {answers, A} -> A after ?TIMEOUT -> erlang:error(no_answers) end.

holder_loop(Env, Dbi) ->
    receive
        {read, From} ->
            Info = case vonak:env_info(Env) of {ok, #{}} = I -> I; Other -> Other end,
            From ! {answers, [vonak:get(Dbi, <<1500:32>>), vonak:get(Dbi, <<"first">>), Info,
                              vonak:ro_txn_begin(Env), vonak:put(Dbi, <<"late">>, <<"x">>),
                              vonak:env_close(Env)]},
            holder_loop(Env, Dbi)
    end.

%% In the other VM: grows the map to Size and writes the keys From..To.
grow_and_fill(Dir, Size, From, To) ->
    {ok, Env} = vonak:env_open(Dir, [{map_size, ?MiB}, no_sync]),
    {ok, Dbi} = vonak:db_open(Env, []),
    ok = vonak:env_set_map_size(Env, Size),
    [ok = vonak:put(Dbi, <<I:32>>, value(I)) || I <- lists:seq(From, To)],
    vonak:env_close(Env).

%% --- automatic growth ---------------------------------------------------------

%% A 1 MiB map that may grow to 64 MiB, under each kind of write: it
%% doubles as the data grows, ends at the maximum, and a write past that
%% answers map_full.
auto_growth_test_() ->
    Writers = [{put, fun(Dbi, _Env, From, To) ->
                         [ok = vonak:put(Dbi, <<I:32>>, value(I)) || I <- lists:seq(From, To)], ok
                     end},
               {async_put, fun(Dbi, _Env, From, To) ->
                               [ok = vonak:async_put(Dbi, <<I:32>>, value(I)) || I <- lists:seq(From, To)], ok
                           end},
               {write_batches, fun(Dbi, Env, From, To) ->
                                   [ok = vonak:write(Env, [{put, Dbi, <<I:32>>, value(I)}
                                                           || I <- lists:seq(B, min(B + 99, To))])
                                    || B <- lists:seq(From, To, 100)],
                                   ok
                               end}],
    [{atom_to_list(Name), {timeout, 60, fun() -> auto_growth_case(Write) end}} || {Name, Write} <- Writers].

auto_growth_case(Write) ->
    with_env([{map_size, ?MiB}, {map_size_max, 64 * ?MiB}, no_sync], fun(Env, _) ->
        Dbi = db(Env),
        %% A value takes a page of its own: 400 of them need 2 MiB, 12000
        %% more than 32.
        ok = Write(Dbi, Env, 0, 399),
        ?assertEqual(2 * ?MiB, mapped(Env)),
        ok = Write(Dbi, Env, 400, 11999),
        ?assertEqual(64 * ?MiB, mapped(Env)),
        {_, Key} = fill(Dbi),
        ?assertEqual(64 * ?MiB, mapped(Env)),
        ?assertMatch({error, {map_full, _}}, vonak:put(Dbi, Key, value(0))),
        ?assertEqual({ok, value(12345)}, vonak:get(Dbi, <<12345:32>>))
    end).

%% Inside a transaction: a call that meets a full map answers map_full,
%% and so does every later call and the commit (LMDB would answer
%% MDB_BAD_TXN); transaction/2 with map_size_max grows the map and runs its
%% fun again, whether the fun raised on the failed call or returned, once
%% more for each doubling; without map_size_max it answers once, as the fun
%% left it.
txn_growth_test_() ->
    Big = binary:copy(<<"x">>, 1000),
    Puts = fun(T, Dbi, N) -> [vonak:txn_put(T, Dbi, <<I:32>>, Big) || I <- lists:seq(1, N)] end,
    Funs = [{raising, fun(T, Dbi) -> [ok = A || A <- Puts(T, Dbi, 5000)], done end},
            {returning, fun(T, Dbi) -> lists:usort(Puts(T, Dbi, 5000)) end}],
    Full = {error, {map_full, "MDB_MAP_FULL: Environment mapsize limit reached"}},
    [{"growth, " ++ atom_to_list(Name), {timeout, 60, fun() ->
          with_env([{map_size, ?MiB}, {map_size_max, 64 * ?MiB}, no_sync], fun(Env, _) ->
              Dbi = db(Env),
              Runs = counters:new(1, []),
              Answer = vonak:transaction(Env, fun(T) -> counters:add(Runs, 1, 1), Fun(T, Dbi) end),
              ?assertEqual({ok, case Name of raising -> done; returning -> [ok] end}, Answer),
              %% 5,000 values of 1 kB need about 5 MiB: runs in maps of 1,
              %% 2, 4 and 8 MiB.
              ?assertEqual({Name, 4, 8 * ?MiB}, {Name, counters:get(Runs, 1), mapped(Env)}),
              ?assertEqual({ok, Big}, vonak:get(Dbi, <<5000:32>>))
          end)
      end}} || {Name, Fun} <- Funs] ++
    [{"no growth, " ++ atom_to_list(Name), fun() ->
          with_env([{map_size, ?MiB}, no_sync], fun(Env, _) ->
              Dbi = db(Env),
              Runs = counters:new(1, []),
              Run = fun() -> vonak:transaction(Env, fun(T) -> counters:add(Runs, 1, 1), Fun(T, Dbi) end) end,
              case Name of
                  raising -> ?assertError({badmatch, Full}, Run());
                  returning -> ?assertEqual(Full, Run())
              end,
              ?assertEqual({Name, 1, ?MiB}, {Name, counters:get(Runs, 1), mapped(Env)}),
              ?assertEqual(not_found, vonak:get(Dbi, <<1:32>>))
          end)
      end} || {Name, Fun} <- Funs] ++
    [{"every call after the full map", fun() ->
          with_env([{map_size, ?MiB}, {map_size_max, 64 * ?MiB}, no_sync], fun(Env, _) ->
              Dbi = db(Env),
              {ok, T} = vonak:txn_begin(Env),
              Answers = Puts(T, Dbi, 2000),
              ?assertEqual([ok, Full], lists:usort(Answers)),
              ?assert(vonak:txn_full(T)),
              ?assertEqual(Full, vonak:txn_get(T, Dbi, <<1:32>>)),
              ?assertEqual(Full, vonak:txn_delete(T, Dbi, <<1:32>>)),
              ?assertMatch({error, {1, {map_full, _}}}, vonak:txn_write(T, [{put, Dbi, <<"k">>, <<"v">>}])),
              ?assertEqual(Full, vonak:txn_cursor_open(T, Dbi)),
              ?assertEqual(Full, vonak:txn_commit(T)),
              ?assertEqual(not_found, vonak:get(Dbi, <<1:32>>)),
              %% A new transaction starts clean, and the map grows once asked.
              {ok, T2} = vonak:txn_begin(Env),
              ?assertNot(vonak:txn_full(T2)),
              ok = vonak:txn_abort(T2),
              ?assertEqual(ok, vonak_test_util:q(fun(R) -> vonak:nif_map_grow(R, Env) end)),
              ?assertEqual(2 * ?MiB, mapped(Env))
          end)
      end}].

%% Growth needs the file to itself: with a snapshot open a full map stays
%% full; a handle without map_size_max never grows it.
auto_growth_needs_nothing_open_test() ->
    with_env([{map_size, ?MiB}, {map_size_max, 8 * ?MiB}, no_sync], fun(Env, Dir) ->
        Dbi = db(Env),
        {ok, Env2} = vonak:env_open(Dir, [no_sync]),
        Dbi2 = db(Env2),
        {ok, Snap} = vonak:ro_txn_begin(Env2),
        {N, _} = fill(Dbi),
        ?assertEqual(?MiB, mapped(Env)),
        ok = vonak:ro_txn_abort(Snap),
        %% The pages the snapshot kept are free again; once they are used
        %% up, the handle without a maximum finds the map full.
        {_, Key} = fill(Dbi2, N),
        ?assertEqual(?MiB, mapped(Env)),
        ?assertEqual(ok, vonak:put(Dbi, Key, value(0))),
        ?assertEqual(2 * ?MiB, mapped(Env2)),
        ok = vonak:env_close(Env2)
    end).

%% --- db_delete -------------------------------------------------------------------

%% Every call that takes a Dbi, and the cursors opened on one, answer
%% db_deleted once its database is deleted: from other processes, through
%% another handle of the file, and after a new database has taken the name.
db_delete_test() ->
    with_env([{max_dbs, 4}], fun(Env, Dir) ->
        {ok, A} = db(Env, <<"a">>, [create]),
        {ok, B} = db(Env, <<"b">>, [create]),
        ok = vonak:write(Env, [{put, A, <<I:32>>, <<"a">>} || I <- lists:seq(1, 100)]
                              ++ [{put, B, <<"k">>, <<"b">>}]),
        {ok, Env2} = vonak:env_open(Dir, [{max_dbs, 4}]),
        {ok, A2} = db(Env2, <<"a">>, []),
        {ok, B2} = db(Env2, <<"b">>, []),
        %% A snapshot and a cursor on the database, in another process.
        Self = self(),
        Reader = holder(fun() ->
            {ok, T} = vonak:ro_txn_begin(Env2),
            {ok, C} = vonak:ro_txn_cursor_open(T, A2),
            {ok, _, _} = vonak:ro_txn_cursor_get(C, first),
            Self ! {snapshot, T, C},
            {T, C}
        end),
        {T, C} = receive {snapshot, T0, C0} -> {T0, C0} after ?TIMEOUT -> erlang:error(no_snapshot) end,
        ?assertEqual(ok, vonak_test_util:run_in_process(fun() -> vonak:db_delete(A) end)),
        Deleted = {error, db_deleted},
        [?assertEqual({Name, Deleted}, {Name, vonak_test_util:run_in_process(Call)}) || {Name, Call} <- dbi_calls(Env, A)],
        [?assertEqual({Name, Deleted}, {Name, vonak_test_util:run_in_process(Call)}) || {Name, Call} <- dbi_calls(Env2, A2)],
        ?assertEqual(Deleted, vonak:ro_txn_cursor_get(C, next)),
        ?assertEqual(Deleted, vonak:ro_txn_cursor_count(C)),
        ?assertEqual(Deleted, vonak:ro_txn_cursor_next_n(C, next, 10)),
        ?assertEqual(Deleted, vonak:ro_txn_get(T, A2, <<1:32>>)),
        ?assertEqual(Deleted, vonak:ro_txn_cursor_open(T, A2)),
        %% The snapshot itself and the other database are fine.
        ?assertEqual({ok, <<"b">>}, vonak:ro_txn_get(T, B2, <<"k">>)),
        ?assertEqual(ok, vonak:ro_txn_cursor_close(C)),
        stop(Reader),
        ?assertEqual({ok, <<"b">>}, vonak:get(B, <<"k">>)),
        ?assertEqual(Deleted, vonak:db_delete(A)),
        %% The name is free: without create it is not found, with create the
        %% database is new and empty, and the old handles never reach it.
        ?assertMatch({error, {not_found, _}}, db(Env, <<"a">>, [])),
        {ok, New} = db(Env, <<"a">>, [create]),
        ?assertMatch({ok, #{entries := 0}}, vonak:db_stat(New)),
        ok = vonak:put(New, <<1:32>>, <<"new">>),
        ?assertEqual({ok, <<"new">>}, vonak:get(New, <<1:32>>)),
        ?assertEqual(Deleted, vonak:get(A, <<1:32>>)),
        ?assertEqual(Deleted, vonak:get(A2, <<1:32>>)),
        %% The main database keeps the records of the others.
        ?assertMatch({ok, #{entries := 2}}, vonak:env_stat(Env)),
        ok = vonak:env_close(Env2)
    end).

%% A snapshot that read a database before its delete holds that database's
%% record in the slot, which the next database opened takes: no read in the
%% snapshot through the new database's handle reaches the deleted entries,
%% whatever the encoding, while a snapshot begun after the open reads the
%% new database.
snapshot_across_slot_reuse_test() ->
    with_env([{max_dbs, 4}], fun(Env, _Dir) ->
        Deleted = {error, db_deleted},
        [begin
             {ok, A} = db(Env, <<"a">>, [create]),
             ok = vonak:put(A, <<"secret">>, <<"from a">>),
             {ok, Snap} = vonak:ro_txn_begin(Env),
             {ok, <<"from a">>} = vonak:ro_txn_get(Snap, A, <<"secret">>),
             ok = vonak:db_delete(A),
             {ok, B} = vonak:db_open(Env, <<"b">>, [create | Enc]),
             Reads = [{get, fun() -> vonak:ro_txn_get(Snap, B, b_key(Enc)) end},
                      {get_many, fun() -> vonak:ro_txn_get_many(Snap, B, [b_key(Enc)]) end},
                      {cursor, fun() -> vonak:ro_txn_cursor_open(Snap, B) end},
                      {iterator, fun() -> vonak:iterator(Snap, B, []) end},
                      {fold, fun() -> vonak:ro_txn_fold(Snap, B, fun(K, V, Acc) -> [{K, V} | Acc] end, [], []) end}],
             [?assertEqual({Enc, Name, Deleted}, {Enc, Name, Read()}) || {Name, Read} <- Reads],
             ok = vonak:ro_txn_abort(Snap),
             ok = vonak:put(B, b_key(Enc), b_value(Enc)),
             {ok, Later} = vonak:ro_txn_begin(Env),
             ?assertEqual({ok, b_value(Enc)}, vonak:ro_txn_get(Later, B, b_key(Enc))),
             ?assertEqual({ok, [{b_key(Enc), b_value(Enc)}]},
                          vonak:ro_txn_fold(Later, B, fun(K, V, Acc) -> [{K, V} | Acc] end, [], [])),
             ok = vonak:ro_txn_abort(Later),
             ok = vonak:db_delete(B)
         end || Enc <- [[], [{key, term}, {value, term}]]]
    end).

b_key([]) -> <<"secret">>;
b_key(_) -> {secret, 1}.
b_value([]) -> <<"from b">>;
b_value(_) -> {from, b}.

%% The calls of one Dbi, each a fun of no arguments.
dbi_calls(Env, Dbi) ->
    [{get, fun() -> vonak:get(Dbi, <<1:32>>) end},
     {put, fun() -> vonak:put(Dbi, <<1:32>>, <<"x">>) end},
     {put_new, fun() -> vonak:put_new(Dbi, <<"n">>, <<"x">>) end},
     {delete, fun() -> vonak:delete(Dbi, <<1:32>>) end},
     {delete_value, fun() -> vonak:delete(Dbi, <<1:32>>, <<"a">>) end},
     {drop, fun() -> vonak:drop(Dbi) end},
     {db_stat, fun() -> vonak:db_stat(Dbi) end},
     {async_put, fun() -> vonak:async_put(Dbi, <<1:32>>, <<"x">>) end},
     {async_get, fun() -> vonak:async_get(Dbi, <<1:32>>) end},
     {update_get, fun() -> vonak:update_get(Dbi, <<1:32>>) end},
     {write, fun() ->
                 case vonak:write(Env, [{put, Dbi, <<1:32>>, <<"x">>}]) of
                     {error, {1, db_deleted}} -> {error, db_deleted};
                     Other -> Other
                 end
             end},
     {ro_txn_get, fun() -> in_snapshot(Env, fun(T) -> vonak:ro_txn_get(T, Dbi, <<1:32>>) end) end},
     {ro_txn_cursor_open, fun() -> in_snapshot(Env, fun(T) -> vonak:ro_txn_cursor_open(T, Dbi) end) end},
     {fold, fun() -> vonak:fold(Env, Dbi, fun(_, _, Acc) -> Acc end, ok) end},
     {txn_put, fun() -> in_txn(Env, fun(T) -> vonak:txn_put(T, Dbi, <<1:32>>, <<"x">>) end) end},
     {txn_get, fun() -> in_txn(Env, fun(T) -> vonak:txn_get(T, Dbi, <<1:32>>) end) end},
     {txn_cursor_open, fun() -> in_txn(Env, fun(T) -> vonak:txn_cursor_open(T, Dbi) end) end}].

in_snapshot(Env, Fun) ->
    {ok, T} = vonak:ro_txn_begin(Env),
    try Fun(T) after vonak:ro_txn_abort(T) end.

in_txn(Env, Fun) ->
    {ok, T} = vonak:txn_begin(Env),
    try Fun(T) after vonak:txn_abort(T) end.


db_delete_refusals_test() ->
    with_env([{max_dbs, 2}], fun(Env, _) ->
        Main = db(Env),
        ?assertError(badarg, vonak:db_delete(Main)),
        ?assertError(badarg, vonak:db_delete(Main, -1)),
        ?assertError(badarg, vonak:db_delete(make_ref())),
        {ok, A} = db(Env, <<"a">>, [create]),
        ok = vonak:put(A, <<"k">>, <<"v">>),
        %% The handle's own write transaction holds the writer lock: the
        %% delete waits for it.
        {ok, Txn} = vonak:txn_begin(Env),
        ok = vonak:txn_put(Txn, A, <<"k2">>, <<"v2">>),
        Ref = make_ref(),
        ok = vonak:nif_db_delete(Ref, A),
        ?assert(vonak_test_util:no_reply(Ref)),
        ok = vonak:txn_commit(Txn),
        receive {vonak, Ref, R} -> ?assertEqual(ok, R)
        after ?TIMEOUT -> erlang:error(no_reply)
        end,
        ?assertEqual({error, db_deleted}, vonak:get(A, <<"k2">>)),
        ok = vonak:env_close(Env),
        ?assertEqual({error, env_closed}, vonak:db_delete(A))
    end).

%% Many processes read and write two databases directly, through two
%% handles of the file, while one of them is deleted and made anew over and
%% over and the map changes size: every answer is one of those allowed,
%% and the other database never loses a write. The map is far larger than
%% the data: a snapshot open while databases are deleted and made again
%% keeps the pages freed meanwhile from reuse, so the file ends anywhere
%% from 23 to 758 pages (15 runs), and an 8 MiB map once filled.
delete_and_resize_race_direct_calls_test_() ->
    {timeout, 120, fun delete_and_resize_race/0}.

delete_and_resize_race() ->
    with_env([{max_dbs, 4}, {map_size, 64 * ?MiB}, no_sync], fun(Env, Dir) ->
        {ok, Env2} = vonak:env_open(Dir, [{max_dbs, 4}, no_sync]),
        {ok, Keep} = db(Env, <<"keep">>, [create]),
        {ok, Gone0} = db(Env, <<"gone">>, [create]),
        Self = self(),
        {ok, Keep2} = db(Env2, <<"keep">>, []),
        {ok, Gone2} = db(Env2, <<"gone">>, []),
        Table = ets:new(gone, [public, {read_concurrency, true}]),
        ets:insert(Table, {dbi, Gone0, Gone2}),
        Workers = [spawn_monitor(fun() -> racer(Self, Table, {Env, Keep}, {Env2, Keep2}, N) end)
                   || N <- lists:seq(1, 8)],
        Cycles = delete_cycles(Env, Env2, Table, 100, 0),
        ets:insert(Table, {stop, true}),
        Bad = [receive {'DOWN', M, process, P, Why} -> Why
               after 60000 -> {timeout, P} end || {P, M} <- Workers],
        ?assertEqual([normal], lists:usort(Bad)),
        ?assertEqual(100, Cycles),
        %% Every racer's last write to the kept database is there.
        [?assertMatch({ok, _}, vonak:get(Keep, <<"r", N>>)) || N <- lists:seq(1, 8)],
        ets:delete(Table),
        ok = vonak:env_close(Env2)
    end).

delete_cycles(_Env, _Env2, _Table, 0, Done) ->
    Done;
delete_cycles(Env, Env2, Table, Left, Done) ->
    [{dbi, Old, Old2}] = ets:lookup(Table, dbi),
    %% Deleted through either handle, made anew through the other.
    {Del, Via, Via2} = case Left rem 2 of 0 -> {Old, Env, Env2}; 1 -> {Old2, Env2, Env} end,
    ok = vonak:db_delete(Del),
    {ok, New} = db(Via, <<"gone">>, [create]),
    {ok, New2} = db(Via2, <<"gone">>, []),
    ets:insert(Table, case Via of Env -> {dbi, New, New2}; _ -> {dbi, New2, New} end),
    R = vonak:env_set_map_size(Env2, (64 + Left rem 3) * ?MiB),
    true = lists:member(R, [ok, {error, busy}]),
    delete_cycles(Env, Env2, Table, Left - 1, Done + 1).

racer(Parent, Table, One, Two, N) ->
    racer(Parent, Table, One, Two, N, 0).

%% Alternates between the two handles of the file.
racer(Parent, Table, One = {Env1, Keep1}, Two, N, I) ->
    case ets:lookup(Table, stop) of
        [_] ->
            ok;
        [] ->
            [{dbi, Gone1, Gone2}] = ets:lookup(Table, dbi),
            {{EnvN, Keep}, Gone} = case I rem 2 of 0 -> {One, Gone1}; 1 -> {Two, Gone2} end,
            ok = vonak:put(Keep, <<"r", N>>, <<I:32>>),
            allowed(vonak:put(Gone, <<I:32>>, <<"v">>)),
            allowed(vonak:get(Gone, <<I:32>>)),
            allowed(vonak:db_stat(Gone)),
            {ok, T} = vonak:ro_txn_begin(EnvN),
            allowed(vonak:ro_txn_get(T, Gone, <<I:32>>)),
            case vonak:ro_txn_cursor_open(T, Gone) of
                {ok, C} ->
                    allowed(vonak:ro_txn_cursor_get(C, first)),
                    allowed(vonak:ro_txn_cursor_get(C, next)),
                    ok = vonak:ro_txn_cursor_close(C);
                Other ->
                    allowed(Other)
            end,
            ok = vonak:ro_txn_abort(T),
            allowed(vonak:write(EnvN, [{put, Keep, <<"w", N>>, <<"x">>}, {put, Gone, <<"w">>, <<"x">>}])),
            {ok, <<I:32>>} = vonak:get(Keep1, <<"r", N>>),
            _ = Env1,
            racer(Parent, Table, One, Two, N, I + 1)
    end.

allowed(ok) -> ok;
allowed({ok, _}) -> ok;
allowed({ok, _, _}) -> ok;
allowed(not_found) -> ok;
allowed({error, db_deleted}) -> ok;
allowed({error, {1, db_deleted}}) -> ok;
allowed({error, {2, db_deleted}}) -> ok;
allowed(Other) -> erlang:error({unexpected, Other}).
