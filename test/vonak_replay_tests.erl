%% The replay against C: LMDB's own test programs and random sequences of
%% cursor moves, applied to LMDB directly and through vonak, answer alike
%% but for the cases vonak_replay:skips/0 names; and the exact sequences
%% the replay has found, each a test of its own.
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
              {"random sequences, 40 seeds a kind", fun() -> check(Exe, randoms(lists:seq(1, 40))) end},
              {"the cases that differ are excused by name", fun() -> excused(Exe) end}
              | [{Name, fun() -> check(Exe, [{Name, lines(Log)}]) end} || {Name, Log} <- found()]]}
    end.

mtests(Seeds) ->
    [{{K, S}, vonak_replay:mtest(K, S)} || K <- vonak_replay:mtest_kinds(), S <- Seeds].

randoms(Seeds) ->
    [{{K, S}, vonak_replay:random(K, S)} || K <- vonak_replay:random_kinds(), S <- Seeds].

check(Exe, Seqs) ->
    R = vonak_replay:run(Exe, Seqs),
    ?assertEqual(length(Seqs), maps:get(sequences, R)),
    ?assertEqual([], maps:get(differences, R)),
    ?assertEqual([], maps:get(vonak_crashed_at, R)).

lines(Text) -> [list_to_binary(L) || L <- string:split(Text, "\n", all), L =/= ""].

%% The sequences the replay found where vonak answered otherwise than LMDB
%% outside the listed cases, or ended the VM, shortened to the lines that
%% matter; the comments say what vonak did there.
found() ->
    [{"a count after a transaction's delete of the entry under the cursor, then next",
      %% next answered not_found: the count cleared LMDB's mark of the
      %% delete under the cursor, so b 2 was passed over
      "db dup_sort\nwbegin\nput a 3\nput b 2\ncommit\n"
      "wbegin\ncopen 0\ncget 0 first\ndel a\nccount 0\ncget 0 next\n"},
     {"prev after a put of a second value under the cursor's key, a cursor delete and a put",
      %% the VM ended (LMDB reads a sub-cursor never set up; its own
      %% answer is memory it never set)
      "db dup_sort\nwbegin\nput a 4\nput a 2\nput e 3\ncommit\n"
      "wbegin\ncopen 0\ncopen 1\ncget 0 set e\nput e 2\ncdel 0\nput a 2\ncget 0 prev\n"},
     {"prev of a cursor whose entry was deleted, after another cursor's delete",
      %% the VM ended; LMDB answers d with a value d does not hold
      "db dup_sort\nwbegin\nput d 1\nput d 3\nput d 3\nput e 2\ncommit\n"
      "wbegin\ncopen 0\ncopen 1\nput c 2\ncput 0 d 2\ncommit\n"
      "wbegin\ncopen 0\ncopen 1\ncget 1 prev_nodup\ncget 0 next_dup\ncdel 1\ncdel 0\ncget 1 prev\n"},
     {"next_nodup after another cursor's delete with all_dups and a delete of the entry it moved to",
      %% next_nodup answered not_found; LMDB, and the data guide's rule for
      %% a step after a cursor delete: the entry that followed, b 4 (now
      %% excused: the delete through cursor 0 passed cursor 1 by)
      "db dup_sort\nwbegin\nput b 4\nput b 2\ncommit\n"
      "wbegin\ncopen 0\ncopen 1\ncput 1 a 1\ncget 0 set_range a\ncdel 0 all\ncdel 1\ncget 1 next_nodup\n"},
     {"prev_dup of a new write cursor, a delete through it and prev_dup again, after puts and deletes through two cursors",
      %% the VM ends at the second prev_dup (random dup_sort seed 1216,
      %% shortened); LMDB answers e 1, a value deleted two transactions before
      "db dup_sort\nwbegin\nput e 1\nput b 2\nput b 1\ncommit\nwbegin\ndel e 1\ncommit\n"
      "wbegin\ncopen 0\ncopen 1\ncput 0 e 2\ncput 1 e 4\ncget 1 next_nodup\ncdel 0\ncommit\n"
      "wbegin\ncopen 1\ncget 1 prev_dup\ncdel 1\ncget 1 prev_dup\n"},
     {"next_dup after a cursor delete of a key's last value and first_dup",
      %% next_dup answers not_found where LMDB answers a 1 a second time
      %% (its mark of the delete outlives first_dup). vonak's answer is the
      %% sound one: until it is listed among the cases that differ on
      %% purpose, or vonak follows LMDB, this fails
      "db dup_sort\nwbegin\nput d 4\nput a 1\ncommit\n"
      "wbegin\ncopen 0\ncopen 1\ncput 0 a 2\ncdel 0\ncget 0 first_dup\ncget 0 next_dup\n"},
     {"prev_dup after a cursor's deletes at the end and a transaction's delete before it",
      %% the VM ended: LMDB's assertion root > 1 in mdb_page_search, which
      %% ends the C side here too
      "db dup_sort\nwbegin\nput d 1\nput d 2\nput e 2\ncommit\n"
      "wbegin\ncopen 1\ncget 1 last\ncdel 1\ncput 1 a 4\ncput 1 e 4\ncdel 1\ndel a\ncget 1 prev_dup\n"}].

