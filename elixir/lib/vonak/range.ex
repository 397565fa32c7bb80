defmodule Vonak.Range do
  @moduledoc false
  # A range of a database read in a snapshot, batch by batch, for the
  # streams of Vonak and Vonak.Snapshot. They call only spec/1, open/2,
  # next/1 and close/1: the range's first entry, its bounds, its limit and
  # its steps are all here, so that a lazy iterator of the library can take
  # the place of this module without the streams changing.

  # Batches of ro_txn_cursor_next_n/3 start small and grow, so that a short
  # range or an early halt reads little past its end (as :vonak.fold/5).
  @first_batch 16
  @batch 512

  @enforce_keys [:cur, :spec, :left]
  defstruct [:cur, :spec, :left, size: @first_batch, placed: false]

  @type spec :: %{
          optional(:start | :start_after | :stop | :prefix) => binary(),
          optional(:reverse) => true,
          optional(:limit) => non_neg_integer()
        }
  @opaque t :: %__MODULE__{}

  @bounds [:start, :start_after, :stop, :prefix]

  @doc false
  # The options of a stream, as :vonak.fold/5 takes them but as a keyword
  # list (`reverse: true`), checked as the fold checks them: the bounds
  # compared below are binaries.
  @spec spec(keyword()) :: spec()
  def spec(opts) when is_list(opts) do
    Enum.reduce(opts, %{}, fn
      {key, value}, spec when key in @bounds and is_binary(value) -> Map.put(spec, key, value)
      {:reverse, true}, spec -> Map.put(spec, :reverse, true)
      {:reverse, false}, spec -> Map.delete(spec, :reverse)
      {:limit, n}, spec when is_integer(n) and n >= 0 -> Map.put(spec, :limit, n)
      other, _ -> raise ArgumentError, "unknown or malformed stream option: #{inspect(other)}"
    end)
  end

  def spec(opts),
    do: raise(ArgumentError, "stream options are a keyword list, not #{inspect(opts)}")

  @doc false
  # Opens a cursor on the database in the snapshot; nothing is read yet.
  @spec open(:vonak.ro_txn(), :vonak.dbi(), spec()) :: {:ok, t()} | {:error, term()}
  def open(snap, db, spec) do
    with {:ok, cur} <- :vonak.ro_txn_cursor_open(snap, db) do
      {:ok, %__MODULE__{cur: cur, spec: spec, left: Map.get(spec, :limit, :infinity)}}
    end
  end

  @doc false
  # The next entries of the range, in order, or :done.
  @spec next(t()) :: {:ok, [{binary(), binary()}], t()} | :done | {:error, term()}
  def next(%__MODULE__{left: 0}), do: :done

  def next(%__MODULE__{placed: false, cur: cur, spec: spec} = range) do
    case first_entry(cur, spec) do
      {:ok, key, value} -> take([{key, value}], %{range | placed: true})
      :not_found -> :done
      {:error, _} = error -> error
    end
  end

  def next(%__MODULE__{cur: cur, spec: spec, left: left, size: size} = range) do
    case :vonak.ro_txn_cursor_next_n(cur, step(spec), batch_size(left, size)) do
      {:ok, []} -> :done
      {:ok, batch} -> take(batch, %{range | size: min(2 * size, @batch)})
      {:error, _} = error -> error
    end
  end

  @doc false
  @spec close(t()) :: :ok
  def close(%__MODULE__{cur: cur}) do
    _ = :vonak.ro_txn_cursor_close(cur)
    :ok
  end

  # The entries of a batch up to the first one out of range, within the
  # limit; once one is out of range, or the limit is reached, the range is
  # done.
  defp take(batch, %__MODULE__{spec: spec, left: left} = range) do
    {inside, outside} = Enum.split_while(batch, fn {key, _} -> in_range?(key, spec) end)

    {entries, left} =
      case left do
        :infinity -> {inside, :infinity}
        n -> {Enum.take(inside, n), max(n - length(inside), 0)}
      end

    {:ok, entries, %{range | left: if(outside == [], do: left, else: 0)}}
  end

  defp batch_size(:infinity, size), do: size
  defp batch_size(left, size), do: min(left, size)

  defp step(%{reverse: true}), do: :prev
  defp step(_), do: :next

  defp in_range?(key, %{reverse: true} = spec) do
    has_prefix?(key, spec) and
      (not Map.has_key?(spec, :start) or key <= spec.start) and
      (not Map.has_key?(spec, :start_after) or key < spec.start_after) and
      (not Map.has_key?(spec, :stop) or key > spec.stop)
  end

  defp in_range?(key, spec) do
    has_prefix?(key, spec) and (not Map.has_key?(spec, :stop) or key < spec.stop)
  end

  defp has_prefix?(key, %{prefix: prefix}),
    do: :binary.longest_common_prefix([key, prefix]) == byte_size(prefix)

  defp has_prefix?(_key, _spec), do: true

  # The first entry of the range, or :not_found.
  defp first_entry(cur, %{reverse: true} = spec) do
    case {upper_bound(spec), Map.get(spec, :prefix)} do
      {:none, nil} ->
        get(cur, :last)

      {bound, nil} ->
        at_bound(cur, bound)

      {:none, prefix} ->
        before_successor(cur, prefix)

      {{_, key}, prefix} when key < prefix ->
        :not_found

      {{_, key} = bound, prefix} ->
        if has_prefix?(key, spec), do: at_bound(cur, bound), else: before_successor(cur, prefix)
    end
  end

  defp first_entry(cur, spec) do
    # Every key is at least the empty key, which LMDB will not seek to.
    from = max(Map.get(spec, :start, ""), Map.get(spec, :prefix, ""))

    case Map.get(spec, :start_after) do
      past when is_binary(past) and past >= from -> after_key(cur, past)
      _ when from == "" -> get(cur, :first)
      _ -> get(cur, {:set_range, from})
    end
  end

  # The tighter of a reverse range's start bounds.
  defp upper_bound(spec) do
    case {Map.get(spec, :start), Map.get(spec, :start_after)} do
      {nil, nil} -> :none
      {start, nil} -> {:incl, start}
      {nil, past} -> {:excl, past}
      {start, past} when past <= start -> {:excl, past}
      {start, _} -> {:incl, start}
    end
  end

  defp at_bound(cur, {:incl, key}), do: at_or_before(cur, key)
  defp at_bound(cur, {:excl, key}), do: before(cur, key)

  # The first entry with a key > key: past every value of key itself.
  defp after_key(cur, ""), do: get(cur, :first)

  defp after_key(cur, key) do
    case get(cur, {:set_range, key}) do
      {:ok, ^key, _} -> get(cur, :next_nodup)
      other -> other
    end
  end

  # The last entry with a key < key.
  defp before(_cur, ""), do: :not_found

  defp before(cur, key) do
    case get(cur, {:set_range, key}) do
      {:ok, _, _} -> get(cur, :prev)
      :not_found -> get(cur, :last)
      error -> error
    end
  end

  # The last entry with a key =< key: the last value of key itself in a
  # dup_sort database.
  defp at_or_before(_cur, ""), do: :not_found

  defp at_or_before(cur, key) do
    case get(cur, {:set_range, key}) do
      {:ok, ^key, _} = exact ->
        case get(cur, :last_dup) do
          {:ok, _, _} = last -> last
          _ -> exact
        end

      {:ok, _, _} ->
        get(cur, :prev)

      :not_found ->
        get(cur, :last)

      error ->
        error
    end
  end

  # The last entry whose key begins with prefix or sorts before it.
  defp before_successor(cur, prefix) do
    case successor(prefix) do
      :none -> get(cur, :last)
      next -> before(cur, next)
    end
  end

  # The smallest binary greater than every binary that begins with prefix.
  defp successor(""), do: :none

  defp successor(prefix) do
    size = byte_size(prefix) - 1

    case prefix do
      <<head::binary-size(size), 255>> -> successor(head)
      <<head::binary-size(size), last>> -> <<head::binary, last + 1>>
    end
  end

  defp get(cur, op), do: :vonak.ro_cursor_get(cur, op)
end
