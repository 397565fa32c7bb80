%% Databases and single operations: opening databases, the direct calls
%% (put, put_new, get, delete, drop), the queued put and get, and how they
%% behave on closed environments and under a concurrent close.
-module(vonak_db_tests).
-include_lib("eunit/include/eunit.hrl").

-import(vonak_test_util, [open/1, open/2, with_env/2, db/1, db/3, q/1, no_reply/1, gc/0, aput/3, aget/2,
                          rmdir/1, tmpdir/0]).

-define(REPLY_TIMEOUT, 10000).
-define(BAD_VALSIZE,
        {error, {unknown, "MDB_BAD_VALSIZE: Unsupported size of key/DB name/data, "
                          "or wrong DUPFIXED size"}}).
-define(MAP_FULL, {error, {map_full, "MDB_MAP_FULL: Environment mapsize limit reached"}}).
-define(NOT_FOUND_TERM, {error, {not_found, "MDB_NOTFOUND: No matching key/data pair found"}}).

%% --- helpers -------------------------------------------------------------------

%% A closed environment with a Dbi of it, for the refusal tables.
closed_env() ->
    {Env, Dir} = open([{max_dbs, 2}]),
    Dbi = db(Env),
    ok = vonak:env_close(Env),
    rmdir(Dir),
    {Env, Dbi}.

queue(Fun) ->
    Ref = make_ref(),
    {Ref, Fun(Ref)}.


%% Collects the replies of Refs in the order they arrive.
replies_in_arrival_order(0, Acc) ->
    lists:reverse(Acc);
replies_in_arrival_order(N, Acc) ->
    receive {vonak, Ref, Result} -> replies_in_arrival_order(N - 1, [{Ref, Result} | Acc])
    after ?REPLY_TIMEOUT -> erlang:error({missing_replies, N})
    end.

%% Runs Fun in a new process and returns its result, failing if it does not
%% finish in time (a call stuck on a writer lock left held would hang).
in_process(Fun) ->
    {Pid, Mon} = spawn_monitor(fun() -> exit({result, Fun()}) end),
    receive {'DOWN', Mon, process, Pid, {result, R}} -> R;
            {'DOWN', Mon, process, Pid, Other} -> erlang:error(Other)
    after ?REPLY_TIMEOUT -> exit(Pid, kill), erlang:error(stuck)
    end.

entries(Env, Dbi) ->
    {ok, L} = vonak:fold(Env, Dbi, fun(K, V, A) -> [{K, V} | A] end, []),
    lists:reverse(L).

%% --- opening databases ---------------------------------------------------------

unnamed_and_named_test() ->
    with_env([{max_dbs, 4}], fun(Env, _) ->
        Main = db(Env),
        ok = vonak:put(Main, <<"k">>, <<"main">>),

        ?assertEqual(?NOT_FOUND_TERM, db(Env, <<"books">>, [])),
        {ok, Books} = db(Env, <<"books">>, [create]),
        {ok, Books2} = db(Env, <<"books">>, []),
        ?assertEqual(not_found, vonak:get(Books, <<"k">>)),
        ok = vonak:put(Books, <<"k">>, <<"books">>),
        ?assertEqual({ok, <<"books">>}, vonak:get(Books2, <<"k">>)),
        ?assertEqual({ok, <<"main">>}, vonak:get(Main, <<"k">>))
    end).

%% No stored database has a name with a zero byte (LMDB names are C
%% strings): such a name is refused, and neither the part before the zero
%% nor the unnamed database is opened or made in its place.
zero_byte_name_test() ->
    with_env([{max_dbs, 4}], fun(Env, _) ->
        ok = vonak:put(db(Env), <<"k">>, <<"main">>),
        {ok, Ab} = db(Env, <<"ab">>, [create]),
        Names = [<<0>>, <<0, "users">>, <<"ab", 0, "cd">>, <<"ab", 0>>, <<"cd", 0>>,
                 <<"abc", 0, (binary:copy(<<"x">>, 5000))/binary>>],
        [?assertError(badarg, vonak:nif_db_open(make_ref(), Env, N, F))
         || N <- Names, F <- [[], [create]]],
        [?assertError(badarg, vonak:db_open(Env, N, [create], T))
         || N <- [[0, $u], [$a, $b, 0, $c, $d]], T <- [infinity, 5000]],
        ?assertEqual(?NOT_FOUND_TERM, db(Env, <<"cd">>, [])),
        ?assertEqual(not_found, vonak:get(Ab, <<"k">>)),
        %% The unnamed database holds the record of "ab" and its own key.
        ?assertEqual([<<"ab">>, <<"k">>], [K || {K, _} <- entries(Env, db(Env))])
    end).

dbs_full_test() ->
    with_env([{max_dbs, 0}], fun(Env, _) ->
        ?assertEqual({error, {dbs_full, "MDB_DBS_FULL: Environment maxdbs limit reached"}},
                     db(Env, <<"named">>, [create])),
        %% The failed open left the worker and the writer lock free.
        Dbi = db(Env),
        ?assertEqual(ok, vonak:put(Dbi, <<"k">>, <<"v">>))
    end),
    with_env([{max_dbs, 1}], fun(Env, _) ->
        {ok, _} = db(Env, <<"one">>, [create]),
        ?assertMatch({error, {dbs_full, _}}, db(Env, <<"two">>, [create]))
    end).

flag_lists_test() ->
    with_env([{max_dbs, 4}], fun(Env, _) ->
        %% Repeated and unknown atoms: the same as [create].
        {ok, D1} = db(Env, <<"d1">>, [create, create, some_other_atom]),
        ok = vonak:put(D1, <<"k">>, <<"a">>),
        ok = vonak:put(D1, <<"k">>, <<"b">>),
        ?assertEqual([{<<"k">>, <<"b">>}], entries(Env, D1)),
        %% The tail of an improper list is not looked at: no create here...
        ?assertEqual(?NOT_FOUND_TERM, db(Env, <<"d2">>, [dup_sort | create])),
        %% ...but the elements are.
        {ok, D2} = db(Env, <<"d2">>, [dup_sort, create | foo]),
        ok = vonak:put(D2, <<"k">>, <<"b">>),
        ok = vonak:put(D2, <<"k">>, <<"a">>),
        ?assertEqual([{<<"k">>, <<"a">>}, {<<"k">>, <<"b">>}], entries(Env, D2)),
        {ok, _} = db(Env, <<"d2">>, [dup_sort | create])
    end).

