defmodule Vonak.Db do
  @moduledoc """
  A database of an environment: the unnamed one, or one of its named ones.

  Made by `Vonak.db/3`. It carries its environment, so that the calls that
  need one (`Vonak.stream/2`) take the database alone, and the encodings of
  its keys and values: `key` is `:binary` (keys are binaries, in byte
  order), `:term` (any term, in term order) or `:uint64` (an integer from 0
  to 2^64-1, in numeric order); `value` is `:binary` or `:term`. Inspects as
  `#Vonak.Db<"users">` (`#Vonak.Db<unnamed>` for the unnamed database).
  """

  @enforce_keys [:ref, :env, :name]
  defstruct [:ref, :env, :name, key: :binary, value: :binary]

  @typedoc """
  A database. `name` is `nil` for the unnamed one; `ref` is the library's
  handle: leave it alone.
  """
  @type t :: %__MODULE__{
          ref: :vonak.dbi(),
          env: Vonak.Env.t(),
          name: String.t() | nil,
          key: :binary | :term | :uint64,
          value: :binary | :term
        }

  @doc false
  # Raises ArgumentError, naming the call, where a key or value is not of
  # the database's encoding: on a plain database, anything but a binary.
  # Encoded databases are checked by the library.
  @spec check!(t(), term(), term(), String.t()) :: :ok
  def check!(%__MODULE__{key: :binary} = db, key, _value, call) when not is_binary(key),
    do: raise(ArgumentError, not_binary(db, "key", key, call))

  def check!(%__MODULE__{value: :binary} = db, _key, value, call) when not is_binary(value),
    do: raise(ArgumentError, not_binary(db, "value", value, call))

  def check!(_db, _key, _value, _call), do: :ok

  @doc false
  @spec check_key!(t(), term(), String.t()) :: :ok
  def check_key!(%__MODULE__{key: :binary} = db, key, call) when not is_binary(key),
    do: raise(ArgumentError, not_binary(db, "key", key, call))

  def check_key!(_db, _key, _call), do: :ok

  defp not_binary(db, what, term, call) do
    other = if what == "key", do: "key: :term or key: :uint64", else: "value: :term"

    "#{call}: the #{what} #{inspect(term, limit: 10, printable_limit: 40)} is not a binary; " <>
      "#{inspect(db)} takes binary #{what}s (a database opened with #{other} takes terms)"
  end

  @doc false
  # An answer of a call on `key`, with the text of a key LMDB cannot store
  # saying how long the key is and what the limit is. Looked at only on an
  # error, so the call pays nothing for it.
  @spec sized(term(), t(), term()) :: term()
  def sized({:error, {:bad_valsize, _}} = error, db, key) do
    case explain_size(db, key) do
      nil -> error
      text -> {:error, {:bad_valsize, text}}
    end
  end

  def sized(answer, _db, _key), do: answer

  @doc false
  # The text for a key of the wrong size, or nil where the key is not at
  # fault (a value of a dup_sort database, which has the same limit).
  @spec explain_size(t(), term()) :: String.t() | nil
  def explain_size(db, key) do
    max = :vonak.limits().max_key_size

    case key_size(db, key) do
      nil ->
        nil

      size when size == 0 or size > max ->
        encoded = if db.key == :term, do: "'s encoding", else: ""
        "the key#{encoded} is #{size} bytes; LMDB takes keys of 1 to #{max} bytes"

      _ ->
        nil
    end
  end

  defp key_size(%__MODULE__{key: :binary}, key) when is_binary(key), do: byte_size(key)
  defp key_size(%__MODULE__{key: :uint64}, _key), do: 8

  defp key_size(%__MODULE__{key: :term}, key) do
    byte_size(:vonak_key.encode(key))
  rescue
    _ -> nil
  end

  defp key_size(_db, _key), do: nil

  defimpl Inspect do
    def inspect(%{name: nil}, _opts), do: "#Vonak.Db<unnamed>"
    def inspect(%{name: name}, _opts), do: "#Vonak.Db<#{Kernel.inspect(name)}>"
  end
end
