# Writes the Elixir layer's reference as plain HTML pages:
#
#     mix run --no-start tools/docs.exs OUT_DIR [GUIDE.md ...]
#     mix run --no-start tools/docs.exs --guides OUT_DIR GUIDE.md ...
#
# The second form writes only the guides, with an index of them: the
# Erlang library's, beside its edoc reference.
# (`make docs` runs it into _build/docs/elixir/, with doc/guides/elixir.md.)
Code.require_file("doc_html.ex", __DIR__)

modules = [
  Vonak,
  Vonak.Env,
  Vonak.Db,
  Vonak.Txn,
  Vonak.Snapshot,
  Vonak.Cursor,
  Vonak.Error,
  Vonak.Owner
]

case System.argv() do
  ["--guides", out | guides] ->
    pages = VonakEx.DocHTML.write_guides(out, guides)
    IO.puts("docs: #{pages} pages in #{out}")

  [out | guides] ->
    pages = VonakEx.DocHTML.write(out, modules, guides)
    IO.puts("docs: #{length(pages) + 1} pages in #{out}")

  [] ->
    IO.puts(:stderr, "usage: mix run --no-start tools/docs.exs OUT_DIR [GUIDE.md ...]")
    System.halt(1)
end
