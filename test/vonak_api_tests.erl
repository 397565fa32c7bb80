%% The calls users make: the strict checks of the synchronous wrappers, and
%% the docs the shell shows for them.
-module(vonak_api_tests).

-include_lib("eunit/include/eunit.hrl").
-include_lib("kernel/include/eep48.hrl").
-include("../src/vonak_limits.hrl").

-import(vonak_test_util, [tmpdir/0, rmdir/1]).

%% --- strict wrappers ---------------------------------------------------------------

%% The cause a strict call raised badarg with, or what it answered.
outcome(Call) ->
    try Call() of
        Result -> {returned, Result}
    catch
        error:badarg:Stack ->
            [{vonak, _, _, Info} | _] = Stack,
            #{cause := Cause} = proplists:get_value(error_info, Info),
            Cause
    end.

%% Every strict check, through every arity of its wrappers. A bad term is
%% refused with the term in the cause, before anything is queued: the
%% environment a refused env_open names was never opened.
strict_checks_test_() ->
    {setup,
     fun() ->
             Dir = tmpdir(),
             {ok, Env} = vonak:env_open(Dir, [{max_dbs, 4}, no_sync], 5000),
             {ok, Dbi} = vonak:db_open(Env, []),
             ok = vonak:put(Dbi, <<"a">>, <<"1">>),
             {ok, Txn} = vonak:txn_begin(Env, 5000),
             {ok, Cur} = vonak:txn_cursor_open(Txn, Dbi, 5000),
             {ok, Snap} = vonak:ro_txn_begin(Env),
             {ok, RoCur} = vonak:ro_txn_cursor_open(Snap, Dbi),
             {Dir, Env, Cur, RoCur}
     end,
     fun({Dir, Env, _, _}) -> vonak:env_close(Env), rmdir(Dir) end,
     fun({_, Env, Cur, RoCur}) ->
             Fresh = fun() -> tmpdir() end,
             EnvOpens = [fun(D, O) -> vonak:env_open(D, O) end,
                         fun(D, O) -> vonak:env_open(D, O, infinity) end,
                         fun(D, O) -> vonak:env_open(D, O, 5000) end],
             DbOpens = [fun(F) -> vonak:db_open(Env, F) end,
                        fun(F) -> vonak:db_open(Env, <<"t">>, F) end,
                        fun(F) -> vonak:db_open(Env, F, 5000) end,
                        fun(F) -> vonak:db_open(Env, <<"t">>, F, infinity) end,
                        fun(F) -> vonak:db_open(Env, "t", F, 5000) end],
             CursorGets = [fun(Op) -> vonak:txn_cursor_get(Cur, Op) end,
                           fun(Op) -> vonak:txn_cursor_get(Cur, Op, 5000) end,
                           fun(Op) -> vonak:ro_cursor_get(RoCur, Op) end],
             Options = [{[{mapsize, 4096}, no_sync, {maxdbs, 2}], {unknown_option, {mapsize, 4096}}},
                        {[no_sync, {maxdbs, 2}], {unknown_option, {maxdbs, 2}}},
                        {[nosync], {unknown_option, nosync}},
                        {[{maxreaders, 10}], {unknown_option, {maxreaders, 10}}},
                        {[{max_readers, 0}], {bad_value, {max_readers, 0}}},
                        {[{max_readers, 1 bsl 32}], {bad_value, {max_readers, 1 bsl 32}}},
                        {[{max_readers, many}], {bad_value, {max_readers, many}}},
                        {[{map_size, 0}], {bad_value, {map_size, 0}}},
                        {[{map_size, -1}], {bad_value, {map_size, -1}}},
                        {[{map_size, 1 bsl 64}], {bad_value, {map_size, 1 bsl 64}}},
                        {[{map_size, 1 bsl 63}], {bad_value, {map_size, 1 bsl 63}}},
                        {[{map_size, 1.0e6}], {bad_value, {map_size, 1.0e6}}},
                        {[{map_size, "4096"}], {bad_value, {map_size, "4096"}}},
                        {[{max_dbs, -1}], {bad_value, {max_dbs, -1}}},
                        {[{max_dbs, 4294967294}], {bad_value, {max_dbs, 4294967294}}},
                        {[{max_dbs, 40000000}], {bad_value, {max_dbs, 40000000}}},
                        {[{max_dbs, 33554433}], {bad_value, {max_dbs, 33554433}}},
                        {[{max_dbs, 1 bsl 32}], {bad_value, {max_dbs, 1 bsl 32}}},
                        {[{max_dbs, two}], {bad_value, {max_dbs, two}}},
                        {[{txn_warn_ms, 0}], {bad_value, {txn_warn_ms, 0}}},
                        {[{txn_warn_ms, 1 bsl 32}], {bad_value, {txn_warn_ms, 1 bsl 32}}},
                        {[{txn_warn_ms, soon}], {bad_value, {txn_warn_ms, soon}}},
                        {[{txn_warn_ms, 1.5}], {bad_value, {txn_warn_ms, 1.5}}},
                        {[42], {unknown_option, 42}},
                        {[{map_size}], {unknown_option, {map_size}}},
                        {[{map_size, 4096, 1}], {unknown_option, {map_size, 4096, 1}}},
                        {[<<"no_sync">>], {unknown_option, <<"no_sync">>}},
                        {[no_sync | no_subdir], {not_a_list, no_subdir}},
                        {no_sync, {not_a_list, no_sync}}],
             Flags = [{[create, dupsort], {unknown_flag, dupsort}},
                      {[dup], {unknown_flag, dup}},
                      {["create"], {unknown_flag, "create"}},
                      {[create, 1], {unknown_flag, 1}},
                      {[create | dup_sort], {not_a_list, dup_sort}}],
             Ops = [{nxt, {unknown_cursor_op, nxt}},
                    {get_both, {unknown_cursor_op, get_both}},
                    {get_both_range, {unknown_cursor_op, get_both_range}},
                    {set, {unknown_cursor_op, set}},
                    {set_range, {unknown_cursor_op, set_range}},
                    {7, {unknown_cursor_op, 7}},
                    {{next}, {unknown_cursor_op, {next}}},
                    {{get, <<"a">>}, {unknown_cursor_op, {get, <<"a">>}}},
                    {{set, <<"a">>, <<"1">>}, {unknown_cursor_op, {set, <<"a">>, <<"1">>}}},
                    {{set, "a"}, {bad_value, {set, "a"}}},
                    {{set_range, 1}, {bad_value, {set_range, 1}}},
                    {{get_both, <<"a">>}, {unknown_cursor_op, {get_both, <<"a">>}}},
                    {{get_both_range, <<"a">>, <<"1">>, x},
                     {unknown_cursor_op, {get_both_range, <<"a">>, <<"1">>, x}}},
                    {{get_both, "a", <<"1">>}, {bad_value, {get_both, "a", <<"1">>}}},
                    {{get_both, <<"a">>, 1}, {bad_value, {get_both, <<"a">>, 1}}},
                    {{get_both_range, a, b}, {bad_value, {get_both_range, a, b}}}],
             [{lists:flatten(io_lib:format("env_open ~0p", [O])),
               fun() ->
                       [begin
                            D = Fresh(),
                            ?assertEqual(Cause, outcome(fun() -> Open(D, O) end)),
                            ?assertEqual({error, not_found}, vonak:env_close_by_name(D)),
                            rmdir(D)
                        end || Open <- EnvOpens]
               end} || {O, Cause} <- Options] ++
             [{lists:flatten(io_lib:format("db_open ~0p", [F])),
               fun() -> [?assertEqual(Cause, outcome(fun() -> Open(F) end)) || Open <- DbOpens] end}
              || {F, Cause} <- Flags] ++
             [{lists:flatten(io_lib:format("db_open/4 flags ~0p", [foo])),
               ?_assertEqual({not_a_list, foo}, outcome(fun() -> vonak:db_open(Env, <<"t">>, foo, 5000) end))}] ++
             [{lists:flatten(io_lib:format("cursor get ~0p", [Op])),
               fun() -> [?assertEqual(Cause, outcome(fun() -> Get(Op) end)) || Get <- CursorGets] end}
              || {Op, Cause} <- Ops]
     end}.

