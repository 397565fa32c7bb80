%% The operations surface: statistics, environment information, the reader
%% table (its size, its listing, and freeing the slots of dead processes)
%% and forced syncs.
-module(vonak_admin_tests).
-include_lib("eunit/include/eunit.hrl").

-import(vonak_test_util, [open/1, open/2, with_env/2, db/1, db/3, rmdir/1]).

-export([hold_snapshots/2]).

-define(TIMEOUT, 10000).

entries(Dbi) ->
    {ok, #{entries := N}} = vonak:db_stat(Dbi),
    N.

%% --- statistics ----------------------------------------------------------------

db_stat_test() ->
    with_env([{max_dbs, 4}, no_sync], fun(Env, _) ->
        Main = db(Env),
        {ok, Plain} = db(Env, <<"plain">>, [create]),
        {ok, Dups} = db(Env, <<"dups">>, [create, dup_sort]),
        ?assertMatch({ok, #{entries := 0, depth := 0, leaf_pages := 0, branch_pages := 0,
                            overflow_pages := 0, page_size := 4096}}, vonak:db_stat(Plain)),
        ok = vonak:write(Env, [{put, Plain, integer_to_binary(I), <<"v">>} || I <- lists:seq(1, 10)]),
        ?assertEqual(10, entries(Plain)),
        ok = vonak:delete(Plain, <<"3">>),
        ?assertEqual(9, entries(Plain)),
        %% Every value of a dup_sort key is an entry.
        ok = vonak:write(Env, [{put, Dups, <<"k">>, integer_to_binary(I)} || I <- lists:seq(1, 5)]),
        ?assertEqual(5, entries(Dups)),
        %% The main database holds the named databases' records.
        ?assertEqual(2, entries(Main)),
        ?assertMatch({ok, #{entries := 2}}, vonak:env_stat(Env)),
        %% Many keys make the tree deeper; a value over a page takes overflow pages.
        {ok, #{depth := 1}} = vonak:db_stat(Plain),
        ok = vonak:write(Env, [{put, Plain, <<I:32>>, binary:copy(<<"x">>, 100)} || I <- lists:seq(1, 20000)]),
        {ok, #{depth := Deep, branch_pages := Branches}} = vonak:db_stat(Plain),
        ?assert(Deep >= 3 andalso Branches > 0),
        ok = vonak:put(Plain, <<"big">>, binary:copy(<<"x">>, 3 * 4096)),
        ?assertMatch({ok, #{overflow_pages := 4}}, vonak:db_stat(Plain))
    end).

env_info_test() ->
    with_env([{map_size, 1 bsl 24}], fun(Env, _) ->
        Dbi = db(Env),
        {ok, Info = #{last_txn_id := Txn0, last_page := Page0}} = vonak:env_info(Env),
        ?assertMatch(#{map_size := 16777216, max_readers := 126, page_size := 4096, max_dbs := 0}, Info),
        ?assertEqual((Page0 + 1) * 4096, maps:get(used_bytes, Info)),
        ok = vonak:write(Env, [{put, Dbi, <<I:32>>, binary:copy(<<"x">>, 100)} || I <- lists:seq(1, 1000)]),
        {ok, #{last_txn_id := Txn1, last_page := Page1}} = vonak:env_info(Env),
        ?assertEqual(Txn0 + 1, Txn1),
        ?assert(Page1 > Page0),
        %% A snapshot takes a slot of the reader table.
        {ok, T} = vonak:ro_txn_begin(Env),
        {ok, #{num_readers := Readers}} = vonak:env_info(Env),
        ?assert(Readers >= 1),
        ok = vonak:ro_txn_abort(T)
    end).

%% --- the reader table ------------------------------------------------------------

max_readers_test() ->
    with_env([{max_readers, 200}], fun(Env, Dir) ->
        ?assertMatch({ok, #{max_readers := 200}}, vonak:env_info(Env)),
        Snaps = [begin {ok, T} = vonak:ro_txn_begin(Env), T end || _ <- lists:seq(1, 200)],
        ?assertMatch({error, {readers_full, _}}, vonak:ro_txn_begin(Env)),
        [ok = vonak:ro_txn_abort(T) || T <- Snaps],
        %% A second handle of the file shares its reader table: it may ask
        %% for fewer slots, not for more.
        ?assertMatch({error, {incompatible, _}}, vonak:env_open(Dir, [{max_readers, 201}])),
        {ok, Env2} = vonak:env_open(Dir, [{max_readers, 10}]),
        ?assertMatch({ok, #{max_readers := 200}}, vonak:env_info(Env2)),
        ok = vonak:env_close(Env2)
    end),
    Dir = vonak_test_util:tmpdir(),
    [?assertError(badarg, vonak:nif_env_open(make_ref(), Dir, [{max_readers, N}])) || N <- [0, -1, x, 1 bsl 32]],
    rmdir(Dir).

%% Each slot in use is a map: a snapshot's slot names this OS process and
%% the transaction it reads; the slot a direct read keeps for its scheduler
%% between reads is idle.
reader_list_test() ->
    with_env([], fun(Env, _) ->
        Dbi = db(Env),
        OsPid = list_to_integer(os:getpid()),
        ok = vonak:put(Dbi, <<"k">>, <<"v">>),
        {ok, #{last_txn_id := Last}} = vonak:env_info(Env),
        {ok, T} = vonak:ro_txn_begin(Env),
        {ok, Slots} = vonak:reader_list(Env),
        ?assertMatch([#{thread := _}], [S || #{pid := P, txn_id := Id} = S <- Slots, P =:= OsPid, Id =:= Last]),
        [?assertEqual([pid, thread, txn_id], lists:sort(maps:keys(S))) || S <- Slots],
        [?assert(is_integer(Th) andalso Th > 0) || #{thread := Th} <- Slots],
        ok = vonak:ro_txn_abort(T),
        {ok, <<"v">>} = vonak:get(Dbi, <<"k">>),
        {ok, After} = vonak:reader_list(Env),
        ?assertMatch([_ | _], [S || #{pid := P, txn_id := idle} = S <- After, P =:= OsPid]),
        ?assertEqual([], [S || #{txn_id := Id} = S <- After, Id =/= idle]),
        ?assertEqual({ok, 0}, vonak:reader_check(Env))
    end).

%% A VM killed with -9 while it holds snapshots leaves their slots taken;
%% reader_check frees them.
reader_check_frees_slots_of_a_killed_vm_test_() ->
    {timeout, 60, fun() ->
        with_env([{max_readers, 20}], fun(Env, Dir) ->
            {ok, Peer, OsPid} = start_vm(),
            try
                ok = peer:call(Peer, vonak_admin_tests, hold_snapshots, [Dir, 15], ?TIMEOUT),
                %% Five slots are left to this VM.
                Mine = [begin {ok, T} = vonak:ro_txn_begin(Env), T end || _ <- lists:seq(1, 5)],
                ?assertMatch({error, {readers_full, _}}, vonak:ro_txn_begin(Env)),
                [ok = vonak:ro_txn_abort(T) || T <- Mine],
                kill_vm(Peer, OsPid),
                %% The dead VM's slots are still listed, under its pid, until
                %% reader_check frees them.
                Dead = list_to_integer(OsPid),
                {ok, Stale} = vonak:reader_list(Env),
                ?assert(length([S || #{pid := P} = S <- Stale, P =:= Dead]) >= 15),
                {ok, Freed} = vonak:reader_check(Env),
                {ok, Left} = vonak:reader_list(Env),
                ?assertEqual([], [S || #{pid := P} = S <- Left, P =:= Dead]),
                %% The other VM's environment took a slot of its own too,
                %% for nothing it held: at least the 15 snapshots are freed.
                ?assert(Freed >= 15),
                Again = [begin {ok, T} = vonak:ro_txn_begin(Env), T end || _ <- lists:seq(1, 20)],
                [ok = vonak:ro_txn_abort(T) || T <- Again]
            after
                catch peer:stop(Peer)
            end
        end)
    end}.

%% In the other VM: opens the environment and holds N snapshots in a
%% process of their own.
hold_snapshots(Dir, N) ->
    Parent = self(),
    spawn(fun() ->
                  {ok, Env} = vonak:env_open(Dir, [{max_readers, 20}]),
                  Ts = [begin {ok, T} = vonak:ro_txn_begin(Env), T end || _ <- lists:seq(1, N)],
                  Parent ! held,
                  receive never -> Ts after infinity -> ok end
          end),
    receive held -> ok after ?TIMEOUT -> timeout end.

start_vm() ->
    Paths = lists:append([["-pa", filename:dirname(code:which(M))] || M <- [vonak, ?MODULE]]),
    {ok, Peer, _} = peer:start_link(#{connection => standard_io, args => Paths}),
    OsPid = peer:call(Peer, os, getpid, [], ?TIMEOUT),
    {ok, Peer, OsPid}.

kill_vm(Peer, OsPid) ->
    Mon = monitor(process, Peer),
    unlink(Peer),
    os:cmd("kill -9 " ++ OsPid),
    receive {'DOWN', Mon, process, Peer, _} -> ok after ?TIMEOUT -> erlang:error(vm_not_killed) end.

%% --- sync ------------------------------------------------------------------------

env_sync_test() ->
    {Env, Dir} = open([no_sync]),
    Dbi = db(Env),
    ok = vonak:put(Dbi, <<"k">>, <<"v">>),
    ?assertEqual(ok, vonak:env_sync(Env)),
    ok = vonak:env_close(Env),
    {RoEnv, _} = open(Dir, [read_only]),
    %% LMDB has nothing to flush for a read-only environment and says so.
    ?assertMatch({error, {eacces, _}}, vonak:env_sync(RoEnv)),
    ok = vonak:env_close(RoEnv),
    rmdir(Dir).

%% --- closed handles and bad arguments --------------------------------------------

closed_and_badarg_test() ->
    {Env, Dir} = open([]),
    Dbi = db(Env),
    ok = vonak:env_close(Env),
    rmdir(Dir),
    EnvCalls = [env_info, env_stat, reader_check, reader_list, env_sync],
    [?assertEqual({error, env_closed}, vonak:F(Env)) || F <- EnvCalls],
    ?assertEqual({error, env_closed}, vonak:db_stat(Dbi)),
    [?assertError(badarg, vonak:F(Dbi)) || F <- EnvCalls],
    [?assertError(badarg, vonak:F(self())) || F <- [db_stat | EnvCalls]],
    ?assertError(badarg, vonak:db_stat(Env)).

%% --- hot backups -------------------------------------------------------------------

%% Copies taken while 8 processes write, each its keys in order with a
%% commit per key: each copy is an LMDB environment that LMDB's own tools
%% read, and holds of each writer a prefix of its keys (one snapshot).
copy_under_writers_test_() ->
    {timeout, 60, fun() ->
        with_env([{max_dbs, 2}, no_sync], fun(Env, Dir) ->
            Dbi = db(Env),
            {ok, Named} = db(Env, <<"named">>, [create]),
            ok = vonak:put(Named, <<"n">>, <<"1">>),
            Parent = self(),
            Writers = [spawn_link(fun() ->
                                          ok = vonak:put(Dbi, <<"w", W, 1:32>>, <<"v">>),
                                          Parent ! {started, W},
                                          write_in_order(Dbi, W, 2),
                                          Parent ! {stopped, W}
                                  end) || W <- lists:seq(1, 8)],
            [receive {started, W} -> ok after ?TIMEOUT -> erlang:error(writer_stuck) end
             || W <- lists:seq(1, 8)],
            %% With progress reports too, which the copy sends here.
            Copies = [begin
                          Target = Dir ++ "-copy" ++ integer_to_list(I),
                          ok = file:make_dir(Target),
                          {ok, #{used_bytes := Used}} = vonak:env_info(Env),
                          ?assertEqual(ok, vonak:env_copy(Env, Target, Flags)),
                          case lists:keyfind(progress, 1, Flags) of
                              {progress, {_, Tag}} -> Reports = vonak_test_util:copy_reports(Tag);
                              {progress, _} -> Reports = vonak_test_util:copy_reports(any_ref);
                              false -> Reports = none
                          end,
                          Reports =:= none orelse
                              vonak_test_util:check_copy_reports(Reports, filename:join(Target, "data.mdb"), Used),
                          Target
                      end || {I, Flags} <- [{1, []}, {2, [compact]}, {3, []}, {4, [{progress, self()}]},
                                            {5, [compact, {progress, {self(), five}}]}]],
            [W ! stop || W <- Writers],
            [receive {stopped, W} -> ok after ?TIMEOUT -> erlang:error(writer_stuck) end
             || W <- lists:seq(1, 8)],
            [check_copy(Target) || Target <- Copies],
            [rmdir(T) || T <- Copies]
        end)
    end}.

write_in_order(Dbi, W, N) ->
    receive stop -> ok
    after 0 ->
        ok = vonak:put(Dbi, <<"w", W, N:32>>, <<"v">>),
        write_in_order(Dbi, W, N + 1)
    end.

check_copy(Target) ->
    ?assertMatch({0, _}, lmdb_tool("mdb_stat -a " ++ Target)),
    {0, Dump} = lmdb_tool("mdb_dump " ++ Target),
    ?assertMatch({match, _}, re:run(Dump, "HEADER=END")),
    {ok, Env} = vonak:env_open(Target, [{max_dbs, 2}]),
    Dbi = db(Env),
    {ok, Named} = db(Env, <<"named">>, []),
    ?assertEqual({ok, <<"1">>}, vonak:get(Named, <<"n">>)),
    {ok, Keys} = vonak:fold(Env, Dbi, fun(K, _, A) -> [K | A] end, []),
    ByWriter = maps:groups_from_list(fun(<<"w", W, _:32>>) -> W end, fun(<<"w", _, N:32>>) -> N end,
                                     [K || K = <<"w", _, _:32>> <- Keys]),
    ?assertEqual(8, map_size(ByWriter)),
    [?assertEqual(lists:seq(1, length(Ns)), lists:sort(Ns)) || Ns <- maps:values(ByWriter)],
    ok = vonak:env_close(Env).

lmdb_tool(Command) ->
    Port = open_port({spawn, Command}, [exit_status, binary, stderr_to_stdout]),
    collect(Port, []).

collect(Port, Acc) ->
    receive
        {Port, {data, D}} -> collect(Port, [D | Acc]);
        {Port, {exit_status, S}} -> {S, iolist_to_binary(lists:reverse(Acc))}
    after ?TIMEOUT -> erlang:error(tool_stuck)
    end.

compact_copy_is_smaller_after_deletes_test() ->
    with_env([no_sync], fun(Env, Dir) ->
        Dbi = db(Env),
        ok = vonak:write(Env, [{put, Dbi, <<I:32>>, binary:copy(<<"x">>, 200)} || I <- lists:seq(1, 5000)]),
        ok = vonak:write(Env, [{delete, Dbi, <<I:32>>} || I <- lists:seq(1, 4900)]),
        [Plain, Compact] = Targets = [Dir ++ "-plain", Dir ++ "-compact"],
        [ok = file:make_dir(T) || T <- Targets],
        ok = vonak:env_copy(Env, Plain),
        ok = vonak:env_copy(Env, Compact, [compact]),
        Size = fun(T) -> filelib:file_size(filename:join(T, "data.mdb")) end,
        ?assert(Size(Compact) * 4 < Size(Plain)),
        {ok, Copy} = vonak:env_open(Compact, []),
        ?assertMatch({ok, #{entries := 100}}, vonak:db_stat(db(Copy))),
        ok = vonak:env_close(Copy),
        [rmdir(T) || T <- Targets]
    end).

%% A copy answered ok is on the disk: its file and the directory entry that
%% names it are flushed (fsync) before the answer, in each way of copying.
%% Seen through strace attached to this VM; without strace, or where it may
%% not attach, the test says so and checks nothing.
copy_is_flushed_test_() ->
    case os:find_executable("strace") of
        false -> {"skipped: strace is not installed", fun() -> ok end};
        Strace -> {timeout, 60, fun() -> copy_is_flushed(Strace) end}
    end.

copy_is_flushed(Strace) ->
    Ways = [{"plain", [no_sync], []}, {"compact", [no_sync], [compact]},
            {"with progress", [no_sync], [{progress, self()}]}, {"no_subdir", [no_sync, no_subdir], []}],
    [begin
         Dir = vonak_test_util:tmpdir(),
         {Env, _} = case lists:member(no_subdir, Opts) of
                        true -> open(filename:join(Dir, "db.mdb"), Opts);
                        false -> open(Dir, Opts)
                    end,
         ok = vonak:put(db(Env), <<"k">>, <<"v">>),
         Target = case lists:member(no_subdir, Opts) of
                      true -> filename:join(Dir, "copy.mdb");
                      false -> ok = file:make_dir(Dir ++ "-copy"), Dir ++ "-copy"
                  end,
         Log = Dir ++ "-fsync.log",
         case traced(Strace, Log, fun() -> vonak:env_copy(Env, Target, CopyOpts) end) of
             {ok, ok, Calls} ->
                 ?assertEqual({Name, 2}, {Name, length([C || C <- Calls, lists:prefix("fsync(", C)])});
             {not_attached, Why} ->
                 ?debugFmt("~s: strace could not attach (~s), not checked", [Name, Why])
         end,
         _ = vonak_test_util:copy_reports(any_ref),
         ok = vonak:env_close(Env),
         _ = file:delete(Log),
         [rmdir(D) || D <- [Dir ++ "-copy", Dir]]
     end || {Name, Opts, CopyOpts} <- Ways].

%% Runs Fun with every thread of this VM traced for fsync calls: {ok,
%% Fun's answer, the calls' lines}.
traced(Strace, Log, Fun) ->
    Os = os:getpid(),
    Port = open_port({spawn_executable, Strace},
                     [{args, ["-f", "-qq", "-e", "trace=fsync,fdatasync", "-o", Log, "-p", Os]},
                      exit_status, stderr_to_stdout]),
    case wait_attached(Os, Port, 500) of
        ok ->
            Answer = Fun(),
            {os_pid, StracePid} = erlang:port_info(Port, os_pid),
            _ = os:cmd("kill " ++ integer_to_list(StracePid)),
            receive {Port, {exit_status, _}} -> ok after ?TIMEOUT -> erlang:error(strace_stuck) end,
            {ok, Text} = file:read_file(Log),
            %% A line is the thread's id, padded to five places, then the call.
            {ok, Answer, [string:trim(Call, leading) || Line <- string:split(binary_to_list(Text), "\n", all),
                                                        [_Tid, Call | _] <- [string:split(Line, " ", leading)],
                                                        string:trim(Call) =/= ""]};
        {not_attached, _} = No ->
            catch port_close(Port),
            No
    end.

%% Every thread of the OS process Os has a tracer, polled every 10 ms for
%% at most Tries times.
wait_attached(_Os, _Port, 0) ->
    {not_attached, "timed out"};
wait_attached(Os, Port, Tries) ->
    receive
        {Port, {exit_status, _}} -> {not_attached, "strace ended"};
        {Port, {data, Why}} -> {not_attached, string:trim(Why)}
    after 10 ->
        Tasks = filelib:wildcard("/proc/" ++ Os ++ "/task/*/status"),
        Traced = [T || T <- Tasks, {ok, S} <- [file:read_file(T)],
                       nomatch =:= binary:match(S, <<"TracerPid:\t0\n">>)],
        case Tasks =/= [] andalso length(Traced) =:= length(Tasks) of
            true -> ok;
            false -> wait_attached(Os, Port, Tries - 1)
        end
    end.

copy_targets_test() ->
    with_env([], fun(Env, Dir) ->
        ok = vonak:put(db(Env), <<"k">>, <<"v">>),
        NotEmpty = Dir ++ "-full",
        ok = file:make_dir(NotEmpty),
        ok = file:write_file(filename:join(NotEmpty, "x"), <<>>),
        Cases = [{Dir ++ "-missing", enoent}, {NotEmpty, enotempty},
                 {filename:join(NotEmpty, "x"), enotdir}, {Dir, enotempty}],
        [?assertMatch({error, {Reason, _}}, vonak:env_copy(Env, Path)) || {Path, Reason} <- Cases],
        %% With progress reports the same, and no report is sent.
        [?assertMatch({error, {Reason, _}}, vonak:env_copy(Env, Path, [{progress, self()}]))
         || {Path, Reason} <- Cases],
        ?assertEqual([], vonak_test_util:copy_reports(any_ref)),
        [?assertError(badarg, vonak:env_copy(Env, Path, Opts))
         || {Path, Opts} <- [{Dir, [sideways]}, {Dir, compact}, {"a\0b", []}, {Dir, [{progress, x}]},
                             {Dir, [{progress, {x, y}}]}, {Dir, [{progress, self(), y}]}, {Dir, [{progress, [self()]}]}]],
        ?assertError(badarg, vonak:nif_env_copy(make_ref(), Env, <<"bin">>, [])),
        [?assertError(badarg, vonak:nif_env_copy(make_ref(), Env, Dir, Opts))
         || Opts <- [[{progress, x}], [{progress, {x, y}}], [{progress, self(), y}], [{compact, true}], [sideways],
                     [compact | x]]],
        rmdir(NotEmpty)
    end).

%% A copy that fails on a full disk answers enospc and leaves no partial
%% data file behind, plain or compacting; a copy to a file of its own
%% (no_subdir) too.
copy_to_full_disk_test_() ->
    case vonak_test_util:mount_tmpfs(1 bsl 20) of
        {ok, Mnt} ->
            {timeout, 60, fun() ->
                try
                    with_env([no_sync], fun(Env, _) ->
                        Dbi = db(Env),
                        ok = vonak:write(Env, [{put, Dbi, <<I:32>>, binary:copy(<<"x">>, 400)}
                                               || I <- lists:seq(1, 5000)]),
                        [begin
                             ?assertMatch({error, {enospc, _}}, vonak:env_copy(Env, Mnt, Opts)),
                             ?assertEqual({ok, []}, file:list_dir(Mnt))
                         end || Opts <- [[], [compact], [{progress, self()}], [compact, {progress, self()}]]],
                        %% A copy that fails sends no last report: none at its size.
                        ?assertEqual([], [R || {D, D} = R <- vonak_test_util:copy_reports(any_ref), D > 0])
                    end),
                    Dir = vonak_test_util:tmpdir(),
                    {Env, _} = open(filename:join(Dir, "db.mdb"), [no_sync, no_subdir]),
                    try
                        Dbi = db(Env),
                        ok = vonak:write(Env, [{put, Dbi, <<I:32>>, binary:copy(<<"x">>, 400)}
                                               || I <- lists:seq(1, 5000)]),
                        Target = filename:join(Mnt, "copy.mdb"),
                        [begin
                             ?assertMatch({error, {enospc, _}}, vonak:env_copy(Env, Target, Opts)),
                             ?assertEqual({ok, []}, file:list_dir(Mnt)),
                             %% An existing file is refused and left as it was.
                             ok = file:write_file(Target, <<"mine">>),
                             ?assertMatch({error, {eexist, _}}, vonak:env_copy(Env, Target, Opts)),
                             ?assertEqual({ok, <<"mine">>}, file:read_file(Target)),
                             ok = file:delete(Target)
                         end || Opts <- [[], [{progress, self()}]]],
                        vonak_test_util:flush()
                    after
                        ok = vonak:env_close(Env),
                        rmdir(Dir)
                    end
                after
                    vonak_test_util:umount(Mnt)
                end
            end};
        {error, Why} ->
            {"copy to a full disk not run, no tmpfs: " ++ string:trim(Why), fun() -> ok end}
    end.

%% Writers wait for a plain copy no longer than LMDB makes them (while it
%% writes the meta pages): a put, an async_put and a write transaction made
%% while a copy of some 400 MB runs are answered before the copy ends, in
%% both kinds of copy, and in a copy with progress reports, which a
%% process of its own receives.
writers_go_on_during_copy_test_() ->
    {timeout, 120, fun() ->
        {Env, Dir} = open([no_sync, {map_size, 1 bsl 30}]),
        Dbi = db(Env),
        [ok = vonak:write(Env, [{put, Dbi, <<B:16, I:16>>, binary:copy(<<I>>, 40000)} || I <- lists:seq(1, 100)])
         || B <- lists:seq(1, 100)],
        [begin
             Target = Dir ++ "-copy-" ++ atom_to_list(Kind),
             ok = file:make_dir(Target),
             Parent = self(),
             Watcher = spawn_link(fun() -> receive stop -> ok end end),
             Opts = case Kind of
                        plain -> [];
                        compact -> [compact];
                        progress -> [{progress, Watcher}]
                    end,
             Copier = spawn_link(fun() -> Parent ! {copied, vonak:env_copy(Env, Target, Opts)} end),
             vonak_test_util:wait_until(fun() -> filelib:is_regular(filename:join(Target, "data.mdb")) end, ?TIMEOUT),
             ?assertEqual(ok, vonak:put(Dbi, <<"during">>, atom_to_binary(Kind))),
             ?assertEqual(ok, vonak:async_put(Dbi, <<"queued">>, atom_to_binary(Kind))),
             ?assertMatch({ok, ok}, vonak:transaction(Env, fun(T) -> vonak:txn_put(T, Dbi, <<"txn">>, <<"x">>) end)),
             %% The copy has not answered yet.
             ?assertEqual(false, receive {copied, _} -> true after 0 -> false end),
             ?assertEqual(ok, receive {copied, R} -> R after 60000 -> erlang:error({copy_stuck, Copier}) end),
             {messages, Reports} = process_info(Watcher, messages),
             ?assertEqual(Kind =:= progress, Reports =/= []),
             Watcher ! stop,
             rmdir(Target)
         end || Kind <- [plain, compact, progress]],
        ok = vonak:env_close(Env),
        rmdir(Dir)
    end}.

%% Copies behind a write transaction held open wait for LMDB's writer (a
%% plain copy takes its lock to read the meta pages), more of them than the
%% VM has dirty I/O schedulers: the VM's file operations go on meanwhile,
%% and once the transaction ends every copy completes.
copies_behind_a_held_transaction_test_() ->
    {timeout, 120, fun() ->
        {Env, Dir} = open([no_sync]),
        Dbi = db(Env),
        ok = vonak:put(Dbi, <<"k">>, <<"v">>),
        Parent = self(),
        Holder = spawn_link(fun() ->
                                    {ok, T} = vonak:txn_begin(Env),
                                    ok = vonak:txn_put(T, Dbi, <<"held">>, <<"x">>),
                                    Parent ! {holding, self()},
                                    receive commit -> Parent ! {committed, vonak:txn_commit(T)} end
                            end),
        receive {holding, Holder} -> ok after ?TIMEOUT -> erlang:error(no_transaction) end,
        N = erlang:system_info(dirty_io_schedulers) + 2,
        Targets = [Dir ++ "-copy-" ++ integer_to_list(I) || I <- lists:seq(1, N)],
        Copiers = [begin
                       ok = file:make_dir(T),
                       Opts = [{progress, self()} || I rem 2 =:= 0],
                       spawn_link(fun() -> Parent ! {copied, T, vonak:env_copy(Env, T, Opts)} end)
                   end || {I, T} <- lists:zip(lists:seq(1, N), Targets)],
        %% Each copy makes its file before it takes the writer lock.
        vonak_test_util:wait_until(fun() -> lists:all(fun(T) -> filelib:is_regular(filename:join(T, "data.mdb")) end,
                                                      Targets) end, ?TIMEOUT),
        %% A file operation runs on a dirty I/O scheduler.
        Probe = Dir ++ "-probe",
        Filer = spawn_link(fun() -> Parent ! {filed, file:write_file(Probe, <<"x">>)} end),
        Filed = receive {filed, F} -> F after ?TIMEOUT -> timeout end,
        Holder ! commit,
        ?assertEqual(ok, receive {committed, C} -> C after ?TIMEOUT -> erlang:error(no_commit) end),
        ?assertEqual({ok, Filer}, {Filed, Filer}),
        [?assertEqual({T, ok}, receive {copied, T, R} -> {T, R} after 60000 -> erlang:error({copy_stuck, T}) end)
         || T <- Targets],
        [begin
             {ok, Copy} = vonak:env_open(T, []),
             ?assertEqual({ok, <<"v">>}, vonak:get(db(Copy), <<"k">>)),
             ok = vonak:env_close(Copy),
             rmdir(T)
         end || T <- Targets],
        _ = Copiers,
        ok = file:delete(Probe),
        ok = vonak:env_close(Env),
        rmdir(Dir)
    end}.

%% A close that comes while a copy runs waits for it: the copy completes,
%% with or without progress reports.
close_waits_for_copy_test_() ->
    [{timeout, 60, fun() -> close_waits_for_copy(Kind) end} || Kind <- [plain, progress]].

close_waits_for_copy(Kind) ->
    begin
        Opts = [{progress, self()} || Kind =:= progress],
        {Env, Dir} = open([no_sync, {map_size, 1 bsl 30}]),
        Dbi = db(Env),
        ok = vonak:write(Env, [{put, Dbi, <<I:32>>, binary:copy(<<"x">>, 4000)} || I <- lists:seq(1, 25000)]),
        Target = Dir ++ "-copy",
        ok = file:make_dir(Target),
        Parent = self(),
        Copier = spawn_link(fun() -> Parent ! {copied, vonak:env_copy(Env, Target, Opts)} end),
        %% The copy has begun once its file exists.
        vonak_test_util:wait_until(fun() -> filelib:is_regular(filename:join(Target, "data.mdb")) end, ?TIMEOUT),
        ok = vonak:env_close(Env),
        Copied = receive {copied, R} -> R after ?TIMEOUT -> erlang:error({copy_stuck, Copier}) end,
        ?assertEqual(ok, Copied),
        {ok, Copy} = vonak:env_open(Target, []),
        ?assertMatch({ok, #{entries := 25000}}, vonak:db_stat(db(Copy))),
        ok = vonak:env_close(Copy),
        ?assertEqual({error, env_closed}, vonak:env_copy(Env, Target)),
        [?assertMatch([_ | _], vonak_test_util:copy_reports(any_ref)) || Opts =/= []],
        rmdir(Target),
        rmdir(Dir)
    end.
