%% Direct reads on every scheduler (each keeps a reset read-only
%% transaction of its own between calls), and the batched cursor read
%% against the one-step cursor.
-module(vonak_readers_tests).
-include_lib("proper/include/proper.hrl").
-include_lib("eunit/include/eunit.hrl").

-export([run_batches/1]).

-import(vonak_test_util, [open/1, open/2, with_env/3, db/1, db/3, rmdir/1]).

-define(TIMEOUT, 20000).
-define(READERS_FULL,
        {error, {readers_full, "MDB_READERS_FULL: Environment maxreaders limit reached"}}).

%% --- helpers ---------------------------------------------------------------

schedulers() -> lists:seq(1, erlang:system_info(schedulers_online)).

%% One process bound to each scheduler, serving requests {Ref, Fun}: it
%% answers {Ref, Fun()} until told to stop.
bound_readers() ->
    Parent = self(),
    [spawn_opt(fun() -> serve(Parent) end, [{scheduler, N}, link]) || N <- schedulers()].

serve(Parent) ->
    receive
        {Parent, Ref, Fun} -> Parent ! {Ref, Fun()}, serve(Parent);
        {Parent, stop} -> ok
    after ?TIMEOUT -> exit(idle)
    end.

ask(Pid, Fun) ->
    Ref = make_ref(),
    Pid ! {self(), Ref, Fun},
    receive {Ref, Result} -> Result after ?TIMEOUT -> error({no_answer, Pid}) end.

stop(Pids) -> [Pid ! {self(), stop} || Pid <- Pids], ok.

%% --- the cache -------------------------------------------------------------

