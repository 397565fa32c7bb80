defmodule Vonak.TxnTest do
  use ExUnit.Case, async: true
  import Bitwise
  import Vonak.TestDir
  alias Vonak.{Snapshot, Txn}

  setup :tmp_dir

  setup %{dir: dir} do
    env = Vonak.open!(dir, max_dbs: 2, no_sync: true)
    on_exit(fn -> Vonak.close(env) end)
    {:ok, env: env, db: Vonak.db!(env, "t", create: true)}
  end

  # The writer is free: a transaction that must have it at once gets it.
  defp writer_free?(env),
    do: Vonak.transaction(env, fn _ -> :free end, timeout: 1000) == {:ok, :free}

  describe "transaction/3" do
    test "commits what the function wrote and answers its result", %{env: env, db: db} do
      :ok = Vonak.put!(db, "visits", "1")

      assert {:ok, "2"} =
               Vonak.transaction(env, fn txn ->
                 assert inspect(txn) == "#Vonak.Txn<#{inspect(env.path)}>"
                 new = Integer.to_string(String.to_integer(Txn.get!(txn, db, "visits")) + 1)
                 :ok = Txn.put!(txn, db, "visits", new)
                 assert Txn.get(txn, db, "visits") == {:ok, new}
                 # Nobody else sees it before the commit.
                 assert Vonak.get(db, "visits") == {:ok, "1"}
                 new
               end)

      assert Vonak.get(db, "visits") == {:ok, "2"}
    end

    test "the writes of each kind of transaction", %{env: env, db: db} do
      :ok = Vonak.put!(db, "old", "x")

      result =
        Vonak.transaction!(env, fn txn ->
          [
            Txn.put_new(txn, db, "old", "y"),
            Txn.put_new(txn, db, "new", "y"),
            Txn.delete(txn, db, "old"),
            Txn.delete(txn, db, "old"),
            Txn.get(txn, db, "old"),
            catch_error(Txn.put_new!(txn, db, "new", "z")),
            catch_error(Txn.delete!(txn, db, "old")),
            catch_error(Txn.get!(txn, db, "old"))
          ]
        end)

      assert [
               {:error, :exists},
               :ok,
               :ok,
               {:error, :not_found},
               {:error, :not_found},
               %Vonak.Error{reason: :exists},
               %Vonak.Error{reason: :not_found},
               %Vonak.Error{reason: :not_found}
             ] = result

      assert Enum.to_list(Vonak.stream(db)) == [{"new", "y"}]
    end

    test "{:abort, reason}, an exception and a throw keep nothing and free the writer",
         %{env: env, db: db} do
      write = fn txn -> :ok = Txn.put(txn, db, "k", "v") end

      assert Vonak.transaction(env, fn txn -> write.(txn) && {:abort, :changed_my_mind} end) ==
               {:error, {:aborted, :changed_my_mind}}

      assert %Vonak.Error{reason: {:aborted, :no}} =
               catch_error(Vonak.transaction!(env, fn txn -> write.(txn) && {:abort, :no} end))

      assert_raise RuntimeError, "boom", fn ->
        Vonak.transaction(env, fn txn -> write.(txn) && raise("boom") end)
      end

      assert catch_throw(Vonak.transaction(env, fn txn -> write.(txn) && throw(:ball) end)) == :ball
      assert Vonak.get(db, "k") == {:error, :not_found}
      assert writer_free?(env)
    end

    test "waits for the writer at most :timeout", %{env: env} do
      with_writer_held(env, fn ->
        assert Vonak.transaction(env, fn _ -> flunk("called") end, timeout: 50) ==
                 {:error, :timeout}
      end)

      assert writer_free?(env)
      assert_raise ArgumentError, fn -> Vonak.transaction(env, fn _ -> :ok end, bogus: 1) end
    end
  end

  describe "snapshot/2" do
    test "sees the environment as it was when it began", %{env: env, db: db} do
      :ok = Vonak.put!(db, "a", "1")

      assert {:ok, {{:ok, "1"}, {:error, :not_found}, [{"a", "1"}]}} =
               Vonak.snapshot(env, fn snap ->
                 assert inspect(snap) == "#Vonak.Snapshot<#{inspect(env.path)}>"
                 :ok = Vonak.put!(db, "a", "2")
                 :ok = Vonak.put!(db, "b", "2")

                 {Snapshot.get(snap, db, "a"), Snapshot.get(snap, db, "b"),
                  Enum.to_list(Snapshot.stream(snap, db))}
               end)

      assert Vonak.get(db, "a") == {:ok, "2"}
    end

    test "ends when its function returns or raises", %{env: env, db: db} do
      {:ok, kept} = Vonak.snapshot(env, fn snap -> snap end)
      assert Snapshot.get(kept, db, "a") == {:error, :txn_closed}
      assert %Vonak.Error{reason: :txn_closed} = catch_error(Snapshot.get!(kept, db, "a"))

      assert %Vonak.Error{reason: :txn_closed} =
               catch_error(Enum.to_list(Snapshot.stream(kept, db)))

      assert_raise RuntimeError, fn -> Vonak.snapshot(env, fn _ -> raise "boom" end) end
      # No snapshot is left open: the map can change size.
      assert :vonak.env_set_map_size(env.ref, 1 <<< 27) == :ok
    end
  end
end
