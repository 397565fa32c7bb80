%% vonak's files are plain LMDB files: LMDB's own tools (Debian's
%% lmdb-utils: mdb_stat, mdb_dump, mdb_load) read what vonak writes, and
%% vonak reads what they write. The tools run as ports on their executables,
%% with arguments from this module and directories from the temporary set,
%% never through a shell.
-module(vonak_tools_tests).

-include_lib("eunit/include/eunit.hrl").

-import(vonak_test_util, [tmpdir/0, rmdir/1]).

-define(TOOL_TIMEOUT, 30000).

%% --- the fixture -------------------------------------------------------------

%% Bytes that are not all printable, and values over a page (4096 bytes) so
%% that LMDB stores them on overflow pages.
bytes(N) ->
    << <<((I * 7919) rem 256)>> || I <- lists:seq(1, N) >>.

%% What the write test puts: the unnamed database and three named ones, in
%% the order LMDB keeps them (by key, and for dup_sort by value too).
written() ->
    #{main => [{<<0, 255, 10>>, <<"bytes\n">>}, {<<"alpha">>, <<"1">>},
               {<<"large">>, bytes(10000)}],
      <<"plain">> => [{<<"a\\b">>, <<"back\\slash">>}, {<<"k1">>, <<>>},
                      {<<"k2">>, <<"two">>}],
      <<"dups">> => [{<<"k">>, <<"1">>}, {<<"k">>, <<"2">>}, {<<"k">>, <<"10">>},
                     {<<"l">>, <<0>>}],
      <<"big">> => [{<<"b1">>, bytes(5000)}, {<<"b2">>, bytes(20000)},
                    {<<"b3">>, bytes(70000)}]}.

%% dup_sort compares values as bytes: "10" sorts before "2".
sorted(Pairs) ->
    lists:sort(Pairs).

names() ->
    [<<"big">>, <<"dups">>, <<"plain">>].

flags(<<"dups">>) -> [create, dup_sort];
flags(_) -> [create].

write_env(Dir) ->
    {ok, Env} = vonak:env_open(Dir, [{map_size, 1 bsl 24}, {max_dbs, 4}], 5000),
    W = written(),
    {ok, Main} = vonak:db_open(Env, []),
    [ok = vonak:put(Main, K, V) || {K, V} <- maps:get(main, W)],
    [begin
         {ok, Dbi} = vonak:db_open(Env, Name, flags(Name)),
         [ok = vonak:put(Dbi, K, V) || {K, V} <- maps:get(Name, W)]
     end || Name <- names()],
    ok = vonak:env_close(Env).

%% --- vonak writes, the tools read ----------------------------------------------

