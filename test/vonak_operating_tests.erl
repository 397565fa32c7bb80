%% Operating vonak (doc/guides/operating.md): the operations surface
%% (statistics, environment information, the reader table: its size, its
%% listing, and freeing the slots of dead processes; forced syncs), and the
%% operator's view (env_list/0, every open environment of the VM with the
%% holder of its write transaction; copies with progress reports; the
%% events: logger warnings, and telemetry events through a stub module of
%% telemetry's shape loaded in this VM).
-module(vonak_operating_tests).
-include_lib("eunit/include/eunit.hrl").

-import(vonak_test_util, [open/1, open/2, with_env/2, db/1, db/3, rmdir/1, tmpdir/0]).

%% Run in a second VM; and the logger handler that forwards reports to the
%% test.
-export([hold_snapshots/2, log/2]).

-define(TIMEOUT, 10000).
-define(SINK, vonak_operating_tests_sink).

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
                ok = peer:call(Peer, ?MODULE, hold_snapshots, [Dir, 15], ?TIMEOUT),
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

%% --- the operator's view ----------------------------------------------------------

%% The summaries of the environments at these directories, oldest first.
summaries(Dirs) ->
    Paths = [list_to_binary(D) || D <- Dirs],
    [S || #{path := P} = S <- vonak:env_list(), lists:member(P, Paths)].

keys() ->
    [file_size, flags, handles, id, map_size, map_size_max, max_readers, path, queue, readers, txn_queue,
     txn_warn_ms, used_bytes, write_txn].

%% --- env_list ---------------------------------------------------------------------

%% Two handles of one file and one of another: each is listed, oldest first,
%% with the figures of its file; a snapshot counts as a reader of the file
%% in both handles; calls queued behind a held write transaction are
%% counted, and the transaction's holder named; a closed handle is left
%% out.
env_list_test() ->
    [Dir, Other] = [tmpdir(), tmpdir()],
    {ok, E1} = vonak:env_open(Dir, [{map_size, 1 bsl 24}, no_sync, {txn_warn_ms, 60000}]),
    {ok, E2} = vonak:env_open(Dir, [no_sync]),
    {ok, E3} = vonak:env_open(Other, [{max_readers, 50}, {map_size_max, 1 bsl 30}]),
    D1 = db(E1),
    ok = vonak:write(E1, [{put, D1, <<I:32>>, binary:copy(<<"v">>, 100)} || I <- lists:seq(1, 500)]),
    [S1, S2, S3] = summaries([Dir, Other]),
    [?assertEqual(keys(), lists:sort(maps:keys(S))) || S <- [S1, S2, S3]],
    DirB = list_to_binary(Dir),
    ?assertMatch(#{path := DirB, handles := 2, flags := [no_sync], map_size := 16777216, map_size_max := none,
                   txn_warn_ms := 60000, write_txn := none, queue := 0, txn_queue := 0, readers := 0,
                   max_readers := 126}, S1),
    ?assertMatch(#{path := DirB, handles := 2, txn_warn_ms := infinity}, S2),
    ?assertMatch(#{flags := [], handles := 1, max_readers := 50, map_size_max := 1073741824}, S3),
    ?assert(maps:get(id, S1) < maps:get(id, S2) andalso maps:get(id, S2) < maps:get(id, S3)),
    {ok, #{used_bytes := Used}} = vonak:env_info(E1),
    ?assertMatch(#{used_bytes := Used}, S1),
    ?assert(maps:get(file_size, S1) >= Used),
    ?assertEqual(filelib:file_size(filename:join(Dir, "data.mdb")), maps:get(file_size, S1)),
    {ok, Snap} = vonak:ro_txn_begin(E2),
    ?assertMatch([#{readers := 1}, #{readers := 1}, #{readers := 0}], summaries([Dir, Other])),
    ok = vonak:ro_txn_abort(Snap),
    %% Behind a held transaction the general queue waits.
    {ok, Txn} = vonak:txn_begin(E1),
    Refs = [vonak_test_util:send(fun(R) -> vonak:nif_async_put(R, D1, <<"q", I>>, <<"v">>) end)
            || I <- lists:seq(1, 3)],
    Self = self(),
    [#{queue := 3, write_txn := #{pid := Self, txn_id := Id, held_ms := Held}}, #{write_txn := none}, _] =
        summaries([Dir, Other]),
    ?assert(is_integer(Id) andalso Id > 0 andalso is_integer(Held) andalso Held >= 0),
    ok = vonak:txn_commit(Txn),
    [ok = vonak_test_util:await(R) || R <- Refs],
    ?assertMatch([#{queue := 0, write_txn := none} | _], summaries([Dir, Other])),
    ok = vonak:env_close(E2),
    ?assertMatch([#{handles := 1}, #{handles := 1}], summaries([Dir, Other])),
    ok = vonak:env_close(E3),
    ?assertMatch([#{path := DirB}], summaries([Dir, Other])),
    ok = vonak:env_close(E1),
    ?assertEqual([], summaries([Dir, Other])),
    [rmdir(D) || D <- [Dir, Other]].

%% The holder of a write transaction is the process that asked for it: the
%% caller of a timed txn_begin/2 or update_get/3 (whose helper process made
%% the queued call), or the process that adopted it.
txn_holder_test() ->
    vonak_test_util:with_env([no_sync], fun(Env, Dir) ->
        Dbi = db(Env),
        ok = vonak:put(Dbi, <<"k">>, <<"v">>),
        Self = self(),
        Holder = fun() -> [#{write_txn := W}] = summaries([Dir]), W end,
        Begins = [fun() -> vonak:txn_begin(Env) end,
                  fun() -> vonak:txn_begin(Env, 5000) end,
                  fun() -> {ok, _, T} = vonak:update_get(Dbi, <<"k">>, 5000), {ok, T} end,
                  fun() -> {ok, _, T} = vonak:update_get(Dbi, <<"k">>), {ok, T} end],
        [begin
             {ok, Txn} = Begin(),
             ?assertMatch(#{pid := Self}, Holder()),
             ok = vonak:txn_abort(Txn)
         end || Begin <- Begins],
        {ok, Txn} = vonak:txn_begin(Env, 5000),
        Adopter = spawn_link(fun() -> Self ! {adopted, self(), vonak:txn_adopt(Txn)} end),
        receive {adopted, Adopter, ok} -> ok after ?TIMEOUT -> erlang:error(no_adoption) end,
        ?assertMatch(#{pid := Adopter}, Holder()),
        ok = vonak:txn_commit(Txn),
        ?assertEqual({error, txn_closed}, vonak:txn_adopt(Txn)),
        ?assertEqual(none, Holder()),
        [?assertError(badarg, vonak:txn_adopt(X)) || X <- [Env, Dbi, self(), make_ref()]]
    end).

%% env_list while four processes open and close environments, by
%% env_close/1 and by dropping the handle: every answer is well formed, each
%% opener finds its own environment listed once and gone after its close.
env_list_while_opening_and_closing_test_() ->
    {timeout, 120, fun() ->
        Parent = self(),
        Lister = spawn_link(fun() -> list_loop(0) end),
        Openers = [spawn_monitor(fun() -> open_close(20) end) || _ <- lists:seq(1, 4)],
        [receive {'DOWN', M, process, P, Why} -> ?assertEqual({P, normal}, {P, Why})
         after 60000 -> erlang:error(opener_stuck)
         end || {P, M} <- Openers],
        Lister ! {stop, Parent},
        receive {listed, N} -> ?assert(N > 0) after ?TIMEOUT -> erlang:error(lister_stuck) end
    end}.

list_loop(N) ->
    receive
        {stop, From} -> From ! {listed, N}
    after 0 ->
        [?assertEqual(keys(), lists:sort(maps:keys(S))) || S <- vonak:env_list()],
        list_loop(N + 1)
    end.

open_close(0) ->
    ok;
open_close(N) ->
    Dir = tmpdir(),
    Parent = self(),
    case N rem 2 of
        0 ->
            {ok, Env} = vonak:env_open(Dir, [no_sync]),
            ok = vonak:put(db(Env), <<"k">>, <<"v">>),
            ?assertMatch([#{handles := 1}], summaries([Dir])),
            ok = vonak:env_close(Env),
            ?assertEqual([], summaries([Dir]));
        1 ->
            %% The handle lives in a process of its own, whose end drops it.
            {Holder, M} = spawn_monitor(fun() ->
                                                {ok, Env} = vonak:env_open(Dir, [no_sync]),
                                                ok = vonak:put(db(Env), <<"k">>, <<"v">>),
                                                Parent ! {opened, self()},
                                                receive stop -> ok end
                                        end),
            receive {opened, Holder} -> ok after ?TIMEOUT -> erlang:error(not_opened) end,
            ?assertMatch([#{handles := 1}], summaries([Dir])),
            Holder ! stop,
            receive {'DOWN', M, process, Holder, _} -> ok after ?TIMEOUT -> erlang:error(holder_stuck) end,
            vonak_test_util:wait_until(fun() -> summaries([Dir]) =:= [] end, ?TIMEOUT)
    end,
    rmdir(Dir),
    open_close(N - 1).

%% --- copies with progress ------------------------------------------------------------

%% The reports of a copy of some 16 MB go to the process named, tagged with
%% the tag given or the copy's own reference: from 0 to the copy's size,
%% which the last one gives as the total, in the steps documented; a plain
%% copy's first estimate is the pages in use, a compact one's at least what
%% it writes.
copy_progress_test_() ->
    {timeout, 60, fun() ->
        vonak_test_util:with_env([no_sync, {map_size, 1 bsl 26}], fun(Env, Dir) ->
            Dbi = db(Env),
            [ok = vonak:write(Env, [{put, Dbi, <<B:16, I:16>>, binary:copy(<<I>>, 1500)} || I <- lists:seq(1, 1000)])
             || B <- lists:seq(1, 8)],
            ok = vonak:write(Env, [{delete, Dbi, <<1:16, I:16>>} || I <- lists:seq(1, 1000)]),
            {ok, #{used_bytes := Used}} = vonak:env_info(Env),
            Tag = make_ref(),
            Cases = [{plain, fun(W) -> [{progress, W}] end},
                     {tagged, fun(W) -> [{progress, {W, Tag}}] end},
                     {compact, fun(W) -> [compact, {progress, {W, {backup, 1}}}] end}],
            [begin
                 Target = Dir ++ "-" ++ atom_to_list(Name),
                 ok = file:make_dir(Target),
                 Watcher = spawn_link(fun() -> watch_copy() end),
                 ?assertEqual(ok, vonak:env_copy(Env, Target, Options(Watcher))),
                 Watcher ! {reports, self()},
                 Reports = receive {reports, Watcher, Rs} -> Rs after ?TIMEOUT -> erlang:error(no_reports) end,
                 File = filename:join(Target, "data.mdb"),
                 [{FirstTag, 0, FirstTotal} | _] = Reports,
                 ?assertEqual([FirstTag], lists:usort([T || {T, _, _} <- Reports])),
                 case Name of
                     plain -> ?assert(is_reference(FirstTag)), ?assertEqual(Used, FirstTotal);
                     tagged -> ?assertEqual(Tag, FirstTag), ?assertEqual(Used, FirstTotal);
                     compact -> ?assertEqual({backup, 1}, FirstTag),
                                ?assert(FirstTotal >= filelib:file_size(File))
                 end,
                 vonak_test_util:check_copy_reports([{D, T} || {_, D, T} <- Reports], File, FirstTotal),
                 ?assert(length(Reports) >= 8),
                 {ok, Copy} = vonak:env_open(Target, []),
                 ?assertMatch({ok, #{entries := 7000}}, vonak:db_stat(db(Copy))),
                 ok = vonak:env_close(Copy),
                 rmdir(Target)
             end || {Name, Options} <- Cases]
        end)
    end}.

watch_copy() ->
    watch_copy([]).

watch_copy(Acc) ->
    receive
        {vonak_copy, Tag, Done, Total} -> watch_copy([{Tag, Done, Total} | Acc]);
        {reports, From} -> From ! {reports, self(), lists:reverse(Acc)}
    after 60000 -> ok
    end.

%% --- events ---------------------------------------------------------------------------

%% The events with telemetry present: the vonak application runs, a stub
%% `telemetry' module sends each event here, and a logger handler each
%% report of vonak_events.
events_test_() ->
    {setup, fun start_events/0, fun stop_events/1,
     fun(_) ->
             [{Title, {timeout, 60, fun() -> sink(Test) end}}
              || {Title, Test} <- [{"commit events of each source", fun commit_events/0},
                                   {"the map grows by itself", fun map_grows/0},
                                   {"a copy ends", fun copy_stops/0},
                                   {"a transaction held long, while it is open", fun txn_long_open/0},
                                   {"a transaction held long, at its end", fun txn_long_ended/0},
                                   {"no commit events without telemetry", fun no_telemetry/0},
                                   {"a blocked telemetry handler", fun blocked_handler/0},
                                   {"a handler that raises", fun raising_handler/0}]]
     end}.

%% Runs Test in a process registered as the sink of the stub and the handler.
sink(Test) ->
    register(?SINK, self()),
    try Test()
    after
        unregister(?SINK),
        vonak_test_util:flush()
    end.

start_events() ->
    ?assertEqual(non_existing, code:which(telemetry)),
    {ok, Started} = application:ensure_all_started(vonak),
    load_stub(),
    ?assert(vonak_events:refresh()),
    ok = logger:add_handler(?MODULE, ?MODULE, #{level => all, config => #{sink => ?SINK}}),
    Started.

stop_events(Started) ->
    _ = logger:remove_handler(?MODULE),
    unload_stub(),
    _ = vonak_events:refresh(),
    [ok = application:stop(App) || App <- lists:reverse(Started)].

%% A module of telemetry's shape: execute/3 sends the event to the sink.
load_stub() ->
    load_stub("").

%% The same with Before run first in execute/3.
load_stub(Before) ->
    _ = code:purge(telemetry),
    Src = ["-module(telemetry).",
           "-export([execute/3]).",
           "execute(Name, Measurements, Metadata) ->" ++ Before ++
           "    case whereis(" ++ atom_to_list(?SINK) ++ ") of"
           "        undefined -> ok;"
           "        Sink -> Sink ! {telemetry, Name, Measurements, Metadata}, ok"
           "    end."],
    Forms = [begin {ok, Tokens, _} = erl_scan:string(Line), {ok, F} = erl_parse:parse_form(Tokens), F end
             || Line <- Src],
    {ok, telemetry, Bin} = compile:forms(Forms),
    {module, telemetry} = code:load_binary(telemetry, "telemetry_stub.erl", Bin).

unload_stub() ->
    _ = code:purge(telemetry),
    _ = code:delete(telemetry),
    _ = code:purge(telemetry),
    ok.

%% The logger handler: each report of vonak_events, as text, to the sink.
-spec log(logger:log_event(), logger:handler_config()) -> ok.
log(#{level := Level, msg := Msg, meta := #{mfa := {vonak_events, _, _}}}, #{config := #{sink := Sink}}) ->
    Text = case Msg of
               {string, S} -> unicode:characters_to_binary(S);
               {report, R} -> unicode:characters_to_binary(io_lib:format("~0tp", [R]));
               {Format, Args} -> unicode:characters_to_binary(io_lib:format(Format, Args))
           end,
    _ = catch Sink ! {logged, Level, Text},
    ok;
log(_Event, _Config) ->
    ok.

%% The next telemetry event named Name.
event(Name) ->
    receive {telemetry, Name, M, Meta} -> {M, Meta}
    after ?TIMEOUT -> erlang:error({no_event, Name})
    end.

logged(Pattern) ->
    receive {logged, warning, Text} -> ?assertMatch({Text, {match, _}}, {Text, re:run(Text, Pattern)})
    after ?TIMEOUT -> erlang:error({not_logged, Pattern})
    end.

%% What vonak_events has taken from its mailbox so far has reached the sink.
settled() ->
    _ = sys:get_state(vonak_events),
    ok.

%% Nothing named Name is in the mailbox.
none_of(Name) ->
    settled(),
    receive {telemetry, Name, _, _} = E -> erlang:error({unexpected, E}) after 0 -> ok end.

commit_events() ->
    vonak_test_util:with_env([no_sync], fun(Env, Dir) ->
        Dbi = db(Env),
        Path = list_to_binary(Dir),
        Id = id(Dir),
        Cases = [{direct, 1, fun() -> ok = vonak:put(Dbi, <<"d">>, <<"v">>) end},
                 {group, 1, fun() -> ok = vonak:async_put(Dbi, <<"g">>, <<"v">>) end},
                 {group, 1, fun() -> ok = vonak:write(Env, [{put, Dbi, <<I:32>>, <<"v">>} || I <- lists:seq(1, 100)]) end},
                 {txn, 1, fun() -> {ok, ok} = vonak:transaction(Env, fun(T) -> vonak:txn_put(T, Dbi, <<"t">>, <<"v">>) end) end},
                 {txn, 1, fun() -> {ok, _, T} = vonak:update_get(Dbi, <<"t">>), ok = vonak:update_put(T, Dbi, <<"t">>, <<"w">>) end}],
        [begin
             Write(),
             {M, Meta} = event([vonak, commit]),
             ?assertMatch({#{source := Source, path := Path, env_id := Id}, #{writes := Writes}}, {Meta, M}),
             ?assert(is_integer(maps:get(duration, M)) andalso maps:get(duration, M) >= 0)
         end || {Source, Writes, Write} <- Cases],
        %% Nothing that did not commit is an event: a refused write, an aborted transaction.
        exists = vonak:put_new(Dbi, <<"d">>, <<"v">>),
        {ok, T} = vonak:txn_begin(Env),
        ok = vonak:txn_put(T, Dbi, <<"a">>, <<"v">>),
        ok = vonak:txn_abort(T),
        {ok, _} = vonak:async_get(Dbi, <<"d">>),
        none_of([vonak, commit])
    end).

id(Dir) ->
    [#{id := Id}] = summaries([Dir]),
    Id.

map_grows() ->
    vonak_test_util:with_env([no_sync, {map_size, 1 bsl 20}, {map_size_max, 1 bsl 24}], fun(Env, Dir) ->
        Dbi = db(Env),
        Path = list_to_binary(Dir),
        ok = vonak:write(Env, [{put, Dbi, <<I:32>>, binary:copy(<<"x">>, 1000)} || I <- lists:seq(1, 1200)]),
        {M, Meta} = event([vonak, map, grow]),
        ?assertMatch({#{map_size := 2097152, previous_map_size := 1048576},
                      #{path := Path, map_size_max := 16777216}}, {M, Meta}),
        logged("map of .* grew by itself from 1048576 to 2097152 bytes"),
        [#{map_size := Size}] = summaries([Dir]),
        ?assert(Size >= 2097152),
        %% The writes that grew it committed, as one event or more.
        ?assertMatch({_, #{source := group}}, event([vonak, commit])),
        vonak_test_util:flush()
    end).

copy_stops() ->
    vonak_test_util:with_env([no_sync], fun(Env, Dir) ->
        ok = vonak:put(db(Env), <<"k">>, <<"v">>),
        Path = list_to_binary(Dir),
        Target = Dir ++ "-copy",
        ok = file:make_dir(Target),
        ok = vonak:env_copy(Env, Target, [compact]),
        Size = filelib:file_size(filename:join(Target, "data.mdb")),
        TargetB = list_to_binary(Target),
        ?assertMatch({#{bytes := Size}, #{path := Path, dest := TargetB, compact := true, result := ok}},
                     event([vonak, copy, stop])),
        Missing = Dir ++ "-missing",
        {error, {enoent, _}} = vonak:env_copy(Env, Missing, [{progress, self()}]),
        ?assertMatch({#{bytes := 0}, #{compact := false, result := {error, {enoent, _}}}}, event([vonak, copy, stop])),
        rmdir(Target),
        vonak_test_util:flush()
    end).

%% A transaction held past txn_warn_ms is reported while it is still open,
%% naming its holder, and once only; an environment that wants looks every
%% 30 s, open already, does not delay them.
txn_long_open() ->
    {Slow, SlowDir} = vonak_test_util:open([{txn_warn_ms, 60000}]),
    try txn_long_open_beside()
    after
        ok = vonak:env_close(Slow),
        rmdir(SlowDir)
    end.

txn_long_open_beside() ->
    vonak_test_util:with_env([no_sync, {txn_warn_ms, 30}], fun(Env, Dir) ->
        Dbi = db(Env),
        Self = self(),
        Path = list_to_binary(Dir),
        {ok, T} = vonak:txn_begin(Env),
        {M, Meta} = event([vonak, txn, long]),
        ?assertMatch(#{pid := Self, path := Path, ended := false, txn_warn_ms := 30}, Meta),
        ?assert(maps:get(duration, M) >= erlang:convert_time_unit(30, millisecond, native)),
        logged("write transaction of .* has been held for [0-9]+ ms \\(txn_warn_ms 30\\)"),
        ok = vonak:txn_commit(T),
        %% The worker has looked at the transaction's end once it serves the
        %% next call.
        not_found = vonak:async_get(Dbi, <<"none">>),
        none_of([vonak, txn, long]),
        vonak_test_util:flush()
    end).

%% A transaction that ends past txn_warn_ms before any look found it open
%% is reported at its end: vonak_events is suspended while it is held.
txn_long_ended() ->
    vonak_test_util:with_env([no_sync, {txn_warn_ms, 30}], fun(Env, _Dir) ->
        Dbi = db(Env),
        Self = self(),
        ok = sys:suspend(vonak_events),
        try
            {ok, T} = vonak:txn_begin(Env),
            ok = vonak:txn_put(T, Dbi, <<"k">>, <<"v">>),
            %% Held for longer than the threshold: the behaviour under test.
            receive after 60 -> ok end,
            ok = vonak:txn_commit(T),
            not_found = vonak:async_get(Dbi, <<"none">>)
        after
            ok = sys:resume(vonak_events)
        end,
        {M, Meta} = event([vonak, txn, long]),
        ?assertMatch(#{pid := Self, ended := true}, Meta),
        ?assert(maps:get(duration, M) >= erlang:convert_time_unit(60, millisecond, native)),
        logged("write transaction of .* was held for [0-9]+ ms"),
        none_of([vonak, txn, long]),
        vonak_test_util:flush()
    end).

%% Without telemetry the library sends no commit event at all (traced at
%% vonak_events), while the others still reach it; with it back, they come
%% again.
no_telemetry() ->
    vonak_test_util:with_env([no_sync], fun(Env, _Dir) ->
        Dbi = db(Env),
        unload_stub(),
        ?assertNot(vonak_events:refresh()),
        Events = whereis(vonak_events),
        erlang:trace(Events, true, ['receive']),
        try
            [ok = vonak:put(Dbi, <<I>>, <<"v">>) || I <- lists:seq(1, 10)],
            ok = vonak:async_put(Dbi, <<"q">>, <<"v">>),
            traces_delivered(Events),
            ?assertEqual([], traced_commits(Events)),
            load_stub(),
            ?assert(vonak_events:refresh()),
            ok = vonak:put(Dbi, <<"again">>, <<"v">>),
            traces_delivered(Events),
            ?assertMatch([_], traced_commits(Events)),
            ?assertMatch({_, #{source := direct}}, event([vonak, commit]))
        after
            erlang:trace(Events, false, ['receive'])
        end,
        vonak_test_util:flush()
    end).

%% A handler that blocks (execute/3 waits while the gate process lives):
%% what waits for it is bounded, the warnings of another environment are
%% still logged, the drop is logged once, and once the handler is free the
%% events come again.
blocked_handler() ->
    Gate = spawn(fun() -> receive stop -> ok end end),
    register(vonak_operating_tests_gate, Gate),
    load_stub(" case whereis(vonak_operating_tests_gate) of undefined -> ok;"
              "     G -> M = monitor(process, G), receive {'DOWN', M, _, _, _} -> ok end end,"),
    ?assert(vonak_events:refresh()),
    {Watched, WatchedDir} = vonak_test_util:open([no_sync, {txn_warn_ms, 30}]),
    try
        vonak_test_util:with_env([no_sync], fun(Env, _Dir) ->
            Dbi = db(Env),
            [ok = vonak:put(Dbi, <<I:32>>, <<"v">>) || I <- lists:seq(1, 200000)],
            ?assert(waiting() =< 20000),
            logged_once(warning, "telemetry .*behind"),
            %% The warnings of another environment still come.
            {ok, T} = vonak:txn_begin(Watched),
            logged_next(warning, "write transaction of .* has been held"),
            ok = vonak:txn_commit(T),
            Gate ! stop,
            logged_next(warning, "telemetry caught up; [0-9]+ events were dropped"),
            vonak_test_util:flush(),
            ok = vonak:put(Dbi, <<"again">>, <<"v">>),
            ?assertMatch({_, #{source := direct}}, event([vonak, commit])),
            ?assert(waiting() < 100)
        end)
    after
        exit(Gate, kill),
        ok = vonak:env_close(Watched),
        rmdir(WatchedDir),
        load_stub(),
        vonak_test_util:flush()
    end.

%% A handler that raises is logged once, however many events it fails on.
raising_handler() ->
    load_stub(" erlang:error({handler_failed, Name}),"),
    ?assert(vonak_events:refresh()),
    try
        vonak_test_util:with_env([no_sync], fun(Env, _Dir) ->
            Dbi = db(Env),
            [ok = vonak:put(Dbi, <<I:32>>, <<"v">>) || I <- lists:seq(1, 50)],
            settled(),
            ?assertMatch({match, _}, re:run(logged_next(error, "telemetry failed"), "handler_failed")),
            settled(),
            ?assertEqual([], [T || {logged, error, T} <- drain()])
        end)
    after
        load_stub(),
        vonak_test_util:flush()
    end.

%% The messages in this process's mailbox, taken.
drain() ->
    receive M -> [M | drain()] after 0 -> [] end.

%% The messages waiting in vonak_events and the processes it links to.
waiting() ->
    Events = whereis(vonak_events),
    {links, Links} = process_info(Events, links),
    lists:sum([N || P <- [Events | Links], is_pid(P), {message_queue_len, N} <- [process_info(P, message_queue_len)]]).

%% The next report of Level matching Pattern, the others on the way skipped.
logged_next(Level, Pattern) ->
    receive
        {logged, Level, Text} ->
            case re:run(Text, Pattern) of
                {match, _} -> Text;
                nomatch -> logged_next(Level, Pattern)
            end
    after ?TIMEOUT -> erlang:error({not_logged, Level, Pattern})
    end.

%% A report of Level matching Pattern, and no other one like it since.
logged_once(Level, Pattern) ->
    _ = logged_next(Level, Pattern),
    settled(),
    Again = [T || {logged, L, T} <- drain(), L =:= Level, re:run(T, Pattern) =/= nomatch],
    ?assertEqual([], Again).

%% Every trace message of what vonak_events received until its reply to
%% sys:get_state/1 is here.
traces_delivered(Events) ->
    settled(),
    Ref = erlang:trace_delivered(Events),
    receive {trace_delivered, Events, Ref} -> ok after ?TIMEOUT -> erlang:error(traces_stuck) end.

traced_commits(Events) ->
    receive
        {trace, Events, 'receive', {vonak_event, commit, _, _, _, _, _} = E} -> [E | traced_commits(Events)];
        {trace, Events, 'receive', _} -> traced_commits(Events)
    after 0 -> []
    end.
