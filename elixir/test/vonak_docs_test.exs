defmodule Vonak.DocsTest do
  use ExUnit.Case, async: true
  import ExUnit.CaptureIO
  require IEx.Helpers

  @modules [
    Vonak,
    Vonak.Env,
    Vonak.Db,
    Vonak.Txn,
    Vonak.Snapshot,
    Vonak.Cursor,
    Vonak.Error,
    Vonak.Owner
  ]

  test "every public function of the layer has a doc and a spec" do
    for module <- @modules do
      {:docs_v1, _, :elixir, _, %{"en" => _}, _, docs} = Code.fetch_docs(module)
      {:ok, specs} = Code.Typespec.fetch_specs(module)
      specced = for {{name, arity}, _} <- specs, do: {name, arity}

      for {{:function, name, arity}, _, _, doc, meta} <- docs, doc != :hidden do
        # A function with defaults is documented and specced at its full arity.
        assert {module, name, arity, %{"en" => _}} = {module, name, arity, doc}
        defaults = Map.get(meta, :defaults, 0)

        assert Enum.any?(0..defaults, &({name, arity - &1} in specced)) or
                 {name, arity} in [message: 1, exception: 1] or
                 (module == Vonak.Owner and {name, arity} in [child_spec: 1, init: 1]),
               "#{inspect(module)}.#{name}/#{arity} has no spec"
      end
    end
  end

  # The names of the options a type of Vonak holds: the first elements of
  # the pairs of its union.
  defp option_names(type) do
    {:ok, types} = Code.Typespec.fetch_types(Vonak)

    for {:type, {^type, {:type, _, :union, members}, []}} <- types,
        {:type, _, :tuple, [{:atom, _, name}, _]} <- members,
        do: name
  end

  test "the option types hold every option of the library's table, and only those" do
    cases = [
      {:open_option, :env_open, [:timeout]},
      {:db_option, :db_open, [:timeout]},
      {:copy_option, :env_copy, []},
      {:stream_option, :fold, []}
    ]

    for {type, call, extra} <- cases do
      names = for {name, _} <- :vonak_options.table(call), do: name
      assert {type, option_names(type)} == {type, names ++ extra}
    end

    # The bounds of a database of term or integer keys are the same options.
    for call <- [:fold_terms, :fold_uint64], {name, _} <- :vonak_options.table(call) do
      assert name in option_names(:stream_option)
    end
  end

  # IEx renders with a width of 80 where there is no terminal.
  defp h(fun) do
    Application.put_env(:iex, :colors, enabled: false)
    capture_io(fun)
  end

  test "IEx renders the layer's docs" do
    text = h(fn -> IEx.Helpers.h(Vonak.open()) end)
    assert text =~ "@spec open(Path.t(), [open_option()])"
    assert text =~ "Opens the LMDB environment"
    assert String.ends_with?(text, "\n")
    assert h(fn -> IEx.Helpers.t(Vonak.stream_option()) end) =~ "{:start_after, key()}"
  end

  # The Erlang library's docs, as its build writes them: a list apart from
  # the text before it, an @equiv's call without its link target beside it,
  # and a newline at the end, so the prompt comes on a line of its own.
  test "IEx renders the Erlang library's docs cleanly" do
    fold = h(fn -> IEx.Helpers.h(:vonak.fold() / 5) end)
    assert fold =~ ~r/With a list of options:\n\n  \* `\{start, Key\}`/
    env_open = h(fn -> IEx.Helpers.h(:vonak.env_open() / 2) end)
    assert env_open =~ "Equivalent to `env_open(Path, Options, infinity)`.\n"
    refute env_open =~ "(#"

    for text <- [fold, env_open, h(fn -> IEx.Helpers.h(:vonak) end)] do
      assert String.ends_with?(text, "\n\n")
    end
  end
end

defmodule Vonak.DocHTMLTest do
  use ExUnit.Case, async: true
  import Vonak.TestDir

  Code.require_file("../tools/doc_html.ex", __DIR__)
  alias VonakEx.DocHTML

  setup :tmp_dir

  test "the Markdown of the docs, as HTML" do
    cases = [
      {"One `a < b` and **b** and *c*.",
       "<p>One <code>a &lt; b</code> and <strong>b</strong> and <em>c</em>.</p>"},
      {"no_sync and a_b_c stay *as* they are",
       "<p>no_sync and a_b_c stay <em>as</em> they are</p>"},
      {"Text\nwrapped.\n\nNext.", "<p>Text wrapped.</p>\n<p>Next.</p>"},
      {"Options:\n\n  * `a`: one\n    line two;\n\n  * b.\n\nAfter.",
       "<p>Options:</p>\n<ul><li><code>a</code>: one line two;</li><li>b.</li></ul>\n<p>After.</p>"},
      {"    {:ok, env} = Vonak.open(dir)\n    :ok",
       "<pre><code>{:ok, env} = Vonak.open(dir)\n:ok</code></pre>"},
      {"```elixir\ndefp deps do\n```", "<pre><code>defp deps do</code></pre>"},
      {"## In a supervision tree", ~s(<h2 id="in-a-supervision-tree">In a supervision tree</h2>)},
      {"<!-- not run -->\nText.", "<p>Text.</p>"},
      {"[the guide](guide.html)", ~s(<p><a href="guide.html">the guide</a></p>)},
      {"| a | b |\n|---|---|\n| `1` | 2 |",
       "<table><tr><th>a</th><th>b</th></tr><tr><td><code>1</code></td><td>2</td></tr></table>"},
      {"`Vonak.get/2` and `Vonak.Db`",
       ~s(<p><a href="Vonak.html#get/2"><code>Vonak.get/2</code></a> and <a href="Vonak.Db.html"><code>Vonak.Db</code></a></p>)}
    ]

    for {markdown, html} <- cases do
      assert {markdown, DocHTML.markdown(markdown, [Vonak, Vonak.Db])} == {markdown, html}
    end
  end

  test "a page per module with every function, an index and the guide", %{dir: dir} do
    guide = Path.join(dir, "elixir.md")
    File.write!(guide, "# The guide\n\nText.\n")
    out = Path.join(dir, "html")
    DocHTML.write(out, [Vonak, Vonak.Txn], [guide])
    assert File.read!(Path.join(out, "index.html")) =~ ~s(<a href="elixir.html">The guide</a>)
    page = File.read!(Path.join(out, "Vonak.html"))

    {:docs_v1, _, _, _, _, _, docs} = Code.fetch_docs(Vonak)

    for {{:function, name, arity}, _, _, doc, _} <- docs, doc != :hidden do
      assert page =~ ~s(id="#{name}/#{arity}"), "#{name}/#{arity}"
    end

    assert page =~ "@spec stream(Vonak.Db.t(), stream_options()) :: Enumerable.t()"
    assert File.read!(Path.join(out, "elixir.html")) =~ "<p>Text.</p>"
  end
end