%% Every commit is seen by the next direct read on every scheduler: by the
%% cached transaction of each, renewed for the read. Each round overwrites
%% the key, adds one, and deletes one, and then asks every scheduler.
sees_every_commit_test() ->
    with_env([no_sync], [], fun(#{env := Env}) ->
        Dbi = db(Env),
        Readers = bound_readers(),
        lists:foreach(
          fun(I) ->
                  ok = vonak:put(Dbi, <<"k">>, integer_to_binary(I)),
                  ok = vonak:put(Dbi, <<"n", I:32>>, <<>>),
                  _ = I > 1 andalso (ok =:= vonak:delete(Dbi, <<"n", (I - 1):32>>) orelse error(delete)),
                  Want = {{ok, integer_to_binary(I)}, {ok, <<>>}, not_found, 2},
                  Read = fun() ->
                                 {ok, #{entries := Entries}} = vonak:db_stat(Dbi),
                                 {vonak:get(Dbi, <<"k">>), vonak:get(Dbi, <<"n", I:32>>),
                                  vonak:get(Dbi, <<"n", (I - 1):32>>), Entries}
                         end,
                  [?assertEqual({I, Want}, {I, ask(R, Read)}) || R <- Readers]
          end, lists:seq(1, 60)),
        stop(Readers)
    end).

%% A named database opened after the schedulers' transactions were made is
%% readable through them (a renewed transaction sees the handles opened
%% since), and so is a second handle of the same file.
later_database_test() ->
    {Env, Dir} = open([{max_dbs, 2}]),
    try
        Dbi = db(Env),
        ok = vonak:put(Dbi, <<"a">>, <<"1">>),
        Readers = bound_readers(),
        [{ok, <<"1">>} = ask(R, fun() -> vonak:get(Dbi, <<"a">>) end) || R <- Readers],
        {ok, Named} = db(Env, <<"named">>, [create]),
        ok = vonak:put(Named, <<"b">>, <<"2">>),
        {ok, Env2} = vonak_test_util:q(fun(Ref) -> vonak:nif_env_open(Ref, Dir, [{max_dbs, 2}]) end),
        {ok, Named2} = db(Env2, <<"named">>, []),
        [?assertEqual({{ok, <<"2">>}, {ok, <<"2">>}},
                      ask(R, fun() -> {vonak:get(Named, <<"b">>), vonak:get(Named2, <<"b">>)} end))
         || R <- Readers],
        ok = vonak:env_close(Env2),
        [{ok, <<"1">>} = ask(R, fun() -> vonak:get(Dbi, <<"a">>) end) || R <- Readers],
        stop(Readers)
    after
        ok = vonak:env_close(Env),
        rmdir(Dir)
    end.

%% How many snapshots can be begun now, and the snapshots.
fill(Env, Held) ->
    case vonak:ro_txn_begin(Env) of
        {ok, T} -> fill(Env, [T | Held]);
        ?READERS_FULL -> Held
    end.

%% The cache never costs a caller a slot: with every scheduler's reader
%% made first, snapshots still fill the whole table (the idle cached
%% readers give theirs back); with one slot left, a direct read works on
%% every scheduler in turn, and then one more snapshot still fits.
reader_table_nearly_full_test() ->
    Slots = 8,
    with_env([{max_readers, Slots}], [], fun(#{env := Env}) ->
        Dbi = db(Env),
        ok = vonak:put(Dbi, <<"k">>, <<"v">>),
        Readers = bound_readers(),
        [{ok, <<"v">>} = ask(R, fun() -> vonak:get(Dbi, <<"k">>) end) || R <- Readers],
        Snaps = fill(Env, []),
        ?assertEqual(Slots, length(Snaps)),
        [Last | Rest] = Snaps,
        ok = vonak:ro_txn_abort(Last),
        [?assertEqual({ok, <<"v">>}, ask(R, fun() -> vonak:get(Dbi, <<"k">>) end)) || R <- Readers],
        [?assertMatch({ok, #{entries := 1}}, ask(R, fun() -> vonak:db_stat(Dbi) end)) || R <- Readers],
        {ok, One} = vonak:ro_txn_begin(Env),
        [ok = vonak:ro_txn_abort(T) || T <- [One | Rest]],
        stop(Readers)
    end).

%% A reset transaction pins no snapshot: with every scheduler's reader made,
%% a writer that overwrites the same value many times reuses its pages, and
%% the file does not grow.
no_pinned_pages_test() ->
    with_env([no_sync], [], fun(#{env := Env}) ->
        Dbi = db(Env),
        Value = binary:copy(<<"x">>, 8192),
        ok = vonak:put(Dbi, <<"k">>, Value),
        Readers = bound_readers(),
        [{ok, Value} = ask(R, fun() -> vonak:get(Dbi, <<"k">>) end) || R <- Readers],
        Last = fun() -> {ok, #{last_page := P}} = vonak:env_info(Env), P end,
        [ok = vonak:put(Dbi, <<"k">>, Value) || _ <- lists:seq(1, 20)],
        Before = Last(),
        [ok = vonak:put(Dbi, <<"k">>, Value) || _ <- lists:seq(1, 500)],
        ?assertEqual(Before, Last()),
        stop(Readers)
    end).

%% Closing while every scheduler reads: each reader answers values until it
%% gets {error, env_closed}, and nothing else; then the file opens again.
%% Also for the second handle of a file, whose close leaves the first
%% handle's reads going.
close_storm_test_() ->
    {timeout, 120, fun() -> [close_storm(Round) || Round <- lists:seq(1, 8)] end}.

close_storm(Round) ->
    {Env, Dir} = open([{max_dbs, 1}, no_sync]),
    Dbi = db(Env),
    ok = vonak:write(Env, [{put, Dbi, <<I:32>>, <<I:64>>} || I <- lists:seq(1, 100)]),
    {ok, Env2} = vonak_test_util:q(fun(Ref) -> vonak:nif_env_open(Ref, Dir, [{max_dbs, 1}, no_sync]) end),
    Dbi2 = db(Env2),
    Parent = self(),
    Storm = fun(E, D, Mode) ->
                    Ps = [spawn_opt(fun() -> Parent ! {self(), storm(Parent, E, D, Mode, 0)} end,
                                    [{scheduler, N}, monitor])
                          || N <- schedulers()],
                    [receive {started, P} -> ok after ?TIMEOUT -> error(not_started) end || {P, _} <- Ps],
                    Ps
            end,
    Mode = lists:nth(Round rem 3 + 1, [get, stat, scan]),
    First = Storm(Env, Dbi, Mode),
    Second = Storm(Env2, Dbi2, Mode),
    %% The second handle closes first: the first one's readers go on.
    ok = vonak:env_close(Env2),
    [?assertMatch({_, Reads} when Reads > 0, collect(P)) || P <- Second],
    {ok, <<5:64>>} = vonak:get(Dbi, <<5:32>>),
    ok = vonak:env_close(Env),
    [?assertMatch({_, Reads} when Reads > 0, collect(P)) || P <- First],
    {Env3, _} = open(Dir, []),
    ?assertEqual({ok, <<7:64>>}, vonak:get(db(Env3), <<7:32>>)),
    ok = vonak:env_close(Env3),
    rmdir(Dir).

storm(Parent, Env, Dbi, Mode, Reads) ->
    Reads =:= 10 andalso (Parent ! {started, self()}),
    case read(Env, Dbi, Mode, Reads) of
        ok -> storm(Parent, Env, Dbi, Mode, Reads + 1);
        {error, env_closed} -> {closed, Reads};
        Other -> {unexpected, Other}
    end.

read(_, Dbi, get, I) ->
    Key = I rem 100 + 1,
    case vonak:get(Dbi, <<Key:32>>) of
        {ok, <<Key:64>>} -> ok;
        Other -> Other
    end;
read(_, Dbi, stat, _) ->
    case vonak:db_stat(Dbi) of
        {ok, #{entries := 100}} -> ok;
        Other -> Other
    end;
read(Env, Dbi, scan, I) ->
    %% A snapshot of its own, read in batches, is ended by the close too.
    case read(Env, Dbi, get, I) of
        ok ->
            case vonak:fold(Env, Dbi, fun(_, _, N) -> N + 1 end, 0) of
                {ok, 100} -> ok;
                Other -> Other
            end;
        Other -> Other
    end.

collect({Pid, Mon}) ->
    receive
        {Pid, {closed, Reads}} ->
            receive {'DOWN', Mon, process, Pid, _} -> {closed, Reads} after ?TIMEOUT -> error(no_down) end;
        {Pid, Other} -> error({reader, Other});
        {'DOWN', Mon, process, Pid, Reason} -> error({reader_died, Reason})
    after ?TIMEOUT -> error(reader_hangs)
    end.

%% --- the batched read --------------------------------------------------------

%% Keys from a small alphabet so that dup_sort keys get several values;
%% values of every size around the heap-binary limit (64 bytes). (LMDB
%% refuses an empty value beside a large one of a dup_sort key.)
bkey() -> ?LET(L, non_empty(list(oneof([$a, $b, $c]))), list_to_binary(lists:sublist(L, 3))).
bval() -> ?LET({B, N}, {oneof([$x, $y, $z]), oneof([1, 63, 64, 65, 200])}, binary:copy(<<B>>, N)).

step_op() -> oneof([next, prev, next_dup, prev_dup, next_nodup, prev_nodup]).
%% Moves of both cursors: a batch against as many single moves, or a
%% positioning move made on both.
cmd() ->
    frequency([{6, {batch, step_op(), range(1, 12)}},
               {1, {place, oneof([first, last, {set_range, bkey()}, {set, bkey()}])}}]).

%% The single moves a batch stands for: until N entries or the first miss;
%% an error is the answer of the whole batch.
singles(_Cur, _Op, 0, Acc) ->
    {ok, lists:reverse(Acc)};
singles(Cur, Op, N, Acc) ->
    case vonak:ro_txn_cursor_get(Cur, Op) of
        {ok, K, V} -> singles(Cur, Op, N - 1, [{K, V} | Acc]);
        not_found -> {ok, lists:reverse(Acc)};
        Error -> Error
    end.

run_cmd({batch, Op, N}, Batch, One) ->
    {{batch, Op, N}, vonak:ro_txn_cursor_next_n(Batch, Op, N), singles(One, Op, N, [])};
run_cmd({place, Op}, Batch, One) ->
    {{place, Op}, vonak:ro_txn_cursor_get(Batch, Op), vonak:ro_txn_cursor_get(One, Op)}.

prop_batch_is_single_steps(Env, Dbis) ->
    ?FORALL({Pairs, Cmds}, {list({bkey(), bval()}), list(cmd())},
            begin
                [ok = vonak:drop(D) || D <- Dbis],
                ok = vonak:write(Env, [{put, D, K, V} || D <- Dbis, {K, V} <- Pairs]),
                {ok, T} = vonak:ro_txn_begin(Env),
                Diffs = lists:append(
                          [begin
                               {ok, B} = vonak:ro_txn_cursor_open(T, D),
                               {ok, O} = vonak:ro_txn_cursor_open(T, D),
                               [{C, G, W} || {C, G, W} <- [run_cmd(C, B, O) || C <- Cmds], G =/= W]
                           end || D <- Dbis]),
                ok = vonak:ro_txn_abort(T),
                ?WHENFAIL(io:format("~p~n", [Diffs]), Diffs =:= [])
            end).

batch_against_single_steps_test_() ->
    {timeout, 120, fun() -> ?assertMatch(#{divergences := 0}, run_batches(300)) end}.

%% The figures of NumTests sequences: the long run (make stress) is what
%% finds a step from a cursor whose search missed (about one case in
%% 10,000 of these shapes reached it).
run_batches(NumTests) ->
    with_env([{max_dbs, 2}, no_sync], [], fun(#{env := Env}) ->
        {ok, Plain} = db(Env, <<"plain">>, [create]),
        {ok, Dups} = db(Env, <<"dups">>, [create, dup_sort]),
        Ok = proper:quickcheck(prop_batch_is_single_steps(Env, [Plain, Dups]), [{numtests, NumTests}, {to_file, user}]),
        #{sequences => NumTests, divergences => case Ok of true -> 0; _ -> 1 end}
    end).

%% A value over 64 KiB is read on a dirty I/O scheduler by every direct
%% read, and comes back whole; the cursor stands where the move left it.
large_values_test() ->
    with_env([no_sync], [], fun(#{env := Env}) ->
        Dbi = db(Env),
        Big = fun(I) -> binary:copy(<<I>>, 3 bsl 20) end,
        ok = vonak:write(Env, [{put, Dbi, <<I>>, Big(I)} || I <- [1, 2, 3]] ++ [{put, Dbi, <<4>>, <<"small">>}]),
        ?assertEqual({ok, Big(2)}, vonak:get(Dbi, <<2>>)),
        {ok, T} = vonak:ro_txn_begin(Env),
        ?assertEqual({ok, Big(3)}, vonak:ro_txn_get(T, Dbi, <<3>>)),
        {ok, C} = vonak:ro_txn_cursor_open(T, Dbi),
        ?assertEqual({ok, <<2>>, Big(2)}, vonak:ro_cursor_get(C, {set, <<2>>})),
        ?assertEqual({ok, <<3>>, Big(3)}, vonak:ro_cursor_get(C, next)),
        ?assertEqual({ok, <<4>>, <<"small">>}, vonak:ro_cursor_get(C, next)),
        ?assertEqual({ok, <<3>>, Big(3)}, vonak:ro_cursor_get(C, prev)),
        ?assertEqual({ok, <<1>>, Big(1)}, vonak:ro_cursor_get(C, first)),
        ?assertEqual({ok, [{<<2>>, Big(2)}]}, vonak:ro_txn_cursor_next_n(C, next, 5)),
        ok = vonak:ro_txn_abort(T),
        ?assertEqual({error, txn_closed}, vonak:ro_cursor_get(C, next)),
        ?assertEqual({ok, 3 * (3 bsl 20) + 5},
                     vonak:fold(Env, Dbi, fun(_, V, A) -> A + byte_size(V) end, 0))
    end).

%% The batch's own bounds and its answers.
batch_bounds_test() ->
    with_env([no_sync], [], fun(#{env := Env}) ->
        Dbi = db(Env),
        Mid = binary:copy(<<"m">>, 60000),
        Big = binary:copy(<<"b">>, 100000),
        Huge = binary:copy(<<"h">>, 1 bsl 20),
        ok = vonak:write(Env, [{put, Dbi, <<"a", I>>, Mid} || I <- lists:seq(1, 6)] ++
                              [{put, Dbi, <<"big">>, Big}, {put, Dbi, <<"empty">>, <<>>}] ++
                              [{put, Dbi, <<"huge">>, Huge}] ++
                              [{put, Dbi, <<"small", I:16>>, <<I:16>>} || I <- lists:seq(1, 20000)]),
        {ok, T} = vonak:ro_txn_begin(Env),
        {ok, C} = vonak:ro_txn_cursor_open(T, Dbi),
        %% About 256 KiB at most per call: five values of 60 kB, then the
        %% rest. A value over 64 KiB ends the batch before it and is read
        %% alone, on a dirty I/O scheduler.
        {ok, B1} = vonak:ro_txn_cursor_next_n(C, next, 10),
        ?assertEqual([{<<"a", I>>, Mid} || I <- lists:seq(1, 5)], B1),
        ?assertEqual({ok, [{<<"a", 6>>, Mid}]}, vonak:ro_txn_cursor_next_n(C, next, 10)),
        ?assertEqual({ok, [{<<"big">>, Big}]}, vonak:ro_txn_cursor_next_n(C, next, 10)),
        ?assertEqual({ok, [{<<"empty">>, <<>>}]}, vonak:ro_txn_cursor_next_n(C, next, 10)),
        ?assertEqual({ok, [{<<"huge">>, Huge}]}, vonak:ro_txn_cursor_next_n(C, next, 10)),
        %% At most N, N itself up to 10,000, and at most 2,048 per call.
        {ok, B3} = vonak:ro_txn_cursor_next_n(C, next, 100),
        ?assertEqual([{<<"small", I:16>>, <<I:16>>} || I <- lists:seq(1, 100)], B3),
        Rest = fun R(Acc) ->
                       case vonak:ro_txn_cursor_next_n(C, next, 10000) of
                           {ok, []} -> lists:reverse(Acc);
                           {ok, B} -> R([length(B) | Acc])
                       end
               end,
        Sizes = Rest([]),
        ?assertEqual(19900, lists:sum(Sizes)),
        ?assertEqual(2048, lists:max(Sizes)),
        ?assertEqual({ok, []}, vonak:ro_txn_cursor_next_n(C, next, 1)),
        %% Backwards over a large value: read alone, then the batch behind it.
        {ok, Back} = vonak:ro_txn_cursor_open(T, Dbi),
        {ok, _, _} = vonak:ro_cursor_get(Back, {set, <<"empty">>}),
        ?assertEqual({ok, [{<<"big">>, Big}]}, vonak:ro_txn_cursor_next_n(Back, prev, 10)),
        ?assertEqual({ok, [{<<"a", I>>, Mid} || I <- [6, 5, 4, 3, 2]]}, vonak:ro_txn_cursor_next_n(Back, prev, 10)),
        ?assertEqual({ok, [{<<"a", 1>>, Mid}]}, vonak:ro_txn_cursor_next_n(Back, prev, 10)),
        ?assertEqual({ok, []}, vonak:ro_txn_cursor_next_n(Back, prev, 10)),
        %% Back from the end, across a block's values again.
        {ok, B5} = vonak:ro_txn_cursor_next_n(C, prev, 3),
        ?assertEqual([{<<"small", I:16>>, <<I:16>>} || I <- [19999, 19998, 19997]], B5),
        %% Bad moves and counts; closed handles.
        [?assertError(badarg, vonak:ro_txn_cursor_next_n(C, Op, N))
         || {Op, N} <- [{first, 1}, {last, 1}, {{set, <<"a">>}, 1}, {get_current, 1}, {next, 0},
                        {next, 10001}, {next, -1}, {next, 1.0}, {"next", 1}]],
        ?assertError(badarg, vonak:ro_txn_cursor_next_n(T, next, 1)),
        ok = vonak:ro_txn_cursor_close(C),
        ?assertEqual({error, cur_closed}, vonak:ro_txn_cursor_next_n(C, next, 1)),
        {ok, C2} = vonak:ro_txn_cursor_open(T, Dbi),
        ok = vonak:ro_txn_abort(T),
        ?assertEqual({error, txn_closed}, vonak:ro_txn_cursor_next_n(C2, next, 1)),
        {ok, T3} = vonak:ro_txn_begin(Env),
        {ok, C3} = vonak:ro_txn_cursor_open(T3, Dbi),
        ok = vonak:env_close(Env),
        ?assertEqual({error, env_closed}, vonak:ro_txn_cursor_next_n(C3, next, 1))
    end).

%% A backward move of a cursor that is not positioned yet starts at the last
%% entry, in a dup_sort database too (LMDB itself reads past the end of a
%% page there): single moves in a snapshot, batches, and moves of a cursor
%% in a write transaction.
backward_from_unpositioned_test() ->
    with_env([{max_dbs, 2}], [], fun(#{env := Env}) ->
        {ok, Dups} = db(Env, <<"dups">>, [create, dup_sort]),
        {ok, Plain} = db(Env, <<"plain">>, [create]),
        ok = vonak:write(Env, [{put, Dups, K, V} || {K, V} <- [{<<"a">>, <<"1">>}, {<<"a">>, <<"2">>},
                                                               {<<"b">>, <<"1">>}, {<<"b">>, <<"2">>},
                                                               {<<"b">>, <<"3">>}]] ++
                              [{put, Plain, K, K} || K <- [<<"a">>, <<"b">>]]),
        {ok, T} = vonak:ro_txn_begin(Env),
        Q = fun vonak_test_util:q/1,
        Cases = [{Db, Move, Last} || {Db, Last} <- [{Dups, {<<"b">>, <<"3">>}}, {Plain, {<<"b">>, <<"b">>}}],
                                     Move <- [prev, prev_dup, prev_nodup]],
        [begin
             {K, V} = Last,
             {ok, C1} = vonak:ro_txn_cursor_open(T, Db),
             ?assertEqual({Move, {ok, K, V}}, {Move, vonak:ro_txn_cursor_get(C1, Move)}),
             {ok, C2} = vonak:ro_txn_cursor_open(T, Db),
             ?assertEqual({Move, {ok, [Last]}}, {Move, vonak:ro_txn_cursor_next_n(C2, Move, 1)}),
             {ok, Txn} = Q(fun(R) -> vonak:nif_txn_begin(R, Env) end),
             {ok, WC} = Q(fun(R) -> vonak:nif_txn_cursor_open(R, Txn, Db) end),
             ?assertEqual({Move, {ok, K, V}}, {Move, Q(fun(R) -> vonak:nif_txn_cursor_get(R, WC, Move) end)}),
             ok = Q(fun(R) -> vonak:nif_txn_abort(R, Txn) end)
         end || {Db, Move, Last} <- Cases],
        %% A batch of backward moves goes on from there.
        {ok, C3} = vonak:ro_txn_cursor_open(T, Dups),
        ?assertEqual({ok, [{<<"b">>, <<"3">>}, {<<"b">>, <<"2">>}, {<<"b">>, <<"1">>}, {<<"a">>, <<"2">>}]},
                     vonak:ro_txn_cursor_next_n(C3, prev, 4)),
        ok = vonak:ro_txn_abort(T)
    end).
