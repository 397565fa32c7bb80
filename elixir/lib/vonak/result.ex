defmodule Vonak.Result do
  @moduledoc false
  # The library's answers in Elixir's shapes: bare `not_found` and `exists`
  # become error tuples, and the bang functions raise what the plain ones
  # return as an error.

  @spec wrap(term()) :: :ok | {:ok, term()} | {:error, term()}
  def wrap(:ok), do: :ok
  def wrap({:ok, _} = ok), do: ok
  def wrap(:not_found), do: {:error, :not_found}
  def wrap(:exists), do: {:error, :exists}
  def wrap({:error, _} = error), do: error

  @spec unwrap!(:ok | {:ok, value} | {:error, term()}) :: :ok | value when value: term()
  def unwrap!(:ok), do: :ok
  def unwrap!({:ok, value}), do: value
  def unwrap!({:error, reason}), do: raise(Vonak.Error, reason: reason)
end
