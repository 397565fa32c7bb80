%% Helpers shared by the test modules: fresh directories, queued calls
%% that wait for their reply with a timeout, garbage collection, small file
%% systems, and second VMs on the same files.
-module(vonak_test_util).
-include_lib("eunit/include/eunit.hrl").

-export([tmpdir/0, rmdir/1, open/1, open/2, with_env/2, with_env/3, fixture/5, db/1, db/3, q/1, q/2, send/1, await/1,
         aput/3, aget/2, send_put/3, send_get/2, send_write/2,
         no_reply/1, gc/0, flush/0, wait_until/2, copy_reports/1, check_copy_reports/3,
         mount_tmpfs/1, mount_ext4/1, umount/1, fill_disk/1, fill_disk/2, file_blocks/1,
         start_vm/0, start_vm/1, stop_vm/1, kill_vm/1, vm_hold/3, hold/2, free_slots/1, drain/1]).

-define(TIMEOUT, 10000).

%% A new empty directory under the system's temporary directory.
tmpdir() ->
    Base = case os:getenv("TMPDIR") of false -> "/tmp"; T -> T end,
    Dir = filename:join(Base, "vonak-test-" ++ integer_to_list(erlang:unique_integer([positive]))
                        ++ "-" ++ os:getpid()),
    ok = filelib:ensure_dir(filename:join(Dir, "x")),
    Dir.

rmdir(Dir) ->
    _ = file:del_dir_r(Dir),
    ok.

%% Opens an environment in a new directory; returns {Env, Dir}.
open(Options) ->
    open(tmpdir(), Options).

open(Dir, Options) ->
    {ok, Env} = q(fun(Ref) -> vonak:nif_env_open(Ref, Dir, Options) end),
    {Env, Dir}.

%% Runs Fun(Env, Dir) in a new environment and closes and removes it after.
with_env(Options, Fun) ->
    {Env, Dir} = open(Options),
    try Fun(Env, Dir)
    after
        ok = vonak:env_close(Env),
        rmdir(Dir)
    end.

%% Runs Fun(Fixture) in a new environment opened with Options, with its
%% unnamed database and the named databases Dbs ([{Key, Name, Flags}])
%% open: Fixture is #{env, dir, main => unnamed Dbi, Key => Dbi, ...}.
%% Closes and removes the environment after.
with_env(Options, Dbs, Fun) ->
    Fx = open_fixture(Options, Dbs),
    try Fun(Fx)
    after
        close_fixture(Fx)
    end.

%% EUnit cases {Name, Fun(Fixture)} that share a fixture of with_env/3,
%% given to Prepare(Fixture) first (which answers the fixture the cases
%% get): made once for all of them (setup) or anew for each (foreach).
fixture(Kind, Options, Dbs, Prepare, Cases) ->
    Make = fun() -> Prepare(open_fixture(Options, Dbs)) end,
    Run = fun(Name, F) -> fun(Fx) -> {Name, {timeout, 60, fun() -> F(Fx) end}} end end,
    case Kind of
        setup -> {setup, Make, fun close_fixture/1, fun(Fx) -> [(Run(N, F))(Fx) || {N, F} <- Cases] end};
        foreach -> {foreach, Make, fun close_fixture/1, [Run(N, F) || {N, F} <- Cases]}
    end.

open_fixture(Options, Dbs) ->
    {Env, Dir} = open(Options),
    Named = maps:from_list([begin {ok, D} = db(Env, Name, Flags), {Key, D} end || {Key, Name, Flags} <- Dbs]),
    Named#{env => Env, dir => Dir, main => db(Env)}.

