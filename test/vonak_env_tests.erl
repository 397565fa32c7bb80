%% Environments: open, options, error terms, the worker's queues, closing.
-module(vonak_env_tests).
-include_lib("eunit/include/eunit.hrl").

-import(vonak_test_util, [open/1, open/2, db/1, db/3, q/1, tmpdir/0, rmdir/1, gc/0, wait_until/2]).

-define(WAIT, 10000).

%% --- open ----------------------------------------------------------------

open_close_test() ->
    {Env, Dir} = open([]),
    Dbi = db(Env),
    ok = vonak:put(Dbi, <<"k">>, <<"v">>),
    ?assertEqual({ok, <<"v">>}, vonak:get(Dbi, <<"k">>)),
    ?assertEqual(ok, vonak:env_close(Env)),
    ?assertEqual({error, env_closed}, vonak:get(Dbi, <<"k">>)),
    ?assertEqual({now, {error, env_closed}}, q(fun(R) -> vonak:nif_async_get(R, Dbi, <<"k">>) end)),
    rmdir(Dir).

%% Options that open: the map size is visible as the size of a write_map
%% data file, which LMDB sets to the map size.
accepted_options_test_() ->
    Cases = [{[], undefined},
             {[no_meta_sync, no_sync, bogus], undefined},
             {[{other, 1}], undefined},
             {[no_sync | foo], undefined},
             {[write_map, {map_size, 4294967296}], 4294967296},
             {[write_map, {map_size, 1}, {map_size, 2097152}], 2097152},
             {[write_map, {max_dbs, 33554432}], 1073741824}],
    [{lists:flatten(io_lib:format("~p", [Opts])),
      fun() ->
              {Env, Dir} = open(Opts),
              case Size of
                  undefined -> ok;
                  _ -> ?assertEqual(Size, filelib:file_size(filename:join(Dir, "data.mdb")))
              end,
              ok = vonak:env_close(Env),
              rmdir(Dir)
      end} || {Opts, Size} <- Cases].

read_only_option_test() ->
    {Env, Dir} = open([]),
    ok = vonak:put(db(Env), <<"k">>, <<"v">>),
    ok = vonak:env_close(Env),
    {Ro, Dir} = open(Dir, [read_only]),
    Dbi = db(Ro),
    ?assertEqual({ok, <<"v">>}, vonak:get(Dbi, <<"k">>)),
    ?assertEqual({ok, <<"v">>}, q(fun(R) -> vonak:nif_async_get(R, Dbi, <<"k">>) end)),
    ?assertMatch({error, {eacces, _}}, vonak:put(Dbi, <<"k">>, <<"w">>)),
    ok = vonak:env_close(Ro),
    rmdir(Dir).

no_subdir_option_test() ->
    Dir = tmpdir(),
    File = filename:join(Dir, "single"),
    {Env, _} = open(File, [no_subdir]),
    ok = vonak:put(db(Env), <<"k">>, <<"v">>),
    ok = vonak:env_close(Env),
    ?assert(filelib:is_regular(File)),
    rmdir(Dir).

