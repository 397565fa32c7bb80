defmodule Vonak.StreamTest do
  use ExUnit.Case, async: true
  import Bitwise
  import Vonak.TestDir

  setup :tmp_dir

  # A thousand keys that fill several batches, keys that share prefixes, and
  # keys of 0xFF bytes, whose prefix has no successor; a dup_sort database
  # beside them.
  @keys ["", "a", "ab", "abc", "b", "ba", "c", <<255>>, <<255, 255>>, <<"x", 255>>] ++
          for(i <- 0..999, do: "k" <> String.pad_leading(Integer.to_string(i), 4, "0"))

  setup %{dir: dir} do
    env = Vonak.open!(dir, max_dbs: 2, no_sync: true, map_size: 1 <<< 26)
    on_exit(fn -> Vonak.close(env) end)
    plain = Vonak.db!(env, "plain", create: true)
    dups = Vonak.db!(env, "dups", create: true, dup_sort: true)

    :ok =
      Vonak.write!(
        env,
        for(key <- @keys, key != "", do: {:put, plain, key, "v:" <> key}) ++
          for(key <- ["a", "b", "c"], value <- ["1", "2", "3"], do: {:put, dups, key, value})
      )

    {:ok, env: env, plain: plain, dups: dups}
  end

  @ranges [
    [],
    [reverse: true],
    [reverse: false],
    [start: "ab"],
    [start: "ab", reverse: true],
    [start: ""],
    [start: "", reverse: true],
    [start: "zz"],
    [start: "zz", reverse: true],
    [start_after: "ab"],
    [start_after: "ab", reverse: true],
    [start_after: ""],
    [start_after: "b", reverse: true],
    [start: "b", start_after: "a"],
    [start: "a", start_after: "b"],
    [start: "b", start_after: "c", reverse: true],
    [start: "c", start_after: "b", reverse: true],
    [stop: "b"],
    [stop: "b", reverse: true],
    [start: "a", stop: "c", limit: 3],
    [prefix: "a"],
    [prefix: "a", reverse: true],
    [prefix: <<255>>],
    [prefix: <<255>>, reverse: true],
    [prefix: "x", reverse: true],
    [prefix: "nope"],
    [prefix: "b", start: "a"],
    [prefix: "a", start: "b", reverse: true],
    [prefix: "a", start: "ab", reverse: true],
    [prefix: "k", limit: 700],
    [prefix: "k0", start: "k0500", reverse: true, limit: 300],
    [limit: 0],
    [limit: 1],
    [limit: 2000]
  ]

  defp fold(env, db, opts) do
    erlang =
      Enum.flat_map(opts, fn
        {:reverse, true} -> [:reverse]
        {:reverse, false} -> []
        pair -> [pair]
      end)

    {:ok, acc} = :vonak.fold(env.ref, db.ref, fn k, v, acc -> [{k, v} | acc] end, [], erlang)
    Enum.reverse(acc)
  end

  test "every range gives the entries :vonak.fold/5 gives", %{env: env, plain: plain, dups: dups} do
    for db <- [plain, dups], opts <- @ranges do
      expected = fold(env, db, opts)
      assert {db.name, opts, Enum.to_list(Vonak.stream(db, opts))} == {db.name, opts, expected}
      # A run that halts early gives the first entries of the whole run.
      for n <- [1, 17, 100] do
        assert Enum.take(Vonak.stream(db, opts), n) == Enum.take(expected, n)
      end
    end
  end

  # The map can change size only while no snapshot of the file is open.
  defp snapshot_open?(env), do: :vonak.env_set_map_size(env.ref, 1 <<< 26) == {:error, :busy}

  test "a stream is lazy, and holds its snapshot only while it runs", %{env: env, plain: plain} do
    stream = Vonak.stream(plain, prefix: "k")
    refute snapshot_open?(env)

    held = stream |> Stream.map(fn _ -> snapshot_open?(env) end) |> Enum.take(50)
    assert Enum.all?(held)
    refute snapshot_open?(env)

    assert Enum.count(stream) == 1000
    refute snapshot_open?(env)

    assert_raise RuntimeError, "stop here", fn ->
      Enum.each(stream, fn {key, _} -> if key == "k0600", do: raise("stop here") end)
    end

    refute snapshot_open?(env)
    assert catch_throw(Enum.each(stream, fn _ -> throw(:out) end)) == :out
    refute snapshot_open?(env)
  end

  test "a run reads one snapshot; the next run sees what was written", %{plain: plain} do
    stream = Vonak.stream(plain, prefix: "k")
    before = Enum.to_list(stream)

    during =
      stream
      |> Stream.each(fn
        {"k0000", _} ->
          :ok = Vonak.put!(plain, "k0500x", "new")
          :ok = Vonak.delete!(plain, "k0999")

        _ ->
          :ok
      end)
      |> Enum.to_list()

    assert during == before
    after_writes = Enum.to_list(stream)
    assert {"k0500x", "new"} in after_writes
    refute List.keymember?(after_writes, "k0999", 0)
  end

  test "bad options raise at once; a failed read raises Vonak.Error", %{env: env, plain: plain} do
    bad = [
      [bogus: 1],
      [limit: -1],
      [reverse: :yes],
      [:reverse],
      %{limit: 1},
      [start: 5],
      [prefix: ~c"a"]
    ]

    for opts <- bad do
      assert_raise ArgumentError, fn -> Vonak.stream(plain, opts) end
    end

    stream = Vonak.stream(plain)
    Vonak.close(env)
    assert %Vonak.Error{reason: :env_closed} = catch_error(Enum.to_list(stream))
  end
end
