defmodule Vonak.TestDir do
  @moduledoc false
  # Every test gets a directory of its own under the system's temporary
  # directory, removed when the test ends.

  def tmp_dir(_context) do
    dir = Path.join(System.tmp_dir!(), "vonak_ex-#{System.unique_integer([:positive])}")
    File.mkdir_p!(dir)
    ExUnit.Callbacks.on_exit(fn -> File.rm_rf!(dir) end)
    {:ok, dir: dir}
  end

  # An environment in the test's directory, closed when the test ends, and
  # its database "things".
  def env_with_db(%{dir: dir}) do
    env = Vonak.open!(dir, map_size: 64 * 1024 * 1024, max_dbs: 4, no_sync: true)
    ExUnit.Callbacks.on_exit(fn -> Vonak.close(env) end)
    {:ok, env: env, db: Vonak.db!(env, "things", create: true)}
  end

  # Runs fun while another process holds the environment's writer in a
  # transaction, which ends, the writer free again, before this returns.
  def with_writer_held(env, fun) do
    test = self()

    holder =
      spawn_link(fn ->
        Vonak.transaction(env, fn _ ->
          send(test, {:holding, self()})
          receive do: (:release -> :ok)
        end)

        send(test, {:released, self()})
      end)

    receive do
      {:holding, ^holder} -> :ok
    after
      5000 -> raise "the writer was not granted"
    end

    try do
      fun.()
    after
      send(holder, :release)

      receive do
        {:released, ^holder} -> :ok
      after
        5000 -> raise "the writer was not freed"
      end
    end
  end
end

ExUnit.start()
