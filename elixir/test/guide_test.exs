defmodule Vonak.GuideTest do
  # The guide's environment has a directory of its own, and the guide
  # registers a name: it runs alone.
  use ExUnit.Case, async: false
  import Vonak.TestDir

  @guide Path.expand("../../doc/guides/elixir.md", __DIR__)
  @readme Path.expand("../../README.md", __DIR__)

  setup :tmp_dir

  # Every ```elixir block of the guide but those after a <!-- not run -->
  # line, in order, as one session: each block's bindings carry to the
  # next, and its matches are its checks. The guide's directory is moved
  # to the test's own.
  test "the Elixir guide's code runs as written", %{dir: dir} do
    text = File.read!(@guide)

    blocks =
      Regex.scan(~r/(<!-- not run -->\n)?```elixir\n(.*?)```/s, text, capture: :all_but_first)

    run = for ["", code] <- blocks, do: code
    assert length(run) > 10 and length(run) == length(blocks) - 2
    guide_dir = ~s[Path.join(System.tmp_dir!(), "vonak-guide")]
    [first | rest] = run
    assert first =~ guide_dir
    first = String.replace(first, guide_dir, inspect(Path.join(dir, "guide")))

    Enum.reduce([first | rest], [], fn code, binding ->
      {_, binding} = Code.eval_string(code, binding, file: @guide)
      binding
    end)
  end

  # The README's lines of Elixir, but the dependency's, run as one session
  # in the test's directory: the directories they open are not there yet.
  test "the README's Elixir lines run as written", %{dir: dir} do
    [_, section] = String.split(File.read!(@readme), "## From Elixir\n", parts: 2)
    [section | _] = String.split(section, "\n## ", parts: 2)
    blocks = Regex.scan(~r/```elixir\n(.*?)```/s, section, capture: :all_but_first)
    [[deps] | run] = blocks
    assert deps =~ "defp deps"
    assert length(run) == 2
    code = run |> Enum.map_join("\n", &hd/1) |> String.replace(~s("/tmp/), ~s("#{dir}/))
    refute code =~ ~s("/tmp/mydb)

    {_, binding} = Code.eval_string(code, [], file: @readme)
    Vonak.close(binding[:env])
    :ok = Supervisor.stop(binding[:sup])
  end
end