close_fixture(#{env := Env, dir := Dir}) ->
    _ = vonak:env_close(Env),
    rmdir(Dir).

%% The unnamed database, or a named one.
db(Env) ->
    {ok, Dbi} = q(fun(Ref) -> vonak:nif_db_open(Ref, Env, <<>>, []) end),
    Dbi.

db(Env, Name, Flags) ->
    q(fun(Ref) -> vonak:nif_db_open(Ref, Env, Name, Flags) end).

%% Queued puts and gets: waited for (aput, aget), or only sent, answering
%% the Ref that await/1 then waits for (send_put, send_get, send_write).
aput(Dbi, K, V) -> q(fun(R) -> vonak:nif_async_put(R, Dbi, K, V) end).
aget(Dbi, K) -> q(fun(R) -> vonak:nif_async_get(R, Dbi, K) end).
send_put(Dbi, K, V) -> send(fun(R) -> vonak:nif_async_put(R, Dbi, K, V) end).
send_get(Dbi, K) -> send(fun(R) -> vonak:nif_async_get(R, Dbi, K) end).
send_write(Env, Ops) -> send(fun(R) -> vonak:nif_async_write(R, Env, Ops) end).

%% Queues Call(Ref), which must be accepted, and returns Ref; await/1 then
%% waits for its reply.
send(Call) ->
    Ref = make_ref(),
    ok = Call(Ref),
    Ref.

await(Ref) ->
    receive {vonak, Ref, Result} -> Result
    after ?TIMEOUT -> erlang:error({no_reply, Ref})
    end.

%% Calls Queue(Ref) and, when it returns ok, waits for {vonak, Ref, Result}
%% and returns Result; any other return is given back as {now, Return}.
q(Queue) ->
    q(Queue, ?TIMEOUT).

q(Queue, Timeout) ->
    Ref = make_ref(),
    case Queue(Ref) of
        ok ->
            receive {vonak, Ref, Result} -> Result
            after Timeout -> erlang:error({no_reply_within, Timeout})
            end;
        Other ->
            {now, Other}
    end.

%% True when no reply for Ref arrives within a short while.
no_reply(Ref) ->
    receive {vonak, Ref, _} -> false after 200 -> true end.

%% Collects every process, so that dropped handles reach their destructors.
gc() ->
    [erlang:garbage_collect(P) || P <- processes()],
    ok.

flush() ->
    receive _ -> flush() after 0 -> ok end.

%% Polls Fun until it returns true, for at most Ms milliseconds; for effects
%% that no message announces (a destructor run by the garbage collector).
wait_until(Fun, Ms) when Ms =< 0 ->
    Fun() orelse erlang:error(condition_not_met);
wait_until(Fun, Ms) ->
    case Fun() of
        true -> true;
        false -> timer:sleep(10), wait_until(Fun, Ms - 10)
    end.

%% The progress reports of env_copy in the mailbox, {BytesDone, BytesTotal}
%% in the order they came: those tagged Tag, or with any reference for
%% any_ref (a copy's own Ref). The copy has answered, so all are here.
copy_reports(Tag) ->
    receive
        {vonak_copy, T, Done, Total} when T =:= Tag; Tag =:= any_ref, is_reference(T) ->
            [{Done, Total} | copy_reports(Tag)]
    after 0 -> []
    end.

%% The reports of a copy that succeeded into File: the first at 0, done
%% never going back and never past the total, at least one report per
%% step of max(1 MiB, Estimate / 100) and no more than a hundred and a few,
%% and the last at the copy's size, equal to the total.
check_copy_reports(Reports, File, Estimate) ->
    Size = filelib:file_size(File),
    ?assertMatch([{0, _} | _], Reports),
    ?assertEqual({Size, Size}, lists:last(Reports)),
    Dones = [D || {D, _} <- Reports],
    ?assertEqual(Dones, lists:sort(Dones)),
    ?assertEqual([], [R || {D, T} = R <- Reports, D > T]),
    Step = max(1 bsl 20, Estimate div 100),
    ?assert(length(Reports) >= Size div Step),
    ?assert(length(Reports) =< 103),
    ok.

%% --- small file systems -------------------------------------------------

%% Runs a program with its arguments as they are (no shell, so a path with
%% spaces or quotes stays one argument): {ExitStatus, Output}.
run(Prog, Args) ->
    Exe = case os:find_executable(Prog) of false -> erlang:error({no_program, Prog}); E -> E end,
    Port = open_port({spawn_executable, Exe}, [{args, Args}, exit_status, stderr_to_stdout, binary]),
    run_output(Port, []).

run_output(Port, Acc) ->
    receive
        {Port, {data, D}} -> run_output(Port, [Acc, D]);
        {Port, {exit_status, S}} -> {S, binary_to_list(iolist_to_binary(Acc))}
    after ?TIMEOUT -> erlang:error({program_silent, erlang:port_info(Port)})
    end.

%% A new tmpfs of Bytes mounted on a new directory: {ok, Dir}, or
%% {error, Output} where mounting is refused (not root, a sandbox).
mount_tmpfs(Bytes) ->
    Dir = tmpdir(),
    case run("mount", ["-t", "tmpfs", "-o", "size=" ++ integer_to_list(Bytes), "tmpfs", Dir]) of
        {0, _} -> {ok, Dir};
        {_, Out} -> _ = file:del_dir(Dir), {error, Out}
    end.

%% An ext4 file system of Bytes in an image file, loop-mounted on a new
%% directory: {ok, Dir} or {error, Output}. umount/1 removes the image too.
mount_ext4(Bytes) ->
    Dir = tmpdir(),
    Img = Dir ++ ".img",
    Steps = [{"truncate", ["-s", integer_to_list(Bytes), Img]},
             {"mkfs.ext4", ["-q", "-F", Img]},
             {"mount", ["-o", "loop", Img, Dir]}],
    case run_steps(Steps) of
        ok -> {ok, Dir};
        {error, Out} -> _ = file:delete(Img), _ = file:del_dir(Dir), {error, Out}
    end.

run_steps([]) -> ok;
run_steps([{Prog, Args} | Rest]) ->
    case catch run(Prog, Args) of
        {0, _} -> run_steps(Rest);
        {_, Out} when is_list(Out) -> {error, Out};
        Other -> {error, lists:flatten(io_lib:format("~p", [Other]))}
    end.

%% Detaches lazily when the file system is still busy (a test that failed
%% with an environment open), so that no mount outlives the test.
umount(Dir) ->
    case run("umount", [Dir]) of
        {0, _} -> ok;
        _ -> {0, _} = run("umount", ["-l", Dir])
    end,
    _ = file:delete(Dir ++ ".img"),
    rmdir(Dir).

%% Writes a file in Dir until the file system is full, then gives Leave
%% bytes of it back; returns the size it keeps.
fill_disk(Dir) ->
    fill_disk(Dir, 0).

fill_disk(Dir, Leave) ->
    {ok, F} = file:open(filename:join(Dir, "filler"), [read, write, raw, binary]),
    N = max(0, fill_chunks(F, [65536, 4096, 512], 0) - Leave),
    {ok, N} = file:position(F, N),
    ok = file:truncate(F),
    ok = file:close(F),
    N.

fill_chunks(_F, [], N) -> N;
fill_chunks(F, [Size | Rest] = Sizes, N) ->
    case file:write(F, binary:copy(<<0>>, Size)) of
        ok -> fill_chunks(F, Sizes, N + Size);
        {error, enospc} -> fill_chunks(F, Rest, N)
    end.

%% Bytes of disk a file holds (stat's 512-byte blocks), sparse parts left out.
file_blocks(File) ->
    {0, Out} = run("stat", ["-c", "%b", File]),
    list_to_integer(string:trim(Out)) * 512.

%% --- second VMs -------------------------------------------------------------

%% A second VM with vonak and the test modules on its code path (those of
%% test/ and the reliability suites' of stress/), talked to over its
%% standard input and output (no distribution, no epmd).
%% Returns {Peer, OsPid}.
start_vm() ->
    start_vm([]).

%% The same with more emulator arguments ("+S", "1", say).
start_vm(Args) ->
    Paths = lists:usort([filename:dirname(F) || M <- [vonak, ?MODULE, vonak_stress],
                                                 is_list(F = code:which(M))]),
    {ok, Peer, _} = peer:start(#{connection => standard_io,
                              args => lists:append([["-pa", P] || P <- Paths]) ++ Args}),
    {Peer, peer:call(Peer, os, getpid, [], ?TIMEOUT)}.

stop_vm(Peer) ->
    _ = catch peer:stop(Peer),
    ok.

%% SIGKILL to the VM; returns once its peer process has seen it go.
kill_vm({Peer, OsPid}) ->
    Mon = monitor(process, Peer),
    {0, _} = run("kill", ["-9", OsPid]),
    receive {'DOWN', Mon, process, Peer, _} -> ok
    after ?TIMEOUT -> erlang:error(vm_still_running)
    end.

%% In the VM: opens Dir and holds what How names until the VM ends.
vm_hold({Peer, _}, Dir, How) ->
    ok = peer:call(Peer, ?MODULE, hold, [Dir, How], ?TIMEOUT).

%% Runs in the second VM. How: open (the environment only), {snapshots, N},
%% txn (an open write transaction), update_get (a read-modify-write begun).
hold(Dir, How) ->
    Parent = self(),
    P = spawn(fun() ->
                      {Env, _} = open(Dir, []),
                      Dbi = db(Env),
                      Held = held(How, Env, Dbi),
                      Parent ! {held, self()},
                      receive never -> Held end
              end),
    receive {held, P} -> ok after ?TIMEOUT -> erlang:error({not_held, How}) end.

held(open, Env, _Dbi) -> Env;
held({snapshots, N}, Env, _Dbi) ->
    [begin {ok, T} = vonak:ro_txn_begin(Env), T end || _ <- lists:seq(1, N)];
held(txn, Env, Dbi) ->
    {ok, Txn} = q(fun(R) -> vonak:nif_txn_begin(R, Env) end),
    ok = q(fun(R) -> vonak:nif_txn_put(R, Txn, Dbi, <<"uncommitted">>, <<"x">>) end),
    Txn;
held(update_get, _Env, Dbi) ->
    {ok, _, Txn} = q(fun(R) -> vonak:nif_update_get(R, Dbi, <<"ctr">>) end),
    Txn.

%% Reader slots free now: snapshots begun until LMDB refuses, in a process
%% of its own that ends them all.
free_slots(Env) ->
    {P, M} = spawn_monitor(fun() -> exit({slots, take_slots(Env, [])}) end),
    receive {'DOWN', M, process, P, {slots, N}} -> N after ?TIMEOUT -> error(slots) end.

take_slots(Env, Acc) ->
    case vonak:ro_txn_begin(Env) of
        {ok, T} -> take_slots(Env, [T | Acc]);
        {error, {readers_full, _}} ->
            [vonak:ro_txn_abort(T) || T <- Acc],
            length(Acc)
    end.

%% Every entry left, read with Next (an iterator's next, one entry or a
%% batch at a time) until done.
drain(Next) ->
    case Next() of
        {ok, K, V} -> [{K, V} | drain(Next)];
        {ok, [_ | _] = L} -> L ++ drain(Next);
        done -> []
    end.