%% Arguments that raise badarg, on an open and on a closed environment
%% alike: the argument checks come before the closing test.
db_open_badarg_test_() ->
    {Env, Dir} = open([{max_dbs, 2}]),
    {Closed, _} = closed_env(),
    Long = binary:copy(<<"n">>, 4096),
    Cases = [{"non-atom flag", <<"x">>, [create, 1]},
             {"binary flag", <<"x">>, [<<"create">>]},
             {"tuple flag", <<"x">>, [{create}]},
             {"flags not a list", <<"x">>, create},
             {"name a string", "x", [create]},
             {"name an iolist", [<<"x">>], [create]},
             {"name of 4096 bytes", Long, [create]},
             {"name of 4096 bytes before a zero", <<Long/binary, 0>>, [create]},
             {"name with a zero byte", <<"a", 0, "b">>, [create]}],
    {setup, fun() -> ok end,
     fun(_) -> vonak:env_close(Env), rmdir(Dir) end,
     [{Desc ++ On, ?_assertError(badarg, vonak:nif_db_open(make_ref(), E, Name, Flags))}
      || {Desc, Name, Flags} <- Cases, {On, E} <- [{", open env", Env}, {", closed env", Closed}]]
     ++ [?_assertError(badarg, vonak:nif_db_open(not_a_ref, Env, <<>>, [])),
         ?_assertError(badarg, vonak:nif_db_open(make_ref(), db(Env), <<>>, []))]}.

%% The longest name that fits reaches LMDB, which refuses it as a key.
long_name_reaches_lmdb_test() ->
    with_env([{max_dbs, 2}], fun(Env, _) ->
        ?assertEqual(?BAD_VALSIZE, db(Env, binary:copy(<<"n">>, 4095), [create]))
    end).

%% --- direct calls --------------------------------------------------------------

direct_calls_test() ->
    with_env([], fun(Env, _) ->
        Dbi = db(Env),
        ?assertEqual(not_found, vonak:get(Dbi, <<"k">>)),
        ?assertEqual(ok, vonak:put(Dbi, <<"k">>, <<"v1">>)),
        {ok, V1} = vonak:get(Dbi, <<"k">>),
        ?assertEqual(<<"v1">>, V1),
        ?assertEqual(ok, vonak:put(Dbi, <<"k">>, <<"v2">>)),
        ?assertEqual(exists, vonak:put_new(Dbi, <<"k">>, <<"v3">>)),
        ?assertEqual({ok, <<"v2">>}, vonak:get(Dbi, <<"k">>)),
        ?assertEqual(ok, vonak:put_new(Dbi, <<"n">>, <<"new">>)),
        ?assertEqual({ok, <<"new">>}, vonak:get(Dbi, <<"n">>)),
        %% Values are copies: they outlive later writes of their key.
        ?assertEqual(<<"v1">>, V1),
        ?assertEqual(not_found, vonak:delete(Dbi, <<"missing">>)),
        ?assertEqual(ok, vonak:delete(Dbi, <<"n">>)),
        ?assertEqual(not_found, vonak:get(Dbi, <<"n">>)),
        ?assertEqual(not_found, vonak:delete(Dbi, <<"n">>)),
        %% delete/2 flattens an iolist key.
        ok = vonak:put(Dbi, <<"abc">>, <<"x">>),
        ?assertEqual(ok, vonak:delete(Dbi, [<<"ab">>, $c])),
        ?assertEqual(not_found, vonak:get(Dbi, <<"abc">>)),
        %% Large values go to overflow pages and come back whole.
        Big = << <<(I rem 251)>> || I <- lists:seq(1, 100000) >>,
        ok = vonak:put(Dbi, <<"big">>, Big),
        ?assertEqual({ok, Big}, vonak:get(Dbi, <<"big">>))
    end).

drop_test() ->
    with_env([{max_dbs, 2}], fun(Env, _) ->
        {ok, Dbi} = db(Env, <<"d">>, [create]),
        [ok = vonak:put(Dbi, <<I:32>>, <<I:32>>) || I <- lists:seq(1, 100)],
        ?assertEqual(ok, vonak:drop(Dbi)),
        ?assertEqual([], entries(Env, Dbi)),
        ?assertEqual(not_found, vonak:get(Dbi, <<1:32>>)),
        ok = vonak:put(Dbi, <<"again">>, <<"v">>),
        ?assertEqual({ok, <<"v">>}, vonak:get(Dbi, <<"again">>)),
        %% The database is still there for a new open.
        {ok, Dbi2} = db(Env, <<"d">>, []),
        ?assertEqual({ok, <<"v">>}, vonak:get(Dbi2, <<"again">>))
    end).

%% The records of the named databases live in the unnamed one: a drop of
%% the unnamed database empties its own entries and keeps every named
%% database, before and after a reopen. The rows vary the plain entries:
%% many pages of them, values of a record's size (one a copy of a record's
%% bytes), and values on overflow pages.
drop_unnamed_keeps_named_test_() ->
    Cases = [{"small values", fun(I) -> <<I:32>> end, 3000},
             {"values of a record's size", fun(I) -> <<I:384>> end, 600},
             {"values on overflow pages", fun(I) -> binary:copy(<<I>>, 10000) end, 40}],
    [{Desc, fun() -> drop_unnamed(Value, N) end} || {Desc, Value, N} <- Cases].

