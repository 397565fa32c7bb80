%% Folds over ranges: start, stop, prefix, reverse, limit and an early stop,
%% in plain and dup_sort databases, checked against a sorted list, the same
%% ranges read in a held snapshot, in a write transaction and through an
%% iterator; and the snapshot ended on every exit.
-module(vonak_fold_tests).
-include_lib("proper/include/proper.hrl").
-include_lib("eunit/include/eunit.hrl").

-import(vonak_test_util, [db/1, db/3, drain/1]).

%% A plain database and a dup_sort one.
with_dbs(Fun) ->
    vonak_test_util:with_env([{max_dbs, 2}, no_sync],
                             [{plain, <<"plain">>, [create]}, {dups, <<"dups">>, [create, dup_sort]}], Fun).

fold_list(Env, Dbi, Options) ->
    case vonak:fold(Env, Dbi, fun(K, V, A) -> [{K, V} | A] end, [], Options) of
        {ok, L} -> lists:reverse(L);
        Other -> Other
    end.

%% The same range read through each of the other ways: a fold in a held
%% snapshot, a fold in a write transaction, an iterator read one entry at a
%% time, and one read three at a time.
other_ways(Env, Dbi, Options) ->
    Collect = fun(K, V, A) -> [{K, V} | A] end,
    {ok, Snap} = vonak:ro_txn_begin(Env),
    try
        {ok, InSnap} = vonak:ro_txn_fold(Snap, Dbi, Collect, [], Options),
        {ok, {ok, InTxn}} = vonak:transaction(Env, fun(Txn) -> vonak:txn_fold(Txn, Dbi, Collect, [], Options) end),
        {ok, It1} = vonak:iterator(Snap, Dbi, Options),
        {ok, It3} = vonak:iterator(Snap, Dbi, Options),
        #{ro_txn_fold => lists:reverse(InSnap), txn_fold => lists:reverse(InTxn),
          iterator_next_1 => drain(fun() -> vonak:iterator_next(It1) end),
          iterator_next_3 => drain(fun() -> vonak:iterator_next(It3, 3) end)}
    after
        vonak:ro_txn_abort(Snap)
    end.

%% What a fold with Options visits of Entries, the database's entries in
%% order.
model(Entries, Options) ->
    Reverse = lists:member(reverse, Options),
    Ordered = case Reverse of true -> lists:reverse(Entries); false -> Entries end,
    InRange = fun({K, _}) ->
                      lists:all(fun({start, S}) when Reverse -> K =< S;
                                   ({start, S}) -> K >= S;
                                   ({start_after, S}) when Reverse -> K < S;
                                   ({start_after, S}) -> K > S;
                                   ({stop, S}) when Reverse -> K > S;
                                   ({stop, S}) -> K < S;
                                   ({prefix, P}) -> binary:longest_common_prefix([K, P]) =:= byte_size(P);
                                   (_) -> true
                                end, Options)
              end,
    Visited = lists:filter(InRange, Ordered),
    case lists:keyfind(limit, 1, Options) of
        {limit, N} -> lists:sublist(Visited, N);
        false -> Visited
    end.

%% Keys over a small alphabet, with 0 and 255 bytes, so that prefixes and
%% their successors (a prefix of 255s has none) come up often.
key() -> ?LET(L, non_empty(list(oneof([0, 1, 2, 254, 255]))), list_to_binary(lists:sublist(L, 3))).
bound() -> oneof([key(), <<>>]).

option() ->
    oneof([{start, bound()}, {start_after, bound()}, {stop, bound()}, {prefix, bound()}, reverse,
           {limit, range(0, 6)}]).

prop_ranges(Env, Plain, Dups) ->
    ?FORALL({Pairs, Options}, {list({key(), oneof([<<"a">>, <<"b">>, <<"c">>])}), list(option())},
            begin
                ok = vonak:drop(Plain),
                ok = vonak:drop(Dups),
                %% Later options of a kind win, in the fold and the model.
                Opts = lists:ukeysort(1, lists:reverse([O || O <- Options, is_tuple(O)]))
                       ++ [reverse || lists:member(reverse, Options)],
                ok = vonak:write(Env, [{put, Plain, K, V} || {K, V} <- Pairs] ++
                                      [{put, Dups, K, V} || {K, V} <- Pairs]),
                %% The plain database keeps the last value of each key.
                PlainWant = model(lists:ukeysort(1, lists:reverse(Pairs)), Opts),
                PlainGot = fold_list(Env, Plain, Opts),
                DupsWant = model(lists:usort(Pairs), Opts),
                DupsGot = fold_list(Env, Dups, Opts),
                %% Every other way reads what fold/5 reads.
                Others = [{Way, Db, Got} || {Db, Want} <- [{Plain, PlainWant}, {Dups, DupsWant}],
                                            {Way, Got} <- maps:to_list(other_ways(Env, Db, Opts)),
                                            Got =/= Want],
                ?WHENFAIL(io:format("~p~nplain ~p /= ~p~ndups ~p /= ~p~nothers ~p~n",
                                    [Opts, PlainGot, PlainWant, DupsGot, DupsWant, Others]),
                          PlainGot =:= PlainWant andalso DupsGot =:= DupsWant andalso Others =:= [])
            end).

