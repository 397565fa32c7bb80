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
end

ExUnit.start()