drop_unnamed(Value, N) ->
    Dir = tmpdir(),
    {Env, _} = open(Dir, [{max_dbs, 4}, no_sync]),
    Main = db(Env),
    {ok, Users} = db(Env, <<"users">>, [create]),
    {ok, Tags} = db(Env, <<"tags">>, [create, dup_sort]),
    ok = vonak:put(Users, <<"alice">>, <<"admin">>),
    [ok = vonak:put(Tags, <<"alice">>, T) || T <- [<<"dev">>, <<"ops">>]],
    %% Plain keys before, between and after the records' names.
    [ok = vonak:put(Main, <<P/binary, I:32>>, Value(I))
     || I <- lists:seq(1, N), P <- [<<"a">>, <<"tb">>, <<"zz">>]],
    {ok, Record} = vonak:get(Main, <<"users">>),
    ok = vonak:put(Main, <<"fake">>, Record),
    Records = [<<"tags">>, <<"users">>],
    ?assertEqual(ok, vonak:drop(Main)),
    ?assertEqual(Records, [K || {K, _} <- entries(Env, Main)]),
    ?assertEqual({ok, <<"admin">>}, vonak:get(Users, <<"alice">>)),
    ?assertEqual([{<<"alice">>, <<"dev">>}, {<<"alice">>, <<"ops">>}], entries(Env, Tags)),
    ok = vonak:put(Users, <<"bob">>, <<"guest">>),
    ok = vonak:put(Main, <<"k">>, <<"v">>),
    ok = vonak:env_close(Env),

    {Env2, _} = open(Dir, [{max_dbs, 4}, no_sync]),
    Main2 = db(Env2),
    {ok, Users2} = db(Env2, <<"users">>, []),
    {ok, Tags2} = db(Env2, <<"tags">>, [dup_sort]),
    ?assertEqual([{<<"alice">>, <<"admin">>}, {<<"bob">>, <<"guest">>}], entries(Env2, Users2)),
    ?assertEqual([{<<"alice">>, <<"dev">>}, {<<"alice">>, <<"ops">>}], entries(Env2, Tags2)),
    ?assertEqual([<<"k">> | Records], [K || {K, _} <- entries(Env2, Main2)]),
    %% Dropped again with no plain entry but one; a named drop leaves the
    %% other named database alone.
    ?assertEqual(ok, vonak:drop(Main2)),
    ?assertEqual(Records, [K || {K, _} <- entries(Env2, Main2)]),
    ?assertEqual(ok, vonak:drop(Users2)),
    ?assertEqual([], entries(Env2, Users2)),
    ?assertEqual([{<<"alice">>, <<"dev">>}, {<<"alice">>, <<"ops">>}], entries(Env2, Tags2)),
    ok = vonak:env_close(Env2),
    rmdir(Dir).

%% A dup_sort unnamed database with no named ones: every value of every key
%% goes, and the database takes new entries.
drop_unnamed_dup_sort_test() ->
    with_env([no_sync], fun(Env, _) ->
        {ok, Main} = vonak:db_open(Env, [dup_sort]),
        [ok = vonak:put(Main, <<K:16>>, <<V:384>>) || K <- lists:seq(1, 300), V <- [1, 2, 3]],
        ?assertEqual(ok, vonak:drop(Main)),
        ?assertEqual([], entries(Env, Main)),
        ok = vonak:put(Main, <<"k">>, <<"v">>),
        ?assertEqual([{<<"k">>, <<"v">>}], entries(Env, Main))
    end).

%% Keys LMDB refuses give the error term and leave no transaction (and no
%% writer lock) behind: the next write, made by another process, goes on.
%% LMDB looks up a key over its maximum size without complaint.
%% A key LMDB cannot store, empty or over 511 bytes, gets the same answer
%% on every path, a read or a delete as a write, and leaves no transaction
%% open behind it.
bad_key_size_test_() ->
    {Env, Dir} = open([no_sync]),
    Dbi = db(Env),
    Long = binary:copy(<<"k">>, 512),
    InTxn = fun(F) ->
                    {ok, T} = vonak:txn_begin(Env, 5000),
                    try F(T) after vonak:txn_abort(T) end
            end,
    InSnap = fun(F) -> {ok, R} = vonak:read_transaction(Env, F), R end,
    Cases = [{"put", fun(K) -> vonak:put(Dbi, K, <<"v">>) end},
             {"put_new", fun(K) -> vonak:put_new(Dbi, K, <<"v">>) end},
             {"get", fun(K) -> vonak:get(Dbi, K) end},
             {"delete", fun(K) -> vonak:delete(Dbi, K) end},
             {"delete of a value", fun(K) -> vonak:delete(Dbi, K, <<"v">>) end},
             {"async_put", fun(K) -> aput(Dbi, K, <<"v">>) end},
             {"async_get", fun(K) -> aget(Dbi, K) end},
             {"txn_put", fun(K) -> InTxn(fun(T) -> vonak:txn_put(T, Dbi, K, <<"v">>) end) end},
             {"txn_get", fun(K) -> InTxn(fun(T) -> vonak:txn_get(T, Dbi, K) end) end},
             {"txn_delete", fun(K) -> InTxn(fun(T) -> vonak:txn_delete(T, Dbi, K) end) end},
             {"update_get", fun(K) -> vonak:update_get(Dbi, K, 5000) end},
             {"ro_txn_get", fun(K) -> InSnap(fun(S) -> vonak:ro_txn_get(S, Dbi, K) end) end},
             {"cursor set", fun(K) -> InSnap(fun(S) -> {ok, C} = vonak:ro_txn_cursor_open(S, Dbi),
                                                      vonak:ro_cursor_get(C, {set, K}) end) end}],
    {setup, fun() -> ok end,
     fun(_) -> vonak:env_close(Env), rmdir(Dir) end,
     [{Desc ++ ", " ++ KDesc,
       fun() ->
           ?assertEqual(?BAD_VALSIZE, Call(Key)),
           ?assertEqual(ok, in_process(fun() -> vonak:put(Dbi, <<"after">>, <<"ok">>) end)),
           ?assertEqual(ok, aput(Dbi, <<"after">>, <<"ok">>))
       end}
      || {Desc, Call} <- Cases, {KDesc, Key} <- [{"empty key", <<>>}, {"key over 511 bytes", Long}]]}.

