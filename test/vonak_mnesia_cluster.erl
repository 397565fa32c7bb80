%% make test-mnesia: the mnesia backend across real nodes on loopback.
%%
%% Run in a distributed controller VM; every node is started with OTP's
%% peer module, with a directory of its own, and ended whatever happens.
%% Every wait is bounded. Each group prints one line; the run halts with 0
%% only when every group passed.
-module(vonak_mnesia_cluster).

-export([main/1]).
%% called on the nodes
-export([writer/3, put_all/1, tx_writer/2, counter/3, dump/1, bulk/3, steady_writer/3, meta_keys/0,
         probe/3, relay/1, sync_write/1, files/0, counted/3, tx_walk/2,
         events/0, await_event/2, acked_writes/3]).

-define(T, 30000).
-define(ALIAS, vonak_copies).
-define(TABS, [{rs, set}, {ro, ordered_set}, {rb, bag}]).

main([Root, Ebin, TestEbin]) ->
    ok = logger:set_primary_config(level, error),
    Groups = [{replication, fun replication/1},
              {catch_up, fun catch_up/1},
              {full_restart, fun full_restart/1},
              {crash_atomicity, fun crash_atomicity/1},
              {add_copy_and_moves, fun add_copy_and_moves/1},
              {known_limits, fun known_limits/1},
              {table_deletes, fun table_deletes/1},
              {restore_schema_diskless, fun restore_schema_diskless/1},
              {index_copy_moves, fun index_copy_moves/1},
              {fallback, fun fallback/1},
              {log_details, fun log_details/1},
              {replica_faults, fun replica_faults/1},
              {copy_layout, fun copy_layout/1},
              {partition, fun partition/1}],
    Only = case os:getenv("MNESIA_GROUPS") of
               false -> [G || {G, _} <- Groups];
               S -> [list_to_atom(G) || G <- string:tokens(S, ",")]
           end,
    Ctx = #{root => Root, pa => [Ebin, TestEbin]},
    Results = [run_group(G, F, Ctx) || {G, F} <- Groups, lists:member(G, Only)],
    Failed = [G || {G, failed} <- Results],
    io:format("test-mnesia: ~b groups, ~b failed ~p~n", [length(Results), length(Failed), Failed]),
    halt(case Failed of [] -> 0; _ -> 1 end).