%% The shell's report of a refused call names the offending term.
strict_message_test() ->
    try vonak:env_open(tmpdir(), [no_sync, {mapsize, 4096}]) of
        R -> erlang:error({no_badarg, R})
    catch
        error:badarg:Stack ->
            Text = lists:flatten(io_lib:format("~ts", [erl_error:format_exception(error, badarg, Stack)])),
            ?assertMatch({match, _}, re:run(Text, "unknown option: \\{mapsize,4096\\}"))
    end.

%% The valid forms pass the checks: every option together, the largest
%% values the checks let through, every flag, and every cursor move, which
%% answers as the lenient call does.
strict_valid_forms_test() ->
    Dir = tmpdir(),
    All = [{map_size, 1 bsl 24}, {max_dbs, 3}, {max_readers, 200}, no_sync, no_meta_sync, no_read_ahead,
           no_mem_init, write_map, map_async, {txn_warn_ms, 4294967295}],
    {ok, Env} = vonak:env_open(Dir, All, 5000),
    %% txn_warn_ms: the largest, and infinity for none, also through the
    %% lenient open.
    {ok, Off} = vonak:env_open(Dir, All -- [{txn_warn_ms, 4294967295}] ++ [{txn_warn_ms, infinity}]),
    ?assertMatch([#{txn_warn_ms := 4294967295}, #{txn_warn_ms := infinity}],
                 [S || #{path := P} = S <- vonak:env_list(), P =:= list_to_binary(Dir)]),
    ok = vonak:env_close(Off),
    [?assertError(badarg, vonak:nif_env_open(make_ref(), Dir, [{txn_warn_ms, V}])) || V <- [0, -1, 1 bsl 32, soon]],
    %% The largest map size reaches LMDB, which lacks the address space for
    %% it: the answer is LMDB's, not a badarg. (The largest max_dbs is not
    %% opened here: LMDB would allocate some 190 GB for it, and walk it all
    %% on close where the allocation succeeds.)
    MaxDir = tmpdir(),
    ?assertMatch({error, {_, _}}, vonak:env_open(MaxDir, [{map_size, 16#7FFFFFFFFFFFFFFF}], 5000)),
    rmdir(MaxDir),
    {ok, Dups} = vonak:db_open(Env, <<"dups">>, [create, dup_sort, reverse_key, reverse_dup]),
    ok = vonak:put(Dups, <<"k">>, <<"1">>),
    ok = vonak:put(Dups, <<"k">>, <<"2">>),
    ok = vonak:put(Dups, <<"j">>, <<"3">>),
    ?assertEqual({ok, 3}, vonak:fold(Env, Dups, fun(_, _, N) -> N + 1 end, 0)),
    Moves = [first, first_dup, get_current, last, last_dup, next, next_dup, next_nodup,
             prev, prev_dup, prev_nodup, {set, <<"k">>}, {set_range, <<"a">>},
             {get_both, <<"k">>, <<"1">>}, {get_both, <<"k">>, <<"3">>},
             {get_both_range, <<"k">>, <<"0">>}, {get_both_range, <<"k">>, <<"9">>}],
    {ok, Snap} = vonak:ro_txn_begin(Env),
    {ok, Strict} = vonak:ro_txn_cursor_open(Snap, Dups),
    {ok, Lenient} = vonak:ro_txn_cursor_open(Snap, Dups),
    [?assertEqual({Op, vonak:ro_txn_cursor_get(Lenient, Op)}, {Op, vonak:ro_cursor_get(Strict, Op)})
     || Op <- Moves],
    ok = vonak:ro_txn_abort(Snap),
    {ok, Txn} = vonak:txn_begin(Env, 5000),
    {ok, C} = vonak:txn_cursor_open(Txn, Dups),
    Queued = fun(Op) -> vonak_test_util:q(fun(R) -> vonak:nif_txn_cursor_get(R, C, Op) end) end,
    Wrapped = fun(Op) -> vonak:txn_cursor_get(C, Op, 5000) end,
    From = fun(Get, Op) -> {ok, _, _} = Get({set, <<"k">>}), {Op, Get(Op)} end,
    [?assertEqual(From(Queued, Op), From(Wrapped, Op)) || Op <- Moves],
    ok = vonak:txn_abort(Txn),
    ok = vonak:env_close(Env),
    rmdir(Dir).

%% The shell names the argument at fault, and the text comes from the table.
argument_positions_test() ->
    Dir = tmpdir(),
    {ok, Env} = vonak:env_open(Dir, [{max_dbs, 2}], 5000),
    {ok, Dbi} = vonak:db_open(Env, []),
    {ok, Txn} = vonak:txn_begin(Env, 5000),
    {ok, Cur} = vonak:txn_cursor_open(Txn, Dbi),
    Fun = fun(_, _, A) -> A end,
    Cases = [{fun() -> vonak:env_open(tmpdir(), [no_sync, {maxdbs, 1}]) end, 2, "unknown option: {maxdbs,1}"},
             {fun() -> vonak:env_open(tmpdir(), [{max_dbs, -1}], 5000) end, 2,
              "max_dbs is an integer from 0 to 33554432"},
             {fun() -> vonak:db_open(Env, <<"t">>, [dupsort]) end, 3, "unknown flag: dupsort"},
             {fun() -> vonak:db_open(Env, [creat]) end, 3, "unknown flag: creat"},
             {fun() -> vonak:fold(Env, Dbi, Fun, [], [{limt, 1}]) end, 5, "unknown option: {limt,1}"},
             {fun() -> vonak:fold(Env, Dbi, Fun, [], [{limit, -1}]) end, 5, "at least 0"},
             {fun() -> vonak:env_copy(Env, tmpdir(), [compacted]) end, 3, "unknown option: compacted"},
             {fun() -> vonak:env_copy(Env, tmpdir(), [{compact, yes}]) end, 3, "compact is a flag"},
             {fun() -> vonak:env_copy(Env, tmpdir(), [{progress, me}]) end, 3, "progress takes a local pid"},
             {fun() -> vonak:env_copy(Env, tmpdir(), [{progress, {me, tag}}]) end, 3, "progress takes a local pid"},
             {fun() -> vonak:env_open(tmpdir(), [{txn_warn_ms, 0}]) end, 2,
              "txn_warn_ms is a number of milliseconds from 1 to 4294967295, or infinity"},
             {fun() -> vonak:txn_cursor_delete(Cur, [all]) end, 2, "unknown flag: all"},
             {fun() -> vonak:txn_cursor_get(Cur, nxt) end, 2, "unknown cursor move: nxt"},
             {fun() -> vonak:async_put(Dbi, <<"k">>, <<"v">>, -5) end, 4, "a timeout is"}],
    [try Call() of
         R -> erlang:error({no_badarg, Pos, R})
     catch
         error:badarg:Stack ->
             #{Pos := Text} = vonak:format_error(badarg, Stack),
             ?assertNotEqual({Pos, nomatch}, {Pos, string:find(lists:flatten(Text), Want)}),
             %% The frame is the user's call, with the user's arguments.
             [{vonak, _, Args, _} | _] = Stack,
             ?assert(is_list(Args) andalso length(Args) >= Pos)
     end || {Call, Pos, Want} <- Cases],
    ok = vonak:txn_abort(Txn),
    ok = vonak:env_close(Env),
    rmdir(Dir).

%% A flag may be written {Flag, true}, and {Flag, false} leaves it out.
boolean_forms_test() ->
    Dir = tmpdir(),
    {ok, Env} = vonak:env_open(Dir, [{no_sync, true}, {write_map, false}, {max_dbs, 2}], 5000),
    %% Without write_map the data file is not as long as the map.
    {ok, #{map_size := Map}} = vonak:env_info(Env),
    ?assert(filelib:file_size(filename:join(Dir, "data.mdb")) < Map),
    {ok, Dups} = vonak:db_open(Env, <<"d">>, [{create, true}, {dup_sort, true}, {reverse_key, false}]),
    ok = vonak:put(Dups, <<"k">>, <<"1">>),
    ok = vonak:put(Dups, <<"k">>, <<"2">>),
    ?assertEqual({ok, [<<"2">>, <<"1">>]},
                 vonak:fold(Env, Dups, fun(_, V, A) -> A ++ [V] end, [], [{reverse, true}])),
    ?assertEqual({ok, [<<"1">>, <<"2">>]},
                 vonak:fold(Env, Dups, fun(_, V, A) -> A ++ [V] end, [], [{reverse, false}])),
    Copy = tmpdir(),
    ?assertEqual(ok, vonak:env_copy(Env, Copy, [{compact, true}])),
    ok = vonak:env_close(Env),
    rmdir(Copy),
    rmdir(Dir).

%% Every bound of the table of options is the native library's own.
native_bounds_test() ->
    Limits = vonak:limits(),
    Table = vonak_options:table(env_open),
    {integer, 0, MaxDbs} = proplists:get_value(max_dbs, Table),
    {integer, 1, MaxMap} = proplists:get_value(map_size, Table),
    {integer, 1, MaxMap} = proplists:get_value(map_size_max, Table),
    {integer, 1, MaxReaders} = proplists:get_value(max_readers, Table),
    ?assertMatch(#{max_dbs := MaxDbs, map_size := MaxMap, max_readers := MaxReaders,
                   max_key_size := 511, max_path := 4095}, Limits),
    %% Every bound the docs and specs quote by name is the native one.
    ?assertEqual([], [{Name, Figure, maps:get(Name, Limits)}
                      || {Name, Figure} <- [{max_dbs, ?MAX_DBS}, {map_size, ?MAX_MAP_SIZE},
                                            {max_readers, ?MAX_READERS}, {max_key_size, ?MAX_KEY_SIZE},
                                            {max_path, ?MAX_PATH}, {max_dir_mode, ?MAX_DIR_MODE},
                                            {max_batch_moves, ?MAX_BATCH_MOVES},
                                            {batch_max_entries, ?BATCH_MAX_ENTRIES},
                                            {batch_max_bytes, ?BATCH_MAX_BYTES},
                                            {read_ahead_first, ?READ_AHEAD_FIRST},
                                            {read_ahead_most, ?READ_AHEAD_MOST},
                                            {fast_write_bytes, ?FAST_WRITE_BYTES},
                                            {fast_write_parts, ?FAST_WRITE_PARTS},
                                            {direct_range_entries, ?DIRECT_RANGE_ENTRIES},
                                            {dirty_read_bytes, ?DIRTY_READ_BYTES},
                                            {get_many_fast_keys, ?GET_MANY_FAST_KEYS}],
                         maps:get(Name, Limits) =/= Figure]),
    %% The lenient open takes each bound and refuses one past it, as the
    %% strict one does (max_dbs is checked at the largest it takes without
    %% LMDB allocating its tables for it).
    Past = [{max_dbs, MaxDbs + 1}, {map_size, MaxMap + 1}, {map_size_max, MaxMap + 1},
            {max_readers, MaxReaders + 1}],
    [begin
         ?assertError(badarg, vonak:nif_env_open(make_ref(), tmpdir(), [Opt])),
         ?assertMatch({bad, {bad_value, Opt}}, vonak_options:check(env_open, [Opt]))
     end || Opt <- Past],
    %% A path of the longest length is taken as far as the open itself.
    Long = lists:duplicate(maps:get(max_path, Limits), $a),
    ?assertEqual(ok, vonak:nif_env_open(make_ref(), Long, [])),
    receive {vonak, _, {error, _}} -> ok after 5000 -> erlang:error(no_reply) end,
    ?assertError(badarg, vonak:nif_env_open(make_ref(), Long ++ "a", [])).

%% A timeout that receive ... after would refuse is refused before anything
%% is queued: the put is not stored and no transaction holds the writer.
timeout_bounds_test() ->
    Dir = tmpdir(),
    {ok, Env} = vonak:env_open(Dir, [no_sync], 5000),
    {ok, Dbi} = vonak:db_open(Env, []),
    Bad = [1 bsl 32, -1, 1.5, forever],
    Calls = [fun(T) -> vonak:async_put(Dbi, <<"k">>, <<"v">>, T) end,
             fun(T) -> vonak:async_write(Env, [{put, Dbi, <<"k">>, <<"v">>}], T) end,
             fun(T) -> vonak:txn_begin(Env, T) end,
             fun(T) -> vonak:update_get(Dbi, <<"k">>, T) end,
             fun(T) -> vonak:async_get(Dbi, <<"k">>, T) end,
             fun(T) -> vonak:env_set_map_size(Env, 1 bsl 24, T) end,
             fun(T) -> vonak:db_open(Env, [], T) end,
             fun(T) -> vonak:env_open(tmpdir(), [], T) end,
             fun(T) -> vonak:transaction(Env, fun(_) -> ok end, T) end],
    [?assertEqual({bad_timeout, T}, outcome(fun() -> Call(T) end)) || Call <- Calls, T <- Bad],
    ?assertEqual(not_found, vonak:get(Dbi, <<"k">>)),
    {ok, Txn} = vonak:txn_begin(Env, 1000),
    ok = vonak:txn_abort(Txn),
    %% The largest timeout is taken.
    ?assertEqual(ok, vonak:async_put(Dbi, <<"k">>, <<"v">>, 4294967295)),
    %% The shell names the timeout, the last argument.
    try vonak:txn_begin(Env, 1 bsl 32) of
        R -> erlang:error({no_badarg, R})
    catch
        error:badarg:Stack -> ?assertMatch(#{2 := _}, vonak:format_error(badarg, Stack))
    end,
    ok = vonak:env_close(Env),
    rmdir(Dir).

%% A path is measured before it is converted: a huge one is refused at once.
long_path_test() ->
    Huge = binary:copy(<<"a">>, 100 bsl 20),
    {T, Raised} = timer:tc(fun() -> catch vonak:env_open(Huge, []) end),
    ?assertMatch({'EXIT', {badarg, _}}, Raised),
    ?assert(T < 1000000),
    ?assertMatch({'EXIT', {badarg, _}}, catch vonak:env_open([lists:duplicate(3000, $a), <<"b">>, "c" ++ lists:duplicate(2000, $d)], [])),
    ?assertMatch({'EXIT', {badarg, _}}, catch vonak:env_close_by_name(lists:duplicate(4096, $a))),
    ?assertMatch({'EXIT', {badarg, _}}, catch vonak:env_close_by_name(Huge)).

%% --- docs in the shell --------------------------------------------------------------

%% Every module of the application carries EEP-48 docs beside its code, and
%% every function it exports (but the compiler's module_info) has a doc
%% entry with the text of its @doc, or is a callback hidden with @private.
doc_chunks_test_() ->
    _ = application:load(vonak),
    {ok, Mods} = application:get_key(vonak, modules),
    [{atom_to_list(Mod), fun() -> check_docs(Mod) end} || Mod <- Mods].

check_docs(Mod) ->
    {ok, #docs_v1{format = Format, module_doc = ModDoc, docs = Docs}} = code:get_doc(Mod),
    ?assertEqual(<<"application/erlang+html">>, Format),
    ?assertMatch(#{<<"en">> := _}, ModDoc),
    Documented = maps:from_list([{{F, A}, Doc} || {{function, F, A}, _, _, Doc, _} <- Docs]),
    Exports = [FA || {F, _} = FA <- Mod:module_info(exports), F =/= module_info],
    Missing = [FA || FA <- Exports, not is_map_key(FA, Documented)],
    %% Behaviour callbacks are marked @private: hidden, on purpose.
    Empty = [FA || FA <- Exports, is_map_key(FA, Documented),
                   maps:get(FA, Documented) =/= hidden,
                   not is_map_key(<<"en">>, maps:get(FA, Documented))],
    ?assertEqual({[], []}, {Missing, Empty}),
    Texts = [{module, ModDoc} | [{Kind, Doc} || {Kind, _, _, #{} = Doc, _} <- Docs]],
    ?assertEqual([], [{Kind, Fault} || {Kind, #{<<"en">> := Doc}} <- Texts, Fault <- doc_faults(Doc)]),
    ?assertEqual(ok, shell_docs:validate(Mod)).

%% What IEx renders badly in a chunk: text beside blocks at the top of a
%% doc (the bullet of a list that follows it is glued to it, and a doc that
%% ends in it ends without a newline, so the prompt lands on its last line),
%% and a link, which IEx shows with its target: `env_open/3 (#env_open/3)'.
doc_faults(Doc) ->
    [{bare_text, Item} || Item <- Doc, not is_block(Item)] ++
        [{link, Link} || Link <- links(Doc)].

is_block({Tag, _, _}) -> lists:member(Tag, [p, 'div', pre, ul, ol, dl, h1, h2, h3, h4, h5, h6]);
is_block(_) -> false.

links({a, _, _} = Link) -> [Link];
links({_, _, Content}) -> links(Content);
links(Content) when is_list(Content) -> lists:flatmap(fun links/1, Content);
links(_) -> [].

doc_faults_test_() ->
    Glued = [{p, [], [<<"One.">>]}, <<"Options:">>, {ul, [], [{li, [], [<<"a">>]}]}],
    Linked = [{p, [], [{a, [{href, <<"#f/1">>}], [{code, [], [<<"f/1">>]}]}]}],
    [?_assertEqual([], doc_faults([{p, [], [<<"One.">>]}, {ul, [], [{li, [], [<<"a">>]}]}])),
     ?_assertEqual([{bare_text, <<"Options:">>}], doc_faults(Glued)),
     ?_assertEqual([{bare_text, <<"Last.">>}], doc_faults([{p, [], [<<"One.">>]}, <<"Last.">>])),
     ?_assertMatch([{link, {a, _, _}}], doc_faults(Linked))].

%% The shell's h/2 renders a function's doc from the chunk. shell_docs asks
%% its group leader for the terminal's encoding, which EUnit's does not
%% answer, so it renders in a process that writes to the VM's own output.
shell_renders_docs_test() ->
    {ok, Docs} = code:get_doc(vonak),
    Self = self(),
    Render = fun(F, A) -> shell_docs:render(vonak, F, A, Docs, #{ansi => false, columns => 80}) end,
    {Pid, Mon} = spawn_monitor(fun() ->
        group_leader(whereis(user), self()),
        Self ! {self(), [{FA, unicode:characters_to_list(Render(F, A))}
                         || {F, A} = FA <- [{get, 2}, {fold, 5}, {env_open, 2}]]}
    end),
    receive
        {Pid, Rendered} ->
            erlang:demonitor(Mon, [flush]),
            Get = proplists:get_value({get, 2}, Rendered),
            ?assertMatch({match, _}, re:run(Get, "Reads the value of")),
            ?assertMatch({match, _}, re:run(Get, "get\\(")),
            %% A list is a paragraph apart from the text before it.
            ?assertMatch({match, _}, re:run(proplists:get_value({fold, 5}, Rendered),
                                            "With a list of options:\n\n +[*\\x{2022}] \\{start, Key\\}", [unicode])),
            %% An @equiv's call reads as the call, no link target beside it.
            ?assertMatch({match, _}, re:run(proplists:get_value({env_open, 2}, Rendered),
                                            "Equivalent to env_open\\(Path, Options, infinity\\)\\.\n", [unicode])),
            [?assertEqual({FA, $\n}, {FA, lists:last(Text)}) || {FA, Text} <- Rendered];
        {'DOWN', Mon, process, Pid, Why} ->
            erlang:error({render_failed, Why})
    after 10000 ->
            erlang:error(render_timeout)
    end.

%% The guide's tables of options and flags list exactly the entries of the
%% table the strict checks use, so neither can gain an entry alone.
guide_tables_test_() ->
    Guide = guide("options.md"),
    [{atom_to_list(Call),
      ?_assertEqual(lists:sort([Name || {Name, _} <- vonak_options:table(Call)]),
                    lists:sort(table_names(Guide, Heading)))}
     || {Call, Heading} <- [{env_open, "## Environment options"}, {db_open, "## Database flags"}]].

%% A row of the guide's table of options that quotes a bound quotes the
%% table's: the largest value of each entry that takes a number (the map's
%% size, which no row quotes, aside), written plainly, with its thousands
%% separated, or for a mode in octal.
guide_bounds_test() ->
    Guide = guide("options.md"),
    Rows = table_rows(Guide, "## Environment options"),
    Bounds = [{Name, Most} || {Name, Kind} <- vonak_options:table(env_open),
                              Most <- [case Kind of
                                           {integer, _, M} -> M;
                                           {flag_or_integer, _, M} -> M;
                                           milliseconds -> ?MAX_TIMEOUT;
                                           _ -> none
                                       end],
                              Most =/= none, Most =/= ?MAX_MAP_SIZE],
    ?assertNotEqual([], Bounds),
    Missing = [{Name, Most} || {Name, Most} <- Bounds,
                               not lists:any(fun(Form) -> string:find(row_of(Rows, Name), Form) =/= nomatch end,
                                             figure_forms(Most))],
    ?assertEqual([], Missing).

figure_forms(N) ->
    Plain = integer_to_list(N),
    [Plain, separated(Plain), "8#" ++ integer_to_list(N, 8)].

separated(Digits) when length(Digits) =< 3 -> Digits;
separated(Digits) ->
    {Head, Tail} = lists:split(length(Digits) - 3, Digits),
    separated(Head) ++ "," ++ Tail.

row_of(Rows, Name) ->
    [Row] = [R || R <- Rows, {match, [N]} <- [re:run(R, "^\\| `\\{?([a-z_]+)", [{capture, all_but_first, list}])],
                  N =:= atom_to_list(Name)],
    Row.

%% The README's table of the API names every function users call: the
%% exports, less the native functions (nif_ and the same name).
readme_api_test() ->
    Text = doc_file("README.md"),
    [_, After] = string:split(Text, "## The API at a glance\n"),
    Rows = lists:takewhile(fun(L) -> L =/= "" end,
                           lists:dropwhile(fun(L) -> not lists:prefix("|", L) end, string:split(After, "\n", all))),
    {match, Found} = re:run(lists:join("\n", Rows), "`([a-z_]+)/([0-9,]+)`", [global, {capture, all_but_first, list}]),
    Listed = lists:usort([{list_to_atom(F), list_to_integer(A)} || [F, As] <- Found, A <- string:lexemes(As, ",")]),
    Exported = lists:usort([FA || {F, _} = FA <- vonak:module_info(exports), F =/= module_info,
                                  not lists:prefix("nif_", atom_to_list(F))]),
    ?assertEqual({[], []}, {Exported -- Listed, Listed -- Exported}).

%% The first column's names of the first table after Heading.
table_names(Text, Heading) ->
    [list_to_atom(Name) || Row <- table_rows(Text, Heading),
                           {match, [Name]} <- [re:run(Row, "^\\| `\\{?([a-z_]+)", [{capture, all_but_first, list}])]].

%% The rows of the first table after Heading, its head left out.
table_rows(Text, Heading) ->
    [_, After] = string:split(Text, Heading ++ "\n"),
    Rows = lists:takewhile(fun(L) -> L =/= "" end,
                           lists:dropwhile(fun(L) -> not lists:prefix("|", L) end,
                                           string:split(After, "\n", all))),
    tl(tl(Rows)).

guide(Name) ->
    doc_file(filename:join(["doc", "guides", Name])).

%% A file of the checkout, by its path there. EUnit runs in the checkout;
%% the test's source is in its test/.
doc_file(Path) ->
    Dirs = [".", filename:join(filename:dirname(?FILE), "..")],
    [File | _] = [F || D <- Dirs, F <- [filename:join(D, Path)], filelib:is_regular(F)],
    {ok, Text} = file:read_file(File),
    unicode:characters_to_list(Text).