map_full_test_() ->
    Fill = fun(Put) ->
                   Value = binary:copy(<<1>>, 1000),
                   lists:foldl(fun(I, ok) -> Put(<<I:32>>, Value); (_, Err) -> Err end,
                               ok, lists:seq(1, 1000))
           end,
    [{Desc, fun() ->
                with_env([{map_size, 65536}], fun(Env, _) ->
                    Dbi = db(Env),
                    ?assertEqual(?MAP_FULL, Fill(fun(K, V) -> Put(Dbi, K, V) end)),
                    %% What was stored before is intact and readable.
                    ?assertEqual({ok, binary:copy(<<1>>, 1000)}, vonak:get(Dbi, <<1:32>>)),
                    ?assertEqual(ok, vonak:delete(Dbi, <<1:32>>))
                end)
            end}
     || {Desc, Put} <- [{"direct", fun vonak:put/3}, {"queued", fun vonak_test_util:aput/3}]].

dup_sort_test() ->
    with_env([{max_dbs, 2}], fun(Env, _) ->
        {ok, Dbi} = db(Env, <<"dups">>, [create, dup_sort]),
        ok = vonak:put(Dbi, <<"k">>, <<"b">>),
        ok = aput(Dbi, <<"k">>, <<"c">>),
        ok = vonak:put(Dbi, <<"k">>, <<"a">>),
        %% A pair that is already there is not added again.
        ok = vonak:put(Dbi, <<"k">>, <<"b">>),
        ok = vonak:put(Dbi, <<"other">>, <<"z">>),
        ?assertEqual([{<<"k">>, <<"a">>}, {<<"k">>, <<"b">>}, {<<"k">>, <<"c">>},
                      {<<"other">>, <<"z">>}], entries(Env, Dbi)),
        %% get gives the first value of the key.
        ?assertEqual({ok, <<"a">>}, vonak:get(Dbi, <<"k">>)),
        ?assertEqual({ok, <<"a">>}, aget(Dbi, <<"k">>)),
        ?assertEqual(exists, vonak:put_new(Dbi, <<"k">>, <<"d">>)),
        %% delete removes every value of the key.
        ?assertEqual(ok, vonak:delete(Dbi, <<"k">>)),
        ?assertEqual(not_found, vonak:get(Dbi, <<"k">>)),
        ?assertEqual([{<<"other">>, <<"z">>}], entries(Env, Dbi))
    end).

%% A database is opened with the flags it has: other persistent flags
%% answer incompatible, naming both sets, through the strict call and the
%% lenient one; create does not count.
stored_flags_test() ->
    with_env([{max_dbs, 4}], fun(Env, _) ->
        {ok, _} = db(Env, <<"plain">>, [create]),
        {ok, _} = db(Env, <<"dups">>, [create, dup_sort]),
        Table = [{<<"plain">>, [dup_sort], "[none]", "[dup_sort]"},
                 {<<"plain">>, [create, reverse_key], "[none]", "[reverse_key]"},
                 {<<"dups">>, [], "[dup_sort]", "[none]"},
                 {<<"dups">>, [dup_sort, reverse_dup], "[dup_sort]", "[dup_sort, reverse_dup]"}],
        [begin
             Text = "the database has the flags " ++ Has ++ ", the open asked for " ++ Asked,
             ?assertEqual({Name, Flags, {error, {incompatible, Text}}}, {Name, Flags, db(Env, Name, Flags)}),
             ?assertEqual({Name, Flags, {error, {incompatible, Text}}}, {Name, Flags, vonak:db_open(Env, Name, Flags)})
         end || {Name, Flags, Has, Asked} <- Table],
        %% The stored flags open it, again and again, with or without create.
        {ok, Dups} = vonak:db_open(Env, <<"dups">>, [dup_sort]),
        {ok, _} = vonak:db_open(Env, <<"dups">>, [create, dup_sort]),
        {ok, Plain} = vonak:db_open(Env, <<"plain">>, []),
        ok = vonak:put(Plain, <<"k">>, <<"1">>),
        ok = vonak:put(Plain, <<"k">>, <<"2">>),
        ?assertEqual([{<<"k">>, <<"2">>}], entries(Env, Plain)),
        ok = vonak:put(Dups, <<"k">>, <<"1">>),
        ok = vonak:put(Dups, <<"k">>, <<"2">>),
        ?assertEqual([{<<"k">>, <<"1">>}, {<<"k">>, <<"2">>}], entries(Env, Dups))
    end).

%% The unnamed database of an environment that may hold named ones keeps
%% its order and duplicates, whatever is asked: the strict call raises
%% badarg, the lenient one answers incompatible, the VM stays up, and the
%% named databases are still found after a reopen. Without named databases
%% an empty unnamed database takes the flags.
unnamed_db_flags_test_() ->
    Flags = [dup_sort, reverse_key, reverse_dup, dup_fixed, integer_key, integer_dup],
    [{atom_to_list(F), fun() ->
         Dir = tmpdir(),
         {Env, _} = open(Dir, [{max_dbs, 2}]),
         {ok, Named} = db(Env, <<"ab">>, [create]),
         ok = vonak:put(Named, <<"k">>, <<"v">>),
         ?assertMatch({error, {incompatible, "the unnamed database holds the records of the named ones" ++ _}},
                      db(Env, <<>>, [F])),
         try vonak:db_open(Env, [F]) of
             R -> erlang:error({no_badarg, R})
         catch
             error:badarg:Stack ->
                 #{3 := Text} = vonak:format_error(badarg, Stack),
                 ?assertNotEqual(nomatch, string:find(lists:flatten(Text), "cannot change"))
         end,
         ok = vonak:env_close(Env),
         {Env2, _} = open(Dir, [{max_dbs, 2}]),
         {ok, Named2} = db(Env2, <<"ab">>, []),
         ?assertEqual({ok, <<"v">>}, vonak:get(Named2, <<"k">>)),
         ?assertMatch({ok, _}, vonak:db_open(Env2, [])),
         ok = vonak:env_close(Env2),
         rmdir(Dir)
     end} || F <- Flags] ++
    [{"without named databases, and files that carry the flag", fun() ->
         Dir = tmpdir(),
         {Env, _} = open(Dir, []),
         {ok, Main} = db(Env, <<>>, [dup_sort]),
         ok = vonak:put(Main, <<"k">>, <<"1">>),
         ok = vonak:put(Main, <<"k">>, <<"2">>),
         %% Once it holds data, it is opened with its flags.
         ?assertMatch({error, {incompatible, _}}, db(Env, <<>>, [])),
         ok = vonak:env_close(Env),
         %% A file whose unnamed database carries a flag stays readable,
         %% with max_dbs too, through the flags it has.
         {Env2, _} = open(Dir, [{max_dbs, 2}]),
         {ok, Main2} = vonak:db_open(Env2, [dup_sort]),
         ?assertEqual([{<<"k">>, <<"1">>}, {<<"k">>, <<"2">>}], entries(Env2, Main2)),
         ok = vonak:env_close(Env2),
         rmdir(Dir)
     end}].

