defmodule Vonak.Db do
  @moduledoc """
  A database of an environment: the unnamed one, or one of its named ones.

  Made by `Vonak.db/3`. It carries its environment, so that the calls that
  need one (`Vonak.stream/2`) take the database alone. Inspects as
  `#Vonak.Db<"users">` (`#Vonak.Db<unnamed>` for the unnamed database).
  """

  @enforce_keys [:ref, :env, :name]
  defstruct [:ref, :env, :name]

  @typedoc """
  A database. `name` is `nil` for the unnamed one; `ref` is the library's
  handle: leave it alone.
  """
  @type t :: %__MODULE__{ref: :vonak.dbi(), env: Vonak.Env.t(), name: String.t() | nil}

  defimpl Inspect do
    def inspect(%{name: nil}, _opts), do: "#Vonak.Db<unnamed>"
    def inspect(%{name: name}, _opts), do: "#Vonak.Db<#{Kernel.inspect(name)}>"
  end
end
