defmodule Vonak.Range do
  @moduledoc false
  # A range of a database read in a snapshot, batch by batch, for the
  # streams of Vonak and Vonak.Snapshot: an iterator of the library
  # (:vonak.iterator/3), which walks the range, its bounds and its limit
  # itself. The streams call only spec/1, open/3, next/1 and close/1.

  # Batches start small and grow, so that a short range or an early halt
  # reads little past its end (as :vonak.fold/5).
  @first_batch 16
  @batch 512

  @enforce_keys [:it]
  defstruct [:it, size: @first_batch]

  @type spec :: %{
          optional(:start | :start_after | :stop | :prefix) => binary(),
          optional(:reverse) => true,
          optional(:limit) => non_neg_integer()
        }
  @opaque t :: %__MODULE__{}

  @bounds [:start, :start_after, :stop, :prefix]

  @doc false
  # The options of a stream, as :vonak.fold/5 takes them but as a keyword
  # list (`reverse: true`), checked here so that a bad one raises at the
  # call that makes the stream.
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
  # Opens an iterator over the range in the snapshot; nothing is read yet.
  @spec open(:vonak.ro_txn(), :vonak.dbi(), spec()) :: {:ok, t()} | {:error, term()}
  def open(snap, db, spec) do
    options = Enum.map(spec, fn {:reverse, true} -> :reverse; pair -> pair end)

    with {:ok, it} <- :vonak.iterator(snap, db, options) do
      {:ok, %__MODULE__{it: it}}
    end
  end

  @doc false
  # The next entries of the range, in order, or :done.
  @spec next(t()) :: {:ok, [{binary(), binary()}], t()} | :done | {:error, term()}
  def next(%__MODULE__{it: it, size: size} = range) do
    case :vonak.iterator_next(it, size) do
      {:ok, entries} -> {:ok, entries, %{range | size: min(2 * size, @batch)}}
      :done -> :done
      {:error, _} = error -> error
    end
  end

  @doc false
  @spec close(t()) :: :ok
  def close(%__MODULE__{it: it}) do
    _ = :vonak.iterator_close(it)
    :ok
  end
end