%% Direct writes run on the calling scheduler or move to a dirty one by
%% their durability and size; either way the answers are the same. Each
%% durability with values below, at and past the size bound of the
%% calling scheduler (64 KiB), and batches below and past its 64
%% operations, whose failures are reported at their position.
direct_write_paths_test_() ->
    [{lists:flatten(io_lib:format("~p, ~b-byte values", [Opts, Size])), fun() ->
        with_env(Opts, fun(Env, _) ->
            Dbi = db(Env),
            V = binary:copy(<<"v">>, Size),
            ?assertEqual(ok, vonak:put(Dbi, <<"k">>, V)),
            ?assertEqual(exists, vonak:put_new(Dbi, <<"k">>, <<"other">>)),
            ?assertEqual(ok, vonak:put_new(Dbi, <<"n">>, V)),
            ?assertEqual({ok, V}, vonak:get(Dbi, <<"k">>)),
            ?assertEqual(ok, vonak:delete(Dbi, [<<"k">>])),
            ?assertEqual(not_found, vonak:delete(Dbi, <<"k">>)),
            ?assertEqual(not_found, vonak:delete(Dbi, <<"n">>, <<"other">>)),
            ?assertEqual(ok, vonak:delete(Dbi, <<"n">>, V)),
            ?assertEqual(ok, vonak:put_new(Dbi, <<"n">>, V)),
            Batch = fun(N) -> [{put, Dbi, <<I:32>>, V} || I <- lists:seq(1, N)] end,
            Small = Batch(2),
            Large = Batch(65),
            ?assertEqual({error, {3, exists}}, vonak:write(Env, Small ++ [{put_new, Dbi, <<"n">>, V}])),
            ?assertEqual({error, {66, exists}}, vonak:write(Env, Large ++ [{put_new, Dbi, <<"n">>, V}])),
            ?assertEqual(not_found, vonak:get(Dbi, <<1:32>>)),
            ?assertEqual(ok, vonak:write(Env, Small)),
            ?assertEqual({ok, V}, vonak:get(Dbi, <<2:32>>)),
            ?assertEqual(ok, vonak:write(Env, Large)),
            ?assertEqual({ok, V}, vonak:get(Dbi, <<65:32>>)),
            ?assertEqual(ok, vonak:drop(Dbi)),
            ?assertEqual(not_found, vonak:get(Dbi, <<"n">>)),
            ?assertEqual(ok, vonak:write(Env, [{put, Dbi, <<"a">>, V}, {drop, Dbi}, {put, Dbi, <<"b">>, V}])),
            ?assertEqual([<<"b">>], [K || {K, _} <- entries(Env, Dbi)])
        end)
      end}
     || Opts <- [[], [no_sync], [write_map, map_async], [no_meta_sync]],
        Size <- [100, 64 * 1024 - 4, 1024 * 1024]].

%% --- argument checks and closed environments --------------------------------

%% Every call: good arguments on a closed environment give env_closed (a
%% queued call at once, with no message after); a wrong argument gives
%% badarg, on a closed environment as well.
refusals_test_() ->
    {Env, Dbi} = closed_env(),
    K = <<"k">>,
    V = <<"v">>,
    Direct = [{"put", fun() -> vonak:put(Dbi, K, V) end,
               [fun() -> vonak:put(Dbi, "k", V) end,
                fun() -> vonak:put(Dbi, [K], V) end,
                fun() -> vonak:put(Dbi, K, "v") end,
                fun() -> vonak:put(Env, K, V) end]},
              {"put_new", fun() -> vonak:put_new(Dbi, K, V) end,
               [fun() -> vonak:put_new(Dbi, "k", V) end,
                fun() -> vonak:put_new(Dbi, K, [V]) end,
                fun() -> vonak:put_new(self(), K, V) end]},
              {"get", fun() -> vonak:get(Dbi, K) end,
               [fun() -> vonak:get(Dbi, "k") end,
                fun() -> vonak:get(Dbi, [K]) end,
                fun() -> vonak:get(Env, K) end]},
              {"delete", fun() -> vonak:delete(Dbi, [K]) end,
               [fun() -> vonak:delete(Dbi, k) end,
                fun() -> vonak:delete(Dbi, [K, 256]) end,
                fun() -> vonak:delete(Env, K) end]},
              {"drop", fun() -> vonak:drop(Dbi) end,
               [fun() -> vonak:drop(Env) end]}],
    Queued = [{"async_put", fun(R) -> vonak:nif_async_put(R, Dbi, K, V) end,
               [fun(R) -> vonak:nif_async_put(R, Dbi, "k", V) end,
                fun(R) -> vonak:nif_async_put(R, Dbi, K, [V]) end,
                fun(R) -> vonak:nif_async_put(R, Env, K, V) end,
                fun(_) -> vonak:nif_async_put(not_a_ref, Dbi, K, V) end]},
              {"async_get", fun(R) -> vonak:nif_async_get(R, Dbi, K) end,
               [fun(R) -> vonak:nif_async_get(R, Dbi, [K]) end,
                fun(R) -> vonak:nif_async_get(R, Env, K) end,
                fun(_) -> vonak:nif_async_get(not_a_ref, Dbi, K) end]},
              {"db_open", fun(R) -> vonak:nif_db_open(R, Env, <<"x">>, [create]) end,
               [fun(R) -> vonak:nif_db_open(R, Dbi, <<>>, []) end,
                fun(R) -> vonak:nif_db_open(R, Env, <<>>, [1]) end]}],
    [{Name ++ ": env_closed", ?_assertEqual({error, env_closed}, Good())}
     || {Name, Good, _} <- Direct]
    ++ [{Name ++ ": badarg", ?_assertError(badarg, Bad())} || {Name, _, Bads} <- Direct, Bad <- Bads]
    ++ [{Name ++ ": env_closed at once",
         fun() ->
             {Ref, Now} = queue(Good),
             ?assertEqual({error, env_closed}, Now),
             ?assert(no_reply(Ref))
         end} || {Name, Good, _} <- Queued]
    ++ [{Name ++ ": badarg", ?_assertError(badarg, Bad(make_ref()))}
        || {Name, _, Bads} <- Queued, Bad <- Bads].

