defmodule Vonak.CallsTest do
  # The calls beyond get, put and delete: reads of many keys, updates in a
  # transaction of their own, range deletes, queued writes, timeouts, and
  # the environment's tables.
  use ExUnit.Case, async: true
  import Bitwise
  import Vonak.TestDir
  alias Vonak.Txn

  setup [:tmp_dir, :env_with_db]

  test "get_many answers each key in order, plain and bang", %{db: db} do
    :ok = Vonak.write!(db.env, for(k <- ["a", "b", "d"], do: {:put, db, k, "v" <> k}))
    keys = ["d", "c", "a", "a"]

    assert Vonak.get_many(db, keys) ==
             {:ok, [{:ok, "vd"}, {:error, :not_found}, {:ok, "va"}, {:ok, "va"}]}

    assert Vonak.get_many!(db, keys) == ["vd", nil, "va", "va"]
    assert Vonak.get_many(db, []) == {:ok, []}
    long = String.duplicate("k", 600)
    assert {:ok, [{:ok, "va"}, {:error, {:bad_valsize, text}}]} = Vonak.get_many(db, ["a", long])
    assert text =~ "600 bytes"
    assert %Vonak.Error{reason: {:bad_valsize, _}} = catch_error(Vonak.get_many!(db, [long]))

    error = assert_raise ArgumentError, fn -> Vonak.get_many(db, ["a", :b]) end
    assert error.message =~ "Vonak.get_many/2: the key :b is not a binary"

    assert Vonak.snapshot(db.env, &Vonak.Snapshot.get_many!(&1, db, ["b", "x"])) ==
             {:ok, ["vb", nil]}
  end

  test "replace, pop and put_if in a transaction of their own", %{db: db} do
    cases = [
      {fn -> Vonak.replace(db, "k", "1") end, :ok},
      {fn -> Vonak.replace(db, "k", "2") end, {:ok, "1"}},
      {fn -> Vonak.replace!(db, "k", "3") end, "2"},
      {fn -> Vonak.replace!(db, "new", "x") end, nil},
      {fn -> Vonak.put_if(db, "k", "3", "4") end, :ok},
      {fn -> Vonak.put_if(db, "k", "3", "5") end, {:error, {:mismatch, "4"}}},
      {fn -> Vonak.put_if(db, "none", "3", "5") end, {:error, :not_found}},
      {fn -> Vonak.put_if!(db, "k", "4", "6", timeout: 1000) end, :ok},
      {fn -> Vonak.pop(db, "k") end, {:ok, "6"}},
      {fn -> Vonak.pop(db, "k", timeout: 1000) end, {:error, :not_found}},
      {fn -> Vonak.pop!(db, "new") end, "x"},
      {fn -> Vonak.get(db, "new") end, {:error, :not_found}}
    ]

    for {call, expected} <- cases, do: assert(call.() == expected)

    :ok = Vonak.put!(db, "k", "7")
    error = catch_error(Vonak.put_if!(db, "k", "0", "1"))
    assert %Vonak.Error{reason: {:mismatch, "7"}} = error
    assert Exception.message(error) =~ "another value"
    assert %Vonak.Error{reason: :not_found} = catch_error(Vonak.pop!(db, "none"))

    tags = Vonak.db!(db.env, "tags", create: true, dup_sort: true)
    assert {:error, {:incompatible, text}} = Vonak.replace(tags, "k", "v")
    assert is_binary(text)
  end

  test "update reads and writes in one transaction", %{env: env, db: db} do
    :ok = Vonak.put!(db, "n", "0")
    bump = &Integer.to_string(String.to_integer(&1) + 1)
    tasks = for _ <- 1..10, do: Task.async(fn -> Vonak.update(db, "n", bump) end)
    assert Enum.all?(tasks, &match?({:ok, _}, Task.await(&1, 5000)))
    assert Vonak.update!(db, "n", bump, timeout: 5000) == "11"
    assert Vonak.update(db, "none", fn _ -> flunk("called") end) == {:error, :not_found}
    assert_raise RuntimeError, "boom", fn -> Vonak.update(db, "n", fn _ -> raise "boom" end) end

    assert_raise ArgumentError, ~r/Vonak.update\/4: the value 1/, fn ->
      Vonak.update(db, "n", fn _ -> 1 end)
    end

    # Nothing was kept, and the writer is free.
    assert Vonak.get(db, "n") == {:ok, "11"}
    assert {:ok, :free} = Vonak.transaction(env, fn _ -> :free end, timeout: 1000)
  end

  test "delete_range by prefix and between two keys", %{db: db} do
    keys = ["a1", "a2", "a3", "b1", "b2", "c1"]
    :ok = Vonak.write!(db.env, for(k <- keys, do: {:put, db, k, k}))
    assert Vonak.delete_range(db, prefix: "a") == {:ok, 3}
    assert Vonak.delete_range(db, prefix: "a", timeout: 1000) == {:ok, 0}
    assert Vonak.delete_range(db, "b2", "c2") == {:ok, 2}
    assert Vonak.delete_range!(db, "c", "b") == 0
    assert Vonak.delete_range!(db, "", "z", timeout: 1000) == 1
    assert Enum.to_list(Vonak.stream(db)) == []
    assert_raise ArgumentError, fn -> Vonak.delete_range(db, start: "a") end
    assert_raise ArgumentError, fn -> Vonak.delete_range(db, prefix: :a) end
  end

  test "queued writes and reads, and their batches", %{env: env, db: db} do
    assert Vonak.async_put(db, "q", "1") == :ok
    assert Vonak.async_put!(db, "r", "2", timeout: 5000) == :ok
    assert Vonak.async_get(db, "q") == {:ok, "1"}
    assert Vonak.async_get!(db, "r", timeout: 5000) == "2"
    assert Vonak.async_get(db, "none") == {:error, :not_found}
    assert Vonak.async_write(env, [{:put, db, "s", "3"}, {:delete, db, "q"}]) == :ok

    assert Vonak.async_write(env, [{:put, db, "t", "4"}, {:put_new, db, "s", "x"}]) ==
             {:error, {2, :exists}}

    assert %Vonak.Error{reason: {2, :exists}} =
             catch_error(
               Vonak.async_write!(env, [{:put, db, "t", "4"}, {:put_new, db, "s", "x"}],
                 timeout: 5000
               )
             )

    assert Vonak.get_many!(db, ["q", "r", "s", "t"]) == [nil, "2", "3", nil]

    # Many writers at once share commits; every write is there afterwards.
    tasks = for i <- 1..50, do: Task.async(fn -> Vonak.async_put(db, "w#{i}", "#{i}") end)
    assert Enum.map(tasks, &Task.await(&1, 5000)) == List.duplicate(:ok, 50)
    assert Enum.count(Vonak.stream(db, prefix: "w")) == 50
  end

  test "a write waits for the writer at most timeout:", %{env: env, db: db} do
    waits = [
      fn -> Vonak.put(db, "k", "v", timeout: 50) end,
      fn -> Vonak.put_new(db, "k", "v", timeout: 50) end,
      fn -> Vonak.delete(db, "k", "v", timeout: 50) end,
      fn -> Vonak.replace(db, "k", "v", timeout: 50) end,
      fn -> Vonak.pop(db, "k", timeout: 50) end,
      fn -> Vonak.put_if(db, "k", "v", "w", timeout: 50) end,
      fn -> Vonak.delete_range(db, prefix: "k", timeout: 50) end,
      fn -> Vonak.write(env, [{:put, db, "k", "v"}], timeout: 50) end,
      fn -> Vonak.async_put(db, "k", "v", timeout: 50) end,
      fn -> Vonak.async_write(env, [{:put, db, "k", "v"}], timeout: 50) end,
      fn -> Vonak.drop(db, timeout: 50) end
    ]

    with_writer_held(env, fn ->
      for call <- waits, do: assert(call.() == {:error, :timeout})
      assert %Vonak.Error{reason: :timeout} = catch_error(Vonak.put!(db, "k", "v", timeout: 0))
    end)

    assert_raise ArgumentError, fn -> Vonak.put(db, "k", "v", timeout: -1) end
    assert_raise ArgumentError, fn -> Vonak.put(db, "k", "v", bogus: 1) end
  end

  test "drop, db_delete, stat, set_map_size and the environment's tables", %{env: env, db: db} do
    :ok = Vonak.put!(db, "k", "v")
    assert {:ok, %{entries: 1}} = Vonak.stat(db)
    assert %{entries: n} = Vonak.stat!(env)
    assert n >= 1
    assert Vonak.drop(db) == :ok
    assert Vonak.stat!(db).entries == 0

    other = Vonak.db!(env, "other", create: true)
    :ok = Vonak.put!(other, "k", "v")
    assert Vonak.db_delete(other) == :ok
    assert Vonak.get(other, "k") == {:error, :db_deleted}
    assert %Vonak.Error{reason: :db_deleted} = catch_error(Vonak.db_delete!(other))
    assert Vonak.get(Vonak.db!(env, "other", create: true), "k") == {:error, :not_found}

    assert Vonak.set_map_size(env, 1 <<< 27) == :ok
    assert Vonak.info!(env).map_size == 1 <<< 27

    assert {:error, :busy} =
             Vonak.snapshot!(env, fn _ -> Vonak.set_map_size(env, 1 <<< 26, timeout: 5000) end)

    assert {:ok, readers} = Vonak.reader_list(env)
    assert Enum.all?(readers, &(&1.pid == String.to_integer(System.pid())))
    assert is_list(Vonak.reader_list!(env))
    assert Vonak.reader_check!(env) == 0
    assert Vonak.sync!(env) == :ok

    assert [%{path: path, handles: 1}] = Enum.filter(Vonak.env_list(), &(&1.path == env.path))
    assert path == env.path
    assert %{max_key_size: 511} = Vonak.limits()
  end

  describe "Vonak.Cursor" do
    alias Vonak.Cursor

    test "a snapshot's cursor moves, counts and reads in batches", %{env: env} do
      tags = Vonak.db!(env, "tags", create: true, dup_sort: true)
      :ok = Vonak.write!(env, for(k <- ["a", "b", "c"], v <- ["1", "2"], do: {:put, tags, k, v}))

      {:ok, answers} =
        Vonak.snapshot(env, fn snap ->
          cur = Vonak.Snapshot.cursor!(snap, tags)
          assert inspect(cur) == ~s(#Vonak.Cursor<"tags">)

          answers = [
            Cursor.get(cur, :first),
            Cursor.get(cur, :next_nodup),
            Cursor.count(cur),
            Cursor.get(cur, {:set, "c"}),
            Cursor.get!(cur, :last_dup),
            Cursor.get(cur, {:get_both_range, "a", "15"}),
            Cursor.get(cur, {:set, "x"}),
            Cursor.get(cur, :first),
            Cursor.next_n(cur, :next, 3),
            Cursor.next_n!(cur, :prev_nodup, 10)
          ]

          assert_raise ArgumentError, fn -> Cursor.get(cur, :sideways) end
          assert_raise ArgumentError, fn -> Cursor.put(cur, "k", "v") end
          assert Cursor.close(cur) == :ok
          assert Cursor.get(cur, :first) == {:error, :cur_closed}
          answers
        end)

      assert answers == [
               {:ok, {"a", "1"}},
               {:ok, {"b", "1"}},
               {:ok, 2},
               {:ok, {"c", "1"}},
               {"c", "2"},
               {:ok, {"a", "2"}},
               {:error, :not_found},
               {:ok, {"a", "1"}},
               {:ok, [{"a", "2"}, {"b", "1"}, {"b", "2"}]},
               [{"a", "2"}]
             ]
    end

    test "a write transaction's cursor reads its writes, puts and deletes", %{env: env, db: db} do
      :ok = Vonak.write!(env, for(k <- ["a", "b", "c"], do: {:put, db, k, k}))

      {:ok, answers} =
        Vonak.transaction(env, fn txn ->
          cur = Vonak.Txn.cursor!(txn, db, timeout: 5000)

          [
            Cursor.put(cur, "bb", "new"),
            Cursor.get(cur, :get_current),
            Cursor.get(cur, {:set, "b"}, timeout: 5000),
            Cursor.delete(cur),
            Cursor.get!(cur, :next),
            Cursor.delete!(cur, all_dups: true, timeout: 5000),
            Cursor.get(cur, :first),
            Cursor.close(cur)
          ]
        end)

      assert answers == [
               :ok,
               {:ok, {"bb", "new"}},
               {:ok, {"b", "b"}},
               :ok,
               {"bb", "new"},
               :ok,
               {:ok, {"a", "a"}},
               :ok
             ]

      assert Enum.map(Vonak.stream(db), &elem(&1, 0)) == ["a", "c"]

      assert_raise ArgumentError, fn ->
        Vonak.transaction(env, &Cursor.delete(Vonak.Txn.cursor!(&1, db), bogus: true))
      end
    end
  end

  describe "Vonak.Txn" do
    test "write applies a batch in the transaction, and says which operation failed",
         %{env: env, db: db} do
      :ok = Vonak.put!(db, "taken", "x")

      assert {:ok, {:error, {2, :exists}}} =
               Vonak.transaction(env, fn txn ->
                 Txn.write(txn, [
                   {:put, db, "a", "1"},
                   {:put_new, db, "taken", "2"},
                   {:put, db, "b", "3"}
                 ])
               end)

      # The operation before the failed one stays applied, and was committed.
      assert Vonak.get_many!(db, ["a", "b", "taken"]) == ["1", nil, "x"]

      assert {:error, {:aborted, %Vonak.Error{reason: {1, :exists}}}} =
               Vonak.transaction(env, fn txn ->
                 {:abort, catch_error(Txn.write!(txn, [{:put_new, db, "a", "x"}], timeout: 5000))}
               end)
    end

    test "put_new looks and writes in one call", %{env: env, db: db} do
      :ok = Vonak.put!(db, "old", "x")

      assert {:ok, [:ok, {:error, :exists}, {:error, :exists}, {:ok, "y"}]} =
               Vonak.transaction(env, fn txn ->
                 [
                   Txn.put_new(txn, db, "new", "y"),
                   Txn.put_new(txn, db, "new", "z"),
                   Txn.put_new(txn, db, "old", "z", timeout: 5000),
                   Txn.get(txn, db, "new", timeout: 5000)
                 ]
               end)
    end

    test "fold reads a range as the transaction holds it, and may halt", %{env: env, db: db} do
      :ok =
        Vonak.write!(
          env,
          for(i <- 1..100, do: {:put, db, "n#{String.pad_leading("#{i}", 3, "0")}", "#{i}"})
        )

      {:ok, {sum, firsts, own}} =
        Vonak.transaction(env, fn txn ->
          :ok = Txn.put!(txn, db, "n000", "1000")

          {:ok, sum} =
            Txn.fold(txn, db, 0, fn {_, v}, acc -> {:cont, acc + String.to_integer(v)} end,
              prefix: "n"
            )

          firsts =
            Txn.fold!(
              txn,
              db,
              [],
              fn {k, _}, acc ->
                if length(acc) == 2, do: {:halt, acc}, else: {:cont, [k | acc]}
              end,
              reverse: true
            )

          # An accumulator shaped as the library's own stop is the caller's.
          own =
            Txn.fold!(txn, db, {:stop, 0}, fn _, {:stop, n} -> {:cont, {:stop, n + 1}} end, limit: 3)

          {sum, firsts, own}
        end)

      assert sum == 5050 + 1000
      assert firsts == ["n099", "n100"]
      assert own == {:stop, 3}

      assert_raise ArgumentError, fn ->
        Vonak.transaction(env, &Txn.fold(&1, db, 0, fn _, a -> {:cont, a} end, start: 1))
      end
    end
  end
end
