%% The replay against C: LMDB's own test programs and random sequences of
%% cursor moves, applied to LMDB directly and through vonak, answer alike
%% but for the cases vonak_replay:skips/0 names.
-module(vonak_replay_tests).
-include_lib("eunit/include/eunit.hrl").

replay_test_() ->
    case vonak_replay:c_replayer() of
        {skip, Why} ->
            io:format(user, "vonak_replay_tests skipped: ~ts~n", [Why]),
            [];
        Exe ->
            {timeout, 600,
             [{"LMDB's test programs, 2 seeds", fun() -> check(Exe, mtests([1, 2])) end},
              {"random sequences, 40 seeds a kind", fun() -> check(Exe, randoms(lists:seq(1, 40))) end}]}
    end.

mtests(Seeds) ->
    [{{K, S}, vonak_replay:mtest(K, S)} || K <- vonak_replay:mtest_kinds(), S <- Seeds].

randoms(Seeds) ->
    [{{K, S}, vonak_replay:random(K, S)} || K <- vonak_replay:random_kinds(), S <- Seeds].

check(Exe, Seqs) ->
    R = vonak_replay:run(Exe, Seqs),
    io:format(user, "~n~p~n", [maps:without([differences], R)]),
    ?assertEqual(length(Seqs), maps:get(sequences, R)),
    ?assertEqual([], maps:get(differences, R)),
    ?assertEqual(0, maps:get(vonak_crashes, R)).