%% --- queued calls -------------------------------------------------------------

%% Replies from one process's queued calls arrive in call order, and each
%% get sees the puts queued before it.
queued_order_test() ->
    with_env([no_sync], fun(Env, _) ->
        Dbi = db(Env),
        N = 500,
        Calls = lists:append(
                  [[{queue(fun(R) -> vonak:nif_async_put(R, Dbi, <<(I rem 50):32>>, <<I:32>>) end),
                     ok},
                    {queue(fun(R) -> vonak:nif_async_get(R, Dbi, <<(I rem 50):32>>) end),
                     {ok, <<I:32>>}}]
                   || I <- lists:seq(1, N)]),
        [ok = Now || {{_, Now}, _} <- Calls],
        Expected = [{Ref, Result} || {{Ref, _}, Result} <- Calls],
        ?assertEqual(Expected, replies_in_arrival_order(2 * N, [])),
        ?assertEqual(not_found, aget(Dbi, <<"missing">>)),
        %% Once a queued put is answered, a direct get anywhere sees it.
        ok = aput(Dbi, <<"seen">>, <<"by all">>),
        ?assertEqual({ok, <<"by all">>}, in_process(fun() -> vonak:get(Dbi, <<"seen">>) end)),
        ?assertEqual({ok, <<N:32>>}, vonak:get(Dbi, <<(N rem 50):32>>))
    end).

%% A caller that lets go of its Env and Dbi right after queuing still gets
%% every reply: the operations keep the handles alive until answered. The
%% Dbi of a queued open then keeps the environment open by itself.
dropped_handles_test() ->
    Dir = tmpdir(),
    {Open, Refs} = queue_and_forget(Dir, 200),
    gc(),
    {ok, Dbi} = receive {vonak, Open, O} -> O after ?REPLY_TIMEOUT -> erlang:error(no_open_reply) end,
    Results = [receive {vonak, R, Res} -> Res after ?REPLY_TIMEOUT -> {no_reply, R} end
               || R <- Refs],
    ?assertEqual(lists:duplicate(200, ok) ++ [{ok, <<199:32>>}], Results),
    gc(),
    ?assertEqual({ok, <<100:32>>}, vonak:get(Dbi, <<100:32>>)),
    ?assertEqual(ok, vonak:env_close_by_name(Dir)),
    ?assertEqual({error, env_closed}, vonak:get(Dbi, <<100:32>>)),
    rmdir(Dir).

queue_and_forget(Dir, N) ->
    %% Synced commits keep the queue busy while the caller collects.
    {Env, _} = open(Dir, []),
    Dbi = db(Env),
    {Open, ok} = queue(fun(R) -> vonak:nif_db_open(R, Env, <<>>, []) end),
    Puts = [begin {R, ok} = queue(fun(R) -> vonak:nif_async_put(R, Dbi, <<I:32>>, <<I:32>>) end), R end
            || I <- lists:seq(0, N - 1)],
    {Get, ok} = queue(fun(R) -> vonak:nif_async_get(R, Dbi, <<(N - 1):32>>) end),
    {Open, Puts ++ [Get]}.

%% A Dbi alone keeps its environment open; once the environment is closed
%% the Dbi is refused.
dbi_keeps_env_test() ->
    Dir = tmpdir(),
    Dbi = (fun() -> {Env, _} = open(Dir, []), db(Env) end)(),
    gc(),
    ok = vonak:put(Dbi, <<"k">>, <<"v">>),
    ?assertEqual({ok, <<"v">>}, aget(Dbi, <<"k">>)),
    ?assertEqual(ok, vonak:env_close_by_name(Dir)),
    ?assertEqual({error, env_closed}, vonak:get(Dbi, <<"k">>)),
    ?assertEqual({now, {error, env_closed}}, aget(Dbi, <<"k">>)),
    rmdir(Dir).

%% An environment reopened read-only: databases open without a write
%% transaction, reads work both ways, writes are refused by LMDB.
read_only_test() ->
    Dir = tmpdir(),
    {Env, _} = open(Dir, [{max_dbs, 2}]),
    {ok, Named} = db(Env, <<"named">>, [create]),
    ok = vonak:put(Named, <<"k">>, <<"named">>),
    ok = vonak:put(db(Env), <<"k">>, <<"main">>),
    ok = vonak:env_close(Env),

    {Ro, _} = open(Dir, [read_only, {max_dbs, 2}]),
    Main = db(Ro),
    {ok, Named2} = db(Ro, <<"named">>, []),
    ?assertEqual({ok, <<"main">>}, vonak:get(Main, <<"k">>)),
    ?assertEqual({ok, <<"named">>}, aget(Named2, <<"k">>)),
    ?assertEqual(not_found, aget(Named2, <<"missing">>)),
    ?assertMatch({error, {_, _}}, db(Ro, <<"other">>, [create])),
    Refused = {error, {eacces, "Permission denied"}},
    ?assertEqual(Refused, vonak:put(Main, <<"k">>, <<"v">>)),
    ?assertEqual(Refused, aput(Main, <<"k">>, <<"v">>)),
    ?assertEqual(Refused, vonak:delete(Main, <<"k">>)),
    ?assertEqual({ok, <<"main">>}, vonak:get(Main, <<"k">>)),
    ok = vonak:env_close(Ro),
    rmdir(Dir).

%% --- concurrency ----------------------------------------------------------------

-define(WORKERS, 24).