run_group(Name, Fun, Ctx) ->
    T0 = erlang:monotonic_time(millisecond),
    put(nodes, []),
    Res = try Fun(Ctx#{group => Name}) of
              _ -> ok
          catch
              Class:Reason:Stack ->
                  io:format("~p FAILED ~p:~p~n  ~p~n", [Name, Class, Reason, Stack]),
                  failed
          after
              stop_all()
          end,
    io:format("~p: ~p in ~b ms~n", [Name, Res, erlang:monotonic_time(millisecond) - T0]),
    {Name, Res}.

%% --- nodes --------------------------------------------------------------------------

%% Starts (or restarts, with the same name and directory) node `Tag' of
%% the group.
start_node(Ctx = #{root := Root, pa := Pa, group := G}, Tag) ->
    Name = lists:flatten(io_lib:format("vk_~s_~s", [G, Tag])),
    Dir = filename:join([Root, atom_to_list(G), Tag]),
    ok = filelib:ensure_dir(filename:join(Dir, "x")),
    Args = lists:append([["-pa", P] || P <- Pa])
        ++ ["-mnesia", "dir", "\"" ++ Dir ++ "\"", "-mnesia", "core_dir", "\"" ++ Dir ++ "\"",
            "-kernel", "inet_dist_use_interface", "{127,0,0,1}",
            "-kernel", "logger_level", "error"]
        ++ maps:get(args, Ctx, []),
    {ok, Peer, Node} = peer:start(#{name => Name, host => "127.0.0.1", longnames => true,
                                    args => Args, wait_boot => ?T}),
    put(nodes, [{Node, Peer} | proplists:delete(Node, get(nodes))]),
    Node.

kill9(Node) ->
    Pid = erpc:call(Node, os, getpid, [], ?T),
    Ref = monitor_node_down(Node),
    _ = os:cmd("kill -9 " ++ Pid),
    receive {nodedown, Node} -> ok after ?T -> error({still_up, Node}) end,
    erlang:demonitor(Ref, [flush]),
    forget(Node).

monitor_node_down(Node) ->
    erlang:monitor_node(Node, true),
    make_ref().

stop_node(Node) ->
    _ = (catch erpc:call(Node, mnesia, stop, [], ?T)),
    case lists:keyfind(Node, 1, get(nodes)) of
        {Node, Peer} -> catch peer:stop(Peer);
        false -> ok
    end,
    forget(Node).

forget(Node) ->
    put(nodes, proplists:delete(Node, get(nodes))).

stop_all() ->
    [begin
         _ = (catch erpc:call(N, mnesia, stop, [], 5000)),
         catch peer:stop(P)
     end || {N, P} <- get(nodes)],
    put(nodes, []).

call(Node, M, F, A) ->
    erpc:call(Node, M, F, A, ?T).

schema(Nodes) ->
    ok = call(hd(Nodes), mnesia, create_schema, [Nodes, [{backend_types, [{?ALIAS, vonak_mnesia}]}]]),
    start_mnesia(Nodes).

start_mnesia(Nodes) ->
    [ok = call(N, mnesia, start, []) || N <- Nodes],
    ok.

wait(Node, Tabs) ->
    ok = call(Node, mnesia, wait_for_tables, [Tabs, ?T]).

create(Node, Tab, Type, Nodes, Extra) ->
    {atomic, ok} = call(Node, mnesia, create_table,
                        [Tab, [{?ALIAS, Nodes}, {type, Type}, {attributes, [k, v, w]} | Extra]]),
    ok.

%% The table's contents, in a canonical order.
dump(Tab) ->
    lists:sort(mnesia:dirty_select(Tab, [{'_', [], ['$_']}])).

same(Nodes = [N0 | _], Tab) ->
    [D | Ds] = [call(N, ?MODULE, dump, [Tab]) || N <- Nodes],
    [case D1 of
         D -> ok;
         _ -> error({replicas_differ, Tab, N0, N, {length(D), length(D1)},
                     {only_on_first, lists:sublist(ordsets:subtract(D, D1), 5)},
                     {only_on_other, lists:sublist(ordsets:subtract(D1, D), 5)}})
     end || {N, D1} <- lists:zip(tl(Nodes), Ds)],
    D.

%% --- 3. replication ---------------------------------------------------------------------

replication(Ctx) ->
    [A, B] = Ns = [start_node(Ctx, T) || T <- ["a", "b"]],
    ok = schema(Ns),
    [create(A, Tab, Type, Ns, [{index, [w]}]) || {Tab, Type} <- ?TABS],
    wait(B, [Tab || {Tab, _} <- ?TABS]),
    Keys = [5, 1, 3.5, -2, {t, 1}, {t, 2}, a, "str", <<"bin">>],
    ok = call(A, ?MODULE, put_all, [[{Tab, K, V, V rem 2} || {Tab, _} <- ?TABS, K <- Keys, V <- [1, 2]]]),
    %% read, index_read, select and order, all on the other node
    [{ro, 5, 2, 0}] = call(B, mnesia, dirty_read, [ro, 5]),
    [{rb, 5, 1, 1}, {rb, 5, 2, 0}] = lists:sort(call(B, mnesia, dirty_read, [rb, 5])),
    9 = length(call(B, mnesia, dirty_index_read, [rs, 0, w])),
    18 = length(call(B, mnesia, dirty_index_read, [rb, 0, w]) ++ call(B, mnesia, dirty_index_read, [rb, 1, w])),
    [{t, 1}, {t, 2}] = call(B, mnesia, dirty_select, [ro, [{{ro, {t, '_'}, '_', '_'}, [], [{element, 2, '$_'}]}]]),
    Order = lists:sort(Keys),
    Order = call(B, mnesia, dirty_all_keys, [ro]),
    %% counters in transactions from N processes on each node
    {atomic, ok} = call(A, mnesia, create_table, [cnt, [{?ALIAS, Ns}, {attributes, [k, n]}]]),
    wait(B, [cnt]),
    ok = call(A, mnesia, dirty_write, [{cnt, c, 0}]),
    Procs = 8, Per = 25,
    Self = self(),
    Pids = [spawn_monitor(fun() -> Self ! {done, call(N, ?MODULE, counter, [cnt, c, Per])} end)
            || N <- Ns, _ <- lists:seq(1, Procs)],
    [receive {'DOWN', M, process, P, normal} -> ok; {'DOWN', M, process, P, Why} -> error({counter, Why})
     after 2 * ?T -> error(counter_timeout) end || {P, M} <- Pids],
    Total = 2 * Procs * Per,
    [{cnt, c, Total}] = call(A, mnesia, dirty_read, [cnt, c]),
    [{cnt, c, Total}] = call(B, mnesia, dirty_read, [cnt, c]),
    _ = [same(Ns, Tab) || Tab <- [rs, ro, rb, cnt]],
    io:format("  replication: ~b keys x 3 tables, counter ~b from ~b processes~n", [length(Keys), Total, 2 * Procs]).

%% sync_transaction: the commit returns once every replica has applied
%% it, so the other node's count can be read right after.
counter(Tab, K, N) ->
    [{atomic, _} = mnesia:sync_transaction(fun() ->
                                              [{_, _, V}] = mnesia:read(Tab, K, write),
                                              mnesia:write({Tab, K, V + 1})
                                      end) || _ <- lists:seq(1, N)],
    ok.

%% --- 4. catch-up after kill -9 ----------------------------------------------------------

catch_up(Ctx) ->
    [A, B] = Ns = [start_node(Ctx, T) || T <- ["a", "b"]],
    ok = schema(Ns),
    [create(A, Tab, Type, Ns, [{index, [w]}]) || {Tab, Type} <- ?TABS],
    wait(B, [Tab || {Tab, _} <- ?TABS]),
    [ok = call(A, ?MODULE, writer, [Tab, lists:seq(1, 200), 1]) || {Tab, _} <- ?TABS],
    kill9(B),
    [begin
         ok = call(A, ?MODULE, writer, [Tab, lists:seq(201, 300), 2]),
         [ok = call(A, mnesia, sync_dirty, [fun() -> mnesia:delete({Tab, K}) end]) || K <- lists:seq(1, 100)]
     end || {Tab, _} <- ?TABS],
    B = start_node(Ctx, "b"),
    start_mnesia([B]),
    wait(B, [Tab || {Tab, _} <- ?TABS]),
    [begin
         D = same(Ns, Tab),
         [] = [R || R <- D, element(2, R) =< 100],
         [] = call(B, mnesia, dirty_read, [Tab, 50]),
         %% the index agrees with the data on the restarted node
         Ix = lists:sort(call(B, mnesia, dirty_index_read, [Tab, 0, w])),
         Ix = [R || R <- D, element(4, R) =:= 0]
     end || {Tab, _} <- ?TABS],
    io:format("  catch-up: per table 100 keys deleted while B was down stay deleted, 100 new keys arrived~n").

writer(Tab, Keys, V) ->
    put_all([{Tab, K, V, K rem 2} || K <- Keys]).

%% Dirty writes that return once every replica has them.
put_all(Recs) ->
    [ok = mnesia:sync_dirty(fun() -> mnesia:write(R) end) || R <- Recs],
    ok.

%% --- 5. full restart --------------------------------------------------------------------

full_restart(Ctx) ->
    [A, B] = Ns = [start_node(Ctx, T) || T <- ["a", "b"]],
    ok = schema(Ns),
    [create(A, Tab, Type, Ns, [{index, [w]}]) || {Tab, Type} <- ?TABS],
    wait(B, [Tab || {Tab, _} <- ?TABS]),
    [ok = call(A, ?MODULE, writer, [Tab, lists:seq(1, 500), 1]) || {Tab, _} <- ?TABS],
    Before = [same(Ns, Tab) || {Tab, _} <- ?TABS],
    %% B goes first, so A, the last one down, may load from its own disc.
    stop_node(B),
    stop_node(A),
    A = start_node(Ctx, "a"),
    start_mnesia([A]),
    wait(A, [Tab || {Tab, _} <- ?TABS]),
    [initial = element(1, load_reason(A, Tab)) || {Tab, _} <- ?TABS],
    Before = [call(A, ?MODULE, dump, [Tab]) || {Tab, _} <- ?TABS],
    B = start_node(Ctx, "b"),
    start_mnesia([B]),
    wait(B, [Tab || {Tab, _} <- ?TABS]),
    Before = [same(Ns, Tab) || {Tab, _} <- ?TABS],
    [begin
         Ix = lists:sort(call(N, mnesia, dirty_index_read, [Tab, 1, w])),
         Ix = [R || R <- D, element(4, R) =:= 1]
     end || N <- Ns, {{Tab, _}, D} <- lists:zip(?TABS, Before)],
    io:format("  full restart: 3 tables x 500 records intact; A loaded locally~n").

load_reason(Node, Tab) ->
    case call(Node, mnesia, table_info, [Tab, load_reason]) of
        R when is_atom(R) -> {R};
        R -> R
    end.

%% --- 6. crash atomicity -----------------------------------------------------------------

%% In both durability modes: the log is synced before a transaction's
%% first record with sync, only written out to the operating system with
%% no_sync.
crash_atomicity(Ctx) ->
    [crash_atomicity(Ctx, Mode) || Mode <- [sync, no_sync]].

crash_atomicity(Ctx0, Mode) ->
    {Ctx, P} = case Mode of
                   sync -> {Ctx0, ""};
                   no_sync -> {Ctx0#{args => ["-vonak", "mnesia_durability", "{no_sync, 200}"]}, "n"}
               end,
    Rounds = 5, Width = 5,
    A0 = start_node(Ctx, P ++ "a"),
    ok = schema([A0]),
    {atomic, ok} = call(A0, mnesia, create_table, [tx, [{?ALIAS, [A0]}, {type, ordered_set}, {attributes, [k, v]}]]),
    Acked = lists:foldl(
              fun(Round, Acked0) ->
                      A = case Round of 1 -> A0; _ -> start_node(Ctx, P ++ "a") end,
                      case Round of 1 -> ok; _ -> start_mnesia([A]) end,
                      wait(A, [tx]),
                      check_whole(A, Acked0, Width),
                      Self = self(),
                      _ = spawn(fun() -> catch call(A, ?MODULE, tx_writer, [Self, {Round, Width}]) end),
                      receive {acked, _} -> ok after ?T -> error(no_progress) end,
                      timer:sleep(rand:uniform(300)),
                      kill9(A),
                      Acked0 ++ collect_acks([])
              end, [], lists:seq(1, Rounds)),
    A = start_node(Ctx, P ++ "a"),
    start_mnesia([A]),
    wait(A, [tx]),
    check_whole(A, Acked, Width),
    stop_node(A),
    Applied = replica_crashes(Ctx, P, 3, Width),
    io:format("  crash atomicity (~p): ~b kills, ~b acknowledged transactions whole, none half; "
              "a replica killed 3 times under a writer on the other node: ~b transactions whole "
              "on its own disc, none half~n",
              [Mode, Rounds, length(Acked), Applied]).

%% The replica applies the writer's transactions in mnesia_tm. Each round
%% kills it, stops the writer's node, and loads the replica alone from its
%% own disc (force_load_table, since the other node went down last).
replica_crashes(Ctx, P, Rounds, Width) ->
    [A0, _] = Ns = [start_node(Ctx, P ++ T) || T <- ["ra", "rb"]],
    ok = schema(Ns),
    {atomic, ok} = call(A0, mnesia, create_table, [tx, [{?ALIAS, Ns}, {type, ordered_set}, {attributes, [k, v]}]]),
    lists:foldl(
      fun(Round, _) ->
              [A, B] = case Round of
                           1 -> Ns;
                           _ -> [start_node(Ctx, P ++ T) || T <- ["ra", "rb"]]
                       end,
              case Round of 1 -> ok; _ -> start_mnesia([B, A]) end,
              wait(B, [tx]),
              Self = self(),
              _ = spawn(fun() -> catch call(A, ?MODULE, tx_writer, [Self, {Round, Width}]) end),
              receive {acked, _} -> ok after ?T -> error(no_progress) end,
              timer:sleep(rand:uniform(300)),
              kill9(B),
              stop_node(A),
              _ = collect_acks([]),
              B = start_node(Ctx, P ++ "rb"),
              start_mnesia([B]),
              yes = call(B, mnesia, force_load_table, [tx]),
              check_whole(B, [], Width),
              N = length(call(B, ?MODULE, dump, [tx])) div Width,
              true = N > 0,
              stop_node(B),
              N
      end, 0, lists:seq(1, Rounds)).

collect_acks(Acc) ->
    receive {acked, Id} -> collect_acks([Id | Acc]) after 0 -> Acc end.

%% Every acknowledged transaction whole; no transaction in part.
check_whole(Node, Acked, Width) ->
    Recs = call(Node, ?MODULE, dump, [tx]),
    Groups = lists:foldl(fun({tx, {Id, _}, _}, M) -> maps:update_with(Id, fun(N) -> N + 1 end, 1, M) end,
                         #{}, Recs),
    [] = [{Id, N} || {Id, N} <- maps:to_list(Groups), N =/= Width],
    [] = [Id || Id <- Acked, not maps:is_key(Id, Groups)],
    ok.

tx_writer(To, {Round, Width}) ->
    tx_loop(To, Round, Width, 1).

tx_loop(To, Round, Width, I) ->
    Id = {Round, I},
    {atomic, ok} = mnesia:transaction(fun() ->
                                              [mnesia:write({tx, {Id, J}, I}) || J <- lists:seq(1, Width)],
                                              ok
                                      end),
    To ! {acked, Id},
    tx_loop(To, Round, Width, I + 1).

%% --- 7. add_table_copy under a writer, del_table_copy, moves -----------------------------

add_copy_and_moves(Ctx0) ->
    %% Each record is an LMDB commit of its own: this group runs in the
    %% no_sync mode so that loading the table takes seconds, not minutes.
    Ctx = Ctx0#{args => ["-vonak", "mnesia_durability", "{no_sync, 200}"]},
    N = list_to_integer(os:getenv("VONAK_MNESIA_BIG", "200000")),
    [A, B, C] = Ns = [start_node(Ctx, T) || T <- ["a", "b", "c"]],
    ok = schema(Ns),
    create(A, big, set, [A, B], [{index, [w]}]),
    wait(B, [big]),
    T0 = erlang:monotonic_time(millisecond),
    ok = erpc:call(A, ?MODULE, bulk, [big, 1, N], 10 * ?T),
    T1 = erlang:monotonic_time(millisecond),
    Self = self(),
    W = spawn(fun() -> call(A, ?MODULE, steady_writer, [Self, big, N]) end),
    W0 = receive {writing, WP, _} -> WP after ?T -> error(no_writer) end,
    {atomic, ok} = call(A, mnesia, add_table_copy, [big, C, ?ALIAS]),
    wait(C, [big]),
    T2 = erlang:monotonic_time(millisecond),
    %% the writer goes on after the copy
    During = drain_writing(0),
    receive {writing, _, _} -> ok after ?T -> error(writer_stalled) end,
    W0 ! stop,
    {Written, Last} = receive {stopped, I, L} -> {I, L} after ?T -> error(writer_stuck) end,
    _ = W,
    D = same(Ns, big),
    %% every key of the table and every write of the writer, on all three
    Expected = maps:merge(maps:from_list([{K, {big, K, K, K rem 2}} || K <- lists:seq(1, N)]), Last),
    D = [R || {_, R} <- lists:sort(maps:to_list(Expected))],
    Ix = lists:sort(call(C, mnesia, dirty_index_read, [big, 1, w])),
    Ix = [R || R <- D, element(4, R) =:= 1],
    {atomic, ok} = call(A, mnesia, del_table_copy, [big, C]),
    [] = [T || T <- call(C, mnesia, system_info, [local_tables]), T =:= big],
    %% moves on A, with a restart of A after each
    %% ext -> disc_copies directly loses the contents at the restart (a
    %% known limit, asserted below), so the way to disc_copies and back goes
    %% through ram_copies.
    Moves = [ram_copies, disc_copies, ram_copies, ?ALIAS],
    lists:foldl(fun(To, From) ->
                        {atomic, ok} = call(B, mnesia, change_table_copy_type, [big, A, To]),
                        stop_node(A),
                        A = start_node(Ctx, "a"),
                        start_mnesia([A]),
                        wait(A, [big]),
                        D = call(A, ?MODULE, dump, [big]),
                        _ = From,
                        To
                end, ?ALIAS, Moves),
    io:format("  add_table_copy of ~b records (loaded in ~b ms) in ~b ms under a writer "
              "(~b transactions before the copy was loaded, ~b in all); del_table_copy; moves ~p~n",
              [N, T1 - T0, T2 - T1, During, Written, Moves]).

bulk(_Tab, From, To) when From > To -> ok;
%% One table lock per transaction: a record lock is a round trip to every
%% replica, which made loading 200,000 records take a minute.
bulk(Tab, From, To) ->
    Last = min(To, From + 999),
    {atomic, ok} = mnesia:transaction(fun() -> mnesia:write_lock_table(Tab), [mnesia:write({Tab, K, K, K rem 2}) || K <- lists:seq(From, Last)], ok end),
    bulk(Tab, Last + 1, To).

%% Transactions one after the other, each writing a new key above N and
%% rewriting an old one; reports every 100, and at the end sends the last
%% record it wrote under each key. add_table_copy write-locks the table for
%% the whole copy, so the writer's transactions wait for it and go on once
%% the new copy is in place. (A dirty writer would not wait, but mnesia
%% does not carry every asynchronous dirty write made during the copy over
%% to the new copy, for disc_copies tables too, and a sync_dirty one waits
%% for the new copy, whose node holds them until its copy is loaded.)
steady_writer(To, Tab, N) ->
    To ! {writing, self(), 0},
    steady(To, Tab, N, 1, #{}).

steady(To, Tab, N, I, Last) ->
    receive
        stop ->
            To ! {stopped, I - 1, Last},
            ok
    after 0 ->
            Old = rand:uniform(N),
            Recs = [{Tab, N + I, -I, I rem 2}, {Tab, Old, -I, Old rem 2}],
            {atomic, ok} = mnesia:sync_transaction(fun() -> [mnesia:write(R) || R <- Recs], ok end),
            case I rem 100 of 0 -> To ! {writing, self(), I}; _ -> ok end,
            steady(To, Tab, N, I + 1, Last#{N + I => hd(Recs), Old => lists:last(Recs)})
    end.

%% The writer's latest report among those already here.
drain_writing(Max) ->
    receive {writing, _, I} -> drain_writing(max(I, Max)) after 0 -> Max end.

%% --- 8. known limits of OTP 25's external backends --------------------------------------

known_limits(Ctx) ->
    A = start_node(Ctx, "a"),
    ok = schema([A]),
    create(A, lim, set, [A], []),
    ok = call(A, mnesia, dirty_write, [{lim, 1, 1, 1}]),
    %% table_info answers the backend's triple
    {ext, ?ALIAS, vonak_mnesia} = call(A, mnesia, table_info, [lim, storage_type]),
    Dir = call(A, mnesia, system_info, [directory]),
    Bup = filename:join(Dir, "lim.BUP"),
    Backup = call(A, mnesia, backup, [Bup]),
    %% change_table_copy_type from an ext type straight to disc_copies:
    %% the contents are there until the restart, and gone after it.
    ok = call(A, ?MODULE, put_all, [[{lim, K, K, K} || K <- lists:seq(1, 10)]]),
    {atomic, ok} = call(A, mnesia, change_table_copy_type, [lim, A, disc_copies]),
    10 = call(A, mnesia, table_info, [lim, size]),
    stop_node(A),
    A = start_node(Ctx, "a"),
    start_mnesia([A]),
    wait(A, [lim]),
    After = call(A, mnesia, table_info, [lim, size]),
    0 = After,
    io:format("  known limits: storage_type is {ext, Alias, Module}; backup/1 gives ~p; "
              "ext -> disc_copies then a restart: 10 records -> ~b~n", [Backup, After]).

%% --- table deletion frees the database's name ----------------------------------------

table_deletes(Ctx0) ->
    %% Room for the meta database and three more: every table below takes
    %% two (its own and its index's).
    MaxDbs = 4,
    Ctx = Ctx0#{args => ["-vonak", "mnesia_max_dbs", integer_to_list(MaxDbs)]},
    A = start_node(Ctx, "a"),
    ok = schema([A]),
    Rounds = 3 * MaxDbs,
    Types = [set, ordered_set, bag],
    [begin
         Tab = list_to_atom("del_" ++ integer_to_list(I)),
         create(A, Tab, lists:nth(1 + I rem 3, Types), [A], [{index, [w]}]),
         [] = call(A, ?MODULE, dump, [Tab]),
         ok = call(A, ?MODULE, put_all, [[{Tab, K, I, K rem 2} || K <- lists:seq(1, 20)]]),
         10 = length(call(A, mnesia, dirty_index_read, [Tab, 1, w])),
         {atomic, ok} = call(A, mnesia, delete_table, [Tab])
     end || I <- lists:seq(1, Rounds)],
    %% A table of a name used before, after a restart: empty, and no
    %% definition or marker of the deleted ones is left.
    stop_node(A),
    A = start_node(Ctx, "a"),
    start_mnesia([A]),
    create(A, del_1, set, [A], []),
    [] = call(A, ?MODULE, dump, [del_1]),
    [<<"def:", Def/binary>>] = [K || K <- call(A, ?MODULE, meta_keys, []),
                                      not lists:member(K, [<<"clean_stop">>, <<"seq_gen">>])],
    del_1 = binary_to_term(Def),
    io:format("  table deletes: ~b tables made and deleted with max_dbs ~b; a new one starts empty~n",
              [Rounds, MaxDbs]).

meta_keys() ->
    #{env := Env, meta := Meta} = vonak_mnesia_owner:env(),
    {ok, Ks} = vonak:fold(Env, Meta, fun(K, _, Acc) -> [K | Acc] end, []),
    lists:reverse(Ks).

%% --- restore, a schema change while a replica is down, a diskless node ---------------

restore_schema_diskless(Ctx) ->
    [A, B] = Ns = [start_node(Ctx, T) || T <- ["a", "b"]],
    ok = schema(Ns),
    create(A, r, set, Ns, [{index, [w]}]),
    create(A, keep, set, Ns, []),
    wait(B, [r, keep]),
    Saved = [{r, K, K, K rem 2} || K <- lists:seq(1, 50)],
    ok = call(A, ?MODULE, put_all, [Saved]),
    %% mnesia:backup/1, then restore/2 over later writes and deletes: both
    %% replicas hold the backup's records again, index included
    Bup = filename:join(call(A, mnesia, system_info, [directory]), "r.BUP"),
    ok = call(A, mnesia, backup, [Bup]),
    ok = call(A, ?MODULE, put_all, [[{r, K, -K, 0} || K <- lists:seq(40, 60)]]),
    [ok = call(A, mnesia, dirty_delete, [r, K]) || K <- lists:seq(1, 10)],
    {atomic, [r]} = call(A, mnesia, restore, [Bup, [{clear_tables, [r]}, {skip_tables, [keep]}]]),
    Saved = same(Ns, r),
    Ix = [R || R <- Saved, element(4, R) =:= 1],
    [Ix = lists:sort(call(N, mnesia, dirty_index_read, [r, 1, w])) || N <- Ns],
    %% B down: changes to what B holds wait for it (not_active), a new table
    %% with a copy on B does not; B takes it, its index and its records when
    %% it comes back
    stop_node(B),
    {aborted, {not_active, _, r, [B]}} = call(A, mnesia, add_table_index, [r, v]),
    {aborted, {not_active, _, keep, [B]}} = call(A, mnesia, del_table_copy, [keep, B]),
    create(A, fresh, ordered_set, Ns, [{index, [w]}]),
    Fresh = [{fresh, K, K, K rem 3} || K <- lists:seq(1, 30)],
    ok = call(A, ?MODULE, put_all, [Fresh]),
    B = start_node(Ctx, "b"),
    start_mnesia([B]),
    wait(B, [fresh, r]),
    {ext, ?ALIAS, vonak_mnesia} = call(B, mnesia, table_info, [fresh, storage_type]),
    Fresh = same(Ns, fresh),
    FreshIx = [R1 || R1 <- Fresh, element(4, R1) =:= 0],
    FreshIx = lists:sort(call(B, mnesia, dirty_index_read, [fresh, 0, w])),
    %% A diskless node: with extra_db_nodes at its start mnesia does not
    %% start, since its schema has no backend types and the cluster's has;
    %% with the type registered first it joins, but takes no vonak_copies
    %% copy (mnesia asks a disc for it) and reads the table remotely.
    C = start_node(Ctx#{args => ["-mnesia", "schema_location", "ram"]}, "c"),
    {error, _} = call(C, mnesia, start, [[{extra_db_nodes, [A]}]]),
    no = call(C, mnesia, system_info, [is_running]),
    ok = call(C, mnesia, start, [[{extra_db_nodes, []}]]),
    {atomic, ok} = call(C, mnesia, add_backend_type, [?ALIAS, vonak_mnesia]),
    {ok, [A]} = call(C, mnesia, change_config, [extra_db_nodes, [A]]),
    {aborted, {combine_error, r, "has no disc", C}} = call(A, mnesia, add_table_copy, [r, C, ?ALIAS]),
    {atomic, ok} = call(A, mnesia, add_table_copy, [r, C, ram_copies]),
    Saved = call(C, ?MODULE, dump, [r]),
    [{fresh, 7, 7, 1}] = call(C, mnesia, dirty_read, [fresh, 7]),
    io:format("  restore: ~b records back on both replicas; while a replica was down: a new table "
              "taken on its return, index and copy changes refused; a diskless node joins once "
              "the type is registered on it, and takes ram_copies but no vonak_copies copy~n",
              [length(Saved)]).

%% --- an indexed table whose copy moves to ram_copies --------------------------------

%% mnesia keeps an index entry of the old storage on the node whose copy
%% moved, so the backend's index insert is called there for an index it
%% no longer holds; that must not make mnesia skip the record.
index_copy_moves(Ctx) ->
    [A, B] = Ns = [start_node(Ctx, T) || T <- ["a", "b"]],
    ok = schema(Ns),
    create(A, ix, set, Ns, [{index, [w]}]),
    wait(B, [ix]),
    ok = call(A, ?MODULE, sync_write, [[{ix, 1, 1, odd}]]),
    {atomic, ok} = call(A, mnesia, change_table_copy_type, [ix, B, ram_copies]),
    %% writes made through either node after the move
    ok = call(A, ?MODULE, sync_write, [[{ix, 2, 2, even}, {ix, 3, 3, odd}]]),
    ok = call(B, ?MODULE, sync_write, [[{ix, 4, 4, even}]]),
    All = [{ix, K, K, case K rem 2 of 0 -> even; 1 -> odd end} || K <- lists:seq(1, 4)],
    All = same(Ns, ix),
    ram_copies = call(B, mnesia, table_info, [ix, storage_type]),
    Odd = [R || R <- All, element(4, R) =:= odd],
    [Odd = lists:sort(call(N, mnesia, dirty_index_read, [ix, odd, w])) || N <- Ns],
    %% and back to vonak_copies, then a restart of B: its copy loads whole
    {atomic, ok} = call(A, mnesia, change_table_copy_type, [ix, B, ?ALIAS]),
    ok = call(B, ?MODULE, sync_write, [[{ix, 5, 5, odd}]]),
    stop_node(B),
    B = start_node(Ctx, "b"),
    start_mnesia([B]),
    wait(B, [ix]),
    All5 = All ++ [{ix, 5, 5, odd}],
    All5 = same(Ns, ix),
    io:format("  index copy moves: vonak_copies -> ram_copies on B, writes from both nodes reach "
              "B's copy and its index; back to vonak_copies and a restart keep all ~b~n", [length(All5)]).

sync_write(Recs) ->
    {atomic, ok} = mnesia:sync_transaction(fun() -> [mnesia:write(R) || R <- Recs], ok end),
    ok.

%% --- starting from a fallback ------------------------------------------------------

%% mnesia:backup/1, later writes and deletes, install_fallback/1 on both
%% nodes, both stopped and started: both come back with the backup's
%% records (and index), their directories whole.
fallback(Ctx) ->
    [A, B] = Ns = [start_node(Ctx, T) || T <- ["a", "b"]],
    ok = schema(Ns),
    [create(A, Tab, Type, Ns, [{index, [w]}]) || {Tab, Type} <- ?TABS],
    wait(B, [Tab || {Tab, _} <- ?TABS]),
    Saved = [{Tab, K, V, K rem 2} || {Tab, _} <- ?TABS, K <- lists:seq(1, 40), V <- [1, 2]],
    ok = call(A, ?MODULE, put_all, [Saved]),
    Before = [same(Ns, Tab) || {Tab, _} <- ?TABS],
    Bup = filename:join(call(A, mnesia, system_info, [directory]), "all.BUP"),
    ok = call(A, mnesia, backup, [Bup]),
    ok = call(A, ?MODULE, put_all, [[{Tab, K, 9, 0} || {Tab, _} <- ?TABS, K <- lists:seq(30, 60)]]),
    [ok = call(A, mnesia, dirty_delete, [Tab, K]) || {Tab, _} <- ?TABS, K <- lists:seq(1, 10)],
    ok = call(A, mnesia, install_fallback, [Bup]),
    [stop_node(N) || N <- [B, A]],
    Ns = [start_node(Ctx, T) || T <- ["a", "b"]],
    start_mnesia(Ns),
    [wait(N, [Tab || {Tab, _} <- ?TABS]) || N <- Ns],
    Before = [same(Ns, Tab) || {Tab, _} <- ?TABS],
    [begin
         Ix = lists:sort(call(N, mnesia, dirty_index_read, [Tab, 1, w])),
         Ix = [R || R <- D, element(4, R) =:= 1]
     end || N <- Ns, {{Tab, _}, D} <- lists:zip(?TABS, Before)],
    [true = lists:member(F, call(N, ?MODULE, files, [])) || N <- Ns, F <- ["schema.DAT", "vonak.VKDB"]],
    io:format("  fallback: backup/1, install_fallback/1, both nodes restarted: ~b records "
              "of 3 tables back as backed up on both, index included~n", [length(lists:append(Before))]).

files() ->
    {ok, Fs} = file:list_dir(mnesia:system_info(directory)),
    Fs.

%% --- the details of OTP 25 that need two nodes (see vonak_mnesia_log) ---------------

%% A probe index plugin reports from the node where a record is applied
%% (through a relay registered there) which process applies it, and
%% whether the commit is in the log's file once that process has written
%% the log out (the record's third field is a marker to look for).
log_details(Ctx) ->
    [A, B] = Ns = [start_node(Ctx, T) || T <- ["a", "b"]],
    ok = call(A, mnesia, create_schema, [Ns, [{backend_types, [{?ALIAS, vonak_mnesia}]},
                                              {index_plugins, [{{probe}, ?MODULE, probe}]}]]),
    start_mnesia(Ns),
    create(A, pr, set, Ns, [{index, [{probe}]}]),
    create(A, solo, set, [A], []),
    wait(B, [pr]),
    Relay = call(B, ?MODULE, relay, [self()]),
    Seen = fun(Obj, Recs) ->
                   ok = call(A, ?MODULE, sync_write, [Recs]),
                   receive {probe, Obj, S} -> S after ?T -> error({no_probe, Obj}) end
           end,
    TmB = call(B, erlang, whereis, [mnesia_tm]),
    %% replica_applied_in_tm: a transaction on tables of one replica set
    #{self := TmB, applies := true, written_out := true} =
        Seen({pr, 1, <<"probe-sym">>, x}, [{pr, 1, <<"probe-sym">>, x}]),
    %% participant_applied_in_own_process: tables of different replica sets
    #{self := P, initial_call := {mnesia_tm, commit_participant, 6}, applies := true, written_out := true} =
        Seen({pr, 2, <<"probe-asym">>, x}, [{pr, 2, <<"probe-asym">>, x}, {solo, 1, a, x}]),
    true = P =/= TmB,
    Relay ! stop,
    %% fatal_stops_mnesia
    Sup = call(B, erlang, whereis, [mnesia_sup]),
    Ref = erlang:monitor(process, Sup),
    _ = call(B, erlang, spawn, [vonak_mnesia_log, fatal, ["vonak_mnesia_cluster: a fatal fault on purpose~n", []]]),
    receive {'DOWN', Ref, process, Sup, _} -> ok after ?T -> error(mnesia_still_running) end,
    io:format("  log details: a replica applies in mnesia_tm, a commit participant in a process "
              "of its own, each after the commit is logged; mnesia_lib:fatal/2 stops mnesia~n").

%% The probe plugin (see vonak_mnesia_log_tests): reports what it sees
%% when a record is applied, not when it is validated, to the relay
%% registered on its node, and indexes nothing.
probe(_Tab, _Pos, Obj) ->
    {current_stacktrace, Stack} = erlang:process_info(self(), current_stacktrace),
    Validating = lists:keymember(validate_record, 2, [{M, F} || {M, F, _, _} <- Stack]),
    case whereis(vonak_probe_relay) of
        Pid when is_pid(Pid), not Validating ->
            {initial_call, Init} = erlang:process_info(self(), initial_call),
            ok = vonak_mnesia_log:flush(no_sync),
            {ok, Log} = file:read_file(filename:join(mnesia:system_info(directory), "LATEST.LOG")),
            Pid ! {probe, Obj, #{self => self(), initial_call => Init,
                                 applies => vonak_mnesia_log:applies_transactions(),
                                 written_out => binary:match(Log, element(3, Obj)) =/= nomatch}};
        _ ->
            ok
    end,
    [].

%% A process registered on this node that passes the probe's first report
%% of each object to To, until stopped.
relay(To) ->
    spawn(fun() ->
                  true = register(vonak_probe_relay, self()),
                  relay_loop(To, [])
          end).

relay_loop(To, Done) ->
    receive
        {probe, Obj, Seen} ->
            case lists:member(Obj, Done) of
                true -> relay_loop(To, Done);
                false -> To ! {probe, Obj, Seen}, relay_loop(To, [Obj | Done])
            end;
        stop ->
            ok
    after 2 * ?T ->
            ok
    end.

%% --- a counter's index on a replica, walks of a table read from another node ------

%% A counter applied on B by mnesia_tm: its index entries come after the
%% record, and must be there without waiting for a record mnesia_tm may
%% never write (the fence is a ram_copies write, which does not reach the
%% backend). A walk with first/next (last/prev) in a transaction that
%% wrote new keys, on B, of a table B holds and of one only A holds (read
%% through A's backend): each key once. Each on vonak_copies and on a
%% disc_copies twin.
replica_faults(Ctx) ->
    [A, B] = Ns = [start_node(Ctx, T) || T <- ["a", "b"]],
    ok = schema(Ns),
    {atomic, ok} = call(A, mnesia, create_table, [fence, [{ram_copies, Ns}]]),
    Storages = [?ALIAS, disc_copies],
    [begin
         {atomic, ok} = call(A, mnesia, create_table, [cix(S), [{S, Ns}, {attributes, [k, n]}, {index, [n]}]]),
         [{atomic, ok} = call(A, mnesia, create_table, [walk_tab(S, Type, Where), [{S, On}, {type, Type}]])
          || Type <- [set, bag, ordered_set], {Where, On} <- [{both, Ns}, {a_only, [A]}]]
     end || S <- Storages],
    wait(B, [fence] ++ [cix(S) || S <- Storages]),
    Counted = [{S, call(A, ?MODULE, counted, [cix(S), b, -1]), call(B, mnesia, dirty_index_read, [cix(S), 2, n])}
               || S <- Storages],
    [{?ALIAS, ok, [{cix_v, b, 2}]}, {disc_copies, ok, [{cix_d, b, 2}]}] = Counted,
    Walks = [{S, Type, Where, Dir, lists:sort(call(B, ?MODULE, tx_walk, [walk_tab(S, Type, Where), Dir]))}
             || S <- Storages, Type <- [set, bag, ordered_set], Where <- [both, a_only], Dir <- [forward, backward]],
    [] = [W || W = {_, _, _, _, Keys} <- Walks, Keys =/= [1, 2, 3, 4, 5]],
    io:format("  replica faults: a counter's index entries on the replica at once; ~b walks in "
              "transactions on B (its copy and A's), each key once~n", [length(Walks)]).

cix(?ALIAS) -> cix_v;
cix(disc_copies) -> cix_d.

walk_tab(S, Type, Where) ->
    list_to_atom(lists:flatten(io_lib:format("walk_~s_~s_~s", [cix(S), Type, Where]))).

%% On A: the counter's record, a dirty counter (applied on B by
%% mnesia_tm), and a sync_dirty write of a ram_copies table behind it,
%% which B applies after the counter.
counted(Tab, K, Incr) ->
    ok = mnesia:sync_dirty(fun() -> mnesia:write({Tab, K, 3}) end),
    2 = mnesia:dirty_update_counter(Tab, K, Incr),
    mnesia:sync_dirty(fun() -> mnesia:write({fence, K, Incr}) end).

%% Keys 1, 2 and 4 in the table, 3 and 5 written in the transaction.
tx_walk(Tab, Dir) ->
    [ok = mnesia:sync_dirty(fun() -> mnesia:write({Tab, K, 1}) end) || K <- [1, 2, 4]],
    {First, Step} = case Dir of forward -> {first, next}; backward -> {last, prev} end,
    {atomic, Keys} = mnesia:transaction(fun() ->
                                                [ok = mnesia:write({Tab, K, 2}) || K <- [3, 5]],
                                                walk(Tab, mnesia:First(Tab), Step, [])
                                        end),
    Keys.

walk(_Tab, '$end_of_table', _Step, Acc) -> Acc;
walk(Tab, K, Step, Acc) when length(Acc) < 20 -> walk(Tab, mnesia:Step(Tab, K), Step, [K | Acc]);
walk(_Tab, _K, _Step, Acc) -> error({walk_does_not_end, lists:reverse(Acc)}).

%% --- a copy between nodes of two layouts ----------------------------------------------

%% A runs the backend built with another layout of its entries (as a
%% node of another version would): a copy of its table to B is refused by
%% B, which stores none of the entries and says why (add_table_copy
%% aborts with the reason); a copy sent as records (to ram_copies) still
%% goes.
copy_layout(Ctx = #{root := Root, pa := Pa}) ->
    Other = filename:join(Root, "layout_2"),
    ok = filelib:ensure_dir(filename:join(Other, "x")),
    {ok, vonak_mnesia} = compile:file("src/vonak_mnesia.erl", [{d, 'COPY_LAYOUT', 2}, {outdir, Other}, debug_info]),
    A = start_node(Ctx#{pa => Pa ++ [Other]}, "a"),
    B = start_node(Ctx, "b"),
    Beam = filename:join(Other, "vonak_mnesia.beam"),
    Beam = call(A, code, which, [vonak_mnesia]),
    ok = schema([A, B]),
    create(A, lay, set, [A], []),
    ok = call(A, ?MODULE, put_all, [[{lay, K, K, K rem 2} || K <- lists:seq(1, 50)]]),
    Refused = call(A, mnesia, add_table_copy, [lay, B, ?ALIAS]),
    {aborted, {_, lay, {B, {'EXIT', {vonak_mnesia, {copy_layout, lay, 2, 1}}}}}} = Refused,
    false = lists:member(lay, call(B, mnesia, system_info, [local_tables])),
    yes = call(B, mnesia, system_info, [is_running]),
    %% the database the copy began on B stays, empty, as after any copy
    %% cut short, until the table is made or copied there again
    0 = call(B, vonak_mnesia, info, [?ALIAS, lay, size]),
    {atomic, ok} = call(A, mnesia, add_table_copy, [lay, B, ram_copies]),
    50 = length(call(B, ?MODULE, dump, [lay])),
    io:format("  copy layout: a copy of entries of layout 2 refused by a node of layout 1 "
              "(aborted, ~w), nothing stored there; a copy as records goes~n", [element(2, Refused)]).

%% --- a partition of three nodes in network namespaces -------------------------------

%% Three nodes, each in a network namespace of its own, on a bridge in a
%% fourth; the controller drives them through their standard input and
%% output (peer's standard_io connection), so no address is made outside
%% those namespaces, and each namespace has the epmd its node starts.
%% nftables in C's namespace cuts C off from A and B. While cut, both
%% sides commit; healed, mnesia reports inconsistent_database; C,
%% restarted, takes the majority's copy; every transaction acknowledged on
%% the majority side is then on all three. The same for a vonak_copies
%% table and a disc_copies one beside it. Skipped, with a message, where
%% namespaces cannot be made; everything made is removed after.
-define(PART_NET, "10.77.0.").
-define(PART_TABS, [{part_v, ?ALIAS}, {part_d, disc_copies}]).

partition(Ctx) ->
    Tag = "vkp" ++ os:getpid(),
    Hub = Tag ++ "_hub",
    Names = [{"a", 2}, {"b", 3}, {"c", 4}],
    case netns_missing(Hub) of
        {skip, Why} ->
            netns_teardown([Hub]),
            io:format("  partition: skipped: ~ts~n", [Why]);
        ok ->
            try
                partition(Ctx, Tag, Hub, Names)
            after
                netns_teardown([Hub | [Tag ++ "_" ++ N || {N, _} <- Names]])
            end
    end.

%% ok when a namespace can be made here and nftables works in it (the hub
%% is then made), else why not.
netns_missing(Hub) ->
    case {os:find_executable("ip"), os:find_executable("nft")} of
        {false, _} -> {skip, "no ip command (iproute2)"};
        {_, false} -> {skip, "no nft command (nftables)"};
        _ ->
            case sh(["ip netns add ", Hub]) of
                {0, _} ->
                    case sh(["ip netns exec ", Hub, " nft list tables"]) of
                        {0, _} -> ok;
                        {_, Out} -> {skip, "nftables cannot be used in a namespace here: " ++ string:trim(Out)}
                    end;
                {_, Out} ->
                    {skip, "network namespaces cannot be made here: " ++ string:trim(Out)}
            end
    end.

sh(Cmd) ->
    Port = open_port({spawn, lists:flatten(Cmd) ++ " 2>&1"}, [exit_status, stderr_to_stdout, binary]),
    sh_out(Port, []).

sh_out(Port, Acc) ->
    receive
        {Port, {data, D}} -> sh_out(Port, [D | Acc]);
        {Port, {exit_status, S}} -> {S, binary_to_list(iolist_to_binary(lists:reverse(Acc)))}
    after ?T -> error({command_timeout, Port})
    end.

must(Cmd) ->
    case sh(Cmd) of
        {0, _} -> ok;
        {S, Out} -> error({command_failed, lists:flatten(Cmd), S, Out})
    end.

%% The hub's bridge, and a namespace per node with a veth into it (made
%% inside the namespaces, so nothing passes through this one).
netns_setup(Tag, Hub, Names) ->
    [must(C) || C <- [["ip -n ", Hub, " link set lo up"],
                      ["ip -n ", Hub, " link add br0 type bridge"],
                      ["ip -n ", Hub, " link set br0 up"]]],
    [begin
         Ns = Tag ++ "_" ++ N,
         Veth = "v" ++ N,
         [must(C) || C <- [["ip netns add ", Ns],
                           ["ip -n ", Ns, " link set lo up"],
                           ["ip -n ", Ns, " link add eth0 type veth peer name ", Veth, " netns ", Hub],
                           ["ip -n ", Hub, " link set ", Veth, " master br0 up"],
                           ["ip -n ", Ns, " addr add ", ?PART_NET, integer_to_list(I), "/24 dev eth0"],
                           ["ip -n ", Ns, " link set eth0 up"]]]
     end || {N, I} <- Names],
    ok.

%% Ends what runs in the namespaces (the nodes are stopped by then; their
%% epmds are left), then removes the namespaces; each veth goes with its
%% namespace.
netns_teardown(Spaces) ->
    [begin
         {_, Pids} = sh(["ip netns pids ", Ns]),
         [_ = sh(["kill -9 ", P]) || P <- string:tokens(Pids, "\n")],
         _ = sh(["ip netns del ", Ns])
     end || Ns <- lists:reverse(Spaces)],
    ok.

cut(Ns) ->
    Rules = "table inet vonak_partition {\n"
        " chain in { type filter hook input priority 0; policy accept; iifname \"eth0\" drop; }\n"
        " chain out { type filter hook output priority 0; policy accept; oifname \"eth0\" drop; }\n"
        "}\n",
    File = filename:join("/tmp", Ns ++ ".nft"),
    ok = file:write_file(File, Rules),
    try must(["ip netns exec ", Ns, " nft -f ", File])
    after file:delete(File)
    end.

heal(Ns) ->
    must(["ip netns exec ", Ns, " nft delete table inet vonak_partition"]).

%% A node in the namespace Ns, driven over standard_io.
start_ns_node(#{root := Root, pa := Pa}, Ns, N, I) ->
    Dir = filename:join([Root, "partition", N]),
    ok = filelib:ensure_dir(filename:join(Dir, "x")),
    Erl = os:find_executable("erl"),
    Args = lists:append([["-pa", P] || P <- Pa])
        ++ ["-setcookie", "vonak_partition", "-kernel", "net_ticktime", "3",
            "-mnesia", "dir", "\"" ++ Dir ++ "\"", "-kernel", "logger_level", "critical"],
    {ok, Peer, _} = peer:start(#{name => "vk_part_" ++ N, host => ?PART_NET ++ integer_to_list(I),
                              longnames => true, connection => standard_io,
                              exec => {os:find_executable("ip"), ["netns", "exec", Ns, Erl]},
                              args => Args, wait_boot => ?T}),
    Peer.

pcall(Peer, M, F, A) ->
    peer:call(Peer, M, F, A, ?T).

partition(Ctx, Tag, Hub, Names) ->
    ok = netns_setup(Tag, Hub, Names),
    Ns = fun(N) -> Tag ++ "_" ++ N end,
    NodeName = fun(N, I) -> list_to_atom("vk_part_" ++ N ++ "@" ++ ?PART_NET ++ integer_to_list(I)) end,
    [A, B, C] = Nodes = [NodeName(N, I) || {N, I} <- Names],
    put(part_peers, #{}),
    P = fun(Node) -> maps:get(Node, get(part_peers)) end,
    try
        [put(part_peers, maps:put(NodeName(N, I), start_ns_node(Ctx, Ns(N), N, I), get(part_peers)))
         || {N, I} <- Names],
        [true = pcall(P(A), net_kernel, connect_node, [X]) || X <- [B, C]],
        ok = pcall(P(A), mnesia, create_schema, [Nodes, [{backend_types, [{?ALIAS, vonak_mnesia}]}]]),
        [ok = pcall(P(X), mnesia, start, []) || X <- Nodes],
        [{atomic, ok} = pcall(P(A), mnesia, create_table, [T, [{S, Nodes}, {attributes, [k, v]}]])
         || {T, S} <- ?PART_TABS],
        [ok = pcall(P(X), mnesia, wait_for_tables, [[T || {T, _} <- ?PART_TABS], ?T]) || X <- Nodes],
        [ok = pcall(P(X), ?MODULE, events, []) || X <- Nodes],
        Pre = pcall(P(A), ?MODULE, acked_writes, [pre, 50, majority]),
        %% cut C off; each side sees the other's mnesia go down
        ok = cut(Ns("c")),
        [{mnesia_down, C} = pcall(P(X), ?MODULE, await_event, [{mnesia_down, C}, ?T]) || X <- [A, B]],
        [{mnesia_down, X} = pcall(P(C), ?MODULE, await_event, [{mnesia_down, X}, ?T]) || X <- [A, B]],
        %% both sides commit, under new keys and over the same one
        Majority = pcall(P(A), ?MODULE, acked_writes, [maj, 100, majority]),
        Minority = pcall(P(C), ?MODULE, acked_writes, [min, 30, minority]),
        {101, 31} = {length(Majority), length(Minority)},
        %% healed and connected again: mnesia finds the partition
        ok = heal(Ns("c")),
        true = pcall(P(A), net_kernel, connect_node, [C]),
        Inconsistent = [{X, pcall(P(X), ?MODULE, await_event, [{inconsistent_database, '_', Y}, ?T])}
                        || {X, Y} <- [{A, C}, {C, A}]],
        [{_, {inconsistent_database, running_partitioned_network, _}} = E || E <- Inconsistent],
        %% C restarted: it takes the majority's copy of each table
        stopped = pcall(P(C), mnesia, stop, []),
        ok = peer:stop(P(C)),
        put(part_peers, maps:remove(C, get(part_peers))),
        {"c", CI} = lists:keyfind("c", 1, Names),
        put(part_peers, maps:put(C, start_ns_node(Ctx, Ns("c"), "c", CI), get(part_peers))),
        true = pcall(P(C), net_kernel, connect_node, [A]),
        ok = pcall(P(C), mnesia, start, []),
        ok = pcall(P(C), mnesia, wait_for_tables, [[T || {T, _} <- ?PART_TABS], ?T]),
        Reasons = [pcall(P(C), mnesia, table_info, [T, load_reason]) || {T, _} <- ?PART_TABS],
        [{active_remote, _} = R || R <- Reasons],
        %% every acknowledged majority write on all three, the same on both
        %% types; none of the minority's
        Acked = maps:to_list(maps:from_list(Pre ++ Majority)),
        Dumps = [{T, [pcall(P(X), ?MODULE, dump, [T]) || X <- Nodes]} || {T, _} <- ?PART_TABS],
        [begin
             [D, D, D] = Ds,
             D = lists:sort([{T, K, V} || {K, V} <- Acked])
         end || {T, Ds} <- Dumps],
        [{_, [Dv | _]}, {_, [Dd | _]}] = Dumps,
        true = [setelement(1, R, x) || R <- Dv] =:= [setelement(1, R, x) || R <- Dd],
        io:format("  partition: 3 nodes in namespaces, C cut off with nftables: ~b transactions "
                  "committed on the majority side, ~b on C; healed, ~w on both sides; C restarted "
                  "took the majority's copy (~w); ~b acknowledged writes on all three, on "
                  "vonak_copies as on disc_copies~n",
                  [length(Majority), length(Minority), inconsistent_database, hd(Reasons), length(Acked)])
    after
        [begin
             _ = (catch peer:call(Peer, mnesia, stop, [], 5000)),
             catch peer:stop(Peer)
         end || Peer <- maps:values(get(part_peers))],
        erase(part_peers)
    end.

%% A process registered on this node that keeps mnesia's system events
%% and answers await_event/2.
events() ->
    Self = self(),
    Pid = spawn(fun() ->
                        true = register(vonak_part_events, self()),
                        {ok, _} = mnesia:subscribe(system),
                        Self ! {subscribed, self()},
                        events_loop([], [])
                end),
    receive {subscribed, Pid} -> ok after ?T -> error(no_subscriber) end.

events_loop(Seen, Waiting) ->
    receive
        {mnesia_system_event, E} ->
            {Served, Left} = lists:partition(fun({Pat, _}) -> matches(Pat, E) end, Waiting),
            [From ! {event, E} || {_, From} <- Served],
            events_loop([E | Seen], Left);
        {await, Pat, From} ->
            case [E || E <- lists:reverse(Seen), matches(Pat, E)] of
                [E | _] -> From ! {event, E}, events_loop(Seen, Waiting);
                [] -> events_loop(Seen, [{Pat, From} | Waiting])
            end
    end.

%% A tuple pattern: '_' matches anything.
matches(Pat, E) when is_tuple(Pat), is_tuple(E), tuple_size(Pat) =:= tuple_size(E) ->
    lists:all(fun({'_', _}) -> true; ({X, Y}) -> X =:= Y end, lists:zip(tuple_to_list(Pat), tuple_to_list(E)));
matches(_, _) -> false.

await_event(Pat, Timeout) ->
    vonak_part_events ! {await, Pat, self()},
    receive {event, E} -> E after Timeout -> error({no_event, Pat}) end.

%% N transactions, each writing one new key {Tag, I} and the key shared
%% by both sides, {pre, 1}, to every table of the test: the acknowledged
%% {Key, Value} pairs, in the order written.
acked_writes(Tag, N, Side) ->
    Writes = [{{Tag, I}, {Side, I}} || I <- lists:seq(1, N)],
    [begin
         {atomic, ok} = mnesia:transaction(
                          fun() ->
                                  [begin
                                       ok = mnesia:write({T, K, V}),
                                       ok = mnesia:write({T, {pre, 1}, V})
                                   end || {T, _} <- ?PART_TABS],
                                  ok
                          end)
     end || {K, V} <- Writes],
    Writes ++ [{{pre, 1}, element(2, lists:last(Writes))}].
