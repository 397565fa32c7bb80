defmodule Vonak.Options do
  @moduledoc false
  # The layer's options as the Erlang library's one table of them
  # (:vonak_options.table/1) has them: the typespecs of Vonak are made from
  # it when Vonak compiles, and the options a stream takes, which are read
  # only when it runs, are checked against it when it is made.

  @doc false
  # The typespec of one option of `call`: a union of `{name, type}`, the
  # library's options first, then `extra` (quoted pairs of this layer's own).
  @spec type(:vonak_options.call(), [Macro.t()]) :: Macro.t()
  def type(call, extra \\ []) do
    pairs = for {name, kind} <- :vonak_options.table(call), do: {name, kind_type(kind)}
    union(pairs ++ extra)
  end

  @doc false
  # The names of the options of `call`, in the table's order.
  @spec names(:vonak_options.call()) :: [atom()]
  def names(call), do: for({name, _} <- :vonak_options.table(call), do: name)

  # What an entry takes, as a type. A flag is a boolean in a keyword list
  # (`no_sync: true`), a binary bound of a range a key of the database.
  defp kind_type(:flag), do: quote(do: boolean())
  defp kind_type(:boolean), do: quote(do: boolean())
  defp kind_type(:binary), do: quote(do: Vonak.key())
  defp kind_type(:term), do: quote(do: term())
  defp kind_type(:milliseconds), do: quote(do: pos_integer() | :infinity)
  defp kind_type(:progress), do: quote(do: pid() | {pid(), term()})
  defp kind_type({:one_of, atoms}), do: union(atoms)
  defp kind_type({:integer, 0, :infinity}), do: quote(do: non_neg_integer())
  defp kind_type({:integer, 1, :infinity}), do: quote(do: pos_integer())
  defp kind_type({:integer, min, max}), do: quote(do: unquote(min)..unquote(max))

  defp kind_type({:flag_or_integer, min, max}),
    do: quote(do: boolean() | unquote(min)..unquote(max))

  defp union(types),
    do: types |> Enum.reverse() |> Enum.reduce(&quote(do: unquote(&1) | unquote(&2)))

  @doc false
  # Raises ArgumentError unless opts is a keyword list: the library also
  # takes a bare flag (`:no_sync`), which a keyword list never holds.
  @spec keyword!(term()) :: :ok
  def keyword!(opts) when is_list(opts) do
    case Enum.find(opts, &(not match?({key, _} when is_atom(key), &1))) do
      nil -> :ok
      other -> raise ArgumentError, "options are a keyword list; found #{inspect(other)}"
    end
  end

  def keyword!(opts), do: raise(ArgumentError, "options are a keyword list, not #{inspect(opts)}")

  @doc false
  # Checks opts against the table of `call` as the library will, raising
  # ArgumentError with the library's description of the first bad one, and
  # answers them for the library: `false` leaves out any option that is not
  # a boolean itself (`map_size_max: false` is no growth), as it leaves out
  # a flag.
  @spec check!(:vonak_options.call(), keyword()) :: keyword()
  def check!(call, opts) do
    keyword!(opts)
    table = :vonak_options.table(call)
    opts = Enum.reject(opts, &left_out?(&1, table))

    case :vonak_options.check(call, opts) do
      {:ok, _} -> opts
      {:bad, {why, term}} -> raise ArgumentError, message(why, term, table)
    end
  end

  # The library's description of a bad option, in Elixir's notation: the
  # option as a keyword list writes it, and the names of the options where
  # it is one the call does not know.
  defp message(why, {name, _} = term, table) when why in [:unknown_option, :unknown_flag] do
    names = Enum.map_join(table, ", ", fn {known, _} -> "#{known}:" end)
    "unknown option #{inspect([term])} (#{inspect(name)}); the options are #{names}"
  end

  # What the option takes is said from this call's own table: a name (start)
  # takes other values in another call's (a fold on integer keys).
  defp message(:bad_value, {name, _} = term, table) do
    {^name, kind} = List.keyfind(table, name, 0)
    "bad option #{inspect([term])}: #{name} takes #{Macro.to_string(kind_type(kind))}"
  end

  defp message(why, term, _table), do: List.to_string(:vonak_options.describe(why, term))

  defp left_out?({name, false}, table),
    do: List.keyfind(table, name, 0) not in [nil, {name, :boolean}]

  defp left_out?(_, _table), do: false

  @doc false
  # The timeout of a call whose only option is `timeout:`.
  @spec timeout!(keyword()) :: timeout()
  def timeout!([]), do: :infinity
  def timeout!(timeout: timeout), do: timeout
  def timeout!(opts), do: Keyword.fetch!(Keyword.validate!(opts, timeout: :infinity), :timeout)

  @doc false
  # `timeout:` and the rest of opts.
  @spec pop_timeout(keyword()) :: {timeout(), keyword()}
  def pop_timeout(opts) do
    keyword!(opts)
    Keyword.pop(opts, :timeout, :infinity)
  end
end