%% Many processes read and write, directly and through the queue, while
%% another process closes the environment. Every call answers something its
%% function may answer, every queued call that returned ok is answered
%% exactly once, and the VM goes on.
close_under_load_test_() ->
    Closers = [{"env_close", fun(Env, _) -> ok = vonak:env_close(Env) end},
               {"env_close_by_name", fun(_, Dir) -> ok = vonak:env_close_by_name(Dir) end},
               {"three env_close at once",
                fun(Env, _) ->
                        Ms = [spawn_monitor(fun() -> exit({closed, vonak:env_close(Env)}) end)
                              || _ <- lists:seq(1, 3)],
                        [receive {'DOWN', M, process, P, R} -> {closed, ok} = R
                         after ?REPLY_TIMEOUT -> erlang:error(close_stuck) end
                         || {P, M} <- Ms]
                end}],
    {timeout, 60, [{Desc, fun() -> close_under_load(Close) end} || {Desc, Close} <- Closers]}.

close_under_load(Close) ->
    {Env, Dir} = open([{max_dbs, 2}, no_sync]),
    Main = db(Env),
    {ok, Named} = db(Env, <<"named">>, [create]),
    Test = self(),
    Workers = [spawn_monitor(fun() -> worker(Test, I, {Env, Main, Named}) end)
               || I <- lists:seq(1, ?WORKERS)],
    %% Close once every worker is under way.
    [receive {running, P} -> ok after ?REPLY_TIMEOUT -> erlang:error(worker_not_running) end
     || {P, _} <- Workers],
    Close(Env, Dir),
    Stats = [receive
                 {'DOWN', M, process, P, {done, S}} -> S;
                 {'DOWN', M, process, P, Other} -> erlang:error({worker_failed, Other})
             after 30000 -> erlang:error(worker_stuck)
             end || {P, M} <- Workers],
    %% Some calls ran before the close and every worker saw the close.
    ?assert(lists:sum([Ok || {Ok, _} <- Stats]) > 0),
    ?assertEqual({error, env_closed}, vonak:put(Main, <<"k">>, <<"v">>)),
    rmdir(Dir),
    %% The VM and the library carry on.
    with_env([], fun(E, _) ->
        D = db(E),
        ok = vonak:put(D, <<"k">>, <<"v">>),
        ?assertEqual({ok, <<"v">>}, aget(D, <<"k">>))
    end).

