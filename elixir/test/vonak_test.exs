defmodule VonakTest do
  use ExUnit.Case, async: true

  import Bitwise
  import Vonak.TestDir
  setup [:tmp_dir, :env_with_db]

  describe "open/2" do
    test "a boolean option is the flag when true and left out when false", %{dir: dir} do
      # A directory open in this VM is shared only with the same flags: the
      # environment of the setup has no_sync.
      assert {:error, {:incompatible, _}} = Vonak.open(dir, no_sync: false, max_dbs: 4)
      assert {:error, {:incompatible, _}} = Vonak.open(dir, max_dbs: 4)
      assert {:ok, env} = Vonak.open(dir, no_sync: true, max_dbs: 4, map_size_max: false)
      assert :ok = Vonak.close(env)
    end

    test "a charlist path works as a string does, and inspects as one", %{dir: dir} do
      env = Vonak.open!(String.to_charlist(dir), no_sync: true, max_dbs: 4)
      assert inspect(env) == "#Vonak.Env<#{inspect(dir)}>"
      Vonak.close(env)
    end

    test "bad options raise ArgumentError before anything is opened", %{dir: dir} do
      for opts <- [[bogus: true], [map_size: -1], [:no_sync], [map_size: :big], "no_sync"] do
        assert_raise ArgumentError, fn -> Vonak.open(dir, opts) end
      end
    end

    test "a failure is an error tuple, and open! raises it", %{dir: dir} do
      missing = Path.join(dir, "missing")
      assert {:error, {:enoent, _}} = Vonak.open(missing)
      error = assert_raise Vonak.Error, fn -> Vonak.open!(missing) end
      assert {:enoent, _} = error.reason
      assert Exception.message(error) =~ "enoent"
    end
  end

  describe "db/3" do
    test "the unnamed database, named ones, and their inspect forms", %{env: env, db: db} do
      assert {:ok, main} = Vonak.db(env)
      assert {:ok, %Vonak.Db{name: nil}} = Vonak.db(env, nil, [])
      assert inspect(main) == "#Vonak.Db<unnamed>"
      assert inspect(db) == ~s(#Vonak.Db<"things">)
      assert {:error, {:not_found, _}} = Vonak.db(env, "absent")
      assert %Vonak.Error{reason: {:not_found, _}} = catch_error(Vonak.db!(env, "absent"))
      assert_raise ArgumentError, fn -> Vonak.db(env, "x", bogus: true) end
    end

    test "dup_sort: true keeps several sorted values of a key", %{env: env} do
      tags = Vonak.db!(env, "tags", create: true, dup_sort: true)
      :ok = Vonak.put!(tags, "alice", "ops")
      :ok = Vonak.put!(tags, "alice", "dev")
      :ok = Vonak.put!(tags, "alice", "qa")

      assert Enum.to_list(Vonak.stream(tags)) == [
               {"alice", "dev"},
               {"alice", "ops"},
               {"alice", "qa"}
             ]

      assert {:ok, %{entries: 3}} = Vonak.stat(tags)
      # One value goes, and the others stay.
      assert Vonak.delete(tags, "alice", "ops") == :ok
      assert Vonak.delete(tags, "alice", "ops") == {:error, :not_found}
      assert %Vonak.Error{reason: :not_found} = catch_error(Vonak.delete!(tags, "alice", "ops"))
      assert :ok = Vonak.transaction!(env, &Vonak.Txn.delete!(&1, tags, "alice", "qa"))

      assert Vonak.transaction!(env, &Vonak.Txn.delete(&1, tags, "alice", "qa")) ==
               {:error, :not_found}

      assert Enum.to_list(Vonak.stream(tags)) == [{"alice", "dev"}]
    end
  end

  test "single reads and writes, plain and bang", %{db: db} do
    cases = [
      {fn -> Vonak.put(db, "k", "v") end, :ok},
      {fn -> Vonak.get(db, "k") end, {:ok, "v"}},
      {fn -> Vonak.get!(db, "k") end, "v"},
      {fn -> Vonak.put_new(db, "k", "w") end, {:error, :exists}},
      {fn -> Vonak.put_new(db, "n", "w") end, :ok},
      {fn -> Vonak.put!(db, "k", "v2") end, :ok},
      {fn -> Vonak.get(db, "k") end, {:ok, "v2"}},
      {fn -> Vonak.delete(db, "k") end, :ok},
      {fn -> Vonak.delete(db, "k") end, {:error, :not_found}},
      {fn -> Vonak.get(db, "k") end, {:error, :not_found}},
      {fn -> Vonak.put_new!(db, "k", "v3") end, :ok},
      {fn -> Vonak.delete!(db, "k") end, :ok}
    ]

    for {call, expected} <- cases, do: assert(call.() == expected)

    raising = [
      {fn -> Vonak.get!(db, "k") end, :not_found},
      {fn -> Vonak.put_new!(db, "n", "x") end, :exists},
      {fn -> Vonak.delete!(db, "k") end, :not_found}
    ]

    for {call, reason} <- raising do
      assert %Vonak.Error{reason: ^reason} = catch_error(call.())
    end

    assert Vonak.get(db, "n") == {:ok, "w"}
  end

  describe "write/2" do
    test "applies every operation in one transaction", %{env: env, db: db} do
      other = Vonak.db!(env, "other", create: true)
      :ok = Vonak.put!(db, "gone", "x")

      assert :ok =
               Vonak.write(env, [
                 {:put, db, "a", "1"},
                 {:put, other, "b", "2"},
                 {:put_new, db, "c", "3"},
                 {:put, db, "z", "4", append: true},
                 {:delete, db, "gone"}
               ])

      assert Enum.to_list(Vonak.stream(db)) == [{"a", "1"}, {"c", "3"}, {"z", "4"}]
      assert Vonak.get(other, "b") == {:ok, "2"}
      assert :ok = Vonak.write!(env, [{:drop, other}])
      assert Vonak.get(other, "b") == {:error, :not_found}
    end

    test "writes nothing when one operation fails, and says which", %{env: env, db: db} do
      :ok = Vonak.put!(db, "taken", "x")
      ops = [{:put, db, "new", "1"}, {:put_new, db, "taken", "2"}]
      assert Vonak.write(env, ops) == {:error, {2, :exists}}
      assert Vonak.get(db, "new") == {:error, :not_found}
      error = catch_error(Vonak.write!(env, ops))
      assert %Vonak.Error{reason: {2, :exists}} = error
      assert Exception.message(error) =~ "operation 2 of the batch failed"
      assert_raise ArgumentError, fn -> Vonak.write(env, [{:put, db, "k"}]) end
    end
  end

  test "a closed environment answers env_closed through every handle", %{dir: dir} do
    env = Vonak.open!(Path.join(dir, "closed") |> tap(&File.mkdir_p!/1))
    db = Vonak.db!(env)
    :ok = Vonak.put!(db, "k", "v")
    assert :ok = Vonak.close(env)
    assert :ok = Vonak.close(env)
    assert Vonak.get(db, "k") == {:error, :env_closed}
    assert Vonak.put(db, "k", "v") == {:error, :env_closed}
    assert Vonak.transaction(env, fn _ -> :ok end) == {:error, :env_closed}
    assert Vonak.snapshot(env, fn _ -> :ok end) == {:error, :env_closed}
    assert %Vonak.Error{reason: :env_closed} = catch_error(Enum.to_list(Vonak.stream(db)))
    assert Exception.message(%Vonak.Error{reason: :env_closed}) == "the environment is closed"
  end

  test "close_by_name closes the newest environment of a path", %{dir: dir} do
    path = Path.join(dir, "named")
    older = Vonak.open!(path, create_dir: true)
    newer = Vonak.open!(path)
    assert Vonak.close_by_name(path) == :ok
    assert Vonak.info(newer) == {:error, :env_closed}
    assert {:ok, _} = Vonak.info(older)
    assert Vonak.close_by_name(String.to_charlist(path)) == :ok
    assert Vonak.close_by_name(path) == {:error, :not_found}
  end

  test "info, stat, sync and copy", %{env: env, db: db, dir: dir} do
    :ok = Vonak.put!(db, "k", "v")
    assert {:ok, %{map_size: size}} = Vonak.info(env)
    assert size == 1 <<< 26
    assert {:ok, %{entries: 1}} = Vonak.stat(db)
    assert :ok = Vonak.sync(env)
    backup = Path.join(dir, "backup")
    File.mkdir_p!(backup)
    assert :ok = Vonak.copy(env, backup, compact: true)
    copy = Vonak.open!(backup, max_dbs: 4)
    assert Vonak.get(Vonak.db!(copy, "things"), "k") == {:ok, "v"}
    Vonak.close(copy)
    assert %Vonak.Error{reason: {_, _}} = catch_error(Vonak.copy!(env, backup))
  end

  test "copy with progress reports", %{env: env, db: db, dir: dir} do
    :ok = Vonak.put!(db, "k", "v")
    backup = Path.join(dir, "reported")
    File.mkdir_p!(backup)
    tag = make_ref()
    assert :ok = Vonak.copy(env, backup, progress: {self(), tag})
    size = File.stat!(Path.join(backup, "data.mdb")).size
    assert_received {:vonak_copy, ^tag, 0, _}
    assert_received {:vonak_copy, ^tag, ^size, ^size}
    assert_raise ArgumentError, fn -> Vonak.copy(env, backup, progress: :nobody) end
  end
end
