defmodule Vonak.Txn do
  @moduledoc """
  The write transaction that `Vonak.transaction/3` hands its function.

  Its writes are seen by its own reads and by nobody else until it commits,
  which `Vonak.transaction/3` does when the function returns. It holds the
  environment's writer: keep it short, and make no direct write
  (`Vonak.put/3` ...) on the same environment from the process that holds
  it, since that write would wait for this very transaction. Inspects as
  `#Vonak.Txn<"/data/db">`.
  """

  alias Vonak.{Db, Result}

  @enforce_keys [:ref, :env]
  defstruct [:ref, :env]

  @typedoc "A write transaction. `ref` is the library's handle: leave it alone."
  @type t :: %__MODULE__{ref: :vonak.txn(), env: Vonak.Env.t()}

  @doc """
  Reads `key` in the transaction, its own writes included:
  `{:ok, value}` or `{:error, :not_found}`.
  """
  @spec get(t(), Db.t(), binary()) :: {:ok, binary()} | {:error, term()}
  def get(%__MODULE__{ref: txn}, %Db{ref: db}, key), do: Result.wrap(:vonak.txn_get(txn, db, key))

  @doc "As `get/3`, but answers the value, or raises `Vonak.Error`."
  @spec get!(t(), Db.t(), binary()) :: binary()
  def get!(txn, db, key), do: Result.unwrap!(get(txn, db, key))

  @doc "Stores `value` under `key` in the transaction."
  @spec put(t(), Db.t(), binary(), binary()) :: :ok | {:error, term()}
  def put(%__MODULE__{ref: txn}, %Db{ref: db}, key, value),
    do: Result.wrap(:vonak.txn_put(txn, db, key, value))

  @doc "As `put/4`, but raises `Vonak.Error` on failure."
  @spec put!(t(), Db.t(), binary(), binary()) :: :ok
  def put!(txn, db, key, value), do: Result.unwrap!(put(txn, db, key, value))

  @doc """
  Stores `value` under `key` only if `key` is not there: otherwise
  `{:error, :exists}` and nothing changes. The read and the write are one
  step, since no other writer runs while the transaction is open.
  """
  @spec put_new(t(), Db.t(), binary(), binary()) :: :ok | {:error, term()}
  def put_new(txn, db, key, value) do
    case get(txn, db, key) do
      {:error, :not_found} -> put(txn, db, key, value)
      {:ok, _} -> {:error, :exists}
      error -> error
    end
  end

  @doc "As `put_new/4`, but raises `Vonak.Error` when `key` is there or the write fails."
  @spec put_new!(t(), Db.t(), binary(), binary()) :: :ok
  def put_new!(txn, db, key, value), do: Result.unwrap!(put_new(txn, db, key, value))

  @doc """
  Deletes `key` (every value of it, in a `dup_sort` database) in the
  transaction: `{:error, :not_found}` when it is not there.
  """
  @spec delete(t(), Db.t(), binary()) :: :ok | {:error, term()}
  def delete(%__MODULE__{ref: txn}, %Db{ref: db}, key),
    do: Result.wrap(:vonak.txn_delete(txn, db, key))

  @doc """
  Deletes the one pair `key`, `value` in the transaction (see
  `Vonak.delete/3`): `{:error, :not_found}` when it is not there.
  """
  @spec delete(t(), Db.t(), binary(), binary()) :: :ok | {:error, term()}
  def delete(%__MODULE__{ref: txn}, %Db{ref: db}, key, value),
    do: Result.wrap(:vonak.txn_delete(txn, db, key, value))

  @doc "As `delete/3`, but raises `Vonak.Error` when `key` is not there or the delete fails."
  @spec delete!(t(), Db.t(), binary()) :: :ok
  def delete!(txn, db, key), do: Result.unwrap!(delete(txn, db, key))

  @doc "As `delete/4`, but raises `Vonak.Error` when the pair is not there or the delete fails."
  @spec delete!(t(), Db.t(), binary(), binary()) :: :ok
  def delete!(txn, db, key, value), do: Result.unwrap!(delete(txn, db, key, value))

  defimpl Inspect do
    def inspect(%{env: env}, _opts), do: "#Vonak.Txn<#{Kernel.inspect(env.path)}>"
  end
end
