defmodule Vonak.Result do
  @moduledoc false
  # The library's answers in Elixir's shapes: bare `not_found` and `exists`
  # become error tuples, LMDB's texts strings, and the bang functions raise
  # what the plain ones return as an error.

  @spec wrap(term()) :: :ok | {:ok, term()} | {:error, term()}
  def wrap(:ok), do: :ok
  def wrap({:ok, _} = ok), do: ok
  def wrap(:not_found), do: {:error, :not_found}
  def wrap(:exists), do: {:error, :exists}
  def wrap({:error, reason}), do: {:error, reason(reason)}

  @doc false
  # A reason of the library with its texts as strings. LMDB's code for a
  # key or value of a size it cannot store has no name of the system's
  # (the library answers it as `unknown`): here it is `bad_valsize`, the
  # name the guides give it.
  @spec reason(term()) :: term()
  def reason({code, text}) when is_atom(code) and is_list(text) do
    case List.to_string(text) do
      "MDB_BAD_VALSIZE" <> _ = string -> {:bad_valsize, string}
      string -> {code, string}
    end
  end

  def reason({index, why}) when is_integer(index), do: {index, reason(why)}
  def reason(reason), do: reason

  @spec unwrap!(:ok | {:ok, value} | {:error, term()}) :: :ok | value when value: term()
  def unwrap!(:ok), do: :ok
  def unwrap!({:ok, value}), do: value
  def unwrap!({:error, reason}), do: raise(Vonak.Error, reason: reason)
end
