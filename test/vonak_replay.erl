%% Replays op logs through LMDB's C API (vonak_replay.c) and through
%% vonak, and compares their answers line by line.
%%
%% A log is plain text, one operation a line; each line gets one answer.
%%
%%   db [dup_sort] [dup_fixed] [integer_key] ...   a new environment and its database "t"
%%   wbegin | rbegin | commit | abort               a write or read transaction, one at a time
%%   put K V [nodupdata | nooverwrite]              get K         del K [V]
%%   copen C | cclose C                             cursor C (0 to 7) of the transaction
%%   cget C Move [K [V]]                            Move: first, last, next, prev, next_dup, prev_dup,
%%                                                  next_nodup, prev_nodup, first_dup, last_dup,
%%                                                  get_current, set, set_range, get_both, get_both_range
%%   cnext_n C Step N                               the batched steps (read transactions)
%%   ccount C | cdel C [all] | cput C K V
%%
%% Keys and values are written as their bytes when those are letters,
%% digits or `_.:-', otherwise as `#' and hex digits. The answers are `ok',
%% `ok V' (get), `ok K V' (a cursor read; K is `?' where LMDB filled in no
%% key), `not_found', `count N', `list K V K V ...' and `error Name' with
%% vonak's name of the error.
%%
%% Where vonak answers otherwise than LMDB on purpose, the comparison
%% excuses exactly the cases of skips/0 (the data guide's table lists the
%% same); any other difference, and any crash of vonak, is reported.
-module(vonak_replay).

-export([skips/0, c_replayer/0, run/2, compare/3, replay_file/3, stress/1]).
-export([mtest/2, mtest_kinds/0, random/2, random_kinds/0]).

-define(CALL_TIMEOUT, 120000).
-define(MAP_SIZE, 64 bsl 20).

%% The cases where vonak answers otherwise than LMDB on purpose.
skips() ->
    [after_miss,            % a step, count, get_current or delete after a search that missed
     after_end,             % count, delete or get_current after a move that found nothing
     after_delete,          % the moves after a delete through the cursor, with all_dups or not
     plain_value_delete,    % a two-value delete on a database without dup_sort
     dup_key_filled,        % first_dup/last_dup give the key where LMDB gives none
     first_backward_move,   % a backward step of a cursor never placed starts at the last entry
     after_other_write].    % a write cursor's moves after another call of its transaction: placed again on its entry

%% The long run of make stress: LMDB's test programs over 8 seeds and
%% random sequences over 1,500 seeds a kind; appends its row to the table
%% in Out and halts, with 1 where something differed outside skips/0.
stress([Out]) ->
    T0 = erlang:monotonic_time(second),
    Exe = c_replayer(),
    Mtests = [{{K, S}, mtest(K, S)} || K <- mtest_kinds(), S <- lists:seq(1, 8)],
    Randoms = [{{K, S}, random(K, S)} || K <- random_kinds(), S <- lists:seq(1, 1500)],
    M = run(Exe, Mtests),
    R = run(Exe, Randoms),
    Diffs = maps:get(differences, M) ++ maps:get(differences, R),
    Crashes = maps:get(vonak_crashed_at, M) ++ maps:get(vonak_crashed_at, R),
    [io:format("difference: ~0p~n", [D]) || D <- Diffs],
    [io:format("vonak's VM ended: ~0p~n", [C]) || C <- Crashes],
    Row = io_lib:format("| replay against C | ~b sequences of LMDB's test programs (mtest, mtest2-6, 8 seeds), "
                        "~b random (plain, dup_sort, dup_fixed; two cursors, write and read transactions), ~b lines | "
                        "misses, steps past the ends, cursor deletes with and without all_dups, cursor puts; "
                        "LMDB's crashes ~b | answers alike ~b, excused by name ~0p (sequences ended early ~0p); "
                        "differences outside the list ~b, vonak's VM ended ~b | ~b s |~n",
                        [maps:get(sequences, M), maps:get(sequences, R), maps:get(lines, M) + maps:get(lines, R),
                         maps:get(lmdb_crashes, M) + maps:get(lmdb_crashes, R),
                         maps:get(matched, M) + maps:get(matched, R),
                         add_counts(maps:get(excused, M), maps:get(excused, R)),
                         add_counts(maps:get(stopped, M), maps:get(stopped, R)),
                         length(Diffs), length(Crashes), erlang:monotonic_time(second) - T0]),
    io:format("~ts", [Row]),
    ok = file:write_file(Out, Row, [append]),
    halt(case Diffs ++ Crashes of [] -> 0; _ -> 1 end).

%% --- running both sides ----------------------------------------------------------

%% Builds the C replayer into _build/replay (when its source is newer) and
%% answers its path, or {skip, Why} when there is no C compiler.
c_replayer() ->
    Root = root(),
    Src = filename:join([Root, "test", "vonak_replay.c"]),
    Exe = filename:join([Root, "_build", "replay", "vonak_replay"]),
    CC = case os:getenv("CC") of false -> "cc"; "" -> "cc"; C -> C end,
    case os:find_executable(CC) of
        false -> {skip, "no C compiler (" ++ CC ++ ") on PATH"};
        CCPath ->
            case filelib:last_modified(Exe) >= filelib:last_modified(Src) of
                true -> Exe;
                false ->
                    ok = filelib:ensure_dir(Exe),
                    Args = ["-std=gnu11", "-O2", "-g", "-Wall", "-Wextra", "-Werror", "-o", Exe, Src, "-llmdb"],
                    case vonak_test_util:run(CCPath, Args) of
                        {0, _} -> Exe;
                        {_, Out} -> erlang:error({c_build_failed, Out})
                    end
            end
    end.

root() ->
    Lib = code:lib_dir(vonak),
    Parts = filename:split(filename:absname(Lib)),
    Up = filename:join(lists:sublist(Parts, length(Parts) - 4)),
    case filelib:is_file(filename:join([Up, "test", "vonak_replay.c"])) of
        true -> Up;
        false -> element(2, file:get_cwd())
    end.

%% Replays each {Name, Lines} through both sides and compares them.
%% Answers #{sequences, lines, matched, excused => #{Skip => N},
%% stopped => #{Skip => N}, lmdb_crashes, vonak_crashes, differences => [...]}.
run(Exe, Seqs) ->
    Dir = vonak_test_util:tmpdir(),
    Vm = start_child(),
    try
        {Stats, Vm1} = lists:foldl(fun(Seq, {Acc, V}) -> one(Exe, Seq, Dir, V, Acc) end,
                                   {#{sequences => 0, lines => 0, matched => 0, excused => #{}, stopped => #{},
                                      lmdb_crashes => 0, vonak_crashes => 0, vonak_crashed_at => [],
                                      differences => []}, Vm},
                                   Seqs),
        stop_child(Vm1),
        Stats#{differences := lists:reverse(maps:get(differences, Stats)),
               vonak_crashed_at := lists:reverse(maps:get(vonak_crashed_at, Stats))}
    after
        vonak_test_util:rmdir(Dir)
    end.

one(Exe, {Name, Lines}, Dir, Vm, Acc) ->
    N = maps:get(sequences, Acc),
    Log = filename:join(Dir, "log"),
    ok = file:write_file(Log, [[L, $\n] || L <- Lines]),
    C = replay_c(Exe, Log, filename:join(Dir, "c" ++ integer_to_list(N))),
    {V, Vm1} = replay_vonak(Vm, Log, filename:join(Dir, "v" ++ integer_to_list(N))),
    R = compare(Lines, C, V),
    Acc1 = Acc#{sequences := N + 1, lines := maps:get(lines, Acc) + length(Lines),
                matched := maps:get(matched, Acc) + maps:get(matched, R),
                excused := add_counts(maps:get(excused, R), maps:get(excused, Acc)),
                lmdb_crashes := maps:get(lmdb_crashes, Acc) + crashed(C),
                vonak_crashes := maps:get(vonak_crashes, Acc) + crashed(V)},
    Acc2 = case maps:get(stopped, R) of
               none -> Acc1;
               Skip -> Acc1#{stopped := add_counts(#{Skip => 1}, maps:get(stopped, Acc1))}
           end,
    Acc3 = case V of
               {VA, {crash, _}} ->
                   At = length(VA) + 1,
                   Acc2#{vonak_crashed_at := [#{sequence => Name, line => At, op => lists:nth(min(At, length(Lines)), Lines)}
                                             | maps:get(vonak_crashed_at, Acc2)]};
               _ -> Acc2
           end,
    case maps:get(difference, R) of
        none -> {Acc3, Vm1};
        D -> {Acc3#{differences := [D#{sequence => Name} | maps:get(differences, Acc3)]}, Vm1}
    end.

crashed({_, ok}) -> 0;
crashed({_, _}) -> 1.

add_counts(A, B) -> maps:fold(fun(K, V, M) -> maps:update_with(K, fun(X) -> X + V end, V, M) end, B, A).

%% The C side: its answers and ok, or {crash, Output} when it ended otherwise.
replay_c(Exe, Log, Work) ->
    EnvDir = Work ++ "-env",
    ok = filelib:ensure_dir(filename:join(EnvDir, "x")),
    Ans = Work ++ "-answers",
    %% Not under a preloaded sanitizer runtime: LMDB's own faults are
    %% answers of this side, not reports about vonak.
    Port = open_port({spawn_executable, Exe},
                     [{args, [EnvDir, Log, Ans]}, exit_status, stderr_to_stdout, binary,
                      {env, [{"LD_PRELOAD", false}, {"ASAN_OPTIONS", false}, {"UBSAN_OPTIONS", false}]}]),
    {Status, Out} = port_result(Port, []),
    Answers = read_answers(Ans),
    vonak_test_util:rmdir(EnvDir),
    _ = file:delete(Ans),
    {Answers, case Status of 0 -> ok; _ -> {crash, {Status, Out}} end}.

port_result(Port, Acc) ->
    receive
        {Port, {data, D}} -> port_result(Port, [D | Acc]);
        {Port, {exit_status, S}} -> {S, iolist_to_binary(lists:reverse(Acc))}
    after ?CALL_TIMEOUT -> erlang:error(c_replayer_hangs)
    end.

read_answers(File) ->
    case file:read_file(File) of
        {ok, B} -> [L || L <- binary:split(B, <<"\n">>, [global]), L =/= <<>>];
        {error, enoent} -> []
    end.

%% The vonak side runs in a second VM, so that a crash there is an answer
%% and not the end of the run; a VM that ended is started again.
start_child() ->
    vonak_test_util:start_vm().

stop_child(none) -> ok;
stop_child({Peer, _}) -> vonak_test_util:stop_vm(Peer).

replay_vonak(none, Log, Work) ->
    replay_vonak(start_child(), Log, Work);
replay_vonak({Peer, _} = Vm, Log, Work) ->
    Ans = Work ++ "-answers",
    EnvDir = Work ++ "-env",
    R = try peer:call(Peer, ?MODULE, replay_file, [Log, EnvDir, Ans], ?CALL_TIMEOUT)
        catch C:E -> {crash, {C, E}}
        end,
    Answers = read_answers(Ans),
    vonak_test_util:rmdir(EnvDir),
    _ = file:delete(Ans),
    case R of
        ok -> {{Answers, ok}, Vm};
        {crash, Why} ->
            %% an exception of the replay itself, or the VM gone
            case is_process_alive(Peer) of
                true -> erlang:error({replay_failed, Log, Why});
                false -> stop_child(Vm), {{Answers, {crash, Why}}, none}
            end
    end.

%% --- the vonak side (in the second VM) ----------------------------------------------

%% Applies the log in File to a new environment in EnvDir, writing each
%% answer to Answers as it goes.
replay_file(File, EnvDir, Answers) ->
    {ok, B} = file:read_file(File),
    {ok, Out} = file:open(Answers, [write, raw, binary]),
    try
        Lines = [L || L <- binary:split(B, <<"\n">>, [global]), L =/= <<>>],
        Final = lists:foldl(fun(L, S) ->
                                    {A, S1} = apply_line(binary:split(L, <<" ">>, [global]), S),
                                    ok = file:write(Out, [A, $\n]),
                                    S1
                            end, #{dir => EnvDir, txn => none, curs => #{}}, Lines),
        end_txn(Final),
        case Final of
            #{env := Env} -> ok = vonak:env_close(Env);
            _ -> ok
        end
    after
        ok = file:close(Out)
    end.

end_txn(#{txn := {w, T}}) -> _ = vonak:txn_abort(T), ok;
end_txn(#{txn := {r, T}}) -> _ = vonak:ro_txn_abort(T), ok;
end_txn(_) -> ok.

apply_line([<<"db">> | Flags], #{dir := Dir} = S) ->
    ok = filelib:ensure_dir(filename:join(Dir, "x")),
    {ok, Env} = vonak:env_open(Dir, [{max_dbs, 4}, {map_size, ?MAP_SIZE}, no_sync]),
    {ok, Dbi} = vonak:db_open(Env, <<"t">>, [create | [binary_to_atom(F) || F <- Flags]]),
    {<<"ok">>, S#{env => Env, dbi => Dbi, dup_sort => lists:member(<<"dup_sort">>, Flags)}};
apply_line([<<"wbegin">>], #{env := Env} = S) ->
    {ok, T} = vonak:txn_begin(Env),
    {<<"ok">>, S#{txn := {w, T}, curs := #{}}};
apply_line([<<"rbegin">>], #{env := Env} = S) ->
    {ok, T} = vonak:ro_txn_begin(Env),
    {<<"ok">>, S#{txn := {r, T}, curs := #{}}};
apply_line([<<"commit">>], #{txn := Txn} = S) ->
    A = case Txn of {w, T} -> vonak:txn_commit(T); {r, T} -> vonak:ro_txn_commit(T) end,
    {answer(A), S#{txn := none, curs := #{}}};
apply_line([<<"abort">>], #{txn := Txn} = S) ->
    A = case Txn of {w, T} -> vonak:txn_abort(T); {r, T} -> vonak:ro_txn_abort(T) end,
    {answer(A), S#{txn := none, curs := #{}}};
apply_line([<<"put">>, K, V | Flag], #{txn := {w, T}, dbi := Dbi} = S) ->
    A = case Flag of
            [] -> vonak:txn_put(T, Dbi, bytes(K), bytes(V));
            [<<"nodupdata">>] -> batch(vonak:txn_write(T, [{put, Dbi, bytes(K), bytes(V), [no_dup_data]}]));
            [<<"nooverwrite">>] -> batch(vonak:txn_write(T, [{put_new, Dbi, bytes(K), bytes(V)}]))
        end,
    {answer(A), S};
apply_line([<<"get">>, K], #{txn := Txn, dbi := Dbi} = S) ->
    A = case Txn of
            {w, T} -> vonak:txn_get(T, Dbi, bytes(K));
            {r, T} -> vonak:ro_txn_get(T, Dbi, bytes(K))
        end,
    {answer(A), S};
apply_line([<<"del">>, K], #{txn := {w, T}, dbi := Dbi} = S) ->
    {answer(vonak:txn_delete(T, Dbi, bytes(K))), S};
apply_line([<<"del">>, K, V], #{txn := {w, T}, dbi := Dbi} = S) ->
    {answer(vonak:txn_delete(T, Dbi, bytes(K), bytes(V))), S};
apply_line([<<"copen">>, I], #{txn := Txn, dbi := Dbi, curs := Curs} = S) ->
    R = case Txn of
            {w, T} -> vonak:txn_cursor_open(T, Dbi);
            {r, T} -> vonak:ro_txn_cursor_open(T, Dbi)
        end,
    case R of
        {ok, C} -> {<<"ok">>, S#{curs := Curs#{I => C}}};
        Other -> {answer(Other), S}
    end;
apply_line([<<"cclose">>, I], #{txn := Txn, curs := Curs} = S) ->
    case {Txn, Curs} of
        {{r, _}, #{I := C}} -> ok = vonak:ro_txn_cursor_close(C);
        _ -> ok
    end,
    {<<"ok">>, S#{curs := maps:remove(I, Curs)}};
apply_line([<<"cget">>, I, Move | Args], #{txn := Txn} = S) ->
    C = cur(I, S),
    Op = case [bytes(X) || X <- Args] of
             [] -> binary_to_atom(Move);
             Bs -> list_to_tuple([binary_to_atom(Move) | Bs])
         end,
    A = case Txn of
            {w, _} -> safe(fun() -> vonak:txn_cursor_get(C, Op) end);
            {r, _} -> safe(fun() -> vonak:ro_cursor_get(C, Op) end)
        end,
    {answer(A), S};
apply_line([<<"cnext_n">>, I, Step, N], #{txn := Txn} = S) ->
    C = cur(I, S),
    Op = binary_to_atom(Step),
    A = case Txn of
            {r, _} -> vonak:ro_txn_cursor_next_n(C, Op, binary_to_integer(N));
            {w, _} -> apply(vonak, txn_cursor_next_n, [C, Op, binary_to_integer(N)])
        end,
    {answer(A), S};
apply_line([<<"ccount">>, I], #{txn := Txn} = S) ->
    C = cur(I, S),
    A = case Txn of
            {w, _} -> vonak:txn_cursor_count(C);
            {r, _} -> vonak:ro_txn_cursor_count(C)
        end,
    {answer(A), S};
apply_line([<<"cdel">>, I | All], #{txn := {w, _}} = S) ->
    C = cur(I, S),
    A = case All of
            [] -> vonak:txn_cursor_delete(C);
            [<<"all">>] -> vonak:txn_cursor_delete(C, [all_dups])
        end,
    {answer(A), S};
apply_line([<<"cput">>, I, K, V], #{txn := {w, _}} = S) ->
    C = cur(I, S),
    {answer(vonak:txn_cursor_put(C, bytes(K), bytes(V))), S}.

cur(I, #{curs := Curs}) -> maps:get(I, Curs).

safe(F) ->
    try F() catch error:badarg -> {error, badarg} end.

batch(ok) -> ok;
batch({error, {1, exists}}) -> {error, {key_exist, "exists"}};
batch({error, {1, {Code, Text}}}) -> {error, {Code, Text}};
batch(Other) -> Other.

answer(ok) -> <<"ok">>;
answer(not_found) -> <<"not_found">>;
answer({ok, V}) when is_binary(V) -> [<<"ok">>, token(V)];
answer({ok, N}) when is_integer(N) -> [<<"count ">>, integer_to_binary(N)];
answer({ok, L}) when is_list(L) -> [<<"list">> | [[token(K), token(V)] || {K, V} <- L]];
answer({ok, K, V}) -> [<<"ok">>, token(K), token(V)];
answer({error, {Code, _}}) when is_atom(Code) -> [<<"error ">>, atom_to_binary(Code)];
answer({error, Code}) when is_atom(Code) -> [<<"error ">>, atom_to_binary(Code)];
answer(Other) -> iolist_to_binary(io_lib:format("unexpected ~0p", [Other])).

%% --- the text form of bytes ---------------------------------------------------------

bytes(<<"#", Hex/binary>>) -> binary:decode_hex(Hex);
bytes(B) -> B.

token(B) ->
    case B =/= <<>> andalso lists:all(fun plain/1, binary_to_list(B)) of
        true -> [$\s, B];
        false -> [<<" #">>, string:lowercase(binary:encode_hex(B))]
    end.

plain(C) -> (C >= $a andalso C =< $z) orelse (C >= $A andalso C =< $Z) orelse (C >= $0 andalso C =< $9)
                orelse C =:= $_ orelse C =:= $. orelse C =:= $: orelse C =:= $-.

tok(B) ->
    <<" ", T/binary>> = iolist_to_binary(token(B)),
    T.

%% --- the comparison -------------------------------------------------------------

%% Compares the two sides' answers to Lines. Answers #{matched => N,
%% excused => #{Skip => N}, stopped => none | Skip, difference => none |
%% #{line, op, lmdb, vonak}}.
%%
%% Each cursor's state is followed from the answers: fresh (never placed),
%% fresh_lost (never placed, its last move answered an error), placed,
%% ended (its last move found nothing), deleted (its last op a delete), or
%% {suspect, Skip}: after a search that missed, a delete with all_dups, or
%% any answer excused, LMDB's cursor is in a state vonak does not follow,
%% so every answer of it that differs is excused under Skip until a move
%% that places it anew (first, last, a search, a put through it). A delete
%% through a suspect cursor, or a delete whose answers differ, ends the
%% comparison of the sequence: the data may no longer be the same.
compare(Lines, {CA, CSt}, {VA, VSt}) ->
    Flags = case Lines of [<<"db", _/binary>> = L | _] -> binary:split(L, <<" ">>, [global]); _ -> [] end,
    walk(Lines, 1, CA, CSt, VA, VSt, #{dup_sort => lists:member(<<"dup_sort">>, Flags), curs => #{}},
         #{matched => 0, excused => #{}, stopped => none, difference => none}).

walk([], _, _, _, _, _, _, R) -> R;
walk([L | Ls], N, CA, CSt, VA, VSt, St, R) ->
    Op = binary:split(L, <<" ">>, [global]),
    Skip = classify(Op, St),
    Suspect = suspect_delete(Op, St),
    case {CA, VA} of
        {_, []} ->
            R#{difference := diff(N, L, head(CA, CSt), {no_answer, VSt})};
        _ when Suspect ->
            excuse(Skip, R#{stopped := Skip});
        {[], _} when Skip =/= none ->
            excuse(Skip, R#{stopped := Skip});
        {[], _} ->
            R#{difference := diff(N, L, {no_answer, CSt}, hd(VA))};
        {[A | CA1], [A | VA1]} ->
            walk(Ls, N + 1, CA1, CSt, VA1, VSt, follow(Op, A, St), R#{matched := maps:get(matched, R) + 1});
        {[C | CA1], [V | VA1]} ->
            case {Skip =/= none andalso (excusable(Skip, V) orelse suspect_cursor(Op, St)), same_but_key(Op, C, V)} of
                {_, true} ->
                    walk(Ls, N + 1, CA1, CSt, VA1, VSt, follow(Op, C, St), excuse(dup_key_filled, R));
                {false, false} ->
                    R#{difference := diff(N, L, C, V)};
                {true, false} when hd(Op) =:= <<"cdel">>; hd(Op) =:= <<"del">> ->
                    excuse(Skip, R#{stopped := Skip});
                {true, false} ->
                    walk(Ls, N + 1, CA1, CSt, VA1, VSt, suspect(Op, Skip, St), excuse(Skip, R))
            end
    end.

head([A | _], _) -> A;
head([], St) -> {no_answer, St}.

diff(N, L, C, V) -> #{line => N, op => L, lmdb => short(C), vonak => short(V)}.

short(<<A:120/binary, _/binary>>) -> <<A/binary, "...">>;
short(A) -> A.

excuse(Skip, #{excused := E} = R) -> R#{excused := maps:update_with(Skip, fun(X) -> X + 1 end, 1, E)}.

%% What vonak answers in the cases where it answers not_found by rule.
excusable(none, _) -> false;
excusable(after_end, V) -> V =:= <<"not_found">>;
excusable(_, _) -> true.

%% first_dup and last_dup: LMDB leaves the key as it was (none) where the
%% key has several values; vonak fills it in.
same_but_key([<<"cget">>, _, M | _], <<"ok ? ", Value/binary>>, V) when M =:= <<"first_dup">>; M =:= <<"last_dup">> ->
    case binary:split(V, <<" ">>, [global]) of
        [<<"ok">>, _, Value] -> true;
        _ -> false
    end;
same_but_key(_, _, _) -> false.

-define(PLACING, [<<"first">>, <<"last">>, <<"set">>, <<"set_range">>, <<"get_both">>, <<"get_both_range">>]).
-define(SEARCH, [<<"set">>, <<"set_range">>, <<"get_both">>, <<"get_both_range">>]).
-define(BACKWARD, [<<"prev">>, <<"prev_dup">>, <<"prev_nodup">>]).
-define(AT_CURSOR, [<<"get_current">>, <<"ccount">>, <<"cdel">>]).

%% A delete through a cursor LMDB has left in a state of its own.
suspect_delete([<<"cdel">> | _] = Op, St) -> suspect_cursor(Op, St);
suspect_delete(_, _) -> false.

suspect_cursor([W, I | _], #{curs := Curs}) when W =:= <<"cget">>; W =:= <<"cnext_n">>; W =:= <<"ccount">>;
                                                W =:= <<"cdel">> ->
    case maps:get(I, Curs, fresh) of {suspect, _} -> true; _ -> false end;
suspect_cursor(_, _) -> false.

%% The listed case that Op falls under, given its cursor's state.
classify([<<"del">>, _, _], #{dup_sort := false}) -> plain_value_delete;
classify([W, I, M | _], #{curs := Curs}) when W =:= <<"cget">>; W =:= <<"cnext_n">> ->
    case lists:member(M, ?PLACING) of
        true -> none;
        false -> cursor_case(maps:get(I, Curs, fresh), M)
    end;
classify([W, I | _], #{curs := Curs}) when W =:= <<"ccount">>; W =:= <<"cdel">> ->
    cursor_case(maps:get(I, Curs, fresh), W);
classify(_, _) -> none.

cursor_case({suspect, Skip}, _) -> Skip;
cursor_case(S, M) when S =:= ended; S =:= fresh_lost ->
    case lists:member(M, ?AT_CURSOR) of
        true -> after_end;
        false when S =:= fresh_lost -> backward(M);
        false -> none
    end;
cursor_case(fresh, M) -> backward(M);
cursor_case(_, _) -> none.

backward(M) ->
    case lists:member(M, ?BACKWARD) of true -> first_backward_move; false -> none end.

suspect([_, I | _], Skip, #{curs := Curs} = St) -> St#{curs := Curs#{I => {suspect, Skip}}}.

%% The state after Op answered A (as both sides did): the cursor's, and
%% the other cursors' where Op wrote.
follow(Op, A, St) ->
    St1 = follow_cursor(Op, A, St),
    %% In a write transaction every other call counts: a write cursor is
    %% placed again after any of them.
    Other = maps:get(writing, St1, false) andalso
        not lists:member(hd(Op), [<<"wbegin">>, <<"rbegin">>, <<"commit">>, <<"abort">>, <<"copen">>, <<"cclose">>]),
    case Other of
        true -> passed_by(Op, St1);
        false -> St1
    end.

%% A write cursor, after a write not made through it, is placed again on
%% the entry it had read (or after it, where that is gone) before its next
%% move, where LMDB's cursor stands as its own fix-up of the write left
%% it: the cursors the write passed by are followed no further until placed
%% anew.
passed_by(Op, #{curs := Curs} = St) ->
    Writer = case Op of
                 [W, I | _] when W =:= <<"cput">>; W =:= <<"cdel">>; W =:= <<"cget">>; W =:= <<"cnext_n">>;
                                 W =:= <<"ccount">> -> I;
                 _ -> none
             end,
    St#{curs := maps:map(fun(I, S) when I =/= Writer, S =/= fresh, S =/= fresh_lost ->
                                 case S of {suspect, _} -> S; _ -> {suspect, after_other_write} end;
                            (_, S) -> S
                         end, Curs)}.

follow_cursor([W], _, St) when W =:= <<"wbegin">>; W =:= <<"rbegin">>; W =:= <<"commit">>; W =:= <<"abort">> ->
    St#{curs := #{}, writing => W =:= <<"wbegin">>};
follow_cursor([<<"cget">>, I, M | _], A, #{curs := Curs} = St) ->
    Prev = maps:get(I, Curs, fresh),
    Found = binary:part(A, 0, min(2, byte_size(A))) =:= <<"ok">>,
    New = case {lists:member(M, ?PLACING), Found, Prev} of
              %% vonak places such a cursor with last, LMDB otherwise: their
              %% cursors differ inside even where the answers agree
              {false, _, F} when (F =:= fresh orelse F =:= fresh_lost), M =:= <<"prev">> orelse
                                 M =:= <<"prev_dup">> orelse M =:= <<"prev_nodup">> ->
                  {suspect, first_backward_move};
              {true, true, _} -> placed;
              {true, false, _} ->
                  case lists:member(M, ?SEARCH) of true -> {suspect, after_miss}; false -> ended end;
              {false, _, {suspect, _}} -> Prev;
              {false, true, _} -> placed;
              {false, false, F} when F =:= fresh; F =:= fresh_lost -> 
                  case A of <<"not_found">> -> ended; _ -> fresh_lost end;
              {false, false, _} -> ended
          end,
    St#{curs := Curs#{I => New}};
follow_cursor([<<"cnext_n">>, I, M, NB], A, #{curs := Curs} = St) ->
    N = binary_to_integer(NB),
    Got = (length(binary:split(A, <<" ">>, [global])) - 1) div 2,
    New = case maps:get(I, Curs, fresh) of
              {suspect, _} = Prev -> Prev;
              F when (F =:= fresh orelse F =:= fresh_lost), M =:= <<"prev">> orelse M =:= <<"prev_dup">> orelse
                                                              M =:= <<"prev_nodup">> ->
                  {suspect, first_backward_move};
              _ when Got < N -> ended;
              _ -> placed
          end,
    St#{curs := Curs#{I => New}};
follow_cursor([<<"cdel">>, I | All], <<"ok">>, #{curs := Curs} = St) ->
    New = case maps:get(I, Curs, fresh) of
              {suspect, _} = Prev -> Prev;
              _ -> {suspect, after_delete}
          end,
    _ = All,
    St#{curs := Curs#{I => New}};
follow_cursor([<<"cput">>, I | _], <<"ok">>, #{curs := Curs} = St) ->
    St#{curs := Curs#{I => placed}};
follow_cursor(_, _, St) -> St.

%% --- LMDB's own test programs, translated ------------------------------------------

mtest_kinds() -> [mtest, mtest2, mtest3, mtest4, mtest5, mtest6].

%% The sequence of LMDB's test program Kind, its random choices drawn from
%% Seed (the programs seed from the clock). Where a program branches on an
%% answer (a walk until not_found, a delete that found nothing aborted) the
%% branch is taken from a model of the data, so the log is fixed before it
%% runs. Keys and values are the programs' bytes, their terminating zero
%% included where the size counts it; values are the text alone where the
%% programs store the whole buffer.
mtest(Kind, Seed) ->
    _ = rand:seed(exsss, Seed),
    lists:flatten(mtest(Kind)).

mtest(Kind) when Kind =:= mtest; Kind =:= mtest2 ->
    {Keys, Puts} = plain_puts(),
    Dels = deleted(Keys, 5),
    Left = lists:usort(Keys) -- Dels,
    Common = [<<"db">>, Puts, walk_all(length(lists:usort(Keys)), next), dels(Dels)],
    case Kind of
        mtest2 ->
            [Common, <<"rbegin">>, <<"copen 0">>, walk_lines(length(Left) + 1, next),
             walk_lines(length(Left) + 1, prev), <<"cclose 0">>, <<"abort">>];
        mtest ->
            [Common,
             <<"rbegin">>, <<"copen 0">>, walk_lines(length(Left) + 1, next), <<"cget 0 last">>,
             walk_lines(length(Left), prev), <<"cget 0 last">>, <<"cget 0 prev">>, <<"cclose 0">>, <<"abort">>,
             %% Deleting with a cursor: up to 50 entries, each deleted
             %% through the transaction as the cursor walks; then the cursor
             %% restarted in the transaction and in the next.
             <<"wbegin">>, <<"copen 1">>,
             [[<<"cget 1 next">>, l(["del ", tok(K)])] || K <- lists:sublist(Left, 50)],
             [<<"cget 1 next">> || length(Left) < 50],
             <<"cget 1 first">>, walk_lines(32, next, <<"1">>), <<"cclose 1">>, <<"commit">>,
             <<"wbegin">>, <<"copen 0">>, <<"cget 0 first">>, walk_lines(32, next), <<"cclose 0">>, <<"abort">>]
    end;
mtest(Kind) when Kind =:= mtest3; Kind =:= mtest5 ->
    Values = values(),
    Pairs = [{list_to_binary(fmt("~3.16.0b", [lists:nth((I band bnot 16#0f) + 1, Values)]) ++ [0]), value_text(V)}
             || {I, V} <- lists:zip(lists:seq(0, length(Values) - 1), Values)],
    Puts = case Kind of
               mtest3 -> [<<"wbegin">>, [l(["put ", tok(K), " ", tok(V), " nodupdata"]) || {K, V} <- Pairs], <<"commit">>];
               mtest5 -> [<<"wbegin">>, <<"copen 0">>, [l(["cput 0 ", tok(K), " ", tok(V)]) || {K, V} <- Pairs],
                          <<"cclose 0">>, <<"commit">>]
           end,
    Stored = lists:usort(Pairs),
    Dels = deleted(Pairs, 5),
    Left = Stored -- Dels,
    [<<"db dup_sort">>, Puts, walk_all(length(Stored), next), dels(Dels),
     <<"rbegin">>, <<"copen 0">>, walk_lines(length(Left) + 1, next), walk_lines(length(Left) + 1, prev),
     <<"cclose 0">>, <<"abort">>];
mtest(mtest4) ->
    Values = [list_to_binary(fmt("~7.16.0b", [I * 5]) ++ [0]) || I <- lists:seq(0, 509)],
    Key = <<"001", 0>>,
    Put = fun(V) -> l(["put ", tok(Key), " ", tok(V), " nodupdata"]) end,
    [S1, S2, S3] = [list_to_binary(fmt("~7.16.0b", [N]) ++ [0]) || N <- [3 * 5 + 1, 255 * 5 + 1, 500 * 5 + 1]],
    Dels = deleted([{Key, V} || V <- Values], 3),
    Left = length(Values) + 1 - length(lists:usort(Dels)),
    [<<"db dup_sort dup_fixed">>, <<"wbegin">>, [Put(V) || V <- Values], <<"commit">>,
     walk_all(length(Values), next),
     %% the three branches of the page split: low half, split point, high half
     <<"wbegin">>, Put(S1), <<"abort">>, <<"wbegin">>, Put(S2), <<"abort">>, <<"wbegin">>, Put(S3), <<"commit">>,
     %% MDB_NEXT_MULTIPLE has no counterpart: the batched steps walk instead.
     <<"rbegin">>, <<"copen 0">>, lists:duplicate(3, <<"cnext_n 0 next 200">>), <<"cclose 0">>, <<"abort">>,
     dels(Dels),
     <<"rbegin">>, <<"copen 0">>, walk_lines(Left + 1, next), walk_lines(Left + 1, prev), <<"cclose 0">>, <<"abort">>];
mtest(mtest6) ->
    %% integer keys (8 bytes, native order), values of a quarter page less 30
    Put = fun(K) -> l(["cput 0 ", tok(<<K:64/native>>), " ",
                       tok(list_to_binary(string:left(fmt("~8.16.0b", [K]), 4096 div 4 - 30, 0)))]) end,
    [<<"db integer_key">>, <<"wbegin">>, <<"copen 0">>,
     [Put(I * 5) || I <- lists:seq(0, 11)], [Put(I * 5 + 4) || I <- lists:seq(0, 11)],
     [Put(I * 5 + 1) || I <- lists:seq(0, 11)],
     <<"cget 0 first">>, walk_lines(36, next), <<"cclose 0">>, <<"commit">>,
     %% the part the program leaves out, on these keys
     dels([<<K:64/native>> || K <- deleted(lists:seq(0, 59), 5)]),
     <<"rbegin">>, <<"copen 0">>, <<"cnext_n 0 next 100">>, <<"cnext_n 0 prev 100">>, <<"cclose 0">>, <<"abort">>].

values() ->
    [rand:uniform(1024) - 1 || _ <- lists:seq(1, rand:uniform(384) + 63)].

value_text(V) -> list_to_binary(fmt("~3.16.0b ~b foo bar", [V, V])).

%% Keys "%03x " and values "%03x %d foo bar", put with nooverwrite; the
%% keys in the order put.
plain_puts() ->
    Ps = [{list_to_binary(fmt("~3.16.0b ", [V])), value_text(V)} || V <- values()],
    {[K || {K, _} <- Ps],
     [<<"wbegin">>, [l(["put ", tok(K), " ", tok(V), " nooverwrite"]) || {K, V} <- Ps], <<"commit">>]}.

%% The programs' deletes: from the last put back, by 0 to Step-1 at a time.
deleted(List, Step) ->
    deleted(lists:reverse(List), Step, []).

deleted([], _, Acc) -> lists:reverse(Acc);
deleted([X | _] = L, Step, Acc) ->
    D = rand:uniform(Step) - 1,
    deleted(lists:nthtail(min(D, length(L)), L), Step, [X | Acc]).

%% One transaction a delete (of a key, or a {key, value} pair); a delete
%% that finds nothing is aborted.
dels(Dels) ->
    {Lines, _} = lists:mapfoldl(
                   fun(D, Gone) ->
                           Del = case D of {K, V} -> l(["del ", tok(K), " ", tok(V)]); K -> l(["del ", tok(K)]) end,
                           End = case lists:member(D, Gone) of true -> <<"abort">>; false -> <<"commit">> end,
                           {[<<"wbegin">>, Del, End], [D | Gone]}
                   end, [], Dels),
    Lines.

walk_all(N, Step) ->
    [<<"rbegin">>, <<"copen 0">>, walk_lines(N + 1, Step), <<"cclose 0">>, <<"abort">>].

walk_lines(N, Step) -> walk_lines(N, Step, <<"0">>).
walk_lines(N, Step, C) -> lists:duplicate(N, l(["cget ", C, " ", atom_to_list(Step)])).

l(IoList) -> iolist_to_binary(IoList).

fmt(F, A) -> lists:flatten(io_lib:format(F, A)).

%% --- random sequences ------------------------------------------------------------

random_kinds() -> [plain, dup_sort, dup_fixed].

%% A random sequence: a few transactions, write and read, each with two
%% cursors stepping, searching (keys and values that are there and that are
%% not), counting, deleting with and without all_dups and putting.
random(Kind, Seed) ->
    _ = rand:seed(exsss, Seed),
    Db = case Kind of plain -> <<"db">>; dup_sort -> <<"db dup_sort">>; dup_fixed -> <<"db dup_sort dup_fixed">> end,
    Load = [<<"wbegin">>, [l(["put ", key(), " ", value()]) || _ <- lists:seq(1, 4 + rand:uniform(12))], <<"commit">>],
    Txns = [txn(rand:uniform(3) =/= 1) || _ <- lists:seq(1, 2 + rand:uniform(4))],
    lists:flatten([Db, Load, Txns]).

txn(Write) ->
    Begin = case Write of true -> <<"wbegin">>; false -> <<"rbegin">> end,
    End = case Write andalso rand:uniform(3) =:= 1 of true -> <<"abort">>; false -> <<"commit">> end,
    [Begin, <<"copen 0">>, <<"copen 1">>, [l(op(Write)) || _ <- lists:seq(1, 10 + rand:uniform(40))], End].

key() -> pick([<<"a">>, <<"b">>, <<"c">>, <<"d">>, <<"e">>]).
miss_key() -> pick([<<"a">>, <<"aa">>, <<"b">>, <<"c">>, <<"cc">>, <<"e">>, <<"f">>, <<"0">>]).
value() -> pick([<<"1">>, <<"2">>, <<"3">>, <<"4">>]).
miss_value() -> pick([<<"0">>, <<"1">>, <<"2">>, <<"3">>, <<"5">>]).

pick(L) -> lists:nth(rand:uniform(length(L)), L).

-define(STEPS, [<<"next">>, <<"prev">>, <<"next_dup">>, <<"prev_dup">>, <<"next_nodup">>, <<"prev_nodup">>]).

op(Write) ->
    C = pick([<<"0">>, <<"1">>]),
    R = rand:uniform(100),
    if
        R =< 30 -> ["cget ", C, " ", pick(?STEPS)];
        R =< 36 -> ["cget ", C, " ", pick([<<"first">>, <<"last">>])];
        R =< 42 -> ["cget ", C, " ", pick([<<"first_dup">>, <<"last_dup">>, <<"get_current">>])];
        R =< 54 -> ["cget ", C, " ", pick([<<"set">>, <<"set_range">>]), " ", miss_key()];
        R =< 62 -> ["cget ", C, " ", pick([<<"get_both">>, <<"get_both_range">>]), " ", miss_key(), " ", miss_value()];
        R =< 67 -> ["ccount ", C];
        R =< 70 -> ["get ", miss_key()];
        not Write -> ["cnext_n ", C, " ", pick(?STEPS), " ", integer_to_list(rand:uniform(4))];
        R =< 80 -> ["cdel ", C, pick([<<>>, <<" all">>])];
        R =< 88 -> ["cput ", C, " ", key(), " ", value()];
        R =< 93 -> ["put ", key(), " ", value()];
        R =< 97 -> ["del ", miss_key()];
        true -> ["del ", miss_key(), " ", miss_value()]
    end.
