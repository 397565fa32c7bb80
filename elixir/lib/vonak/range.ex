defmodule Vonak.Range do
  @moduledoc false
  # A range of a database read in a snapshot, batch by batch, for the
  # streams of Vonak and Vonak.Snapshot: an iterator of the library
  # (:vonak.iterator/3), which walks the range, its bounds and its limit
  # itself. The streams call only spec/2, open/3, next/1 and close/1.

  # Batches start small and grow, so that a short range or an early halt
  # reads little past its end (as :vonak.fold/5).
  @first_batch 16
  @batch 512

  @enforce_keys [:it]
  defstruct [:it, size: @first_batch]

  @type spec :: keyword()
  @opaque t :: %__MODULE__{}

  @doc false
  # The options of a stream on db, as :vonak.fold/5 takes them but as a
  # keyword list (`reverse: true`), checked against the table of the
  # database's keys (binaries, terms or integers) so that a bad one raises
  # at the call that makes the stream, not when it runs.
  @spec spec(Vonak.Db.t(), keyword()) :: spec()
  def spec(%Vonak.Db{key: key}, opts) do
    Vonak.Options.check!(table(key), opts)
  end

  @doc false
  # The table of the range options of a database with `key` keys.
  @spec table(:binary | :term | :uint64) :: :vonak_options.call()
  def table(:binary), do: :fold
  def table(:term), do: :fold_terms
  def table(:uint64), do: :fold_uint64

  @doc false
  # Opens an iterator over the range in the snapshot; nothing is read yet.
  @spec open(:vonak.ro_txn(), :vonak.dbi(), spec()) :: {:ok, t()} | {:error, term()}
  def open(snap, db, spec) do
    with {:ok, it} <- :vonak.iterator(snap, db, spec) do
      {:ok, %__MODULE__{it: it}}
    end
  end

  @doc false
  # The next entries of the range, in order, or :done.
  @spec next(t()) :: {:ok, [{Vonak.key(), Vonak.value()}], t()} | :done | {:error, term()}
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
