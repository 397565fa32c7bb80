defmodule Vonak.OwnerTest do
  use ExUnit.Case, async: true
  import Vonak.TestDir

  setup :tmp_dir

  test "a supervised environment opens with its owner and closes when it stops", %{dir: dir} do
    name = :"vonak_owner_#{System.unique_integer([:positive])}"
    spec = {Vonak, path: dir, name: name, max_dbs: 2, no_sync: true}
    assert %{id: ^name, start: {Vonak, :start_link, _}} = Supervisor.child_spec(spec, [])

    sup =
      start_supervised!(%{
        id: :sup,
        start: {Supervisor, :start_link, [[spec], [strategy: :one_for_one]]}
      })

    env = Vonak.env(name)
    assert inspect(env) == "#Vonak.Env<#{inspect(dir)}>"
    db = Vonak.db!(env, "users", create: true)
    :ok = Vonak.put!(db, "alice", "admin")

    # A restarted owner opens the environment anew.
    owner = Process.whereis(name)
    ref = Process.monitor(owner)
    :ok = Supervisor.terminate_child(sup, name)
    assert_receive {:DOWN, ^ref, :process, ^owner, :shutdown}, 5000
    assert Vonak.get(db, "alice") == {:error, :env_closed}
    {:ok, _} = Supervisor.restart_child(sup, name)
    assert Vonak.get(Vonak.db!(Vonak.env(name), "users"), "alice") == {:ok, "admin"}

    :ok = stop_supervised(:sup)
    assert Process.whereis(name) == nil
  end

  # The owner whose open fails stops with a crash report.
  @tag :capture_log
  test "an owner without a name, and one whose open fails", %{dir: dir} do
    assert %{id: {Vonak, ^dir}} = Vonak.child_spec(path: dir)
    owner = start_supervised!({Vonak, path: dir})
    assert %Vonak.Env{path: ^dir} = Vonak.env(owner)

    # The supervisor's answer names the directory.
    missing = Path.join(dir, "missing")
    assert {:error, {{:enoent, text}, _}} = start_supervised({Vonak, path: missing})
    assert text =~ missing
    assert_raise KeyError, fn -> Vonak.child_spec(name: :x) end
  end

  test "with create_dir, the owner of a directory not made yet starts", %{dir: dir} do
    path = Path.join([dir, "var", "lib", "app"])
    owner = start_supervised!({Vonak, path: path, create_dir: true, max_dbs: 2})
    env = Vonak.env(owner)
    assert File.dir?(path)
    assert :ok = Vonak.put!(Vonak.db!(env, "users", create: true), "alice", "admin")
  end
end
