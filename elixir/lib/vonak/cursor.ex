defmodule Vonak.Cursor do
  @moduledoc """
  A cursor: a position in a database, moved by LMDB's cursor moves, in a
  snapshot (`Vonak.Snapshot.cursor/2`) or in a write transaction
  (`Vonak.Txn.cursor/3`), where it can also write where it stands.

  It lives as long as its snapshot or transaction, or until `close/1` (a
  snapshot's cursor). For reading a range in order a stream
  (`Vonak.stream/2`, `Vonak.Snapshot.stream/3`) or `Vonak.Txn.fold/5` is
  simpler; a cursor is for moving back and forth, for the values of a
  `dup_sort` key, and for writes that follow a walk. Keys and values are
  those of its database (terms, with an encoding).

  The moves, after LMDB's (`:vonak.cursor_op/0`): `:first`, `:last`,
  `:next`, `:prev`, `:get_current`, `{:set, key}` (that key),
  `{:set_range, key}` (the first key not smaller), and in a `dup_sort`
  database `:first_dup`, `:last_dup`, `:next_dup`, `:prev_dup`,
  `:next_nodup`, `:prev_nodup`, `{:get_both, key, value}` and
  `{:get_both_range, key, value}`. Any other raises `ArgumentError`.
  The calls of a write transaction's cursor run on the environment's
  worker and take `timeout: ms`. Inspects as `#Vonak.Cursor<"users">`.
  """

  alias Vonak.{Db, Options, Result}

  @enforce_keys [:ref, :db, :kind]
  defstruct [:ref, :db, :kind]

  @typedoc """
  A cursor of a snapshot (`kind: :read`) or of a write transaction
  (`kind: :write`). `ref` is the library's handle: leave it alone.
  """
  @type t :: %__MODULE__{
          ref: :vonak.ro_cur() | :vonak.cur(),
          db: Db.t(),
          kind: :read | :write
        }

  @typedoc "A move of `get/3`; see the module's doc."
  @type op :: :vonak.cursor_op()

  @doc """
  Moves the cursor and reads where it lands: `{:ok, {key, value}}`, or
  `{:error, :not_found}` where there is nothing (past the last entry, a key
  that is not there).
  """
  @spec get(t(), op(), [Vonak.timeout_option()]) ::
          {:ok, {Vonak.key(), Vonak.value()}} | {:error, term()}
  def get(%__MODULE__{ref: ref, kind: kind}, op, opts \\ []) do
    answer =
      case kind do
        :read -> :vonak.ro_cursor_get(ref, op)
        :write -> :vonak.txn_cursor_get(ref, op, Options.timeout!(opts))
      end

    case answer do
      {:ok, key, value} -> {:ok, {key, value}}
      other -> Result.wrap(other)
    end
  end

  @doc "As `get/3`, but answers the `{key, value}` entry, or raises `Vonak.Error`."
  @spec get!(t(), op(), [Vonak.timeout_option()]) :: {Vonak.key(), Vonak.value()}
  def get!(cursor, op, opts \\ []), do: Result.unwrap!(get(cursor, op, opts))

  @doc """
  Moves a snapshot's cursor up to `n` times (1 to 10,000) with `op`, one of
  `:next`, `:prev`, `:next_dup`, `:prev_dup`, `:next_nodup` and
  `:prev_nodup`, and answers the entries it visited, in that order: `{:ok,
  []}` once there are no more. A call stops early after 2,048 entries or
  about 256 KiB; call it again for the rest. A cursor not placed yet starts
  at the first entry (the last, for a `prev` move).
  """
  @spec next_n(t(), :vonak.step_op(), 1..10_000) ::
          {:ok, [{Vonak.key(), Vonak.value()}]} | {:error, term()}
  def next_n(%__MODULE__{ref: ref, kind: :read}, op, n),
    do: Result.wrap(:vonak.ro_txn_cursor_next_n(ref, op, n))

  def next_n(%__MODULE__{kind: :write}, _op, _n),
    do:
      raise(
        ArgumentError,
        "Vonak.Cursor.next_n/3 moves a snapshot's cursor; Vonak.Txn.fold/5 reads a range in a transaction"
      )

  @doc "As `next_n/3`, but answers the entries, or raises `Vonak.Error`."
  @spec next_n!(t(), :vonak.step_op(), 1..10_000) :: [{Vonak.key(), Vonak.value()}]
  def next_n!(cursor, op, n), do: Result.unwrap!(next_n(cursor, op, n))

  @doc """
  The number of values of the key under the cursor, in a `dup_sort`
  database: `{:ok, n}`; `{:error, :not_found}` when the cursor's last move
  did not land. In a database without `dup_sort`, LMDB's
  `{:error, {:incompatible, text}}`.
  """
  @spec count(t(), [Vonak.timeout_option()]) :: {:ok, pos_integer()} | {:error, term()}
  def count(%__MODULE__{ref: ref, kind: kind}, opts \\ []) do
    timeout = Options.timeout!(opts)

    case kind do
      :read -> Result.wrap(:vonak.ro_txn_cursor_count(ref))
      :write -> Result.wrap(:vonak.txn_cursor_count(ref, timeout))
    end
  end

  @doc "As `count/2`, but answers the number, or raises `Vonak.Error`."
  @spec count!(t(), [Vonak.timeout_option()]) :: pos_integer()
  def count!(cursor, opts \\ []), do: Result.unwrap!(count(cursor, opts))

  @doc """
  Stores `value` under `key` through a write transaction's cursor, which
  then stands on that entry.
  """
  @spec put(t(), Vonak.key(), Vonak.value(), [Vonak.timeout_option()]) :: :ok | {:error, term()}
  def put(cursor, key, value, opts \\ [])

  def put(%__MODULE__{ref: ref, db: db, kind: :write}, key, value, opts) do
    Db.check!(db, key, value, "Vonak.Cursor.put/4")

    ref
    |> :vonak.txn_cursor_put(key, value, Options.timeout!(opts))
    |> Result.wrap()
    |> Db.sized(db, key)
  end

  def put(%__MODULE__{kind: :read}, _key, _value, _opts), do: read_only("put/4")

  @doc "As `put/4`, but raises `Vonak.Error` on failure."
  @spec put!(t(), Vonak.key(), Vonak.value(), [Vonak.timeout_option()]) :: :ok
  def put!(cursor, key, value, opts \\ []), do: Result.unwrap!(put(cursor, key, value, opts))

  @doc """
  Deletes the entry under a write transaction's cursor, and with
  `all_dups: true` every value of its key. `{:error, :not_found}` when the
  cursor's last move did not land. Afterwards the cursor stands where the
  entry was: `get(cursor, :next)` reads the entry that followed (see
  `:vonak.txn_cursor_delete/3`).
  """
  @spec delete(t(), [{:all_dups, boolean()} | Vonak.timeout_option()]) :: :ok | {:error, term()}
  def delete(cursor, opts \\ [])

  def delete(%__MODULE__{ref: ref, kind: :write}, opts) do
    {timeout, flags} = Options.pop_timeout(opts)
    Result.wrap(:vonak.txn_cursor_delete(ref, Options.check!(:cursor_delete, flags), timeout))
  end

  def delete(%__MODULE__{kind: :read}, _opts), do: read_only("delete/2")

  @doc "As `delete/2`, but raises `Vonak.Error` when nothing was deleted."
  @spec delete!(t(), [{:all_dups, boolean()} | Vonak.timeout_option()]) :: :ok
  def delete!(cursor, opts \\ []), do: Result.unwrap!(delete(cursor, opts))

  @doc """
  Closes a snapshot's cursor; closing it again is fine. A write
  transaction's cursor ends with its transaction, and this leaves it.
  """
  @spec close(t()) :: :ok
  def close(%__MODULE__{ref: ref, kind: :read}) do
    _ = :vonak.ro_txn_cursor_close(ref)
    :ok
  end

  def close(%__MODULE__{kind: :write}), do: :ok

  @spec read_only(String.t()) :: no_return()
  defp read_only(call),
    do: raise(ArgumentError, "Vonak.Cursor.#{call} writes: a snapshot's cursor only reads")

  defimpl Inspect do
    def inspect(%{db: db}, _opts), do: "#Vonak.Cursor<#{Kernel.inspect(db.name)}>"
  end
end
