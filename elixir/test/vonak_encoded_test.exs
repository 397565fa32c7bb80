defmodule Vonak.EncodedTest do
  # Databases with an encoding of their keys or values through every kind
  # of call, and the errors that say what is wrong with an argument.
  use ExUnit.Case, async: true
  import Bitwise
  import Vonak.TestDir
  alias Vonak.{Snapshot, Txn}

  setup :tmp_dir

  setup %{dir: dir} do
    env = Vonak.open!(dir, map_size: 1 <<< 26, max_dbs: 8, no_sync: true)
    on_exit(fn -> Vonak.close(env) end)

    {:ok,
     env: env,
     terms: Vonak.db!(env, "terms", create: true, key: :term, value: :term),
     numbers: Vonak.db!(env, "numbers", create: true, key: :uint64),
     plain: Vonak.db!(env, "plain", create: true)}
  end

  test "a subscriber hears the changes of its range, and nothing once it unsubscribed",
       %{env: env, terms: terms, plain: plain} do
    {:ok, sub} = Vonak.subscribe(terms, prefix: {:order, :_}, values: true)
    {:ok, all} = Vonak.subscribe(plain)
    :ok = Vonak.put!(terms, {:order, 1}, :new)
    :ok = Vonak.put!(terms, {:user, 1}, :other)

    {:ok, :done} =
      Vonak.transaction(env, fn txn ->
        :ok = Txn.put!(txn, plain, "k", "v")
        :done
      end)

    assert_receive {:vonak_change, ^sub, [{:put, key, value}]}, 5000
    assert :vonak_key.decode(key) == {:order, 1}
    assert :erlang.binary_to_term(value) == :new
    assert_receive {:vonak_change, ^all, [{:put, "k"}]}, 5000
    refute_received {:vonak_change, ^sub, _}

    :ok = Vonak.unsubscribe(sub)
    :ok = Vonak.put!(terms, {:order, 2}, :later)
    :ok = Vonak.put!(plain, "k2", "v")
    assert_receive {:vonak_change, ^all, [{:put, "k2"}]}, 5000
    refute_received {:vonak_change, ^sub, _}
    assert_raise ArgumentError, fn -> Vonak.subscribe(terms, :not_a_list) end
  end

  test "term keys and values in every call", %{env: env, terms: terms} do
    assert %Vonak.Db{key: :term, value: :term} = terms
    users = for i <- 1..5, do: {{:user, i}, %{name: "user #{i}", tags: [:a]}}
    :ok = Vonak.write!(env, for({k, v} <- users, do: {:put, terms, k, v}))
    :ok = Vonak.put!(terms, {:group, 1}, ~c"a charlist value")
    :ok = Vonak.put!(terms, :atom_key, {:error, ~c"not a text of the library's"})

    assert Vonak.get(terms, {:user, 2}) == {:ok, %{name: "user 2", tags: [:a]}}
    assert Vonak.get(terms, :atom_key) == {:ok, {:error, ~c"not a text of the library's"}}
    assert Vonak.get_many!(terms, [{:user, 1}, {:user, 9}]) == [%{name: "user 1", tags: [:a]}, nil]

    # A prefix pattern and term bounds, as :vonak.fold/5 takes them.
    assert Enum.map(Vonak.stream(terms, prefix: {:user, :_}), &elem(&1, 0)) ==
             for(i <- 1..5, do: {:user, i})

    assert [{{:user, 4}, _}, {{:user, 5}, _}] =
             Enum.to_list(Vonak.stream(terms, start_after: {:user, 3}, stop: {:user, 6}))

    assert [{:atom_key, _}] = Enum.to_list(Vonak.stream(terms, limit: 1))

    assert {:ok, {:user, 3}} =
             Vonak.snapshot(env, fn snap ->
               snap
               |> Snapshot.stream(terms, prefix: {:user, :_}, reverse: true)
               |> Enum.at(2)
               |> elem(0)
             end)

    assert Vonak.put_if(terms, {:group, 1}, ~c"other", 1) ==
             {:error, {:mismatch, ~c"a charlist value"}}

    assert Vonak.replace(terms, {:group, 1}, 2) == {:ok, ~c"a charlist value"}
    assert Vonak.pop(terms, {:group, 1}) == {:ok, 2}

    {:ok, keys} =
      Vonak.transaction(env, fn txn ->
        :ok = Txn.put!(txn, terms, {:user, 0}, nil)
        {:ok, nil} = Txn.get(txn, terms, {:user, 0})
        {:error, :exists} = Txn.put_new(txn, terms, {:user, 0}, 1)
        Txn.fold!(txn, terms, [], fn {k, _}, acc -> {:cont, [k | acc]} end, prefix: {:user, :_})
      end)

    assert Enum.reverse(keys) == for(i <- 0..5, do: {:user, i})
    assert Vonak.delete_range(terms, prefix: {:user, :_}) == {:ok, 6}
    assert Vonak.async_put(terms, [1, 2], :v) == :ok
    assert Vonak.async_get(terms, [1, 2]) == {:ok, :v}
  end

  test "integer keys, with integer bounds", %{env: env, numbers: numbers} do
    :ok = Vonak.write!(env, for(i <- 0..20, do: {:put, numbers, i * 10, "#{i}"}))

    assert Enum.map(Vonak.stream(numbers, start: 1, limit: 3), &elem(&1, 0)) == [10, 20, 30]

    assert Enum.map(Vonak.stream(numbers, start: 95, reverse: true, limit: 2), &elem(&1, 0)) == [
             90,
             80
           ]

    assert Vonak.delete_range(numbers, 0, 100) == {:ok, 10}
    assert Vonak.get(numbers, 100) == {:ok, "10"}
    assert_raise ArgumentError, ~r/integer from 0 to/, fn -> Vonak.get(numbers, -1) end
    assert_raise ArgumentError, fn -> Vonak.delete_range(numbers, prefix: 1) end
  end

  test "a bad bound or option raises when the stream is made", %{terms: terms, numbers: numbers} do
    bad = [
      {numbers, [start: "a"]},
      {numbers, [start: -1]},
      {numbers, [prefix: 1]},
      {terms, [limit: -1]},
      {terms, [bogus: 1]},
      {terms, [:reverse]}
    ]

    for {db, opts} <- bad do
      assert_raise ArgumentError, fn -> Vonak.stream(db, opts) end
    end

    error = assert_raise ArgumentError, fn -> Vonak.stream(numbers, start: "a") end
    assert error.message =~ "start"
  end

  test "an encoding is asked for at every open", %{env: env} do
    assert {:error, {:incompatible, text}} = Vonak.db(env, "terms")
    assert is_binary(text)
    assert %Vonak.Db{key: :binary, value: :term} = Vonak.db!(env, "v", create: true, value: :term)

    assert_raise ArgumentError, ~r/key takes :binary . :term . :uint64/, fn ->
      Vonak.db(env, "x", key: :float)
    end
  end

  describe "errors that say what is wrong" do
    test "a key or value that is not a binary on a plain database", %{env: env, plain: plain} do
      calls = [
        {fn -> Vonak.put(plain, "k", 123) end, "Vonak.put/4: the value 123 is not a binary"},
        {fn -> Vonak.put(plain, :k, "v") end, "Vonak.put/4: the key :k is not a binary"},
        {fn -> Vonak.get(plain, 1) end, "Vonak.get/2: the key 1"},
        {fn -> Vonak.async_put(plain, "k", %{}) end, "Vonak.async_put/4: the value %{}"},
        {fn -> Vonak.write(env, [{:put, plain, "k", "v"}, {:put, plain, "k", 1}]) end,
         "Vonak.write/3, operation 2: the value 1"},
        {fn -> Vonak.transaction(env, &Txn.put(&1, plain, "k", [1])) end,
         "Vonak.Txn.put/5: the value [1]"}
      ]

      for {call, text} <- calls do
        error = assert_raise ArgumentError, call
        assert error.message =~ text
        assert error.message =~ ~s(#Vonak.Db<"plain"> takes binary)
      end
    end

    test "a bad option says which, in Elixir's notation", %{env: env, dir: dir, numbers: numbers} do
      cases = [
        {fn -> Vonak.open(dir, map_size: -1) end,
         "bad option [map_size: -1]: map_size takes 1..9_223_372_036_854_775_807"},
        {fn -> Vonak.open(dir, bogus: 1) end,
         "unknown option [bogus: 1] (:bogus); the options are fixed_map:, "},
        {fn -> Vonak.db(env, "x", create: :yes) end,
         "bad option [create: :yes]: create takes boolean()"},
        {fn -> Vonak.stream(numbers, start: "a: b") end,
         ~s(bad option [start: "a: b"]: start takes 0..18_446_744_073_709_551_615)},
        {fn -> Vonak.open(dir, [:no_sync]) end, "options are a keyword list; found :no_sync"}
      ]

      for {call, text} <- cases do
        error = assert_raise ArgumentError, call
        assert String.starts_with?(error.message, text), error.message
      end
    end

    test "a key over the limit says its length and the limit", %{
      env: env,
      plain: plain,
      terms: terms
    } do
      long = String.duplicate("k", 600)
      text = "the key is 600 bytes; LMDB takes keys of 1 to 511 bytes"

      answers = [
        Vonak.put(plain, long, "v"),
        Vonak.get(plain, long),
        Vonak.async_put(plain, long, "v"),
        Vonak.delete(plain, long),
        Vonak.transaction(env, &Txn.put(&1, plain, long, "v")) |> elem(1)
      ]

      for answer <- answers, do: assert(answer == {:error, {:bad_valsize, text}})

      assert Vonak.get(plain, "") ==
               {:error, {:bad_valsize, "the key is 0 bytes; LMDB takes keys of 1 to 511 bytes"}}

      assert Vonak.write(env, [{:put, plain, "k", "v"}, {:put, plain, long, "v"}]) ==
               {:error, {2, {:bad_valsize, text}}}

      assert {:error, {:bad_valsize, term_text}} = Vonak.put(terms, String.duplicate("t", 600), 1)
      assert term_text =~ "the key's encoding is 60"
      error = catch_error(Vonak.put!(plain, long, "v"))
      assert Exception.message(error) == "bad_valsize: " <> text
    end

    test "LMDB's texts are strings, and name what is missing", %{env: env, dir: dir} do
      assert {:error, {:not_found, text}} = Vonak.db(env, "absent")
      assert text =~ ~s(the database "absent" does not exist; db/3 with create: true makes it)

      missing = Path.join(dir, "missing")
      assert {:error, {:enoent, text}} = Vonak.open(missing)
      assert text == missing <> ": No such file or directory (create_dir: true makes the directory)"
      assert Exception.message(%Vonak.Error{reason: {:enoent, text}}) =~ missing

      assert {:error, {:enoent, text}} = Vonak.copy(env, Path.join(dir, "nowhere"))
      assert text =~ "nowhere: "

      full =
        Vonak.open!(Path.join(dir, "full"), create_dir: true, map_size: 1 <<< 16, no_sync: true)

      db = Vonak.db!(full)
      big = :binary.copy("x", 1 <<< 17)
      assert {:error, {:map_full, "MDB_MAP_FULL: " <> _}} = Vonak.put(db, "k", big)

      assert {:error, {1, {:map_full, "MDB_MAP_FULL: " <> _}}} =
               Vonak.write(full, [{:put, db, "k", big}])

      Vonak.close(full)
    end
  end
end