%% Each listed case, in a sequence where the answers differ: the replay
%% excuses it by its name and reports nothing.
excused(Exe) ->
    Cases = [{after_miss, "db dup_sort\nwbegin\nput a 1\nput a 2\nput c 1\nput c 2\ncopen 0\ncget 0 set b\ncget 0 get_current\n"},
             %% LMDB's assertion ends the C side here: excused, the sequence ends
             {after_miss, "db dup_sort\nwbegin\nput a 1\nput a 2\nput c 1\nput c 2\ncopen 0\ncget 0 set b\ncget 0 next\n"},
             {after_miss, "db\nwbegin\nput a 1\nput c 1\nput d 1\ncopen 0\ncget 0 set b\ncget 0 next\n"},
             {after_end, "db dup_sort\nwbegin\nput a 1\nput a 2\ncopen 0\ncget 0 last\ncget 0 next\nccount 0\n"},
             {after_delete,
              "db dup_sort\nwbegin\nput k1 a\nput k1 b\nput k2 a\nput k2 b\ncopen 0\ncget 0 last\ncdel 0 all\n"
              "cget 0 prev\ncget 0 prev\n"},
             {after_delete,
              "db dup_sort\nwbegin\nput a 1\nput a 2\nput b 1\nput b 2\ncopen 0\ncget 0 set a\ncget 0 next_dup\n"
              "cdel 0\nccount 0\n"},
             {first_backward_move, "db dup_sort\nwbegin\nput a 1\nput c 1\nput c 2\ncopen 0\ncget 0 prev_dup\n"},
             {dup_key_filled, "db dup_sort\nwbegin\nput a 1\nput a 2\ncopen 0\ncget 0 last\ncget 0 first_dup\n"},
             {after_other_write, "db dup_sort\nwbegin\nput a 1\nput a 2\ncopen 0\ncget 0 first\nput a 3\nccount 0\n"},
             {after_other_write,
              "db\nwbegin\nput a 2\nput b 2\ncopen 0\ncopen 1\ncget 1 first\ndel a\ncput 0 a 3\ncget 1 get_current\n"},
             {plain_value_delete, "db\nwbegin\nput a 1\ndel a 2\nget a\n"}],
    [begin
         R = vonak_replay:run(Exe, [{Skip, lines(Log)}]),
         ?assertEqual({Skip, []}, {Skip, maps:get(differences, R)}),
         ?assertEqual({Skip, []}, {Skip, maps:get(vonak_crashed_at, R)}),
         ?assertMatch({Skip, #{Skip := _}}, {Skip, maps:get(excused, R)}),
         ?assert(lists:member(Skip, vonak_replay:skips()))
     end || {Skip, Log} <- Cases],
    %% every name of the list has its case here
    ?assertEqual(lists:sort(vonak_replay:skips()), lists:usort([S || {S, _} <- Cases])).
