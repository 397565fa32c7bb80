defmodule Vonak do
  @moduledoc """
  LMDB, the memory-mapped key-value store, for Elixir.

  A thin layer over the Erlang library `:vonak`: keyword options with
  booleans, handles as structs, `{:ok, _}` and `{:error, _}` answers with
  bang forms that raise `Vonak.Error`, transactions and snapshots that end
  whatever their function does, ranges as lazy streams, and an owner
  process for a supervision tree.

      {:ok, env} = Vonak.open("/data/db", map_size: 1024 * 1024 * 1024, max_dbs: 8)
      {:ok, users} = Vonak.db(env, "users", create: true)
      :ok = Vonak.put(users, "alice", "admin")
      {:ok, "admin"} = Vonak.get(users, "alice")
      [{"alice", "admin"}] = users |> Vonak.stream(prefix: "a") |> Enum.to_list()
      :ok = Vonak.close(env)

  Keys and values are binaries, and keys sort by their bytes. The handles
  are `Vonak.Env`, `Vonak.Db`, `Vonak.Txn` (in `transaction/3`) and
  `Vonak.Snapshot` (in `snapshot/2`); each module holds the calls of its
  handle under the same names (`Vonak.get/2`, `Vonak.Txn.get/3`,
  `Vonak.Snapshot.get/3`). Everything `:vonak` offers beyond this layer can
  be called on a handle's `ref`.

  Direct reads run on the calling process's scheduler, straight from the
  memory map; writes wait for the environment's one writer, and a write
  committed without `no_sync: true` waits for the disk. See the guide,
  `doc/guides/elixir.md`, for when to choose which.
  """

  alias Vonak.{Db, Env, Range, Result, Snapshot, Txn}

  @typedoc """
  An option of `open/2`. A boolean option (`no_sync: true`) sets the
  library's flag of that name, and `false` leaves it out; see
  `:vonak.env_option/0` for what each one does.
  """
  @type open_option ::
          {:map_size, pos_integer()}
          | {:map_size_max, pos_integer()}
          | {:max_dbs, non_neg_integer()}
          | {:max_readers, pos_integer()}
          | {:group_commit, boolean()}
          | {:no_sync | :no_meta_sync | :map_async | :write_map | :no_mem_init, boolean()}
          | {:read_only | :no_subdir | :fixed_map | :no_read_ahead, boolean()}
          | {:timeout, timeout()}

  @typedoc """
  An option of `db/3`: `create: true` makes the database the first time;
  `dup_sort: true` lets a key hold several values, kept sorted;
  `reverse_key: true` and `reverse_dup: true` compare keys and values from
  their last byte.
  """
  @type db_option ::
          {:create | :dup_sort | :reverse_key | :reverse_dup, boolean()} | {:timeout, timeout()}

  @typedoc "The options of `stream/2` and `Vonak.Snapshot.stream/3`."
  @type stream_options :: [
          start: binary(),
          start_after: binary(),
          stop: binary(),
          prefix: binary(),
          reverse: boolean(),
          limit: non_neg_integer()
        ]

  @typedoc """
  One write of `write/2`. `{:delete, db, key}` deletes every value of
  `key`, `{:delete, db, key, value}` that one value; a delete of what is not
  there is not a failure. `{:drop, db}` empties the database. The options of
  a `:put` are `append: true` (the key goes after every key of the
  database: the fastest load of keys in order), `append_dup: true` (the
  same for the values of a `dup_sort` key) and `no_dup_data: true`.
  """
  @type write_op ::
          {:put, Db.t(), binary(), binary()}
          | {:put, Db.t(), binary(), binary(), [{:append | :append_dup | :no_dup_data, boolean()}]}
          | {:put_new, Db.t(), binary(), binary()}
          | {:delete, Db.t(), binary()}
          | {:delete, Db.t(), binary(), binary()}
          | {:drop, Db.t()}

  @typedoc "Why a call failed: see `Vonak.Error` for the reasons."
  @type reason :: term()

  # --- environments -----------------------------------------------------------

  @doc """
  Opens the LMDB environment in the directory `dir`, which must exist (or,
  with `no_subdir: true`, the file `dir`).

  Options:

    * `map_size: bytes`: the size of the map, and so of the data it can
      hold (1 GiB by default); `map_size_max: bytes` lets it grow by itself
      up to that size;
    * `max_dbs: n`: room for `n` named databases (none by default);
    * `no_sync: true`: commits do not wait for the disk. Much faster, and
      the file stays consistent, but the last commits before a crash of the
      machine (not of the VM) can be lost; `sync/1` flushes them;
    * the other flags of `:vonak.env_option/0` as booleans (`read_only:
      true` ...), and `max_readers: n`, `group_commit: boolean`;
    * `timeout: ms`: how long to wait for the open (`:infinity` by default).

  An unknown option raises `ArgumentError`. A directory already open in
  this VM is shared, and must be opened with the same flags.

      {:ok, env} = Vonak.open("/data/db", map_size: 4 * 1024 * 1024 * 1024, max_dbs: 8, no_sync: true)
  """
  @spec open(Path.t(), [open_option()]) :: {:ok, Env.t()} | {:error, reason()}
  def open(dir, opts \\ []) do
    {timeout, opts} = pop_timeout(opts)
    path = IO.chardata_to_string(dir)

    with {:ok, ref} <- :vonak.env_open(path, erlang_options(opts), timeout) do
      {:ok, %Env{ref: ref, path: path}}
    end
  end

  @doc "As `open/2`, but answers the environment, or raises `Vonak.Error`."
  @spec open!(Path.t(), [open_option()]) :: Env.t()
  def open!(dir, opts \\ []), do: Result.unwrap!(open(dir, opts))

  @doc """
  Closes the environment and waits for its worker to end. Every later call
  on it or on its databases answers `{:error, :env_closed}` (a bang form
  raises); closing it again is fine. Another `open/2` of the same
  directory is a handle of its own, which stays open: the file closes with
  its last handle.
  """
  @spec close(Env.t()) :: :ok
  def close(%Env{ref: ref}), do: :vonak.env_close(ref)

  @doc """
  The environment's map (`map_size` bytes, `last_page` the highest page in
  use), its last committed transaction and its reader table, as a map.
  """
  @spec info(Env.t()) :: {:ok, map()} | {:error, reason()}
  def info(%Env{ref: ref}), do: Result.wrap(:vonak.env_info(ref))

  @doc """
  Flushes the committed writes to disk: with `no_sync: true`, commits are
  durable once this answers `:ok`.
  """
  @spec sync(Env.t()) :: :ok | {:error, reason()}
  def sync(%Env{ref: ref}), do: Result.wrap(:vonak.env_sync(ref))

  @doc """
  A hot backup: copies the environment, as of one snapshot, into `dir` (an
  empty directory that exists) while readers and writers go on.
  `compact: true` leaves out free pages, so the copy is smaller after
  deletes but slower to make. `progress: pid` sends `pid` (a local process)
  `{:vonak_copy, ref, bytes_done, bytes_total}` as the copy goes, the last
  one, before this returns, with both at the copy's size; `progress: {pid,
  tag}` puts `tag` in place of the call's own `ref` (see
  `:vonak.env_copy/3`). The copy is a plain environment: `open/2` it to
  restore.
  """
  @spec copy(Env.t(), Path.t(), compact: boolean(), progress: pid() | {pid(), term()}) ::
          :ok | {:error, reason()}
  def copy(%Env{ref: ref}, dir, opts \\ []) do
    opts = Keyword.validate!(opts, compact: false, progress: nil)

    erlang_opts =
      [compact: opts[:compact]] ++ if(opts[:progress], do: [progress: opts[:progress]], else: [])

    Result.wrap(:vonak.env_copy(ref, IO.chardata_to_string(dir), erlang_opts))
  end

  @doc "As `copy/3`, but raises `Vonak.Error` on failure."
  @spec copy!(Env.t(), Path.t(), compact: boolean(), progress: pid() | {pid(), term()}) :: :ok
  def copy!(env, dir, opts \\ []), do: Result.unwrap!(copy(env, dir, opts))

  # --- databases --------------------------------------------------------------

  @doc """
  Opens the database `name` of the environment, or with `name` `nil` (or
  left out) the unnamed one.

  Named databases need `max_dbs:` at `open/2`, and `create: true` the
  first time. A name is a string of fewer than 4096 bytes without a zero
  byte. Open each database once and keep the struct: it stays valid as long
  as the environment is open.

      {:ok, main} = Vonak.db(env)
      {:ok, users} = Vonak.db(env, "users", create: true)
      {:ok, tags} = Vonak.db(env, "tags", create: true, dup_sort: true)
  """
  @spec db(Env.t(), String.t() | nil | [db_option()], [db_option()]) ::
          {:ok, Db.t()} | {:error, reason()}
  def db(env, name \\ nil, opts \\ [])

  def db(env, opts, []) when is_list(opts), do: db(env, nil, opts)

  def db(%Env{ref: ref} = env, name, opts) when is_nil(name) or is_binary(name) do
    {timeout, opts} = pop_timeout(opts)

    with {:ok, db} <- :vonak.db_open(ref, name || "", erlang_options(opts), timeout) do
      {:ok, %Db{ref: db, env: env, name: name}}
    end
  end

  @doc "As `db/3`, but answers the database, or raises `Vonak.Error`."
  @spec db!(Env.t(), String.t() | nil | [db_option()], [db_option()]) :: Db.t()
  def db!(env, name \\ nil, opts \\ []), do: Result.unwrap!(db(env, name, opts))

  @doc """
  The shape of the database as of the last commit: `entries` (exact),
  `depth` and its pages by kind, as a map.
  """
  @spec stat(Db.t()) :: {:ok, map()} | {:error, reason()}
  def stat(%Db{ref: ref}), do: Result.wrap(:vonak.db_stat(ref))

  # --- single reads and writes ----------------------------------------------------

  @doc """
  Reads the value of `key`: `{:ok, value}`, or `{:error, :not_found}`.
  It runs on the calling scheduler, in a snapshot of its own.
  """
  @spec get(Db.t(), binary()) :: {:ok, binary()} | {:error, reason()}
  def get(%Db{ref: ref}, key), do: Result.wrap(:vonak.get(ref, key))

  @doc "As `get/2`, but answers the value, or raises `Vonak.Error` (`:not_found` among them)."
  @spec get!(Db.t(), binary()) :: binary()
  def get!(db, key), do: Result.unwrap!(get(db, key))

  @doc """
  Stores `value` under `key` in a write transaction of its own, committed
  when this returns `:ok`.
  """
  @spec put(Db.t(), binary(), binary()) :: :ok | {:error, reason()}
  def put(%Db{ref: ref}, key, value), do: Result.wrap(:vonak.put(ref, key, value))

  @doc "As `put/3`, but raises `Vonak.Error` on failure."
  @spec put!(Db.t(), binary(), binary()) :: :ok
  def put!(db, key, value), do: Result.unwrap!(put(db, key, value))

  @doc "Stores `value` under `key` only if `key` is not there: else `{:error, :exists}`."
  @spec put_new(Db.t(), binary(), binary()) :: :ok | {:error, reason()}
  def put_new(%Db{ref: ref}, key, value), do: Result.wrap(:vonak.put_new(ref, key, value))

  @doc "As `put_new/3`, but raises `Vonak.Error` when `key` is there or the write fails."
  @spec put_new!(Db.t(), binary(), binary()) :: :ok
  def put_new!(db, key, value), do: Result.unwrap!(put_new(db, key, value))

  @doc """
  Deletes `key` (every value of it in a `dup_sort` database):
  `{:error, :not_found}` when it is not there.
  """
  @spec delete(Db.t(), binary()) :: :ok | {:error, reason()}
  def delete(%Db{ref: ref}, key), do: Result.wrap(:vonak.delete(ref, key))

  @doc """
  Deletes the one pair `key`, `value`: in a `dup_sort` database that value
  of `key` and no other, in any other database `key` only when it holds
  `value`. `{:error, :not_found}` when the pair is not there.
  """
  @spec delete(Db.t(), binary(), binary()) :: :ok | {:error, reason()}
  def delete(%Db{ref: ref}, key, value), do: Result.wrap(:vonak.delete(ref, key, value))

  @doc "As `delete/2`, but raises `Vonak.Error` when `key` is not there or the delete fails."
  @spec delete!(Db.t(), binary()) :: :ok
  def delete!(db, key), do: Result.unwrap!(delete(db, key))

  @doc "As `delete/3`, but raises `Vonak.Error` when the pair is not there or the delete fails."
  @spec delete!(Db.t(), binary(), binary()) :: :ok
  def delete!(db, key, value), do: Result.unwrap!(delete(db, key, value))

  @doc """
  Applies `ops` in one write transaction and commits it: all of them, or
  none. The operations may name any databases of `env`.

  Answers `:ok`; `{:error, {index, reason}}` when operation `index` (from
  1) failed, `reason` being `:exists` for a `:put_new` whose key is there;
  or `{:error, reason}` when the transaction could not begin or commit.
  Nothing is written unless it answers `:ok`.

      :ok = Vonak.write(env, [{:put, users, "bob", "guest"}, {:delete, users, "carol"}])
  """
  @spec write(Env.t(), [write_op()]) :: :ok | {:error, reason()}
  def write(%Env{ref: ref}, ops) when is_list(ops) do
    Result.wrap(:vonak.write(ref, Enum.map(ops, &erlang_op/1)))
  end

  @doc "As `write/2`, but raises `Vonak.Error` when nothing was written."
  @spec write!(Env.t(), [write_op()]) :: :ok
  def write!(env, ops), do: Result.unwrap!(write(env, ops))

  # --- transactions and snapshots -----------------------------------------------

  @doc """
  Runs `fun` in a write transaction and ends it.

  `fun` gets a `Vonak.Txn` to read and write with (`Vonak.Txn.get/3`,
  `Vonak.Txn.put/4` ...). When it returns, the transaction commits and the
  answer is `{:ok, result}`; when it returns `{:abort, reason}`, nothing is
  kept and the answer is `{:error, {:aborted, reason}}`; when it raises,
  nothing is kept and the exception goes on. In every case the writer is
  free again when this returns.

  `timeout: ms` bounds the wait for the writer (`:infinity` by default):
  `{:error, :timeout}`, with `fun` not called, when it was not granted in
  time.

      {:ok, new} =
        Vonak.transaction(env, fn txn ->
          {:ok, old} = Vonak.Txn.get(txn, counters, "visits")
          new = Integer.to_string(String.to_integer(old) + 1)
          :ok = Vonak.Txn.put(txn, counters, "visits", new)
          new
        end)
  """
  @spec transaction(Env.t(), (Txn.t() -> result), timeout: timeout()) ::
          {:ok, result} | {:error, reason()}
        when result: term()
  def transaction(%Env{ref: ref} = env, fun, opts \\ []) when is_function(fun, 1) do
    timeout = Keyword.fetch!(Keyword.validate!(opts, timeout: :infinity), :timeout)
    :vonak.transaction(ref, fn txn -> fun.(%Txn{ref: txn, env: env}) end, timeout)
  end

  @doc """
  As `transaction/3`, but answers `fun`'s result, or raises `Vonak.Error`
  (`{:aborted, reason}` when `fun` returned `{:abort, reason}`).
  """
  @spec transaction!(Env.t(), (Txn.t() -> result), timeout: timeout()) :: result
        when result: term()
  def transaction!(env, fun, opts \\ []), do: Result.unwrap!(transaction(env, fun, opts))

  @doc """
  Runs `fun` in a read-only snapshot of its own and answers
  `{:ok, result}`; the snapshot ends when `fun` returns or raises.

  Every read through the `Vonak.Snapshot` (`Vonak.Snapshot.get/3`,
  `Vonak.Snapshot.stream/3`) sees the environment as it was when the
  snapshot began.

      {:ok, {alice, bob}} =
        Vonak.snapshot(env, fn snap ->
          {Vonak.Snapshot.get(snap, users, "alice"), Vonak.Snapshot.get(snap, users, "bob")}
        end)
  """
  @spec snapshot(Env.t(), (Snapshot.t() -> result)) :: {:ok, result} | {:error, reason()}
        when result: term()
  def snapshot(%Env{ref: ref} = env, fun) when is_function(fun, 1) do
    :vonak.read_transaction(ref, fn snap -> fun.(%Snapshot{ref: snap, env: env}) end)
  end

  @doc """
  A lazy stream of the `{key, value}` entries of `db`, in key order, or of
  a range of them.

  Nothing is read until the stream runs. Each run reads in one snapshot of
  its own, begun when the run starts, in batches, and ends it when the run
  halts (`Enum.take/2`, `Stream.take_while/2` ...), finishes or raises: a
  run sees one consistent state of the database, whatever is written
  meanwhile. A failed read raises `Vonak.Error`.

  Options (those of `:vonak.fold/5`):

    * `start: key`: from the first key `>= key` (in reverse, `<= key`);
    * `start_after: key`: from the first key `> key` (in reverse, `< key`),
      every value of `key` itself left out;
    * `stop: key`: up to `key`, which is left out;
    * `prefix: bin`: only the keys that begin with `bin`;
    * `reverse: true`: in descending key order;
    * `limit: n`: at most `n` entries.

  An unknown option raises `ArgumentError` at once.

      users |> Vonak.stream(prefix: "a", limit: 10) |> Enum.map(fn {key, _} -> key end)
  """
  @spec stream(Db.t(), stream_options()) :: Enumerable.t()
  def stream(%Db{ref: db, env: %Env{ref: env}}, opts \\ []) do
    spec = Range.spec(opts)

    Snapshot.range_stream(
      fn ->
        case :vonak.ro_txn_begin(env) do
          {:ok, snap} -> {snap, snap}
          {:error, reason} -> raise Vonak.Error, reason: reason
        end
      end,
      db,
      spec
    )
  end

  # --- supervision ---------------------------------------------------------------

  @doc """
  The child spec of an environment that lives in a supervision
  tree: a small process (`Vonak.Owner`) opens it when it starts and closes
  it when it stops.

  `opts` are `path:` (required), `name:` (to register the process, and the
  child's id) and the options of `open/2`. `env/1` gives the environment to
  the code that uses it.

      children = [{Vonak, path: "/data/db", name: MyApp.Store, map_size: 4 * 1024 * 1024 * 1024, max_dbs: 8}]
      Supervisor.start_link(children, strategy: :one_for_one)
      env = Vonak.env(MyApp.Store)
  """
  @spec child_spec(keyword()) :: Supervisor.child_spec()
  def child_spec(opts) do
    path = Keyword.fetch!(opts, :path)

    %{
      id: Keyword.get(opts, :name, {__MODULE__, path}),
      start: {__MODULE__, :start_link, [opts]},
      type: :worker
    }
  end

  @doc """
  Starts a `Vonak.Owner` linked to the caller, which opens the
  environment; see `child_spec/1` for `opts`. Answers `{:error, reason}`
  when the open fails.
  """
  @spec start_link(keyword()) :: GenServer.on_start()
  def start_link(opts), do: Vonak.Owner.start_link(opts)

  @doc "The environment of an owner process started by `start_link/1` or a supervisor."
  @spec env(GenServer.server()) :: Env.t()
  def env(owner), do: Vonak.Owner.env(owner)

  # --- the library's terms ----------------------------------------------------------

  # Keyword options in the library's terms: `flag: true` is the flag, and
  # `flag: false` leaves it out; other pairs pass as they are. Of the
  # library's options, only group_commit is a pair with a boolean value.
  @boolean_pairs [:group_commit]

  defp erlang_options(opts) when is_list(opts) do
    Enum.flat_map(opts, fn
      {key, true} when is_atom(key) and key not in @boolean_pairs -> [key]
      {key, false} when is_atom(key) and key not in @boolean_pairs -> []
      {key, _} = pair when is_atom(key) -> [pair]
      other -> raise ArgumentError, "options are a keyword list; found #{inspect(other)}"
    end)
  end

  defp erlang_options(opts), do: not_options(opts)

  defp pop_timeout(opts) when is_list(opts), do: Keyword.pop(opts, :timeout, :infinity)
  defp pop_timeout(opts), do: not_options(opts)

  @spec not_options(term()) :: no_return()
  defp not_options(opts),
    do: raise(ArgumentError, "options are a keyword list, not #{inspect(opts)}")

  defp erlang_op({:put, %Db{ref: db}, key, value}), do: {:put, db, key, value}

  defp erlang_op({:put, %Db{ref: db}, key, value, flags}),
    do: {:put, db, key, value, erlang_options(flags)}

  defp erlang_op({:put_new, %Db{ref: db}, key, value}), do: {:put_new, db, key, value}
  defp erlang_op({:delete, %Db{ref: db}, key}), do: {:delete, db, key}
  defp erlang_op({:delete, %Db{ref: db}, key, value}), do: {:delete, db, key, value}
  defp erlang_op({:drop, %Db{ref: db}}), do: {:drop, db}
  defp erlang_op(op), do: raise(ArgumentError, "not an operation of Vonak.write/2: #{inspect(op)}")
end
