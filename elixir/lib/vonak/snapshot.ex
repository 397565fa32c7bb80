defmodule Vonak.Snapshot do
  @moduledoc """
  A read-only snapshot: the environment as it was when the snapshot began,
  however long it stays open and whatever is written meanwhile.

  `Vonak.snapshot/2` hands one to its function and ends it when the function
  returns or raises. Readers never wait for the writer, and the writer never
  waits for them; an open snapshot holds one of the environment's reader
  slots and keeps the pages it sees from being reused, so keep it no longer
  than its work. Inspects as `#Vonak.Snapshot<"/data/db">`.
  """

  alias Vonak.{Db, Range, Result}

  @enforce_keys [:ref, :env]
  defstruct [:ref, :env]

  @typedoc "A read-only snapshot. `ref` is the library's handle: leave it alone."
  @type t :: %__MODULE__{ref: :vonak.ro_txn(), env: Vonak.Env.t()}

  @doc "Reads `key` in the snapshot: `{:ok, value}` or `{:error, :not_found}`."
  @spec get(t(), Db.t(), Vonak.key()) :: {:ok, Vonak.value()} | {:error, term()}
  def get(%__MODULE__{ref: snap}, %Db{ref: ref} = db, key) do
    Db.check_key!(db, key, "Vonak.Snapshot.get/3")
    snap |> :vonak.ro_txn_get(ref, key) |> Result.wrap() |> Db.sized(db, key)
  end

  @doc "As `get/3`, but answers the value, or raises `Vonak.Error`."
  @spec get!(t(), Db.t(), Vonak.key()) :: Vonak.value()
  def get!(snap, db, key), do: Result.unwrap!(get(snap, db, key))

  @doc """
  Reads every key of `keys` in the snapshot, as `Vonak.get_many/2` does:
  `{:ok, answers}`, what `get/3` answers for each key, in order.
  """
  @spec get_many(t(), Db.t(), [Vonak.key()]) ::
          {:ok, [{:ok, Vonak.value()} | {:error, term()}]} | {:error, term()}
  def get_many(%__MODULE__{ref: snap}, %Db{ref: ref} = db, keys) when is_list(keys) do
    answers =
      try do
        :vonak.ro_txn_get_many(snap, ref, keys)
      rescue
        error in ArgumentError ->
          Enum.each(keys, &Db.check_key!(db, &1, "Vonak.Snapshot.get_many/3"))
          reraise error, __STACKTRACE__
      end

    Vonak.many(answers, db, keys)
  end

  @doc """
  As `get_many/3`, but answers the values, `nil` for a key that is not
  there, or raises `Vonak.Error` for any other failure.
  """
  @spec get_many!(t(), Db.t(), [Vonak.key()]) :: [Vonak.value() | nil]
  def get_many!(snap, db, keys),
    do: snap |> get_many(db, keys) |> Result.unwrap!() |> Vonak.values!()

  @doc """
  Opens a cursor on `db` in the snapshot (see `Vonak.Cursor`); it lives
  until `Vonak.Cursor.close/1` or the end of the snapshot.
  """
  @spec cursor(t(), Db.t()) :: {:ok, Vonak.Cursor.t()} | {:error, term()}
  def cursor(%__MODULE__{ref: snap}, %Db{ref: ref} = db) do
    with {:ok, cur} <- Result.wrap(:vonak.ro_txn_cursor_open(snap, ref)) do
      {:ok, %Vonak.Cursor{ref: cur, db: db, kind: :read}}
    end
  end

  @doc "As `cursor/2`, but answers the cursor, or raises `Vonak.Error`."
  @spec cursor!(t(), Db.t()) :: Vonak.Cursor.t()
  def cursor!(snap, db), do: Result.unwrap!(cursor(snap, db))

  @doc """
  A lazy stream of the `{key, value}` entries of a range of `db`, read in
  this snapshot; it takes the options of `Vonak.stream/2`.

  The stream must be run before the snapshot ends, inside the function of
  `Vonak.snapshot/2`; each run opens an iterator of its own, closed when the
  run halts, ends or raises. Several streams of one snapshot see the same
  data.
  """
  @spec stream(t(), Db.t(), Vonak.stream_options()) :: Enumerable.t()
  def stream(%__MODULE__{ref: snap}, %Db{ref: ref} = db, opts \\ []) do
    spec = Range.spec(db, opts)
    range_stream(fn -> {nil, snap} end, ref, spec)
  end

  @doc false
  # A stream of a range in a snapshot that start/0 answers as {owned, snap}:
  # owned is the snapshot to end with the stream (nil for one the caller
  # ends). Whatever happens, the iterator is closed and an owned snapshot
  # ended when the stream stops.
  @spec range_stream((() -> {:vonak.ro_txn() | nil, :vonak.ro_txn()}), :vonak.dbi(), Range.spec()) ::
          Enumerable.t()
  def range_stream(start, db, spec) do
    Stream.resource(
      fn ->
        {owned, snap} = start.()

        try do
          Range.open(snap, db, spec)
        catch
          kind, reason ->
            finish(owned)
            :erlang.raise(kind, reason, __STACKTRACE__)
        else
          {:ok, range} ->
            {owned, range}

          {:error, reason} ->
            finish(owned)
            raise Vonak.Error, reason: Result.reason(reason)
        end
      end,
      fn {owned, range} ->
        case Range.next(range) do
          {:ok, entries, range} -> {entries, {owned, range}}
          :done -> {:halt, {owned, range}}
          {:error, reason} -> raise Vonak.Error, reason: Result.reason(reason)
        end
      end,
      fn {owned, range} ->
        Range.close(range)
        finish(owned)
      end
    )
  end

  defp finish(nil), do: :ok

  defp finish(snap) do
    _ = :vonak.ro_txn_abort(snap)
    :ok
  end

  defimpl Inspect do
    def inspect(%{env: env}, _opts), do: "#Vonak.Snapshot<#{Kernel.inspect(env.path)}>"
  end
end
