defmodule VonakEx.DocHTML do
  @moduledoc false
  # Plain HTML pages of the Elixir layer's reference, read from the modules'
  # docs chunks (Code.fetch_docs/1) and typespecs, and of Markdown guides.
  # Debian packages no ex_doc, and the build fetches nothing, so this is a
  # small writer of its own: the Markdown it reads is the subset the docs
  # use (headings, paragraphs, lists, fenced and indented code, tables,
  # `code`, **strong**, *emphasis*, links, and comments, left out).

  @doc false
  # Writes index.html, one page per module and one per guide into out.
  def write(out, modules, guides) do
    File.mkdir_p!(out)
    pages = for module <- modules, do: {inspect(module), module_page(module, modules)}
    guide_pages = for path <- guides, do: {Path.basename(path, ".md"), guide_page(path, modules)}

    for {name, html} <- pages ++ guide_pages do
      File.write!(Path.join(out, name <> ".html"), html)
    end

    File.write!(Path.join(out, "index.html"), index(modules, guides))
    Enum.map(pages ++ guide_pages, fn {name, _} -> name <> ".html" end)
  end

  @doc false
  # Writes one page per guide and an index.html of them into out, for the
  # Erlang library's guides; links between guides (`operating.md#growth`)
  # become links between their pages.
  def write_guides(out, guides) do
    File.mkdir_p!(out)

    for path <- guides do
      html = path |> guide_page([], ~s(<a href="index.html">vonak's guides</a>)) |> local_links()
      File.write!(Path.join(out, Path.basename(path, ".md") <> ".html"), html)
    end

    File.write!(Path.join(out, "index.html"), page("vonak's guides", """
    <h1>vonak's guides</h1>
    <p>The reference of the functions is <a href="../index.html">one level up</a>.</p>
    <ul>#{guide_rows(guides)}</ul>
    """))

    length(guides) + 1
  end

  defp guide_rows(guides) do
    Enum.map_join(guides, fn path ->
      name = Path.basename(path, ".md")
      ~s(<li><a href="#{name}.html">#{escape(title(File.read!(path), name))}</a></li>)
    end)
  end

  defp local_links(html),
    do: Regex.replace(~r/href="([\w-]+)\.md(#[^"]*)?"/, html, "href=\"\\1.html\\2\"")

  defp index(modules, guides) do
    rows =
      for module <- modules do
        {:docs_v1, _, _, _, %{"en" => doc}, _, _} = Code.fetch_docs(module)

        ~s(<li><a href="#{inspect(module)}.html"><code>#{inspect(module)}</code></a>: #{summary(doc, modules)}</li>)
      end


    page("vonak for Elixir", """
    <h1>vonak for Elixir</h1>
    <p>The reference of the Elixir layer (package <code>vonak_ex</code>). The Erlang
    library's reference is <a href="../index.html">one level up</a>.</p>
    <h2>Guides</h2>
    <ul>#{guide_rows(guides)}</ul>
    <h2>Modules</h2>
    <ul>#{Enum.join(rows)}</ul>
    """)
  end

  defp module_page(module, modules) do
    {:docs_v1, _, _, _, %{"en" => moduledoc}, _, docs} = Code.fetch_docs(module)
    specs = fetch(&Code.Typespec.fetch_specs/1, module)
    types = fetch(&Code.Typespec.fetch_types/1, module)

    type_entries =
      for {{:type, name, arity}, _, _, doc, _} <- Enum.sort(docs), doc != :hidden do
        definition =
          for {kind, {^name, _, args} = type} <- types, length(args) == arity do
            "@#{kind} " <> Macro.to_string(Code.Typespec.type_to_quoted(type))
          end

        entry("t:#{name}/#{arity}", "#{name}/#{arity}", definition, doc, modules)
      end

    function_entries =
      for {{kind, name, arity}, _, signature, doc, _} <- Enum.sort(docs),
          kind in [:function, :macro] and doc != :hidden do
        spec =
          for {{^name, ^arity}, clauses} <- specs, clause <- clauses do
            "@spec " <> Macro.to_string(Code.Typespec.spec_to_quoted(name, clause))
          end

        entry("#{name}/#{arity}", Enum.join(signature, " "), spec, doc, modules)
      end

    page(inspect(module), """
    <p><a href="index.html">vonak for Elixir</a></p>
    <h1><code>#{inspect(module)}</code></h1>
    #{markdown(moduledoc, modules)}
    #{section("Types", type_entries)}
    #{section("Functions", function_entries)}
    """)
  end

  defp guide_page(path, modules, up \\ ~s(<a href="index.html">vonak for Elixir</a>)) do
    text = File.read!(path)

    page(title(text, Path.basename(path, ".md")), """
    <p>#{up}</p>
    #{markdown(text, modules)}
    """)
  end

  defp fetch(fun, module) do
    case fun.(module) do
      {:ok, found} -> found
      :error -> []
    end
  end

  defp section(_title, []), do: ""
  defp section(title, entries), do: "<h2>#{title}</h2>\n" <> Enum.join(entries, "\n")

  defp entry(anchor, heading, code, doc, modules) do
    text =
      case doc do
        %{"en" => markdown} -> markdown(markdown, modules)
        _ -> ""
      end

    pre = for line <- code, do: "<pre><code>#{escape(line)}</code></pre>"

    """
    <section id="#{escape(anchor)}">
    <h3><a href="##{escape(anchor)}"><code>#{escape(heading)}</code></a></h3>
    #{Enum.join(pre)}
    #{text}
    </section>
    """
  end

  defp title(markdown, default) do
    case Regex.run(~r/^# (.+)$/m, markdown) do
      [_, title] -> title
      nil -> default
    end
  end

  # The first paragraph of a doc, inline.
  defp summary(doc, modules) do
    doc |> String.split(~r/\n\s*\n/, parts: 2) |> hd() |> inline(modules)
  end

  defp page(title, body) do
    """
    <!DOCTYPE html>
    <html lang="en">
    <head><meta charset="utf-8"><title>#{escape(title)}</title>
    <style>
    body { max-width: 52em; margin: 2em auto; padding: 0 1em; font: 16px/1.5 sans-serif; color: #222; }
    pre { background: #f4f4f4; padding: .6em; overflow-x: auto; }
    code { font-family: monospace; }
    section { border-top: 1px solid #ddd; margin-top: 1.5em; }
    table { border-collapse: collapse; } td, th { border: 1px solid #ccc; padding: .2em .5em; }
    </style></head>
    <body>
    #{body}
    </body>
    </html>
    """
  end

  # --- Markdown ----------------------------------------------------------------

  @doc false
  # The HTML of a Markdown text; code that names a module of `modules` (or
  # one of its functions, as `Vonak.get/2`) links to its page.
  def markdown(text, modules \\ []) do
    text
    |> String.split("\n")
    |> blocks([])
    |> Enum.map_join("\n", &render(&1, modules))
  end

  defp blocks([], acc), do: Enum.reverse(acc)

  defp blocks([line | rest] = lines, acc) do
    cond do
      String.trim(line) == "" ->
        blocks(rest, acc)

      # A comment of the page's source (<!-- not run --> ...) is not shown.
      Regex.match?(~r/^<!--.*-->\s*$/, line) ->
        blocks(rest, acc)

      String.starts_with?(String.trim_leading(line), "```") ->
        indent = byte_size(line) - byte_size(String.trim_leading(line))
        {code, rest} = Enum.split_while(rest, &(not String.starts_with?(String.trim(&1), "```")))
        code = Enum.map(code, &drop_indent(&1, indent))
        blocks(Enum.drop(rest, 1), [{:code, code} | acc])

      String.starts_with?(line, "    ") ->
        {code, rest} = Enum.split_while(lines, &(String.starts_with?(&1, "    ") or blank?(&1)))
        {trailing, code} = code |> Enum.reverse() |> Enum.split_while(&blank?/1)

        blocks(Enum.reverse(trailing) ++ rest, [
          {:code, Enum.reverse(code) |> Enum.map(&drop_indent(&1, 4))} | acc
        ])

      match = Regex.run(~r/^(\#{1,6}) (.*)$/, line) ->
        [_, hashes, title] = match
        blocks(rest, [{:heading, byte_size(hashes), title} | acc])

      String.starts_with?(line, "|") ->
        {rows, rest} = Enum.split_while(lines, &String.starts_with?(&1, "|"))
        blocks(rest, [{:table, rows} | acc])

      list_item(line) ->
        {items, rest} = list(lines, [])
        blocks(rest, [{:list, items} | acc])

      true ->
        {para, rest} = Enum.split_while(lines, &paragraph_line?/1)
        blocks(rest, [{:para, Enum.join(para, " ")} | acc])
    end
  end

  defp blank?(line), do: String.trim(line) == ""

  defp paragraph_line?(line) do
    not blank?(line) and !list_item(line) and
      not String.starts_with?(String.trim_leading(line), "```") and
      not String.starts_with?(line, "#")
  end

  defp drop_indent(line, n) do
    case line do
      <<spaces::binary-size(n), rest::binary>> -> if String.trim(spaces) == "", do: rest, else: line
      _ -> String.trim_leading(line)
    end
  end

  # A bullet (`* `, `- `) or a number (`1. `), indented by at most three
  # spaces: the item's text, or nil.
  defp list_item(line) do
    case Regex.run(~r/^ {0,3}(?:[*-]|\d+\.) (.*)$/, line) do
      [_, text] -> text
      nil -> nil
    end
  end

  # The items of a list: each item's own lines and the indented lines after
  # it, its paragraphs apart where a blank line parts them.
  defp list([], items), do: {Enum.reverse(items), []}

  defp list([line | rest] = lines, items) do
    case list_item(line) do
      nil ->
        {Enum.reverse(items), lines}

      text ->
        {more, rest} = Enum.split_while(rest, &(continuation?(&1) or blank?(&1)))
        {trailing, more} = more |> Enum.reverse() |> Enum.split_while(&blank?/1)
        body = [text | Enum.map(Enum.reverse(more), &String.trim/1)]
        after_blanks = Enum.drop_while(rest, &blank?/1)

        # Items parted by blank lines are still one list.
        case after_blanks do
          [next | _] ->
            if list_item(next),
              do: list(after_blanks, [body | items]),
              else: list(Enum.reverse(trailing) ++ rest, [body | items])

          [] ->
            {Enum.reverse([body | items]), []}
        end
    end
  end

  defp continuation?(line), do: String.starts_with?(line, "  ") and !list_item(line)

  defp render({:code, lines}, _modules),
    do: "<pre><code>#{escape(Enum.join(lines, "\n"))}</code></pre>"

  # A heading's id is its text in lower case, words joined by dashes, as
  # the links of a guide (`[Durability](#durability)`) name it.
  defp render({:heading, level, title}, modules) do
    id = title |> String.downcase() |> String.replace(~r/[^a-z0-9]+/, "-") |> String.trim("-")
    ~s(<h#{level} id="#{id}">#{inline(title, modules)}</h#{level}>)
  end

  defp render({:para, text}, modules), do: "<p>#{inline(text, modules)}</p>"

  defp render({:list, items}, modules) do
    tag = "ul"

    lis =
      for body <- items do
        paragraphs =
          body
          |> Enum.chunk_by(&(&1 == ""))
          |> Enum.reject(&(&1 == [""] or Enum.all?(&1, fn l -> l == "" end)))

        case paragraphs do
          [one] ->
            "<li>#{inline(Enum.join(one, " "), modules)}</li>"

          many ->
            "<li>" <>
              Enum.map_join(many, &"<p>#{inline(Enum.join(&1, " "), modules)}</p>") <> "</li>"
        end
      end

    "<#{tag}>#{Enum.join(lis)}</#{tag}>"
  end

  defp render({:table, [header | rows]}, modules) do
    cells = fn row ->
      row |> String.trim() |> String.trim("|") |> String.split("|") |> Enum.map(&String.trim/1)
    end

    rows = Enum.reject(rows, &Regex.match?(~r/^\|[\s:|-]+\|$/, String.trim(&1)))
    head = Enum.map_join(cells.(header), &"<th>#{inline(&1, modules)}</th>")

    body =
      Enum.map_join(rows, fn row ->
        "<tr>" <> Enum.map_join(cells.(row), &"<td>#{inline(&1, modules)}</td>") <> "</tr>"
      end)

    "<table><tr>#{head}</tr>#{body}</table>"
  end

  # Code spans first, so that nothing inside them is read as Markdown.
  defp inline(text, modules) do
    ~r/`([^`]+)`/
    |> Regex.split(text, include_captures: true)
    |> Enum.map_join(fn
      "`" <> rest = span when byte_size(rest) > 0 ->
        code_span(String.trim_trailing(span, "`") |> String.trim_leading("`"), modules)

      plain ->
        plain
        |> escape()
        |> then(&Regex.replace(~r/\[([^\]]+)\]\(([^)\s]+)\)/, &1, "<a href=\"\\2\">\\1</a>"))
        |> then(&Regex.replace(~r/\*\*([^*]+)\*\*/, &1, "<strong>\\1</strong>"))
        |> then(&Regex.replace(~r/(?<![\w*])\*([^*\s][^*]*)\*(?![\w*])/, &1, "<em>\\1</em>"))
    end)
  end

  defp code_span(code, modules) do
    html = "<code>#{escape(code)}</code>"
    names = Map.new(modules, &{inspect(&1), &1})

    case Regex.run(~r/^((?:[A-Z]\w*\.)*[A-Z]\w*)(?:\.(\w+[!?]?)\/(\d+))?$/, code) do
      [_, module] when is_map_key(names, module) ->
        ~s(<a href="#{module}.html">#{html}</a>)

      [_, module, fun, arity] when is_map_key(names, module) ->
        ~s(<a href="#{module}.html##{fun}/#{arity}">#{html}</a>)

      _ ->
        html
    end
  end

  defp escape(text) do
    text
    |> String.replace("&", "&amp;")
    |> String.replace("<", "&lt;")
    |> String.replace(">", "&gt;")
    |> String.replace("\"", "&quot;")
  end
end
