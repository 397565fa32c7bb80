defmodule Vonak.Txn do
  @moduledoc """
  The write transaction that `Vonak.transaction/3` hands its function.

  Its writes are seen by its own reads and by nobody else until it commits,
  which `Vonak.transaction/3` does when the function returns. It holds the
  environment's writer: keep it short, and make no direct write
  (`Vonak.put/4` ...) on the same environment from the process that holds
  it, since that write would wait for this very transaction. Every call
  runs on the environment's worker and takes `timeout: ms`, how long to
  wait for it (`:infinity` by default). Inspects as `#Vonak.Txn<"/data/db">`.
  """

  alias Vonak.{Db, Options, Result}

  @enforce_keys [:ref, :env]
  defstruct [:ref, :env]

  @typedoc "A write transaction. `ref` is the library's handle: leave it alone."
  @type t :: %__MODULE__{ref: :vonak.txn(), env: Vonak.Env.t()}

  @doc """
  Reads `key` in the transaction, its own writes included:
  `{:ok, value}` or `{:error, :not_found}`.
  """
  @spec get(t(), Db.t(), Vonak.key(), [Vonak.timeout_option()]) ::
          {:ok, Vonak.value()} | {:error, term()}
  def get(%__MODULE__{ref: txn}, %Db{ref: ref} = db, key, opts \\ []) do
    Db.check_key!(db, key, "Vonak.Txn.get/4")
    txn |> :vonak.txn_get(ref, key, Options.timeout!(opts)) |> Result.wrap() |> Db.sized(db, key)
  end

  @doc "As `get/4`, but answers the value, or raises `Vonak.Error`."
  @spec get!(t(), Db.t(), Vonak.key(), [Vonak.timeout_option()]) :: Vonak.value()
  def get!(txn, db, key, opts \\ []), do: Result.unwrap!(get(txn, db, key, opts))

  @doc "Stores `value` under `key` in the transaction."
  @spec put(t(), Db.t(), Vonak.key(), Vonak.value(), [Vonak.timeout_option()]) ::
          :ok | {:error, term()}
  def put(%__MODULE__{ref: txn}, %Db{ref: ref} = db, key, value, opts \\ []) do
    Db.check!(db, key, value, "Vonak.Txn.put/5")

    txn
    |> :vonak.txn_put(ref, key, value, Options.timeout!(opts))
    |> Result.wrap()
    |> Db.sized(db, key)
  end

  @doc "As `put/5`, but raises `Vonak.Error` on failure."
  @spec put!(t(), Db.t(), Vonak.key(), Vonak.value(), [Vonak.timeout_option()]) :: :ok
  def put!(txn, db, key, value, opts \\ []), do: Result.unwrap!(put(txn, db, key, value, opts))

  @doc """
  Stores `value` under `key` only if `key` is not there: otherwise
  `{:error, :exists}` and nothing changes. One call of the worker, which
  looks and writes in one step.
  """
  @spec put_new(t(), Db.t(), Vonak.key(), Vonak.value(), [Vonak.timeout_option()]) ::
          :ok | {:error, term()}
  def put_new(txn, db, key, value, opts \\ []) do
    case write(txn, [{:put_new, db, key, value}], opts) do
      {:error, {1, reason}} -> {:error, reason}
      answer -> answer
    end
  end

  @doc "As `put_new/5`, but raises `Vonak.Error` when `key` is there or the write fails."
  @spec put_new!(t(), Db.t(), Vonak.key(), Vonak.value(), [Vonak.timeout_option()]) :: :ok
  def put_new!(txn, db, key, value, opts \\ []),
    do: Result.unwrap!(put_new(txn, db, key, value, opts))

  @doc """
  Deletes `key` (every value of it, in a `dup_sort` database) in the
  transaction: `{:error, :not_found}` when it is not there. As in the
  Erlang library, this form takes no timeout.
  """
  @spec delete(t(), Db.t(), Vonak.key()) :: :ok | {:error, term()}
  def delete(%__MODULE__{ref: txn}, %Db{ref: ref} = db, key) do
    Db.check_key!(db, key, "Vonak.Txn.delete/3")
    txn |> :vonak.txn_delete(ref, key) |> Result.wrap() |> Db.sized(db, key)
  end

  @doc """
  Deletes the one pair `key`, `value` in the transaction (see
  `Vonak.delete/4`): `{:error, :not_found}` when it is not there.
  """
  @spec delete(t(), Db.t(), Vonak.key(), Vonak.value(), [Vonak.timeout_option()]) ::
          :ok | {:error, term()}
  def delete(%__MODULE__{ref: txn}, %Db{ref: ref} = db, key, value, opts \\ []) do
    Db.check!(db, key, value, "Vonak.Txn.delete/5")

    txn
    |> :vonak.txn_delete(ref, key, value, Options.timeout!(opts))
    |> Result.wrap()
    |> Db.sized(db, key)
  end

  @doc "As `delete/3`, but raises `Vonak.Error` when `key` is not there or the delete fails."
  @spec delete!(t(), Db.t(), Vonak.key()) :: :ok
  def delete!(txn, db, key), do: Result.unwrap!(delete(txn, db, key))

  @doc "As `delete/5`, but raises `Vonak.Error` when the pair is not there or the delete fails."
  @spec delete!(t(), Db.t(), Vonak.key(), Vonak.value(), [Vonak.timeout_option()]) :: :ok
  def delete!(txn, db, key, value, opts \\ []),
    do: Result.unwrap!(delete(txn, db, key, value, opts))

  @doc """
  Applies the batch `ops` (those of `Vonak.write/3`) in the transaction, in
  order, in one call of the worker. Answers `:ok`, or
  `{:error, {index, reason}}` when operation `index` failed: the operations
  before it stay applied in the transaction, and the function decides
  whether to go on, to return `{:abort, reason}`, or to raise.
  """
  @spec write(t(), [Vonak.write_op()], [Vonak.timeout_option()]) :: :ok | {:error, term()}
  def write(%__MODULE__{ref: txn}, ops, opts \\ []) when is_list(ops) do
    txn
    |> :vonak.txn_write(Vonak.erlang_ops(ops, "Vonak.Txn.write/3"), Options.timeout!(opts))
    |> Result.wrap()
    |> Vonak.batch_sized(ops)
  end

  @doc "As `write/3`, but raises `Vonak.Error` when an operation failed."
  @spec write!(t(), [Vonak.write_op()], [Vonak.timeout_option()]) :: :ok
  def write!(txn, ops, opts \\ []), do: Result.unwrap!(write(txn, ops, opts))

  @doc """
  Reduces a range of `db` as the transaction holds it, its own writes
  included, with the options of `Vonak.stream/2`: `fun.({key, value}, acc)`
  answers `{:cont, acc}` to go on or `{:halt, acc}` to stop there, as for
  `Enum.reduce_while/3`, and the answer is `{:ok, acc}`.

  The entries are read on the worker in batches (16, then twice as many
  each time up to 512), so `fun` may write in the transaction as it goes;
  a write to the part of the range not read yet is seen or not depending
  on where its batch began.

      {:ok, total} =
        Vonak.Txn.fold(txn, counters, 0, fn {_, n}, sum -> {:cont, sum + String.to_integer(n)} end)
  """
  @spec fold(
          t(),
          Db.t(),
          acc,
          ({Vonak.key(), Vonak.value()}, acc -> {:cont, acc} | {:halt, acc}),
          Vonak.stream_options()
        ) :: {:ok, acc} | {:error, term()}
        when acc: term()
  def fold(%__MODULE__{ref: txn}, %Db{ref: ref} = db, acc, fun, opts \\ [])
      when is_function(fun, 2) do
    spec = Vonak.Range.spec(db, opts)

    # The accumulator goes wrapped, so that no term of the caller's is read
    # as the library's {stop, Acc}.
    step = fn key, value, {:acc, acc} ->
      case fun.({key, value}, acc) do
        {:cont, acc} -> {:acc, acc}
        {:halt, acc} -> {:stop, {:acc, acc}}
      end
    end

    case :vonak.txn_fold(txn, ref, step, {:acc, acc}, spec) do
      {:ok, {:acc, acc}} -> {:ok, acc}
      answer -> Result.wrap(answer)
    end
  end

  @doc "As `fold/5`, but answers the accumulator, or raises `Vonak.Error`."
  @spec fold!(
          t(),
          Db.t(),
          acc,
          ({Vonak.key(), Vonak.value()}, acc -> {:cont, acc} | {:halt, acc}),
          Vonak.stream_options()
        ) :: acc
        when acc: term()
  def fold!(txn, db, acc, fun, opts \\ []), do: Result.unwrap!(fold(txn, db, acc, fun, opts))

  @doc """
  Opens a cursor on `db` in the transaction (see `Vonak.Cursor`), which
  reads the transaction's own writes and can write where it stands; it
  lives as long as the transaction.
  """
  @spec cursor(t(), Db.t(), [Vonak.timeout_option()]) :: {:ok, Vonak.Cursor.t()} | {:error, term()}
  def cursor(%__MODULE__{ref: txn}, %Db{ref: ref} = db, opts \\ []) do
    with {:ok, cur} <- Result.wrap(:vonak.txn_cursor_open(txn, ref, Options.timeout!(opts))) do
      {:ok, %Vonak.Cursor{ref: cur, db: db, kind: :write}}
    end
  end

  @doc "As `cursor/3`, but answers the cursor, or raises `Vonak.Error`."
  @spec cursor!(t(), Db.t(), [Vonak.timeout_option()]) :: Vonak.Cursor.t()
  def cursor!(txn, db, opts \\ []), do: Result.unwrap!(cursor(txn, db, opts))

  defimpl Inspect do
    def inspect(%{env: env}, _opts), do: "#Vonak.Txn<#{Kernel.inspect(env.path)}>"
  end
end
