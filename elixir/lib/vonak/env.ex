defmodule Vonak.Env do
  @moduledoc """
  An open LMDB environment: a directory (or, with `no_subdir: true`, a file)
  holding one or more databases, and the worker thread vonak runs for it.

  Made by `Vonak.open/2`, ended by `Vonak.close/1`; a struct that goes
  unreferenced everywhere is closed when it is collected. `path` is the
  path it was opened with. Inspects as `#Vonak.Env<"/data/db">`.
  """

  @enforce_keys [:ref, :path]
  defstruct [:ref, :path]

  @typedoc "An open environment. `ref` is the library's handle: leave it alone."
  @type t :: %__MODULE__{ref: :vonak.env(), path: String.t()}

  defimpl Inspect do
    def inspect(%{path: path}, _opts), do: "#Vonak.Env<#{Kernel.inspect(path)}>"
  end
end
