# Writes a guide of the Erlang library (doc/guides/) as a page beside the
# Erlang reference:
#
#     mix run --no-start tools/guide.exs OUT.html GUIDE.md
#
# (`make docs` runs it for doc/guides/operating.md.)
Code.require_file("doc_html.ex", __DIR__)

case System.argv() do
  [out, guide] ->
    File.write!(out, VonakEx.DocHTML.erlang_guide(guide))
    IO.puts("docs: #{out}")

  _ ->
    IO.puts(:stderr, "usage: mix run --no-start tools/guide.exs OUT.html GUIDE.md")
    System.halt(1)
end
