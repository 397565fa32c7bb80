defmodule VonakEx.MixProject do
  use Mix.Project

  # The Elixir face of vonak. It depends on the library in the directory
  # above, which Mix builds with rebar3 (MIX_REBAR3 names Debian's): nothing
  # is fetched.
  def project do
    [
      app: :vonak_ex,
      version: "0.1.0",
      elixir: "~> 1.14",
      start_permanent: Mix.env() == :prod,
      # Strict in its own test runs; as a dependency (built as :prod) a
      # warning of a newer Elixir must not break a user's build.
      elixirc_options: [warnings_as_errors: Mix.env() == :test],
      deps: [{:vonak, path: ".."}],
      description: "LMDB for Elixir: keyword options, structs, streams and supervision over vonak"
    ]
  end

  def application, do: [extra_applications: [:logger]]
end