ranges_test_() ->
    {timeout, 60, fun() ->
        with_dbs(fun(#{env := Env, plain := Plain, dups := Dups}) ->
            ?assert(proper:quickcheck(prop_ranges(Env, Plain, Dups), [{numtests, 400}, {to_file, user}]))
        end)
    end}.

%% Cases worth naming, on keys a..e and a dup_sort key with three values.
cases_test() ->
    with_dbs(fun(#{env := Env, plain := Plain, dups := Dups}) ->
        Keys = [<<"a">>, <<"ab">>, <<"b">>, <<"c">>, <<"d">>],
        ok = vonak:write(Env, [{put, Plain, K, K} || K <- Keys] ++
                              [{put, Dups, <<"k">>, V} || V <- [<<"1">>, <<"2">>, <<"3">>]] ++
                              [{put, Dups, <<"j">>, <<"0">>}]),
        Ks = fun(Opts) -> [K || {K, _} <- fold_list(Env, Plain, Opts)] end,
        Table = [{[], Keys},
                 {[{start, <<"b">>}], [<<"b">>, <<"c">>, <<"d">>]},
                 {[{start, <<"aa">>}, {stop, <<"c">>}], [<<"ab">>, <<"b">>]},
                 {[{prefix, <<"a">>}], [<<"a">>, <<"ab">>]},
                 {[{prefix, <<"a">>}, reverse], [<<"ab">>, <<"a">>]},
                 {[reverse, {start, <<"bz">>}, {stop, <<"a">>}], [<<"b">>, <<"ab">>]},
                 {[reverse, {limit, 2}], [<<"d">>, <<"c">>]},
                 {[{limit, 0}], []},
                 {[{limit, 1 bsl 70}], Keys},
                 {[{prefix, <<"zz">>}], []},
                 {[{start, <<"c">>}, {stop, <<"c">>}], []},
                 {[{start_after, <<"ab">>}], [<<"b">>, <<"c">>, <<"d">>]},
                 {[{start_after, <<"a">>}, {prefix, <<"a">>}], [<<"ab">>]},
                 {[{start_after, <<"b">>}, reverse], [<<"ab">>, <<"a">>]},
                 {[{start_after, <<>>}], Keys}],
        [?assertEqual({Opts, Want}, {Opts, Ks(Opts)}) || {Opts, Want} <- Table],
        %% Reverse from a dup_sort key itself starts at its last value.
        ?assertEqual([{<<"k">>, <<"3">>}, {<<"k">>, <<"2">>}, {<<"k">>, <<"1">>}, {<<"j">>, <<"0">>}],
                     fold_list(Env, Dups, [reverse, {start, <<"k">>}])),
        %% Past a dup_sort key leaves out every value of it, either way.
        ?assertEqual([], fold_list(Env, Dups, [{start_after, <<"k">>}])),
        ?assertEqual([{<<"j">>, <<"0">>}], fold_list(Env, Dups, [reverse, {start_after, <<"k">>}])),
        %% An early stop ends the fold with the accumulator it carries.
        ?assertEqual({ok, [<<"ab">>, <<"a">>]},
                     vonak:fold(Env, Plain, fun(K, _, A) when length(A) < 1 -> [K | A];
                                               (K, _, A) -> {stop, [K | A]}
                                            end, [], [])),
        %% fold/4 and the binary start key keep every accumulator as it is.
        ?assertEqual({ok, {stop, <<"d">>}}, vonak:fold(Env, Plain, fun(K, _, _) -> {stop, K} end, none)),
        ?assertEqual({ok, {stop, <<"d">>}}, vonak:fold(Env, Plain, fun(K, _, _) -> {stop, K} end, none, <<"c">>))
    end).

bad_options_test() ->
    with_dbs(fun(#{env := Env, plain := Plain}) ->
        Fun = fun(_, _, A) -> A end,
        [?assertError(badarg, vonak:fold(Env, Plain, Fun, [], Opts))
         || Opts <- [[backwards], [{start, "a"}], [{limit, -1}], [{limit, x}], [{prefix, a}],
                     [{stop, <<"a">>} | x], [reverse, {first, <<"a">>}], first]]
    end).

%% Whatever way a fold ends, its snapshot is gone: 126 folds that each end
%% in an exception leave every reader slot free.
snapshot_ends_on_every_exit_test() ->
    with_dbs(fun(#{env := Env, plain := Plain}) ->
        ok = vonak:put(Plain, <<"k">>, <<"v">>),
        [?assertError(boom, vonak:fold(Env, Plain, fun(_, _, _) -> erlang:error(boom) end, [], [{limit, 5}]))
         || _ <- lists:seq(1, 130)],
        [?assertThrow(boom, vonak:fold(Env, Plain, fun(_, _, _) -> throw(boom) end, []))
         || _ <- lists:seq(1, 130)],
        Snaps = [begin {ok, T} = vonak:ro_txn_begin(Env), T end || _ <- lists:seq(1, 126)],
        [ok = vonak:ro_txn_abort(T) || T <- Snaps]
    end).
