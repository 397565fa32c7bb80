defmodule Vonak.GuideTest do
  # The guide's environment has a directory of its own, and the guide
  # registers a name: it runs alone.
  use ExUnit.Case, async: false
  import Vonak.TestDir

  @guide Path.expand("../../doc/guides/elixir.md", __DIR__)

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
end