%% create_dir makes the directory and those missing above it (with
%% no_subdir, the file's), with mode 8#700 or the one given, less the
%% umask; without it a missing directory is LMDB's enoent.
create_dir_test_() ->
    Umask = umask(),
    Cases = [{[create_dir], "a/b/c", ["a", "a/b", "a/b/c"], 8#700},
             {[{create_dir, true}], "a", ["a"], 8#700},
             {[{create_dir, 8#750}], "x/y", ["x", "x/y"], 8#750},
             {[{create_dir, 8#777}, no_subdir], "f/g/file", ["f", "f/g"], 8#777},
             {[create_dir], "", [], none}],
    [{lists:flatten(io_lib:format("~p ~s", [Opts, Sub])),
      fun() ->
              Root = tmpdir(),
              Path = filename:join(Root, Sub),
              {ok, Env} = vonak:env_open(Path, Opts, ?WAIT),
              ok = vonak:put(db(Env), <<"k">>, <<"v">>),
              ok = vonak:env_close(Env),
              [?assertEqual({D, Mode band bnot Umask}, {D, mode(filename:join(Root, D))}) || D <- Made],
              rmdir(Root)
      end} || {Opts, Sub, Made, Mode} <- Cases] ++
    [{"without it, or refused",
      fun() ->
              Root = tmpdir(),
              Missing = filename:join(Root, "m/n"),
              Enoent = fun(Opts) -> {error, {enoent, _}} = vonak:env_open(Missing, Opts, ?WAIT), ok end,
              ?assertEqual(ok, Enoent([])),
              ?assertEqual(ok, Enoent([{create_dir, false}])),
              %% A file where a directory should be.
              ok = file:write_file(filename:join(Root, "file"), <<>>),
              ?assertMatch({error, {enotdir, _}}, vonak:env_open(filename:join(Root, "file/sub"), [create_dir], ?WAIT)),
              [?assertError(badarg, vonak:env_open(Missing, [Bad], ?WAIT))
               || Bad <- [{create_dir, 8#1000}, {create_dir, -1}, {create_dir, x}, {create_dir, 1.0}]],
              [?assertError(badarg, vonak:nif_env_open(make_ref(), Missing, [Bad]))
               || Bad <- [{create_dir, 8#1000}, {create_dir, -1}, {create_dir, x}]],
              ?assertEqual(false, filelib:is_dir(filename:join(Root, "m"))),
              rmdir(Root)
      end}].

umask() ->
    %% The umask as the shell reports it.
    list_to_integer(string:trim(os:cmd("sh -c umask")), 8).

mode(Dir) ->
    {ok, Info} = file:read_file_info(Dir),
    element(8, Info) band 8#777.

%% Each case raises badarg; the first failing check decides, so a bad Ref
%% wins over everything after it.
badarg_test_() ->
    Dir = "/tmp",
    Ref = make_ref(),
    Long = lists:duplicate(4096, $a),
    Cases = [{not_a_ref, Dir, []},
             {Ref, list_to_binary(Dir), []},
             {Ref, Dir, no_list},
             {Ref, [$/, 256], []},
             {Ref, [$/, foo], []},
             {Ref, Long, []},
             {Ref, "/tmp/a" ++ [0] ++ "b", []},
             {Ref, Dir, [{map_size, -1}]},
             {Ref, Dir, [{map_size, foo}]},
             {Ref, Dir, [{max_dbs, 4294967296}]},
             {Ref, Dir, [{max_dbs, foo}]},
             {Ref, Dir, [{map_size}]},
             {Ref, Dir, [42]},
             {Ref, Dir, [{a, b, c}]},
             {Ref, Dir, [no_sync, "str"]}],
    [?_assertError(badarg, vonak:nif_env_open(R, P, O)) || {R, P, O} <- Cases].

%% max_dbs up to 2^25 is honoured; past it LMDB's own sizes overflow (at
%% 4294967294 and 4294967295 the first db_open crashed the VM), so the open
%% refuses it. The refused opens are pointed at an empty directory, which
%% they must leave empty.
max_dbs_bound_test_() ->
    Refused = [33554433, 35204646, 2147483648, 4294967293, 4294967294, 4294967295],
    {setup, fun vonak_test_util:tmpdir/0, fun vonak_test_util:rmdir/1,
     fun(Dir) ->
         [{integer_to_list(N),
           fun() ->
               ?assertError(badarg, vonak:nif_env_open(make_ref(), Dir, [{max_dbs, N}])),
               ?assertEqual({ok, []}, file:list_dir(Dir))
           end} || N <- Refused]
         ++ [{"33554432 opens named databases",
              {timeout, 60, fun() ->
                  {Env, _} = open(Dir, [{max_dbs, 33554432}]),
                  {ok, Named} = db(Env, <<"named">>, [create]),
                  ok = vonak:put(Named, <<"k">>, <<"v">>),
                  ?assertEqual({ok, <<"v">>}, vonak:get(Named, <<"k">>)),
                  ok = vonak:put(db(Env), <<"k">>, <<"main">>),
                  ok = vonak:env_close(Env)
              end}}]
     end}.

%% An empty path named the file system's root: the open answered {ok, Env}
%% with data.mdb and lock.mdb made at /. It is refused like any other bad
%% path, by the closes by name as well. Run in order, so that on a library
%% that takes the empty path the first case fails before any open.
empty_path_test() ->
    Cases = [fun() -> vonak:nif_env_close_by_name("") end,
             fun() -> vonak:env_close_by_name("") end,
             fun() -> vonak:env_close_by_name(<<>>) end,
             fun() -> vonak:nif_env_open(make_ref(), "", []) end,
             fun() -> vonak:env_open("", []) end,
             fun() -> vonak:env_open(<<>>, [], 5000) end],
    lists:foreach(fun(Call) -> ?assertError(badarg, Call()) end, Cases).

%% The wrappers refuse a term that is not a path, and a bad timeout, with
%% badarg as the native functions do (not function_clause).
wrapper_badarg_test_() ->
    Dir = "/nonexistent/vonak",
    Cases = [{"atom path", fun() -> vonak:env_open(foo, []) end},
             {"atom path, timeout", fun() -> vonak:env_open(foo, [], 5000) end},
             {"integer path", fun() -> vonak:env_open(42, []) end},
             {"path holding an atom", fun() -> vonak:env_open(["/tmp", foo], []) end},
             {"negative timeout", fun() -> vonak:env_open(Dir, [], -1) end},
             {"atom timeout", fun() -> vonak:env_open(Dir, [], soon) end},
             {"float timeout", fun() -> vonak:env_open(Dir, [], 1.5) end},
             {"close by atom", fun() -> vonak:env_close_by_name(foo) end},
             {"close by integer", fun() -> vonak:env_close_by_name(42) end},
             {"close by path holding an atom", fun() -> vonak:env_close_by_name([foo]) end}],
    [{Desc, ?_assertError(badarg, Call())} || {Desc, Call} <- Cases].

path_of_4095_characters_is_used_whole_test() ->
    Base = tmpdir(),
    Deep = filename:join(Base, lists:duplicate(4095 - length(Base) - 1, $d)),
    ?assertEqual(4095, length(Deep)),
    %% Too long for the file system, but it reaches LMDB uncut.
    ?assertMatch({error, {enametoolong, _}}, q(fun(R) -> vonak:nif_env_open(R, Deep, []) end)),
    rmdir(Base).

%% Error terms as the library reports them: the code's atom (the VM's errno
%% name where LMDB has none) and LMDB's own text.
error_terms_test() ->
    Dir = tmpdir(),
    Missing = filename:join(Dir, "missing"),
    NotLmdb = filename:join(Dir, "not-lmdb"),
    ok = file:write_file(NotLmdb, binary:copy(<<"x">>, 8192)),
    {Env, _} = open(subdir(Dir, "env"), []),
    Dbi = db(Env),
    {Small, _} = open(subdir(Dir, "small"), [{map_size, 65536}]),
    Full = db(Small),
    Cases =
        [{enoent, "No such file or directory",
          q(fun(R) -> vonak:nif_env_open(R, Missing, []) end)},
         {unknown, "MDB_INVALID: File is not an LMDB file",
          q(fun(R) -> vonak:nif_env_open(R, NotLmdb, [no_subdir]) end)},
         {dbs_full, "MDB_DBS_FULL: Environment maxdbs limit reached",
          db(Env, <<"named">>, [create])},
         {unknown, "MDB_BAD_VALSIZE: Unsupported size of key/DB name/data, or wrong DUPFIXED size",
          vonak:put(Dbi, <<>>, <<"v">>)},
         {map_full, "MDB_MAP_FULL: Environment mapsize limit reached",
          fill(Full, 0)}],
    [?assertEqual({error, {Atom, Text}}, Got) || {Atom, Text, Got} <- Cases],
    ok = vonak:env_close(Env),
    ok = vonak:env_close(Small),
    rmdir(Dir).

subdir(Dir, Name) ->
    Sub = filename:join(Dir, Name),
    ok = file:make_dir(Sub),
    Sub.

fill(Dbi, N) ->
    case vonak:put(Dbi, <<N:32>>, binary:copy(<<"v">>, 1000)) of
        ok -> fill(Dbi, N + 1);
        Error -> Error
    end.

failed_open_leaves_no_trace_test() ->
    Dir = tmpdir(),
    Missing = filename:join(Dir, "missing"),
    ?assertMatch({error, {enoent, _}}, q(fun(R) -> vonak:nif_env_open(R, Missing, []) end)),
    ?assertEqual({error, not_found}, vonak:nif_env_close_by_name(Missing)),
    {Env, _} = open(Dir, []),
    ok = vonak:env_close(Env),
    rmdir(Dir).

%% --- a full disk -------------------------------------------------------------

%% With write_map LMDB writes through a map of a sparse file: a page the file
%% system cannot back would be a SIGBUS for the whole VM. The blocks are
%% allocated at the open instead, where a disk too small is an error term.
write_map_holds_its_blocks_test() ->
    Cases = [{[write_map, {map_size, 16 bsl 20}], fun(B) -> B >= 16 bsl 20 end},
             {[{map_size, 16 bsl 20}], fun(B) -> B < 1 bsl 20 end}],
    [begin
         {Env, Dir} = open(Opts),
         ?assert(Check(vonak_test_util:file_blocks(filename:join(Dir, "data.mdb")))),
         ok = vonak:env_close(Env),
         rmdir(Dir)
     end || {Opts, Check} <- Cases].

%% Each case gets a tmpfs of 8 MiB of its own (mounting needs root).
full_disk_test_() ->
    Cases = [{"write_map, map larger than the disk: enospc at the open", fun disk_map_too_large/1},
             {"write_map, disk filled after the open: writes until map_full", fun disk_filled_write_map/1},
             {"no write_map, disk filled after the open: enospc, usable once freed", fun disk_filled_plain/1},
             {"a new environment on a full disk: enospc", fun disk_full_new_env/1},
             {"write_map, reopened with a map past the disk: enospc, data kept", fun disk_reopen_larger/1}],
    case vonak_test_util:mount_tmpfs(8 bsl 20) of
        {ok, Probe} ->
            vonak_test_util:umount(Probe),
            {foreach,
             fun() -> {ok, Mnt} = vonak_test_util:mount_tmpfs(8 bsl 20), Mnt end,
             fun vonak_test_util:umount/1,
             [fun(Mnt) -> {Name, {timeout, 60, fun() -> F(Mnt) end}} end || {Name, F} <- Cases]};
        {error, Why} ->
            [{"full disk cases not run, no tmpfs: " ++ string:trim(Why), fun() -> ok end}]
    end.

disk_map_too_large(Mnt) ->
    ?assertMatch({error, {enospc, _}}, vonak:env_open(Mnt, [write_map, {map_size, 64 bsl 20}], ?WAIT)),
    ?assertEqual({error, not_found}, vonak:env_close_by_name(Mnt)),
    {Env, _} = open(Mnt, [write_map, {map_size, 2 bsl 20}]),
    Dbi = db(Env),
    ok = vonak:put(Dbi, <<"k">>, <<"v">>),
    ?assertEqual({ok, <<"v">>}, vonak:get(Dbi, <<"k">>)),
    ok = vonak:env_close(Env).

disk_filled_write_map(Mnt) ->
    {Env, _} = open(Mnt, [write_map, no_sync, {map_size, 4 bsl 20}]),
    Dbi = db(Env),
    ?assert(vonak_test_util:fill_disk(Mnt) > 0),
    {Acked, Stop} = fill_values(Dbi, 0),
    ?assertMatch({error, {map_full, _}}, Stop),
    ?assert(Acked > 100),
    ?assertEqual(Acked, readable(Dbi, Acked)),
    %% Room made in the map by deletes is written again, the disk still full.
    [ok = vonak:delete(Dbi, <<I:32>>) || I <- lists:seq(0, 99)],
    [ok = vonak:put(Dbi, <<I:32>>, value(I)) || I <- lists:seq(0, 49)],
    ?assertEqual(Acked, readable(Dbi, Acked) + 50),
    ok = vonak:env_close(Env).

disk_filled_plain(Mnt) ->
    {Env, _} = open(Mnt, [{map_size, 64 bsl 20}]),
    Dbi = db(Env),
    ok = vonak:put(Dbi, <<"before">>, <<"v">>),
    ?assert(vonak_test_util:fill_disk(Mnt) > 0),
    {Acked, Stop} = fill_values(Dbi, 0),
    ?assertMatch({error, {enospc, _}}, Stop),
    ?assertEqual(Acked, readable(Dbi, Acked)),
    ok = file:delete(filename:join(Mnt, "filler")),
    ok = vonak:put(Dbi, <<"after">>, <<"v">>),
    ?assertEqual({ok, <<"v">>}, vonak:get(Dbi, <<"before">>)),
    ?assertEqual({ok, <<"v">>}, vonak:get(Dbi, <<"after">>)),
    ok = vonak:env_close(Env).

disk_full_new_env(Mnt) ->
    New = filename:join(Mnt, "new"),
    ok = file:make_dir(New),
    ?assert(vonak_test_util:fill_disk(Mnt) > 0),
    ?assertMatch({error, {enospc, _}}, vonak:env_open(New, [], ?WAIT)),
    ?assertMatch({error, {enospc, _}}, vonak:env_open(New, [write_map], ?WAIT)),
    ok = file:delete(filename:join(Mnt, "filler")),
    {Env, _} = open(New, []),
    ok = vonak:put(db(Env), <<"k">>, <<"v">>),
    ok = vonak:env_close(Env).

disk_reopen_larger(Mnt) ->
    {Env, _} = open(Mnt, [write_map, {map_size, 2 bsl 20}]),
    ok = vonak:put(db(Env), <<"k">>, <<"v">>),
    ok = vonak:env_close(Env),
    ?assertMatch({error, {enospc, _}}, vonak:env_open(Mnt, [write_map, {map_size, 64 bsl 20}], ?WAIT)),
    {Env2, _} = open(Mnt, [write_map, {map_size, 2 bsl 20}]),
    ?assertEqual({ok, <<"v">>}, vonak:get(db(Env2), <<"k">>)),
    ok = vonak:env_close(Env2).

value(I) -> binary:copy(<<I:32>>, 1000).

%% Puts 4000-byte values under <<0:32>>, <<1:32>>, ... until one fails.
fill_values(Dbi, I) ->
    case vonak:put(Dbi, <<I:32>>, value(I)) of
        ok -> fill_values(Dbi, I + 1);
        Error -> {I, Error}
    end.

readable(Dbi, N) ->
    length([I || I <- lists:seq(0, N - 1), vonak:get(Dbi, <<I:32>>) =:= {ok, value(I)}]).

%% A reply is told apart only by its Ref.
replies_carry_their_ref_test() ->
    {Env, Dir} = open([]),
    Dbi = db(Env),
    Refs = [make_ref() || _ <- lists:seq(1, 200)],
    [ok = vonak:nif_async_put(R, Dbi, <<I:32>>, <<I:32>>)
     || {I, R} <- lists:zip(lists:seq(1, 200), Refs)],
    %% Replies of one queue come in the order of the calls.
    Got = [receive {vonak, R, Res} -> {R, Res} after ?WAIT -> timeout end || _ <- Refs],
    ?assertEqual([{R, ok} || R <- Refs], Got),
    ok = vonak:env_close(Env),
    rmdir(Dir).

%% --- closing -------------------------------------------------------------

close_twice_and_racing_closes_test() ->
    {Env, Dir} = open([]),
    Self = self(),
    Pids = [spawn_link(fun() -> Self ! {closed, self(), vonak:env_close(Env)} end)
            || _ <- lists:seq(1, 20)],
    [receive {closed, P, R} -> ?assertEqual(ok, R) after ?WAIT -> error(timeout) end || P <- Pids],
    ?assertEqual(ok, vonak:env_close(Env)),
    ?assertEqual({error, not_found}, vonak:nif_env_close_by_name(Dir)),
    rmdir(Dir).

close_by_name_test() ->
    {Env, Dir} = open([]),
    Dbi = db(Env),
    ?assertEqual(ok, vonak:nif_env_close_by_name(Dir)),
    ?assertEqual({error, not_found}, vonak:nif_env_close_by_name(Dir)),
    ?assertEqual({error, env_closed}, vonak:get(Dbi, <<"k">>)),
    ?assertEqual(ok, vonak:env_close(Env)),
    ?assertError(badarg, vonak:nif_env_close_by_name(<<"/tmp">>)),
    ?assertError(badarg, vonak:nif_env_close_by_name(lists:duplicate(4096, $a))),
    ?assertEqual({error, not_found}, vonak:env_close_by_name(<<"/nonexistent/x">>)),
    rmdir(Dir).

%% The registry is newest first: with two environments open at one path
%% the first close by name takes the newer one.
close_by_name_newest_first_test() ->
    Dir = tmpdir(),
    {Old, _} = open(Dir, []),
    {New, _} = open(Dir, []),
    OldDbi = db(Old),
    NewDbi = db(New),
    ok = vonak:nif_env_close_by_name(Dir),
    ?assertEqual({error, env_closed}, vonak:get(NewDbi, <<"k">>)),
    ?assertEqual(not_found, vonak:get(OldDbi, <<"k">>)),
    ok = vonak:nif_env_close_by_name(Dir),
    ?assertEqual({error, env_closed}, vonak:get(OldDbi, <<"k">>)),
    ?assertEqual({error, not_found}, vonak:nif_env_close_by_name(Dir)),
    rmdir(Dir).

close_all_test() ->
    Opened = [open([]) || _ <- lists:seq(1, 3)],
    Dbis = [db(Env) || {Env, _} <- Opened],
    ?assertEqual(ok, vonak:env_close_all()),
    [?assertEqual({error, env_closed}, vonak:get(D, <<"k">>)) || D <- Dbis],
    [?assertEqual({error, not_found}, vonak:nif_env_close_by_name(Dir)) || {_, Dir} <- Opened],
    ?assertEqual(ok, vonak:env_close_all()),
    [rmdir(Dir) || {_, Dir} <- Opened],
    ok.

close_badarg_test() ->
    {Env, Dir} = open([]),
    Dbi = db(Env),
    ?assertError(badarg, vonak:env_close(Dbi)),
    ?assertError(badarg, vonak:env_close(make_ref())),
    ok = vonak:env_close(Env),
    rmdir(Dir).

%% Dropping every term of an environment closes it through its destructor.
destructor_closes_test() ->
    Dir = tmpdir(),
    Self = self(),
    Pid = spawn(fun() ->
                        {Env, _} = open(Dir, []),
                        ok = vonak:put(db(Env), <<"k">>, <<"v">>),
                        Self ! opened
                end),
    receive opened -> ok after ?WAIT -> error(timeout) end,
    wait_down(Pid),
    wait_until(fun() -> gc(), vonak:nif_env_close_by_name(Dir) =:= {error, not_found} end, ?WAIT),
    %% The data is there for the next open.
    {Env2, _} = open(Dir, []),
    ?assertEqual({ok, <<"v">>}, vonak:get(db(Env2), <<"k">>)),
    ok = vonak:env_close(Env2),
    rmdir(Dir).

%% Queued work still answered when the close comes: the general queue's
%% operations run, or are answered env_closed, each exactly once. The
%% worker runs what is queued before it sees the close: 2000 synced commits,
%% which on a busy disk take longer than EUnit's default 5 seconds.
close_with_queued_work_test_() ->
    {timeout, 60, fun close_with_queued_work/0}.

close_with_queued_work() ->
    {Env, Dir} = open([]),
    Dbi = db(Env),
    Refs = [begin R = make_ref(), ok = vonak:nif_async_put(R, Dbi, <<I:32>>, <<I:32>>), R end
            || I <- lists:seq(1, 2000)],
    ok = vonak:env_close(Env),
    Results = [receive {vonak, R, Res} -> Res after ?WAIT -> timeout end || R <- Refs],
    ?assertEqual([], [X || X <- Results, X =/= ok, X =/= {error, env_closed}]),
    ?assertEqual(0, count_messages()),
    rmdir(Dir).

%% A close while the worker holds a write transaction open and idle: the
%% transaction is aborted and what waits behind it is answered env_closed.
close_aborts_open_transaction_test() ->
    {Env, Dir} = open([]),
    Dbi = db(Env),
    {ok, Txn} = q(fun(R) -> vonak:nif_txn_begin(R, Env) end),
    ok = q(fun(R) -> vonak:nif_txn_put(R, Txn, Dbi, <<"k">>, <<"v">>) end),
    Waiting = make_ref(),
    ok = vonak:nif_async_get(Waiting, Dbi, <<"k">>),
    ok = vonak:env_close(Env),
    receive {vonak, Waiting, W} -> ?assertEqual({error, env_closed}, W) after ?WAIT -> error(timeout) end,
    ?assertEqual({now, {error, env_closed}}, q(fun(R) -> vonak:nif_txn_commit(R, Txn) end)),
    {Env2, _} = open(Dir, []),
    ?assertEqual(not_found, vonak:get(db(Env2), <<"k">>)),
    ok = vonak:env_close(Env2),
    rmdir(Dir).

%% The last reference goes on the worker itself: a queued operation holds
%% the only handle when its handler finishes. The worker cannot join itself;
%% it ends, and a later call joins its thread.
last_reference_released_on_worker_test() ->
    Dir = tmpdir(),
    Before = threads(),
    Self = self(),
    Pid = spawn(fun() ->
                        {Env, _} = open(Dir, []),
                        Dbi = db(Env),
                        Refs = [begin R = make_ref(),
                                      ok = vonak:nif_async_put(R, Dbi, <<I:32>>, <<"v">>), R end
                                || I <- lists:seq(1, 500)],
                        Self ! {queued, Refs}
                end),
    Refs = receive {queued, Rs} -> Rs after ?WAIT -> error(timeout) end,
    wait_down(Pid),
    gc(),
    %% The worker's thread ends once the last put has run; probing with a
    %% close by name instead would close the environment under the puts.
    wait_until(fun() -> threads() =< Before end, ?WAIT),
    ?assertEqual({error, not_found}, vonak:nif_env_close_by_name(Dir)),
    ?assertEqual(500, length(Refs)),
    %% The next close (or open) joins the thread left behind.
    ok = vonak:env_close_all(),
    wait_until(fun() -> threads() =< Before end, ?WAIT),
    {Env2, _} = open(Dir, []),
    ?assertEqual({ok, <<"v">>}, vonak:get(db(Env2), <<500:32>>)),
    ok = vonak:env_close(Env2),
    rmdir(Dir).

%% An opener that is gone before its {ok, Env} arrives: the environment
%% nobody can reach is closed and its thread joined.
opener_gone_before_reply_test() ->
    Dir = tmpdir(),
    Before = threads(),
    Pids = [spawn(fun() -> ok = vonak:nif_env_open(make_ref(), Dir, []) end) || _ <- lists:seq(1, 10)],
    [wait_down(P) || P <- Pids],
    wait_until(fun() -> vonak:nif_env_close_by_name(Dir) =:= {error, not_found} end, ?WAIT),
    ok = vonak:env_close_all(),
    wait_until(fun() -> ok = vonak:env_close_all(), threads() =< Before end, ?WAIT),
    rmdir(Dir).

%% --- concurrency -----------------------------------------------------------

%% Many processes each open, use and close environments of their own, while
%% closes of all environments race them. No thread is left behind.
many_environments_at_once_test_() ->
    {timeout, 60, fun() ->
        Before = threads(),
        Self = self(),
        Closer = spawn_link(fun() -> close_all_loop(Self) end),
        Workers = [spawn_monitor(fun() -> exit(env_cycle(5)) end) || _ <- lists:seq(1, 16)],
        Outcomes = [receive {'DOWN', M, process, P, R} -> R after 60000 -> timeout end
                    || {P, M} <- Workers],
        Closer ! stop,
        receive closer_done -> ok after ?WAIT -> error(timeout) end,
        ?assertEqual([], [O || O <- Outcomes, O =/= ok]),
        ok = vonak:env_close_all(),
        wait_until(fun() -> ok = vonak:env_close_all(), threads() =< Before end, ?WAIT)
    end}.

env_cycle(0) ->
    ok;
env_cycle(N) ->
    Dir = tmpdir(),
    Result =
        case q(fun(R) -> vonak:nif_env_open(R, Dir, []) end) of
            {ok, Env} ->
                case db_or_closed(Env) of
                    {ok, Dbi} ->
                        R1 = vonak:put(Dbi, <<"k">>, <<"v">>),
                        R2 = vonak:get(Dbi, <<"k">>),
                        R3 = q(fun(R) -> vonak:nif_async_get(R, Dbi, <<"k">>) end),
                        ok = vonak:env_close(Env),
                        allowed([R1, R2, R3]);
                    closed ->
                        ok
                end;
            Other ->
                {open_failed, Other}
        end,
    rmdir(Dir),
    case Result of
        ok -> env_cycle(N - 1);
        Bad -> Bad
    end.

db_or_closed(Env) ->
    case q(fun(R) -> vonak:nif_db_open(R, Env, <<>>, []) end) of
        {ok, Dbi} -> {ok, Dbi};
        {now, {error, env_closed}} -> closed;
        {error, env_closed} -> closed
    end.

allowed(Results) ->
    Ok = fun(ok) -> true;
            ({ok, <<"v">>}) -> true;
            ({error, env_closed}) -> true;
            ({now, {error, env_closed}}) -> true;
            (_) -> false
         end,
    case [R || R <- Results, not Ok(R)] of
        [] -> ok;
        Bad -> {unexpected, Bad}
    end.

close_all_loop(Parent) ->
    receive
        stop -> Parent ! closer_done
    after 5 ->
            ok = vonak:env_close_all(),
            close_all_loop(Parent)
    end.

%% Direct and queued calls from many processes while the environment is
%% closed under them: every call answers something it may answer, every
%% queued call exactly once.
close_under_load_test_() ->
    {timeout, 60, fun() ->
        [close_under_load_round() || _ <- lists:seq(1, 5)]
    end}.

close_under_load_round() ->
    {Env, Dir} = open([no_sync]),
    Dbi = db(Env),
    Self = self(),
    Loaders = [spawn_monitor(fun() -> exit(load(Dbi, I, 0, [])) end) || I <- lists:seq(1, 12)],
    timer:sleep(20),
    spawn_link(fun() -> Self ! {closed, vonak:env_close(Env)} end),
    receive {closed, ok} -> ok after ?WAIT -> error(close_timeout) end,
    Outcomes = [receive {'DOWN', M, process, P, R} -> R after 30000 -> timeout end
                || {P, M} <- Loaders],
    ?assertEqual([], [O || O <- Outcomes, O =/= ok]),
    rmdir(Dir).

%% Loops until the environment answers env_closed, then checks every reply.
load(Dbi, I, N, Refs) ->
    Key = <<I:16, (N rem 50):16>>,
    Direct = case N rem 3 of
                 0 -> vonak:put(Dbi, Key, <<N:32>>);
                 1 -> vonak:get(Dbi, Key);
                 2 -> vonak:delete(Dbi, Key)
             end,
    Ref = make_ref(),
    Queued = case N rem 2 of
                 0 -> vonak:nif_async_put(Ref, Dbi, Key, <<N:32>>);
                 1 -> vonak:nif_async_get(Ref, Dbi, Key)
             end,
    %% The worker runs everything queued before the close, so the queue is
    %% kept short: a close waits for it.
    Refs1 = case Queued of
                ok when length(Refs) >= 20 -> collect_some([Ref | Refs]);
                ok -> [Ref | Refs];
                _ -> Refs
            end,
    GoodDirect = lists:member(Direct, [ok, not_found, {error, env_closed}])
        orelse element(1, Direct) =:= ok,
    GoodQueued = Queued =:= ok orelse Queued =:= {error, env_closed},
    if
        not GoodDirect -> {bad_direct, Direct};
        not GoodQueued -> {bad_queued, Queued};
        Direct =:= {error, env_closed}, Queued =:= {error, env_closed} ->
            case collect(Refs1) of
                ok -> case count_messages() of 0 -> ok; X -> {extra_messages, X} end;
                Bad -> Bad
            end;
        true -> load(Dbi, I, N + 1, Refs1)
    end.

collect_some(Refs) ->
    case collect(Refs) of
        ok -> [];
        Bad -> exit(Bad)
    end.

collect([]) ->
    ok;
collect([Ref | Refs]) ->
    receive
        {vonak, Ref, R} ->
            case R =:= ok orelse R =:= not_found orelse R =:= {error, env_closed}
                orelse element(1, R) =:= ok of
                true -> collect(Refs);
                false -> {bad_reply, R}
            end
    after ?WAIT ->
            {no_reply, Ref}
    end.

%% --- the worker's sleep ---------------------------------------------------------

%% Once its spin window has passed, an idle worker sleeps, also while it
%% holds a write transaction open: its thread is found asleep in the kernel
%% (a polling one never is). Each case then wakes it with one of the events
%% it sleeps through and checks the answer that follows.
idle_worker_sleeps_test_() ->
    Cases =
        [{"a call of the open transaction",
          fun(#{dbi := Dbi, txn := GetTxn, asleep := Asleep}) ->
                  Txn = GetTxn(),
                  ?assertEqual(ok, q(fun(R) -> vonak:nif_txn_put(R, Txn, Dbi, <<"k">>, <<"v">>) end)),
                  Asleep(),
                  ?assertEqual(ok, q(fun(R) -> vonak:nif_txn_commit(R, Txn) end)),
                  Asleep(),
                  ?assertEqual({ok, <<"v">>}, q(fun(R) -> vonak:nif_async_get(R, Dbi, <<"k">>) end))
          end},
         {"the transaction's handle collected",
          fun(#{env := Env, dbi := Dbi, drop := Drop}) ->
                  Next = make_ref(),
                  ok = vonak:nif_txn_begin(Next, Env),
                  ?assert(vonak_test_util:no_reply(Next)),
                  Drop(),
                  {ok, T2} = receive {vonak, Next, R2} -> R2 after ?WAIT -> error(timeout) end,
                  ?assertEqual(not_found, q(fun(R) -> vonak:nif_txn_get(R, T2, Dbi, <<"held">>) end)),
                  ?assertEqual(ok, q(fun(R) -> vonak:nif_txn_abort(R, T2) end))
          end},
         {"a close",
          fun(#{env := Env, dbi := Dbi, tid := Tid}) ->
                  ok = vonak:env_close(Env),
                  ?assertEqual({error, env_closed}, vonak:get(Dbi, <<"held">>)),
                  %% joined: the kernel lets go of the thread a moment later
                  wait_until(fun() -> not filelib:is_dir(task(Tid)) end, ?WAIT)
          end}],
    [{Name, {timeout, 60, fun() -> with_sleeping_worker(Case) end}} || {Name, Case} <- Cases].

%% Opens an environment, finds its worker thread, and has a process of its
%% own begin a write transaction (and put <<"held">> in it) and hold it until
%% drop() is called; txn() fetches its handle (the test process never holds
%% it otherwise). Case gets these, the thread, and asleep(), which returns
%% once the worker is found asleep.
with_sleeping_worker(Case) ->
    Dir = tmpdir(),
    Before = tasks(),
    {Env, _} = open(Dir, []),
    Dbi = db(Env),
    %% A worker is named after the end of its path.
    Label = lists:nthtail(max(0, length(Dir) - 15), Dir),
    [Tid] = [T || T <- tasks() -- Before, comm(T) =:= Label],
    Asleep = fun() -> wait_until(fun() -> state(Tid) =:= $S end, ?WAIT) end,
    Asleep(),
    Self = self(),
    Holder = spawn(fun() ->
                           {ok, T} = q(fun(R) -> vonak:nif_txn_begin(R, Env) end),
                           ok = q(fun(R) -> vonak:nif_txn_put(R, T, Dbi, <<"held">>, <<"x">>) end),
                           Self ! {self(), ready},
                           hold(T)
                   end),
    receive {Holder, ready} -> ok after ?WAIT -> error(timeout) end,
    Asleep(),
    GetTxn = fun() ->
                     Holder ! {txn, self()},
                     receive {Holder, T} -> T after ?WAIT -> error(timeout) end
             end,
    Drop = fun() -> Holder ! drop end,
    try
        Case(#{env => Env, dbi => Dbi, txn => GetTxn, tid => Tid, asleep => Asleep, drop => Drop})
    after
        exit(Holder, kill),
        vonak:env_close(Env),
        rmdir(Dir)
    end.

hold(T) ->
    receive
        {txn, From} -> From ! {self(), T}, hold(T);
        drop -> erlang:garbage_collect(), receive stop -> ok after ?WAIT -> ok end
    after ?WAIT -> ok
    end.

tasks() ->
    {ok, Tasks} = file:list_dir(task("")),
    Tasks.

task(Tid) -> filename:join(["/proc", os:getpid(), "task", Tid]).

comm(Tid) ->
    case file:read_file(filename:join(task(Tid), "comm")) of
        {ok, Name} -> string:trim(binary_to_list(Name), trailing, "\n");
        {error, _} -> gone
    end.

%% The thread's state letter in /proc: $S while it sleeps.
state(Tid) ->
    case file:read_file(filename:join(task(Tid), "stat")) of
        {ok, Stat} ->
            [_, After] = binary:split(Stat, <<") ">>),
            binary:first(After);
        {error, _} -> gone
    end.
%% --- one file opened twice: the LMDB environment is shared -------------------

%% A second open of a file already open in this VM shares its LMDB
%% environment: a write transaction of one handle holds the writer lock for
%% both, so the other handle's writes wait for it, then land. Two LMDB
%% environments of one file take each other's locks and write at once: the
%% commit of the first handle's transaction answers ok and its writes are
%% gone after a reopen, or LMDB aborts the VM.
shared_open_two_writers_test_() ->
    {timeout, 120, fun() ->
        Dir = tmpdir(),
        {ok, E1} = vonak:env_open(Dir, []),
        {ok, Db1} = vonak:db_open(E1, []),
        [begin
             {ok, T} = vonak:txn_begin(E1),
             [ok = vonak:txn_put(T, Db1, integer_to_binary(I), binary:copy(<<"a">>, 500))
              || I <- lists:seq(B, B + 99)],
             ok = vonak:txn_commit(T)
         end || B <- lists:seq(1, 2000, 100)],
        {ok, T1} = vonak:txn_begin(E1),
        [ok = vonak:txn_put(T1, Db1, integer_to_binary(I), binary:copy(<<"b">>, 700))
         || I <- lists:seq(1, 2000)],
        {ok, E2} = vonak:env_open(Dir, [], 5000),
        Self = self(),
        {Writer, Mon} =
            spawn_monitor(fun() ->
                                  {ok, Db2} = vonak:db_open(E2, []),
                                  [ok = vonak:async_put(Db2, <<"j", (integer_to_binary(I))/binary>>, <<"c">>)
                                   || I <- lists:seq(1, 200)],
                                  Self ! {written, self()}
                          end),
        ?assertEqual(ok, vonak:txn_commit(T1)),
        receive {written, Writer} -> ok after 60000 -> error(writer_timeout) end,
        receive {'DOWN', Mon, process, Writer, normal} -> ok after ?WAIT -> error(timeout) end,
        ok = vonak:env_close(E2),
        ok = vonak:env_close(E1),
        {ok, E3} = vonak:env_open(Dir, []),
        {ok, Db3} = vonak:db_open(E3, []),
        ?assertEqual([], [I || I <- lists:seq(1, 2000),
                               vonak:get(Db3, integer_to_binary(I)) =/= {ok, binary:copy(<<"b">>, 700)}]),
        ?assertEqual([], [I || I <- lists:seq(1, 200),
                               vonak:get(Db3, <<"j", (integer_to_binary(I))/binary>>) =/= {ok, <<"c">>}]),
        ok = vonak:env_close(E3),
        rmdir(Dir)
    end}.

%% The file is told by its device and inode, whatever path names it. Shown
%% by the writer lock: a second handle opened while a write transaction of
%% the first is open waits for it to open a database (a write transaction
%% of its own); a second LMDB environment would have taken the lock.
shared_through_other_names_test_() ->
    Cases = [{"symlink", [],
              fun(Dir) -> Link = Dir ++ "-link", ok = file:make_symlink(Dir, Link), {Dir, Link} end},
             {"dot-dot", [],
              fun(Dir) -> {Dir, filename:join([Dir, "..", filename:basename(Dir)])} end},
             {"trailing slash", [],
              fun(Dir) -> {Dir, Dir ++ "/"} end},
             {"hard link, no_subdir", [no_subdir],
              fun(Dir) ->
                      File = filename:join(Dir, "single"),
                      {E, _} = open(File, [no_subdir]),
                      ok = vonak:env_close(E),
                      Link = filename:join(Dir, "other"),
                      ok = file:make_link(File, Link),
                      {File, Link}
              end}],
    [{Name, fun() ->
                    Dir = tmpdir(),
                    {Path1, Path2} = Paths(Dir),
                    {E1, _} = open(Path1, Opts),
                    Db1 = db(E1),
                    {ok, T} = vonak:txn_begin(E1),
                    ok = vonak:txn_put(T, Db1, <<"t">>, <<"1">>),
                    {E2, _} = open(Path2, Opts),
                    Ref = make_ref(),
                    ok = vonak:nif_db_open(Ref, E2, <<>>, []),
                    ?assert(vonak_test_util:no_reply(Ref)),
                    ok = vonak:txn_commit(T),
                    Db2 = receive {vonak, Ref, {ok, D}} -> D after ?WAIT -> error(timeout) end,
                    ok = vonak:put(Db2, <<"q">>, <<"2">>),
                    ?assertEqual({ok, <<"2">>}, vonak:get(Db1, <<"q">>)),
                    ?assertEqual({ok, <<"1">>}, vonak:get(Db2, <<"t">>)),
                    ok = vonak:env_close(E1),
                    ok = vonak:env_close(E2),
                    _ = file:delete(Dir ++ "-link"),
                    rmdir(Dir)
            end} || {Name, Opts, Paths} <- Cases].

%% Closing one handle of a shared environment, by any path, ends that
%% handle's snapshots and cursors only; the other handle reads, writes and
%% keeps its own snapshot and cursor. By name, newest first: the second.
close_one_shared_handle_test_() ->
    [{atom_to_list(How), fun() -> close_one_shared_handle(How) end}
     || How <- [env_close, by_name, destructor]].

close_one_shared_handle(How) ->
    Dir = tmpdir(),
    Self = self(),
    %% The first handle lives in a process of its own, which for the
    %% destructor case keeps every term of it, so that its exit drops them.
    Holder = spawn_link(fun() ->
                                {E, _} = open(Dir, []),
                                Db = db(E),
                                ok = vonak:put(Db, <<"k">>, <<"v">>),
                                {ok, S} = vonak:ro_txn_begin(E),
                                {ok, C} = vonak:ro_txn_cursor_open(S, Db),
                                Self ! {first, case How of destructor -> none; _ -> {E, Db, S, C} end},
                                receive drop -> ok after 60000 -> ok end
                        end),
    First = receive {first, F} -> F after ?WAIT -> error(timeout) end,
    {E2, _} = open(Dir, []),
    Db2 = db(E2),
    {ok, S2} = vonak:ro_txn_begin(E2),
    {ok, C2} = vonak:ro_txn_cursor_open(S2, Db2),
    Second = {E2, Db2, S2, C2},
    Threads = threads(),
    {Gone, Kept} =
        case How of
            env_close -> ok = vonak:env_close(element(1, First)), {First, Second};
            by_name -> ok = vonak:env_close_by_name(Dir), {Second, First};
            destructor ->
                Holder ! drop,
                wait_down(Holder),
                wait_until(fun() -> gc(), threads() < Threads end, ?WAIT),
                {none, Second}
        end,
    case Gone of
        none -> ok;
        {_, GoneDb, GoneS, GoneC} ->
            ?assertEqual({error, env_closed}, vonak:get(GoneDb, <<"k">>)),
            ?assertEqual({error, env_closed}, vonak:ro_txn_get(GoneS, GoneDb, <<"k">>)),
            ?assertEqual({error, env_closed}, vonak:ro_txn_cursor_get(GoneC, first))
    end,
    {KeptE, KeptDb, KeptS, KeptC} = Kept,
    ?assertEqual({ok, <<"v">>}, vonak:ro_txn_get(KeptS, KeptDb, <<"k">>)),
    ?assertEqual({ok, <<"k">>, <<"v">>}, vonak:ro_txn_cursor_get(KeptC, first)),
    ?assertEqual(ok, vonak:put(KeptDb, <<"k2">>, <<"v2">>)),
    ?assertEqual(ok, vonak:async_put(KeptDb, <<"k3">>, <<"v3">>)),
    {ok, T} = vonak:txn_begin(KeptE),
    ok = vonak:txn_put(T, KeptDb, <<"k4">>, <<"v4">>),
    ?assertEqual(ok, vonak:txn_commit(T)),
    {ok, S3} = vonak:ro_txn_begin(KeptE),
    ?assertEqual({ok, <<"v4">>}, vonak:ro_txn_get(S3, KeptDb, <<"k4">>)),
    ?assertEqual(ok, vonak:ro_txn_commit(S3)),
    ?assertEqual(not_found, vonak:ro_txn_get(KeptS, KeptDb, <<"k4">>)),
    ok = vonak:env_close(E2),
    case First of none -> ok; _ -> ok = vonak:env_close(element(1, First)) end,
    Holder ! drop,
    {E3, _} = open(Dir, []),
    Db3 = db(E3),
    ?assertEqual([{ok, <<"v">>}, {ok, <<"v2">>}, {ok, <<"v3">>}, {ok, <<"v4">>}],
                 [vonak:get(Db3, K) || K <- [<<"k">>, <<"k2">>, <<"k3">>, <<"k4">>]]),
    ok = vonak:env_close(E3),
    rmdir(Dir).

%% env_close_all/0 closes every handle of a shared environment; the file
%% opens again afterwards.
close_all_shared_test() ->
    Dir = tmpdir(),
    {E1, _} = open(Dir, []),
    {E2, _} = open(Dir, []),
    Db2 = db(E2),
    ok = vonak:put(Db2, <<"k">>, <<"v">>),
    ok = vonak:env_close_all(),
    ?assertEqual({error, env_closed}, vonak:get(Db2, <<"k">>)),
    ?assertEqual({error, env_closed}, vonak:ro_txn_begin(E1)),
    {E3, _} = open(Dir, []),
    ?assertEqual({ok, <<"v">>}, vonak:get(db(E3), <<"k">>)),
    ok = vonak:env_close(E3),
    rmdir(Dir).

%% Options a second open cannot have: other LMDB flags, more named
%% databases or a larger map than the open environment has, each named in
%% the answer. Fewer and smaller share it, with the open one's limits.
conflicting_options_test_() ->
    Base = [{map_size, 4194304}, {max_dbs, 4}],
    Flags = fun(F) -> {error, {incompatible, "already open in this VM with the flags [], where this open asks for ["
                                             ++ F ++ "]"}}
            end,
    Cases = [{[read_only | Base], Flags("read_only")},
             {[no_sync | Base], Flags("no_sync")},
             {[no_meta_sync | Base], Flags("no_meta_sync")},
             {[write_map | Base], Flags("write_map")},
             {[no_read_ahead | Base], Flags("no_read_ahead")},
             {[{map_size, 4194304}, {max_dbs, 5}],
              {error, {incompatible, "already open in this VM with {max_dbs, 4}, fewer than this open asks for (5)"}}},
             {[{map_size, 4194304 + 4096}, {max_dbs, 4}],
              {error, {incompatible, "already open in this VM with a map of 4194304 bytes, smaller than this "
                                     "open's {map_size, 4198400}"}}},
             {Base, ok},
             {[bogus_flag | Base], ok},
             {[{map_size, 65536}, {max_dbs, 1}], ok},
             {[], ok}],
    [{lists:flatten(io_lib:format("~p", [Opts])),
      fun() ->
              {E1, Dir} = open(Base),
              Got = q(fun(R) -> vonak:nif_env_open(R, Dir, Opts) end),
              case Want of
                  ok ->
                      {ok, E2} = Got,
                      %% The limits are the open environment's: four named
                      %% databases, and a map of 4 MiB.
                      [{ok, _} = db(E2, <<"n", I>>, [create]) || I <- lists:seq(1, 4)],
                      ?assertMatch({error, {dbs_full, _}}, db(E2, <<"n5">>, [create])),
                      ok = vonak:put(db(E2), <<"big">>, binary:copy(<<"x">>, 1048576)),
                      ok = vonak:env_close(E2);
                  _ ->
                      ?assertEqual(Want, Got)
              end,
              %% The refused open left the first handle as it was.
              ok = vonak:put(db(E1), <<"k">>, <<"v">>),
              ok = vonak:env_close_by_name(Dir),
              ?assertEqual({error, not_found}, vonak:env_close_by_name(Dir)),
              ok = vonak:env_close(E1),
              rmdir(Dir)
      end} || {Opts, Want} <- Cases].

%% Processes open one fresh directory at once: all of them share one LMDB
%% environment, and each one's named database and key are seen by all.
%% Then the same read-only, where databases open in read-only transactions
%% of several workers.
concurrent_opens_of_one_directory_test_() ->
    {timeout, 60, fun() ->
        Dir = tmpdir(),
        N = 8,
        Opened = open_at_once(Dir, [{max_dbs, N}], N,
                              fun(E, I) ->
                                      {ok, Db} = db(E, <<"db", I>>, [create]),
                                      ok = vonak:put(Db, <<"k">>, <<I>>)
                              end),
        ?assertEqual(N, length(Opened)),
        [?assertEqual([{ok, <<I>>} || I <- lists:seq(1, N)],
                      [begin {ok, Db} = db(E, <<"db", I>>, []), vonak:get(Db, <<"k">>) end
                       || I <- lists:seq(1, N)])
         || E <- Opened],
        [ok = vonak:env_close(E) || E <- Opened],
        ReadOnly = open_at_once(Dir, [read_only, {max_dbs, N}], N,
                                fun(E, I) ->
                                        {ok, Db} = db(E, <<"db", I>>, []),
                                        {ok, <<I>>} = vonak:get(Db, <<"k">>),
                                        ok
                                end),
        [ok = vonak:env_close(E) || E <- ReadOnly],
        ?assertEqual({error, not_found}, vonak:env_close_by_name(Dir)),
        rmdir(Dir)
    end}.

%% N processes released at once open Dir and run Use(Env, I); returns the
%% handles once every one has finished.
open_at_once(Dir, Opts, N, Use) ->
    Self = self(),
    Go = make_ref(),
    Pids = [spawn_link(fun() ->
                               receive Go -> ok after ?WAIT -> exit(no_go) end,
                               {ok, E} = vonak:env_open(Dir, Opts),
                               ok = Use(E, I),
                               Self ! {opened, self(), E}
                       end) || I <- lists:seq(1, N)],
    [P ! Go || P <- Pids],
    [receive {opened, P, E} -> E after 30000 -> error(timeout) end || P <- Pids].

%% The last handle closes while another process opens the same directory:
%% the open either shares the environment before its close or opens it anew
%% after it, never while the old one is being closed. Every round's write
%% is there at the end.
last_close_races_reopen_test_() ->
    {timeout, 60, fun() ->
        Dir = tmpdir(),
        Rounds = 100,
        Self = self(),
        [begin
             {E1, _} = open(Dir, [no_sync]),
             ok = vonak:put(db(E1), <<"c", I:32>>, <<"1">>),
             Closer = spawn_link(fun() -> Self ! {closed, self(), vonak:env_close(E1)} end),
             Opener = spawn_link(fun() ->
                                         {ok, E2} = vonak:env_open(Dir, [no_sync]),
                                         Db2 = db(E2),
                                         ok = vonak:put(Db2, <<"o", I:32>>, <<"2">>),
                                         {ok, <<"1">>} = vonak:get(Db2, <<"c", I:32>>),
                                         Self ! {reopened, self(), vonak:env_close(E2)}
                                 end),
             receive {closed, Closer, ok} -> ok after ?WAIT -> error(close_timeout) end,
             receive {reopened, Opener, ok} -> ok after ?WAIT -> error(reopen_timeout) end
         end || I <- lists:seq(1, Rounds)],
        {E, _} = open(Dir, []),
        Db = db(E),
        ?assertEqual([], [I || I <- lists:seq(1, Rounds),
                               vonak:get(Db, <<"c", I:32>>) =/= {ok, <<"1">>}
                                   orelse vonak:get(Db, <<"o", I:32>>) =/= {ok, <<"2">>}]),
        ok = vonak:env_close(E),
        rmdir(Dir)
    end}.

%% --- helpers -----------------------------------------------------------------

wait_down(Pid) ->
    Mon = monitor(process, Pid),
    receive {'DOWN', Mon, process, Pid, _} -> ok after ?WAIT -> error(timeout) end.

count_messages() ->
    receive {vonak, _, _} -> 1 + count_messages() after 100 -> 0 end.

%% OS threads of this VM.
threads() ->
    {ok, Tasks} = file:list_dir("/proc/" ++ os:getpid() ++ "/task"),
    length(Tasks).