written_env_test_() ->
    {setup,
     fun() -> Dir = tmpdir(), write_env(Dir), Dir end,
     fun(Dir) -> rmdir(Dir) end,
     fun(Dir) ->
             W = written(),
             [{"mdb_stat: entries and overflow pages of every database",
               fun() ->
                       Stat = stat(tool("mdb_stat", ["-a", Dir])),
                       %% The unnamed database also holds a record per name.
                       Entries = maps:from_list([{main, length(maps:get(main, W)) + length(names())} |
                                                 [{N, length(maps:get(N, W))} || N <- names()]]),
                       ?assertEqual(Entries, maps:map(fun(_, #{entries := E}) -> E end, Stat)),
                       [?assert(maps:get(overflow, maps:get(N, Stat)) > 0) || N <- [main, <<"big">>]],
                       ?assertEqual(0, maps:get(overflow, maps:get(<<"dups">>, Stat)))
               end},
              {"mdb_dump -s of every named database, hex and printable",
               fun() ->
                       [begin
                            [{Header, Pairs}] = dump(tool("mdb_dump", Opt ++ ["-s", binary_to_list(N), Dir])),
                            ?assertEqual({N, Opt}, {maps:get(<<"database">>, Header), Opt}),
                            ?assertEqual(N =:= <<"dups">>, maps:get(<<"duplicates">>, Header, <<"0">>) =:= <<"1">>),
                            ?assertEqual({N, sorted(maps:get(N, W))}, {N, Pairs})
                        end || N <- names(), Opt <- [[], ["-p"]], printable_ok(N, Opt)]
               end},
              {"mdb_dump -a: every named database, each once",
               fun() ->
                       Sections = dump(tool("mdb_dump", ["-a", Dir])),
                       ?assertEqual(maps:from_list([{N, sorted(maps:get(N, W))} || N <- names()]),
                                    maps:from_list([{maps:get(<<"database">>, H), P} || {H, P} <- Sections])),
                       ?assertEqual(length(names()), length(Sections))
               end},
              {"mdb_dump of the unnamed database: its entries and a record per name",
               fun() ->
                       [{Header, Pairs}] = dump(tool("mdb_dump", [Dir])),
                       ?assertNot(is_map_key(<<"database">>, Header)),
                       {Records, Own} = lists:partition(fun({K, _}) -> lists:member(K, names()) end, Pairs),
                       ?assertEqual(sorted(maps:get(main, W)), Own),
                       ?assertEqual(names(), [K || {K, _} <- Records])
               end}]
     end}.

%% mdb_dump -p of LMDB 0.9 prints a backslash bare, where mdb_load reads
%% "\\" and "\xx": its printable form is ambiguous for data that holds one,
%% so only the database without one is read back from it.
printable_ok(_, []) -> true;
printable_ok(Name, ["-p"]) -> Name =:= <<"dups">>.

%% --- the tools write, vonak reads ------------------------------------------------

%% A dump in both encodings, with names, a dup_sort database and values
%% over a page, loaded with mdb_load, reads back the same through vonak.
loaded_env_test() ->
    Dir = tmpdir(),
    Loaded = #{main => [{<<"from">>, <<"mdb_load">>}, {<<"huge">>, bytes(9000)}],
               <<"names">> => [{<<"a\\b">>, <<"x\ny">>}, {<<"bob">>, <<1, 2, 3>>},
                               {<<"eve">>, bytes(6000)}],
               <<"tags">> => [{<<"alice">>, <<"dev">>}, {<<"alice">>, <<"ops">>},
                              {<<"bob">>, <<"dev">>}]},
    %% Two dumps, loaded one after the other into the same environment: one
    %% mdb_load keeps the print mode of a section for the sections after it.
    Dumps = [[section(print, main, maps:get(main, Loaded)),
              section(print, <<"names">>, maps:get(<<"names">>, Loaded))],
             [section(bytevalue, <<"tags">>, maps:get(<<"tags">>, Loaded))]],
    EnvDir = filename:join(Dir, "env"),
    ok = file:make_dir(EnvDir),
    [begin
         File = filename:join(Dir, "dump" ++ integer_to_list(I)),
         ok = file:write_file(File, Dump),
         <<>> = tool("mdb_load", ["-f", File, EnvDir])
     end || {I, Dump} <- lists:enumerate(Dumps)],
    {ok, Env} = vonak:env_open(EnvDir, [{max_dbs, 4}], 5000),
    Read = fun(Name, Flags) ->
                   {ok, Dbi} = vonak:db_open(Env, Name, Flags),
                   {ok, Pairs} = vonak:fold(Env, Dbi, fun(K, V, Acc) -> [{K, V} | Acc] end, []),
                   lists:reverse(Pairs)
           end,
    {Records, Main} = lists:partition(fun({K, _}) -> lists:member(K, [<<"names">>, <<"tags">>]) end,
                                      Read(<<>>, [])),
    ?assertEqual(sorted(maps:get(main, Loaded)), Main),
    ?assertEqual(2, length(Records)),
    ?assertEqual(sorted(maps:get(<<"names">>, Loaded)), Read(<<"names">>, [])),
    ?assertEqual(sorted(maps:get(<<"tags">>, Loaded)), Read(<<"tags">>, [dup_sort])),
    %% The loaded dup_sort database is one: a further value of a key is kept
    %% beside the others.
    {ok, Tags} = vonak:db_open(Env, <<"tags">>, [dup_sort]),
    ok = vonak:put(Tags, <<"bob">>, <<"qa">>),
    ?assertEqual([{<<"bob">>, <<"dev">>}, {<<"bob">>, <<"qa">>}],
                 [P || {<<"bob">>, _} = P <- Read(<<"tags">>, [dup_sort])]),
    ok = vonak:env_close(Env),
    rmdir(Dir).

%% One section of the dump format, in mdb_load's input form.
section(Format, Name, Pairs) ->
    [<<"VERSION=3\n">>,
     <<"format=">>, atom_to_binary(Format), <<"\n">>,
     case Name of main -> []; _ -> [<<"database=">>, Name, <<"\n">>] end,
     <<"type=btree\n">>,
     case Name of <<"tags">> -> <<"dupsort=1\n">>; _ -> [] end,
     <<"HEADER=END\n">>,
     [[encode(Format, K), encode(Format, V)] || {K, V} <- Pairs],
     <<"DATA=END\n">>].

encode(bytevalue, Bin) ->
    [$\s, string:lowercase(binary:encode_hex(Bin)), $\n];
encode(print, Bin) ->
    [$\s, [escape(C) || <<C>> <= Bin], $\n].

%% A backslash goes as "\5c": mdb_load of LMDB 0.9.24 reads "\\" wrongly
%% once an earlier "\xx" on the line has been decoded.
escape($\\) -> <<"\\5c">>;
escape(C) when C >= 16#20, C < 16#7f -> C;
escape(C) -> io_lib:format("\\~2.16.0b", [C]).

%% --- running the tools and reading what they print ----------------------------------

tool(Name, Args) ->
    Exe = case os:find_executable(Name) of
              false -> erlang:error({not_installed, Name, "make deps installs lmdb-utils"});
              Path -> Path
          end,
    Port = open_port({spawn_executable, Exe},
                     [{args, Args}, binary, exit_status, stderr_to_stdout, use_stdio]),
    collect(Port, Name, []).

collect(Port, Name, Acc) ->
    receive
        {Port, {data, Data}} -> collect(Port, Name, [Acc, Data]);
        {Port, {exit_status, 0}} -> iolist_to_binary(Acc);
        {Port, {exit_status, Status}} -> erlang:error({Name, Status, iolist_to_binary(Acc)})
    after ?TOOL_TIMEOUT ->
            catch port_close(Port),
            erlang:error({Name, no_exit_within, ?TOOL_TIMEOUT})
    end.

%% mdb_stat -a: "Status of Main DB" or "Status of NAME", then indented
%% "Field: value" lines.
stat(Out) ->
    stat(lines(Out), undefined, #{}).

stat([<<"Status of Main DB">> | Rest], _, Acc) ->
    stat(Rest, main, Acc#{main => #{}});
stat([<<"Status of ", Name/binary>> | Rest], _, Acc) ->
    stat(Rest, Name, Acc#{Name => #{}});
stat([Line | Rest], Db, Acc) when Db =/= undefined ->
    Acc1 = case binary:split(string:trim(Line), <<": ">>) of
               [<<"Entries">>, N] -> put_field(Db, entries, N, Acc);
               [<<"Overflow pages">>, N] -> put_field(Db, overflow, N, Acc);
               _ -> Acc
           end,
    stat(Rest, Db, Acc1);
stat([_ | Rest], Db, Acc) ->
    stat(Rest, Db, Acc);
stat([], _, Acc) ->
    Acc.

put_field(Db, Field, N, Acc) ->
    maps:update_with(Db, fun(M) -> M#{Field => binary_to_integer(N)} end, Acc).

%% The dump format: a header of NAME=VALUE lines up to HEADER=END, then one
%% line per key and one per value, each begun with a space, up to
%% DATA=END; in hex ("bytevalue") or printable ("print", "\xx" for other
%% bytes). Sections follow each other. Returns [{Header, Pairs}].
dump(Out) ->
    sections(lines(Out), []).

sections([], Acc) ->
    lists:reverse(Acc);
sections(Lines, Acc) ->
    {Header, Rest} = header(Lines, #{}),
    {Pairs, Rest1} = data(Rest, maps:get(<<"format">>, Header), []),
    sections(Rest1, [{Header, Pairs} | Acc]).

header([<<"HEADER=END">> | Rest], H) ->
    {H, Rest};
header([Line | Rest], H) ->
    [K, V] = binary:split(Line, <<"=">>),
    header(Rest, H#{K => V}).

data([<<"DATA=END">> | Rest], _, Acc) ->
    {lists:reverse(Acc), Rest};
data([<<" ", K/binary>>, <<" ", V/binary>> | Rest], Format, Acc) ->
    data(Rest, Format, [{decode(Format, K), decode(Format, V)} | Acc]).

decode(<<"bytevalue">>, Hex) ->
    binary:decode_hex(Hex);
decode(<<"print">>, Text) ->
    unescape(Text, <<>>).

unescape(<<"\\\\", Rest/binary>>, Acc) ->
    unescape(Rest, <<Acc/binary, $\\>>);
unescape(<<"\\", H:2/binary, Rest/binary>>, Acc) ->
    unescape(Rest, <<Acc/binary, (binary_to_integer(H, 16))>>);
unescape(<<C, Rest/binary>>, Acc) ->
    unescape(Rest, <<Acc/binary, C>>);
unescape(<<>>, Acc) ->
    Acc.

lines(Out) ->
    [L || L <- binary:split(Out, <<"\n">>, [global]), L =/= <<>>].