%% Loops over direct and queued calls until both kinds have been refused
%% with env_closed, then collects the replies it is owed.
worker(Test, I, Ctx) ->
    {Ok, Closed} = worker_loop(I, Ctx, 0, 0, #{}, {false, false}, 20),
    Test ! {running, self()},
    worker_loop(I, Ctx, Ok, Closed, #{}, {false, false}, infinity).

worker_loop(_, _, Ok, Closed, Pending, {true, true}, _) ->
    collect(Pending, Ok, Closed);
worker_loop(_, _, Ok, Closed, Pending, _, 0) ->
    collect_counts(Pending, Ok, Closed);
worker_loop(I, Ctx, Ok, Closed, Pending, Seen, Left) when map_size(Pending) >= 64 ->
    {Ok1, Closed1} = collect_counts(Pending, Ok, Closed),
    worker_loop(I, Ctx, Ok1, Closed1, #{}, Seen, Left);
worker_loop(I, {Env, Main, Named} = Ctx, Ok, Closed, Pending, {SeenDirect, SeenQueued}, Left) ->
    N = Ok + Closed,
    Dbi = case N rem 2 of 0 -> Main; 1 -> Named end,
    Key = <<I:16, (N rem 100):16>>,
    Direct = case N rem 4 of
                 0 -> vonak:put(Dbi, Key, <<N:32>>);
                 1 -> vonak:get(Dbi, Key);
                 2 -> vonak:delete(Dbi, Key);
                 3 -> vonak:put_new(Dbi, Key, <<N:32>>)
             end,
    direct_allowed(Direct) orelse exit({bad_direct_result, Direct}),
    Ref = make_ref(),
    Queued = case N rem 3 of
                 _ when N rem 97 =:= 0 -> vonak:nif_db_open(Ref, Env, <<"named">>, []);
                 0 -> vonak:nif_async_put(Ref, Dbi, Key, <<N:32>>);
                 _ -> vonak:nif_async_get(Ref, Dbi, Key)
             end,
    Pending1 = case Queued of
                   ok -> Pending#{Ref => true};
                   {error, env_closed} -> Pending;
                   _ -> exit({bad_queue_result, Queued})
               end,
    DirectClosed = Direct =:= {error, env_closed},
    QueuedClosed = Queued =:= {error, env_closed},
    worker_loop(I, Ctx, Ok + count(not DirectClosed) + count(not QueuedClosed),
                Closed + count(DirectClosed) + count(QueuedClosed), Pending1,
                {SeenDirect orelse DirectClosed, SeenQueued orelse QueuedClosed}, dec(Left)).

dec(infinity) -> infinity;
dec(N) -> N - 1.

count(true) -> 1;
count(false) -> 0.

direct_allowed(ok) -> true;
direct_allowed(not_found) -> true;
direct_allowed(exists) -> true;
direct_allowed({ok, <<_:32>>}) -> true;
direct_allowed({error, env_closed}) -> true;
direct_allowed(_) -> false.

reply_allowed(ok) -> true;
reply_allowed(not_found) -> true;
reply_allowed({ok, <<_:32>>}) -> true;
reply_allowed({ok, Dbi}) -> is_reference(Dbi);
reply_allowed({error, env_closed}) -> true;
reply_allowed(_) -> false.

collect(Pending, Ok, Closed) ->
    {Ok1, Closed1} = collect_counts(Pending, Ok, Closed),
    %% Nothing is answered twice.
    receive {vonak, _, _} = Extra -> exit({extra_reply, Extra})
    after 100 -> exit({done, {Ok1, Closed1}})
    end.

collect_counts(Pending, Ok, Closed) when map_size(Pending) =:= 0 ->
    {Ok, Closed};
collect_counts(Pending, Ok, Closed) ->
    receive
        {vonak, Ref, Result} when is_map_key(Ref, Pending) ->
            reply_allowed(Result) orelse exit({bad_reply, Result}),
            C = count(Result =:= {error, env_closed}),
            collect_counts(maps:remove(Ref, Pending), Ok + 1 - C, Closed + C);
        {vonak, _, _} = Extra ->
            exit({unexpected_reply, Extra})
    after ?REPLY_TIMEOUT ->
            exit({unanswered, map_size(Pending)})
    end.

%% Processes opening databases at once each get their own, all usable.
concurrent_db_open_test() ->
    with_env([{max_dbs, 16}], fun(Env, _) ->
        Ps = [spawn_monitor(
                fun() ->
                        Name = <<"db", I>>,
                        {ok, D} = db(Env, Name, [create]),
                        ok = vonak:put(D, <<"name">>, Name)
                end) || I <- lists:seq(1, 16)],
        [receive {'DOWN', M, process, P, normal} -> ok;
                 {'DOWN', M, process, P, R} -> erlang:error(R)
         after ?REPLY_TIMEOUT -> erlang:error(open_stuck) end || {P, M} <- Ps],
        [begin
             {ok, D} = db(Env, <<"db", I>>, []),
             ?assertEqual({ok, <<"db", I>>}, vonak:get(D, <<"name">>))
         end || I <- lists:seq(1, 16)]
    end).

%% --- synchronous calls ----------------------------------------------------------

%% The synchronous calls give what the reply would, with or without a
%% timeout; a badarg of the queued call is raised in the caller.
sync_calls_test_() ->
    {Env, Dir} = open([{max_dbs, 2}, no_sync]),
    Dbi = db(Env),
    {Closed, ClosedDbi} = closed_env(),
    Cases = [{"async_put", fun(T) -> vonak:async_put(Dbi, <<"k">>, <<"v">>, T) end, ok},
             {"async_get", fun(T) -> vonak:async_get(Dbi, <<"k">>, T) end, {ok, <<"v">>}},
             {"async_get missing", fun(T) -> vonak:async_get(Dbi, <<"none">>, T) end, not_found},
             {"db_open unnamed", fun(T) -> element(1, vonak:db_open(Env, [], T)) end, ok},
             {"db_open named", fun(T) -> element(1, vonak:db_open(Env, "named", [create], T)) end, ok},
             {"async_put closed", fun(T) -> vonak:async_put(ClosedDbi, <<"k">>, <<"v">>, T) end,
              {error, env_closed}},
             {"db_open closed", fun(T) -> vonak:db_open(Closed, [], T) end, {error, env_closed}}],
    Bad = [{"async_put", fun(T) -> vonak:async_put(Dbi, "k", <<"v">>, T) end},
           {"async_get", fun(T) -> vonak:async_get(Dbi, [<<"k">>], T) end},
           {"db_open", fun(T) -> vonak:db_open(Env, <<"x">>, [create, 1], T) end}],
    Timeouts = [infinity, 5000],
    {setup, fun() -> ok end,
     fun(_) -> vonak:env_close(Env), rmdir(Dir) end,
     [{inorder, [{lists:flatten([Desc, ", timeout ", io_lib:format("~p", [T])]), ?_assertEqual(Expected, Call(T))}
                 || {Desc, Call, Expected} <- Cases, T <- Timeouts]},
      [{Desc ++ " badarg", ?_assertError(badarg, Call(T))} || {Desc, Call} <- Bad, T <- Timeouts]]}.

%% Arguments the wrappers cannot pass on raise badarg, as the native
%% functions do, and queue nothing.
sync_calls_badarg_test() ->
    with_env([{max_dbs, 2}], fun(Env, _) ->
        Dbi = db(Env),
        K = <<"k">>,
        Cases = [fun() -> vonak:db_open(Env, foo, []) end,
                 fun() -> vonak:db_open(Env, <<"x">>, create) end,
                 fun() -> vonak:db_open(Env, [], soon) end,
                 fun() -> vonak:db_open(Env, [], -1) end,
                 fun() -> vonak:db_open(Env, <<"x">>, [create], -5) end,
                 fun() -> vonak:db_open(Env, <<"x">>, [create], 2.0) end,
                 fun() -> vonak:async_put(Dbi, K, <<"v">>, soon) end,
                 fun() -> vonak:async_put(Dbi, K, <<"v">>, -1) end,
                 fun() -> vonak:async_get(Dbi, K, soon) end,
                 fun() -> vonak:async_get(Dbi, K, -1) end],
        Got = [try Call() of R -> {returned, R} catch C:E -> {C, E} end || Call <- Cases],
        ?assertEqual([{error, badarg} || _ <- Cases], Got),
        ?assertEqual(not_found, vonak:get(Dbi, K)),
        ?assertEqual(?NOT_FOUND_TERM, db(Env, <<"x">>, []))
    end).

%% A database name is bytes: the synchronous open takes a binary as it is,
%% the same database as the queued call opens.
sync_db_open_binary_name_test() ->
    with_env([{max_dbs, 2}], fun(Env, _) ->
        Name = <<"caf", 233>>,
        {ok, D1} = vonak:db_open(Env, Name, [create]),
        ok = vonak:put(D1, <<"k">>, <<"v">>),
        {ok, D2} = db(Env, Name, []),
        ?assertEqual({ok, <<"v">>}, vonak:get(D2, <<"k">>))
    end).

%% A queued get reads in a read-only transaction on the worker: it sees the
%% queued write before it, and a write transaction that another handle of
%% the same file holds open does not hold it up (what that transaction
%% writes it sees once it is committed).
async_get_takes_no_writer_test() ->
    Dir = tmpdir(),
    {ok, E1} = vonak:env_open(Dir, []),
    {ok, E2} = vonak:env_open(Dir, []),
    {ok, D1} = vonak:db_open(E1, []),
    {ok, D2} = vonak:db_open(E2, []),
    ok = vonak:async_put(D1, <<"k">>, <<"1">>),
    {ok, Txn} = vonak:txn_begin(E2, ?REPLY_TIMEOUT),
    ok = vonak:txn_put(Txn, D2, <<"k">>, <<"2">>, ?REPLY_TIMEOUT),
    ?assertEqual({ok, <<"1">>}, vonak:async_get(D1, <<"k">>, 1000)),
    ok = vonak:txn_commit(Txn, ?REPLY_TIMEOUT),
    ?assertEqual({ok, <<"2">>}, vonak:async_get(D1, <<"k">>, ?REPLY_TIMEOUT)),
    ok = vonak:env_close(E1),
    ok = vonak:env_close(E2),
    rmdir(Dir).
