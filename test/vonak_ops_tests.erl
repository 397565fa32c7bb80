%% The operator's view: env_list/0 (every open environment of the VM, with
%% the holder of its write transaction), copies with progress reports, and
%% the events: logger warnings, and telemetry events through a stub module
%% of telemetry's shape loaded in this VM.
-module(vonak_ops_tests).
-include_lib("eunit/include/eunit.hrl").

-import(vonak_test_util, [tmpdir/0, rmdir/1, db/1]).

%% The logger handler that forwards reports to the test.
-export([log/2]).

-define(TIMEOUT, 10000).
-define(SINK, vonak_ops_tests_sink).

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
    register(vonak_ops_tests_gate, Gate),
    load_stub(" case whereis(vonak_ops_tests_gate) of undefined -> ok;"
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
