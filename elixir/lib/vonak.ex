defmodule Vonak do
  @moduledoc """
  LMDB, the memory-mapped key-value store, for Elixir.

  A thin layer over the Erlang library `:vonak`: keyword options with
  booleans, handles as structs, `{:ok, _}` and `{:error, _}` answers with
  bang forms that raise `Vonak.Error`, transactions and snapshots that end
  whatever their function does, ranges as lazy streams, and an owner
  process for a supervision tree.

      {:ok, env} = Vonak.open("/data/db", create_dir: true, map_size: 1024 * 1024 * 1024, max_dbs: 8)
      {:ok, users} = Vonak.db(env, "users", create: true)
      :ok = Vonak.put(users, "alice", "admin")
      {:ok, "admin"} = Vonak.get(users, "alice")
      [{"alice", "admin"}] = users |> Vonak.stream(prefix: "a") |> Enum.to_list()
      :ok = Vonak.close(env)

  Keys and values are binaries, and keys sort by their bytes, unless the
  named database was opened with an encoding: `key: :term` takes any term
  as a key, in term order (`prefix: {:user, :_}` is then a pattern),
  `key: :uint64` an integer from 0 to 2^64-1, in numeric order, and
  `value: :term` any term as a value (see `db/3`). A key is at most 511
  bytes, or for `key: :term` its encoding is.

  The handles are `Vonak.Env`, `Vonak.Db`, `Vonak.Txn` (in
  `transaction/3`), `Vonak.Snapshot` (in `snapshot/2`) and `Vonak.Cursor`
  (in either); each module
  holds the calls of its handle under the same names (`Vonak.get/2`,
  `Vonak.Txn.get/3`, `Vonak.Snapshot.get/3`). The calls keep the names of
  the Erlang library's (`:vonak.get_many/2` is `Vonak.get_many/2`), without
  the `env_` of those that take an environment (`:vonak.env_info/1` is
  `Vonak.info/1`), and take its options by the same names, a timeout as
  `timeout: ms`.

  Direct reads run on the calling process's scheduler, straight from the
  memory map; writes wait for the environment's one writer, and a write
  committed without `no_sync: true` waits for the disk. See the guide,
  `doc/guides/elixir.md`, for when to choose which.
  """

  alias Vonak.{Db, Env, Options, Range, Result, Snapshot, Txn}

  @typedoc """
  A key: a binary of 1 to 511 bytes, or in a database opened with
  `key: :term` any term (whose encoding is at most 511 bytes), with
  `key: :uint64` an integer from 0 to 2^64-1.
  """
  @type key :: binary() | term()

  @typedoc "A value: a binary, or in a database opened with `value: :term` any term."
  @type value :: binary() | term()

  @typedoc """
  An option of `open/2`: those of `:vonak.env_open/3` (this type is made
  from the library's table of them), and `timeout: ms`. A flag is a
  boolean (`no_sync: true` sets it, `no_sync: false` leaves it out);
  `create_dir: true` makes the directory, and the ones above it, when it
  does not exist (`create_dir: 0o750` with that mode).
  """
  @type open_option :: unquote(Options.type(:env_open, [quote(do: {:timeout, timeout()})]))

  @typedoc """
  An option of `db/3`: those of `:vonak.db_open/4` (made from the
  library's table), and `timeout: ms`. `create: true` makes the database
  the first time; `dup_sort: true` lets a key hold several values, kept
  sorted; `reverse_key: true` and `reverse_dup: true` compare keys and
  values from their last byte; `key:` and `value:` choose the encodings
  of a named database's keys and values.
  """
  @type db_option :: unquote(Options.type(:db_open, [quote(do: {:timeout, timeout()})]))

  @typedoc "An option of `copy/3` (made from the library's table)."
  @type copy_option :: unquote(Options.type(:env_copy))

  @typedoc """
  An option of `stream/2`, `Vonak.Snapshot.stream/3` and
  `Vonak.Txn.fold/5`, as `:vonak.fold/5` takes them (made from the
  library's table): bounds are keys of the database (binaries, terms or
  integers), and `prefix:` a binary, or with `key: :term` a pattern.
  """
  @type stream_option :: unquote(Options.type(:fold))

  @typedoc "The options of `stream/2` and `Vonak.Snapshot.stream/3`."
  @type stream_options :: [stream_option()]

  @typedoc "The one option of a call that may wait: how long, in milliseconds (`:infinity` by default)."
  @type timeout_option :: {:timeout, timeout()}

  @typedoc """
  One write of `write/2`. `{:delete, db, key}` deletes every value of
  `key`, `{:delete, db, key, value}` that one value; a delete of what is not
  there is not a failure. `{:drop, db}` empties the database. The options of
  a `:put` are `append: true` (the key goes after every key of the
  database: the fastest load of keys in order), `append_dup: true` (the
  same for the values of a `dup_sort` key) and `no_dup_data: true`.
  """
  @type write_op ::
          {:put, Db.t(), key(), value()}
          | {:put, Db.t(), key(), value(), [{:append | :append_dup | :no_dup_data, boolean()}]}
          | {:put_new, Db.t(), key(), value()}
          | {:delete, Db.t(), key()}
          | {:delete, Db.t(), key(), value()}
          | {:drop, Db.t()}

  @typedoc "Why a call failed: see `Vonak.Error` for the reasons."
  @type reason :: term()

  # --- environments -----------------------------------------------------------

  @doc """
  Opens the LMDB environment in the directory `dir` (or, with `no_subdir:
  true`, the file `dir`). The directory must exist, unless `create_dir:
  true` is given.

  Options:

    * `create_dir: true`: makes the directory, and those missing above it,
      with mode `0o700` (`create_dir: mode` with another mode), less the
      umask; a directory that is there is left as it is;
    * `map_size: bytes`: the size of the map, and so of the data it can
      hold (1 GiB by default); `map_size_max: bytes` lets it grow by itself
      up to that size;
    * `max_dbs: n`: room for `n` named databases (none by default);
    * `no_sync: true`: commits do not wait for the disk. Much faster, and
      the file stays consistent, but the last commits before a crash of the
      machine (not of the VM) can be lost; `sync/1` flushes them;
    * the other flags of `:vonak.env_option/0` as booleans (`read_only:
      true` ...), `max_readers: n`, `group_commit: boolean` and
      `txn_warn_ms: ms` (a write transaction held longer is logged);
    * `timeout: ms`: how long to wait for the open (`:infinity` by default).

  An unknown option raises `ArgumentError`. A directory already open in
  this VM is shared, and must be opened with the same flags. The text of
  an error names the path: `{:error, {:enoent, "/data/db: No such file or
  directory ..."}}`.

      {:ok, env} = Vonak.open("/data/db", create_dir: true, map_size: 4 * 1024 * 1024 * 1024, max_dbs: 8)
  """
  @spec open(Path.t(), [open_option()]) :: {:ok, Env.t()} | {:error, reason()}
  def open(dir, opts \\ []) do
    {timeout, opts} = Options.pop_timeout(opts)
    opts = Options.check!(:env_open, opts)
    path = IO.chardata_to_string(dir)

    case :vonak.env_open(path, opts, timeout) do
      {:ok, ref} ->
        {:ok, %Env{ref: ref, path: path}}

      {:error, reason} ->
        hint? = not Keyword.has_key?(opts, :create_dir) and not Keyword.has_key?(opts, :no_subdir)
        {:error, path_reason(Result.reason(reason), path, hint?)}
    end
  end

  # LMDB's text and the system's name no path: the path goes before them,
  # as a shell's tools write it, and with hint? a directory that is not
  # there says how to have it made.
  defp path_reason({:enoent, text}, path, true) when is_binary(text),
    do: {:enoent, "#{path}: #{text} (create_dir: true makes the directory)"}

  defp path_reason({code, text}, path, _hint?) when is_atom(code) and is_binary(text),
    do: {code, "#{path}: #{text}"}

  defp path_reason(reason, _path, _hint?), do: reason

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
  Closes the newest environment of this VM opened at `path` (as
  `close/1` closes it), for a program that has lost its handle:
  `{:error, :not_found}` when none is open there.
  """
  @spec close_by_name(Path.t()) :: :ok | {:error, :not_found}
  def close_by_name(path), do: :vonak.env_close_by_name(IO.chardata_to_string(path))

  @doc "Closes every environment open in this VM, newest first."
  @spec close_all() :: :ok
  def close_all, do: :vonak.env_close_all()

  @doc """
  The environment's map (`map_size` bytes, `last_page` the highest page in
  use, `used_bytes` the bytes up to it), its last committed transaction and
  its reader table, as a map (`:vonak.env_info/1`).
  """
  @spec info(Env.t()) :: {:ok, :vonak.env_info()} | {:error, reason()}
  def info(%Env{ref: ref}), do: Result.wrap(:vonak.env_info(ref))

  @doc "As `info/1`, but answers the map, or raises `Vonak.Error`."
  @spec info!(Env.t()) :: :vonak.env_info()
  def info!(env), do: Result.unwrap!(info(env))

  @doc """
  Flushes the committed writes to disk: with `no_sync: true`, commits are
  durable once this answers `:ok`.
  """
  @spec sync(Env.t()) :: :ok | {:error, reason()}
  def sync(%Env{ref: ref}), do: Result.wrap(:vonak.env_sync(ref))

  @doc "As `sync/1`, but raises `Vonak.Error` on failure."
  @spec sync!(Env.t()) :: :ok
  def sync!(env), do: Result.unwrap!(sync(env))

  @doc """
  A hot backup: copies the environment, as of one snapshot, into `dir` (an
  empty directory that exists) while readers and writers go on.
  `compact: true` leaves out free pages, so the copy is smaller after
  deletes but slower to make. `progress: pid` sends `pid` (a local process)
  `{:vonak_copy, ref, bytes_done, bytes_total}` as the copy goes, the last
  one, before this returns, with both at the copy's size; `progress: {pid,
  tag}` puts `tag` in place of the call's own `ref` (see
  `:vonak.env_copy/3`). The copy is a plain environment: `open/2` it to
  restore. The text of an error names `dir`.
  """
  @spec copy(Env.t(), Path.t(), [copy_option()]) :: :ok | {:error, reason()}
  def copy(%Env{ref: ref}, dir, opts \\ []) do
    opts = Options.check!(:env_copy, opts)
    path = IO.chardata_to_string(dir)

    case Result.wrap(:vonak.env_copy(ref, path, opts)) do
      {:error, reason} -> {:error, path_reason(reason, path, false)}
      ok -> ok
    end
  end

  @doc "As `copy/3`, but raises `Vonak.Error` on failure."
  @spec copy!(Env.t(), Path.t(), [copy_option()]) :: :ok
  def copy!(env, dir, opts \\ []), do: Result.unwrap!(copy(env, dir, opts))

  @doc """
  Changes the size of the map to `bytes`, for every handle of the file in
  this VM: `{:error, :busy}`, with nothing changed, while a snapshot, a copy
  or a write transaction of the file is open; `{:error, {:too_small,
  text}}` below the pages in use. `timeout: ms` bounds the wait.
  """
  @spec set_map_size(Env.t(), pos_integer(), [timeout_option()]) :: :ok | {:error, reason()}
  def set_map_size(%Env{ref: ref}, bytes, opts \\ []),
    do: Result.wrap(:vonak.env_set_map_size(ref, bytes, Options.timeout!(opts)))

  @doc "As `set_map_size/3`, but raises `Vonak.Error` on failure."
  @spec set_map_size!(Env.t(), pos_integer(), [timeout_option()]) :: :ok
  def set_map_size!(env, bytes, opts \\ []), do: Result.unwrap!(set_map_size(env, bytes, opts))

  @doc """
  The slots of the environment's reader table in use, by any OS process
  that has the file open: one map per slot, its `pid` (the OS process,
  compare `System.pid/0`), `thread`, and `txn_id`, `:idle` for a reader
  between snapshots. A slot whose process is gone is freed by
  `reader_check/1`.
  """
  @spec reader_list(Env.t()) :: {:ok, [:vonak.reader()]} | {:error, reason()}
  def reader_list(%Env{ref: ref}), do: Result.wrap(:vonak.reader_list(ref))

  @doc "As `reader_list/1`, but answers the list, or raises `Vonak.Error`."
  @spec reader_list!(Env.t()) :: [:vonak.reader()]
  def reader_list!(env), do: Result.unwrap!(reader_list(env))

  @doc """
  Frees the reader slots held by OS processes that have died (a VM killed
  while it held snapshots), and answers how many it freed.
  """
  @spec reader_check(Env.t()) :: {:ok, non_neg_integer()} | {:error, reason()}
  def reader_check(%Env{ref: ref}), do: Result.wrap(:vonak.reader_check(ref))

  @doc "As `reader_check/1`, but answers the count, or raises `Vonak.Error`."
  @spec reader_check!(Env.t()) :: non_neg_integer()
  def reader_check!(env), do: Result.unwrap!(reader_check(env))

  @doc """
  Every environment open in this VM, oldest first, each summed up in a map
  (`:vonak.env_summary/0`): its `path`, its `handles`, its map and file, its
  readers, the calls queued for its worker, and its write transaction with
  the process that holds it (`write_txn`). It holds no handle, so it keeps
  nothing open.
  """
  @spec env_list() :: [:vonak.env_summary()]
  def env_list, do: :vonak.env_list()

  @doc """
  The bounds of the library and of the LMDB it runs on: the longest key
  (`max_key_size` bytes), the largest `max_dbs`, `map_size` and
  `max_readers` an open takes, and the longest path (`max_path` bytes).
  """
  @spec limits() :: %{atom() => pos_integer()}
  def limits, do: :vonak.limits()

  # --- databases --------------------------------------------------------------

  @doc """
  Opens the database `name` of the environment, or with `name` `nil` (or
  left out) the unnamed one.

  Named databases need `max_dbs:` at `open/2`, and `create: true` the
  first time: without it, a database that is not there answers
  `{:error, {:not_found, "the database ... does not exist ..."}}`. A name
  is a string of fewer than 4096 bytes without a zero byte. Open each
  database once and keep the struct: it stays valid as long as the
  environment is open.

  A named database can carry an encoding of its keys and values, chosen
  when it is made and asked for at every later open: `key: :term` (any
  term, in term order), `key: :uint64` (an integer from 0 to 2^64-1, in
  numeric order) and `value: :term` (any term). Its struct then takes and
  answers terms in every call, its streams and batches included.

      {:ok, main} = Vonak.db(env)
      {:ok, users} = Vonak.db(env, "users", create: true)
      {:ok, tags} = Vonak.db(env, "tags", create: true, dup_sort: true)
      {:ok, events} = Vonak.db(env, "events", create: true, key: :uint64, value: :term)
  """
  @spec db(Env.t(), String.t() | nil | [db_option()], [db_option()]) ::
          {:ok, Db.t()} | {:error, reason()}
  def db(env, name \\ nil, opts \\ [])

  def db(env, opts, []) when is_list(opts), do: db(env, nil, opts)

  def db(%Env{ref: ref} = env, name, opts) when is_nil(name) or is_binary(name) do
    {timeout, opts} = Options.pop_timeout(opts)
    opts = Options.check!(:db_open, opts)

    case :vonak.db_open(ref, name || "", opts, timeout) do
      {:ok, db} ->
        {:ok, %Db{ref: db, env: env, name: name, key: last(opts, :key), value: last(opts, :value)}}

      {:error, {:not_found, _}} when is_binary(name) ->
        {:error,
         {:not_found,
          "the database #{inspect(name)} does not exist; db/3 with create: true makes it"}}

      {:error, reason} ->
        {:error, Result.reason(reason)}
    end
  end

  # As the library reads an option given twice: the last one holds.
  defp last(opts, key), do: opts |> Keyword.get_values(key) |> List.last() || :binary

  @doc "As `db/3`, but answers the database, or raises `Vonak.Error`."
  @spec db!(Env.t(), String.t() | nil | [db_option()], [db_option()]) :: Db.t()
  def db!(env, name \\ nil, opts \\ []), do: Result.unwrap!(db(env, name, opts))

  @doc """
  The shape of the database as of the last commit (`entries`, exact, its
  `depth` and its pages by kind) as a map; of an environment, that of its
  main tree, the unnamed database that also holds the named ones' records.
  """
  @spec stat(Db.t() | Env.t()) :: {:ok, :vonak.stat()} | {:error, reason()}
  def stat(%Db{ref: ref}), do: Result.wrap(:vonak.db_stat(ref))
  def stat(%Env{ref: ref}), do: Result.wrap(:vonak.env_stat(ref))

  @doc "As `stat/1`, but answers the map, or raises `Vonak.Error`."
  @spec stat!(Db.t() | Env.t()) :: :vonak.stat()
  def stat!(handle), do: Result.unwrap!(stat(handle))

  @doc """
  Deletes every entry of the database, and keeps the database; on the
  environment's worker, since its time grows with the database.
  `timeout: ms` bounds the wait.
  """
  @spec drop(Db.t(), [timeout_option()]) :: :ok | {:error, reason()}
  def drop(%Db{ref: ref}, opts \\ []), do: Result.wrap(:vonak.drop(ref, Options.timeout!(opts)))

  @doc "As `drop/2`, but raises `Vonak.Error` on failure."
  @spec drop!(Db.t(), [timeout_option()]) :: :ok
  def drop!(db, opts \\ []), do: Result.unwrap!(drop(db, opts))

  @doc """
  Deletes the named database, its entries and its name: every struct of it,
  in any process, answers `{:error, :db_deleted}` afterwards, and `db/3`
  with `create: true` makes it anew, empty. `{:error, :busy}` while a copy
  runs. `timeout: ms` bounds the wait. See `:vonak.db_delete/2`.
  """
  @spec db_delete(Db.t(), [timeout_option()]) :: :ok | {:error, reason()}
  def db_delete(%Db{ref: ref}, opts \\ []),
    do: Result.wrap(:vonak.db_delete(ref, Options.timeout!(opts)))

  @doc "As `db_delete/2`, but raises `Vonak.Error` on failure."
  @spec db_delete!(Db.t(), [timeout_option()]) :: :ok
  def db_delete!(db, opts \\ []), do: Result.unwrap!(db_delete(db, opts))

  # --- single reads and writes ----------------------------------------------------

  @doc """
  Reads the value of `key`: `{:ok, value}`, or `{:error, :not_found}`.
  It runs on the calling scheduler, in a snapshot of its own.
  """
  @spec get(Db.t(), key()) :: {:ok, value()} | {:error, reason()}
  def get(%Db{ref: ref} = db, key) do
    # The read that finds its key pays for no check: a key of the wrong
    # kind or size is looked at only once the library has refused it.
    case :vonak.get(ref, key) do
      {:ok, _} = found -> found
      answer -> answer |> Result.wrap() |> Db.sized(db, key)
    end
  rescue
    error in ArgumentError ->
      Db.check_key!(db, key, "Vonak.get/2")
      reraise error, __STACKTRACE__
  end

  @doc "As `get/2`, but answers the value, or raises `Vonak.Error` (`:not_found` among them)."
  @spec get!(Db.t(), key()) :: value()
  def get!(db, key), do: Result.unwrap!(get(db, key))

  @doc """
  Reads every key of `keys` in one snapshot, on the calling scheduler
  (a long list, or large values, on a dirty one): `{:ok, answers}`, with
  what `get/2` answers for each key, in order.

      {:ok, [{:ok, "admin"}, {:error, :not_found}]} = Vonak.get_many(users, ["alice", "nobody"])
  """
  @spec get_many(Db.t(), [key()]) ::
          {:ok, [{:ok, value()} | {:error, reason()}]} | {:error, reason()}
  def get_many(%Db{ref: ref} = db, keys) when is_list(keys) do
    answers =
      try do
        :vonak.get_many(ref, keys)
      rescue
        error in ArgumentError ->
          Enum.each(keys, &Db.check_key!(db, &1, "Vonak.get_many/2"))
          reraise error, __STACKTRACE__
      end

    many(answers, db, keys)
  end

  @doc false
  # The answers of a get_many in Elixir's shapes.
  @spec many(term(), Db.t(), [key()]) :: {:ok, list()} | {:error, reason()}
  def many(answers, db, keys) when is_list(answers),
    do: {:ok, Enum.zip_with(answers, keys, &(&1 |> Result.wrap() |> Db.sized(db, &2)))}

  def many(answer, _db, _keys), do: Result.wrap(answer)

  @doc """
  As `get_many/2`, but answers the values, `nil` for a key that is not
  there, or raises `Vonak.Error` for any other failure.
  """
  @spec get_many!(Db.t(), [key()]) :: [value() | nil]
  def get_many!(db, keys), do: db |> get_many(keys) |> Result.unwrap!() |> values!()

  @doc false
  @spec values!([{:ok, value()} | {:error, reason()}]) :: [value() | nil]
  def values!(answers) do
    Enum.map(answers, fn
      {:ok, value} -> value
      {:error, :not_found} -> nil
      error -> Result.unwrap!(error)
    end)
  end

  @doc """
  Stores `value` under `key` in a write transaction of its own, committed
  when this returns `:ok`.

  It runs on the calling scheduler when that cannot take long (`no_sync`,
  a small value, the writer free); otherwise the environment's worker runs
  it and the call waits, at most `timeout: ms` (`:infinity` by default).
  On `{:error, :timeout}` the write may still be applied. A key or value
  that is not a binary, on a database without an encoding, raises
  `ArgumentError`.
  """
  @spec put(Db.t(), key(), value(), [timeout_option()]) :: :ok | {:error, reason()}
  def put(%Db{ref: ref} = db, key, value, opts \\ []) do
    Db.check!(db, key, value, "Vonak.put/4")
    ref |> :vonak.put(key, value, Options.timeout!(opts)) |> Result.wrap() |> Db.sized(db, key)
  end

  @doc "As `put/4`, but raises `Vonak.Error` on failure."
  @spec put!(Db.t(), key(), value(), [timeout_option()]) :: :ok
  def put!(db, key, value, opts \\ []), do: Result.unwrap!(put(db, key, value, opts))

  @doc """
  Stores `value` under `key` only if `key` is not there: else
  `{:error, :exists}`. `timeout: ms` as for `put/4`.
  """
  @spec put_new(Db.t(), key(), value(), [timeout_option()]) :: :ok | {:error, reason()}
  def put_new(%Db{ref: ref} = db, key, value, opts \\ []) do
    Db.check!(db, key, value, "Vonak.put_new/4")
    ref |> :vonak.put_new(key, value, Options.timeout!(opts)) |> Result.wrap() |> Db.sized(db, key)
  end

  @doc "As `put_new/4`, but raises `Vonak.Error` when `key` is there or the write fails."
  @spec put_new!(Db.t(), key(), value(), [timeout_option()]) :: :ok
  def put_new!(db, key, value, opts \\ []), do: Result.unwrap!(put_new(db, key, value, opts))

  @doc """
  Deletes `key` (every value of it in a `dup_sort` database):
  `{:error, :not_found}` when it is not there. As in the Erlang library,
  this form takes no timeout (`delete/4`'s third argument is a value).
  """
  @spec delete(Db.t(), key()) :: :ok | {:error, reason()}
  def delete(%Db{ref: ref} = db, key) do
    Db.check_key!(db, key, "Vonak.delete/2")
    ref |> :vonak.delete(key) |> Result.wrap() |> Db.sized(db, key)
  end

  @doc """
  Deletes the one pair `key`, `value`: in a `dup_sort` database that value
  of `key` and no other, in any other database `key` only when it holds
  `value`. `{:error, :not_found}` when the pair is not there. `timeout: ms`
  as for `put/4`.
  """
  @spec delete(Db.t(), key(), value(), [timeout_option()]) :: :ok | {:error, reason()}
  def delete(%Db{ref: ref} = db, key, value, opts \\ []) do
    Db.check!(db, key, value, "Vonak.delete/4")
    ref |> :vonak.delete(key, value, Options.timeout!(opts)) |> Result.wrap() |> Db.sized(db, key)
  end

  @doc "As `delete/2`, but raises `Vonak.Error` when `key` is not there or the delete fails."
  @spec delete!(Db.t(), key()) :: :ok
  def delete!(db, key), do: Result.unwrap!(delete(db, key))

  @doc "As `delete/4`, but raises `Vonak.Error` when the pair is not there or the delete fails."
  @spec delete!(Db.t(), key(), value(), [timeout_option()]) :: :ok
  def delete!(db, key, value, opts \\ []), do: Result.unwrap!(delete(db, key, value, opts))

  @doc """
  Stores `value` under `key` and answers what was there, in one write
  transaction: `{:ok, old}`, or `:ok` when `key` held nothing (the value is
  written either way). In a `dup_sort` database it answers LMDB's
  `{:error, {:incompatible, text}}`: a key there holds several values.
  `timeout: ms` as for `put/4`.
  """
  @spec replace(Db.t(), key(), value(), [timeout_option()]) ::
          {:ok, value()} | :ok | {:error, reason()}
  def replace(%Db{ref: ref} = db, key, value, opts \\ []) do
    Db.check!(db, key, value, "Vonak.replace/4")

    case :vonak.replace(ref, key, value, Options.timeout!(opts)) do
      :not_found -> :ok
      answer -> answer |> Result.wrap() |> Db.sized(db, key)
    end
  end

  @doc """
  As `replace/4`, but answers the old value, `nil` when there was none, or
  raises `Vonak.Error`. (In a database of `value: :term`, where `nil` can
  be a value, `replace/4` tells the two apart.)
  """
  @spec replace!(Db.t(), key(), value(), [timeout_option()]) :: value() | nil
  def replace!(db, key, value, opts \\ []) do
    case replace(db, key, value, opts) do
      :ok -> nil
      answer -> Result.unwrap!(answer)
    end
  end

  @doc """
  Deletes `key` and answers its value, in one write transaction:
  `{:ok, value}`, or `{:error, :not_found}`. Incompatible with `dup_sort`,
  as `replace/4`. `timeout: ms` as for `put/4`.
  """
  @spec pop(Db.t(), key(), [timeout_option()]) :: {:ok, value()} | {:error, reason()}
  def pop(%Db{ref: ref} = db, key, opts \\ []) do
    Db.check_key!(db, key, "Vonak.pop/3")
    ref |> :vonak.pop(key, Options.timeout!(opts)) |> Result.wrap() |> Db.sized(db, key)
  end

  @doc "As `pop/3`, but answers the value, or raises `Vonak.Error` (`:not_found` among them)."
  @spec pop!(Db.t(), key(), [timeout_option()]) :: value()
  def pop!(db, key, opts \\ []), do: Result.unwrap!(pop(db, key, opts))

  @doc """
  Compare and set: stores `new` under `key` only where it holds `expected`,
  checked in the write transaction that stores it. Answers `:ok`;
  `{:error, {:mismatch, current}}` with the value there, nothing written;
  or `{:error, :not_found}`, nothing written. Values compare byte for byte
  (with `value: :term`, their encodings: one term has one). Incompatible
  with `dup_sort`, as `replace/4`. `timeout: ms` as for `put/4`.

      :ok = Vonak.put_if(counters, "visits", "41", "42")
  """
  @spec put_if(Db.t(), key(), value(), value(), [timeout_option()]) :: :ok | {:error, reason()}
  def put_if(%Db{ref: ref} = db, key, expected, new, opts \\ []) do
    Db.check!(db, key, expected, "Vonak.put_if/5")
    Db.check!(db, key, new, "Vonak.put_if/5")

    case :vonak.put_if(ref, key, expected, new, Options.timeout!(opts)) do
      # The value is the database's, not a text of the library's.
      {:mismatch, current} -> {:error, {:mismatch, current}}
      answer -> answer |> Result.wrap() |> Db.sized(db, key)
    end
  end

  @doc """
  As `put_if/5`, but raises `Vonak.Error` (`{:mismatch, current}` and
  `:not_found` among the reasons) when nothing was written.
  """
  @spec put_if!(Db.t(), key(), value(), value(), [timeout_option()]) :: :ok
  def put_if!(db, key, expected, new, opts \\ []),
    do: Result.unwrap!(put_if(db, key, expected, new, opts))

  @doc """
  Reads `key` in a write transaction of its own and stores what `fun`
  makes of its value, in the same transaction, so that no other writer
  runs between the read and the write: `{:ok, new}`, or
  `{:error, :not_found}`, with `fun` not called, when `key` is not there.
  When `fun` raises, nothing is written and the exception goes on.
  `timeout: ms` bounds each wait for the worker. `fun` holds the
  environment's writer while it runs: keep it short.

      {:ok, "2"} = Vonak.update(counters, "visits", &Integer.to_string(String.to_integer(&1) + 1))
  """
  @spec update(Db.t(), key(), (value() -> value()), [timeout_option()]) ::
          {:ok, value()} | {:error, reason()}
  def update(%Db{ref: ref} = db, key, fun, opts \\ []) when is_function(fun, 1) do
    Db.check_key!(db, key, "Vonak.update/4")
    timeout = Options.timeout!(opts)

    case :vonak.update_get(ref, key, timeout) do
      {:ok, value, txn} ->
        new =
          try do
            new = fun.(value)
            Db.check!(db, key, new, "Vonak.update/4")
            new
          catch
            kind, reason ->
              _ = :vonak.txn_abort(txn)
              :erlang.raise(kind, reason, __STACKTRACE__)
          end

        case :vonak.update_put(txn, ref, key, new, timeout) do
          :ok ->
            {:ok, new}

          failed ->
            # The transaction ends whatever the put answered.
            _ = :vonak.txn_abort(txn)
            Result.wrap(failed)
        end

      answer ->
        answer |> Result.wrap() |> Db.sized(db, key)
    end
  end

  @doc "As `update/4`, but answers the new value, or raises `Vonak.Error`."
  @spec update!(Db.t(), key(), (value() -> value()), [timeout_option()]) :: value()
  def update!(db, key, fun, opts \\ []), do: Result.unwrap!(update(db, key, fun, opts))

  @doc """
  Deletes the keys that begin with a prefix, all or nothing, in one write
  transaction, and answers `{:ok, count}`, the entries deleted (every value
  of a `dup_sort` key counts): `delete_range(db, prefix: "user:")`, and with
  `key: :term` a pattern, `delete_range(db, prefix: {:user, :_})`.
  `timeout: ms` bounds the wait for a large range, which the environment's
  worker deletes.
  """
  @spec delete_range(Db.t(), [{:prefix, key()} | timeout_option()]) ::
          {:ok, non_neg_integer()} | {:error, reason()}
  def delete_range(%Db{ref: ref} = db, opts) when is_list(opts) do
    Options.keyword!(opts)

    case Keyword.pop(opts, :prefix, :none) do
      {:none, _} ->
        raise ArgumentError, "Vonak.delete_range/2 takes prefix: p (or a start and a stop key)"

      {prefix, rest} ->
        timeout = Options.timeout!(rest)
        Db.check_key!(db, prefix, "Vonak.delete_range/2")
        Result.wrap(:vonak.delete_range(ref, {:prefix, prefix}, timeout))
    end
  end

  @doc """
  Deletes the keys from `start` up to `stop`, which is left out, as
  `delete_range/2` deletes a prefix: `{:ok, count}`. A `start` not smaller
  than `stop` deletes nothing; `""` as `start` is the first key of a plain
  database. `timeout: ms` as for `delete_range/2`.
  """
  @spec delete_range(Db.t(), key(), key(), [timeout_option()]) ::
          {:ok, non_neg_integer()} | {:error, reason()}
  def delete_range(%Db{ref: ref} = db, start, stop, opts \\ []) do
    Db.check_key!(db, start, "Vonak.delete_range/4")
    Db.check_key!(db, stop, "Vonak.delete_range/4")
    Result.wrap(:vonak.delete_range(ref, start, stop, Options.timeout!(opts)))
  end

  @doc "As `delete_range/2`, but answers the count, or raises `Vonak.Error`."
  @spec delete_range!(Db.t(), [{:prefix, key()} | timeout_option()]) :: non_neg_integer()
  def delete_range!(db, opts), do: Result.unwrap!(delete_range(db, opts))

  @doc "As `delete_range/4`, but answers the count, or raises `Vonak.Error`."
  @spec delete_range!(Db.t(), key(), key(), [timeout_option()]) :: non_neg_integer()
  def delete_range!(db, start, stop, opts \\ []),
    do: Result.unwrap!(delete_range(db, start, stop, opts))

  # --- queued calls -------------------------------------------------------------

  @doc """
  Stores `value` under `key` on the environment's worker, sharing the
  commit with the other writes queued at the time (unless the environment
  was opened with `group_commit: false`), and waits for that commit, at
  most `timeout: ms`: many processes writing this way share one sync of
  the disk. On `{:error, :timeout}` the write may still be applied.
  """
  @spec async_put(Db.t(), key(), value(), [timeout_option()]) :: :ok | {:error, reason()}
  def async_put(%Db{ref: ref} = db, key, value, opts \\ []) do
    Db.check!(db, key, value, "Vonak.async_put/4")

    ref
    |> :vonak.async_put(key, value, Options.timeout!(opts))
    |> Result.wrap()
    |> Db.sized(db, key)
  end

  @doc "As `async_put/4`, but raises `Vonak.Error` on failure."
  @spec async_put!(Db.t(), key(), value(), [timeout_option()]) :: :ok
  def async_put!(db, key, value, opts \\ []), do: Result.unwrap!(async_put(db, key, value, opts))

  @doc """
  Reads `key` on the environment's worker, in order with the queued writes:
  it sees every write queued before it. `timeout: ms` bounds the wait.
  """
  @spec async_get(Db.t(), key(), [timeout_option()]) :: {:ok, value()} | {:error, reason()}
  def async_get(%Db{ref: ref} = db, key, opts \\ []) do
    Db.check_key!(db, key, "Vonak.async_get/3")
    ref |> :vonak.async_get(key, Options.timeout!(opts)) |> Result.wrap() |> Db.sized(db, key)
  end

  @doc "As `async_get/3`, but answers the value, or raises `Vonak.Error`."
  @spec async_get!(Db.t(), key(), [timeout_option()]) :: value()
  def async_get!(db, key, opts \\ []), do: Result.unwrap!(async_get(db, key, opts))

  @doc """
  Applies the batch `ops` (those of `write/3`) on the environment's worker,
  all or nothing, sharing the commit with the writes queued beside it, and
  waits for that commit, at most `timeout: ms`. It answers as `write/3`.
  """
  @spec async_write(Env.t(), [write_op()], [timeout_option()]) :: :ok | {:error, reason()}
  def async_write(%Env{ref: ref}, ops, opts \\ []) when is_list(ops) do
    ref
    |> :vonak.async_write(erlang_ops(ops, "Vonak.async_write/3"), Options.timeout!(opts))
    |> Result.wrap()
    |> batch_sized(ops)
  end

  @doc "As `async_write/3`, but raises `Vonak.Error` when nothing was written."
  @spec async_write!(Env.t(), [write_op()], [timeout_option()]) :: :ok
  def async_write!(env, ops, opts \\ []), do: Result.unwrap!(async_write(env, ops, opts))

  # --- batches ----------------------------------------------------------------------

  @doc """
  Applies `ops` in one write transaction and commits it: all of them, or
  none. The operations may name any databases of `env`.

  Answers `:ok`; `{:error, {index, reason}}` when operation `index` (from
  1) failed, `reason` being `:exists` for a `:put_new` whose key is there;
  or `{:error, reason}` when the transaction could not begin or commit.
  Nothing is written unless it answers `:ok`. `timeout: ms` as for
  `put/4`.

      :ok = Vonak.write(env, [{:put, users, "bob", "guest"}, {:delete, users, "carol"}])
  """
  @spec write(Env.t(), [write_op()], [timeout_option()]) :: :ok | {:error, reason()}
  def write(%Env{ref: ref}, ops, opts \\ []) when is_list(ops) do
    ref
    |> :vonak.write(erlang_ops(ops, "Vonak.write/3"), Options.timeout!(opts))
    |> Result.wrap()
    |> batch_sized(ops)
  end

  @doc "As `write/3`, but raises `Vonak.Error` when nothing was written."
  @spec write!(Env.t(), [write_op()], [timeout_option()]) :: :ok
  def write!(env, ops, opts \\ []), do: Result.unwrap!(write(env, ops, opts))

  # --- transactions and snapshots -----------------------------------------------

  @doc """
  Runs `fun` in a write transaction and ends it.

  `fun` gets a `Vonak.Txn` to read and write with (`Vonak.Txn.get/3`,
  `Vonak.Txn.put/5`, `Vonak.Txn.write/3`, `Vonak.Txn.fold/5` ...). When it
  returns, the transaction commits and the answer is `{:ok, result}`; when
  it returns `{:abort, reason}`, nothing is kept and the answer is
  `{:error, {:aborted, reason}}`; when it raises, nothing is kept and the
  exception goes on. In every case the writer is free again when this
  returns.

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
  @spec transaction(Env.t(), (Txn.t() -> result), [timeout_option()]) ::
          {:ok, result} | {:error, reason()}
        when result: term()
  def transaction(%Env{ref: ref} = env, fun, opts \\ []) when is_function(fun, 1) do
    timeout = Keyword.fetch!(Keyword.validate!(opts, timeout: :infinity), :timeout)

    case :vonak.transaction(ref, fn txn -> fun.(%Txn{ref: txn, env: env}) end, timeout) do
      {:ok, _} = ok -> ok
      # The reason is the function's own term.
      {:error, {:aborted, _}} = aborted -> aborted
      {:error, reason} -> {:error, Result.reason(reason)}
    end
  end

  @doc """
  As `transaction/3`, but answers `fun`'s result, or raises `Vonak.Error`
  (`{:aborted, reason}` when `fun` returned `{:abort, reason}`).
  """
  @spec transaction!(Env.t(), (Txn.t() -> result), [timeout_option()]) :: result
        when result: term()
  def transaction!(env, fun, opts \\ []), do: Result.unwrap!(transaction(env, fun, opts))

  @doc """
  Runs `fun` in a read-only snapshot of its own and answers
  `{:ok, result}`; the snapshot ends when `fun` returns or raises.

  Every read through the `Vonak.Snapshot` (`Vonak.Snapshot.get/3`,
  `Vonak.Snapshot.get_many/3`, `Vonak.Snapshot.stream/3`) sees the
  environment as it was when the snapshot began.

      {:ok, {alice, bob}} =
        Vonak.snapshot(env, fn snap ->
          {Vonak.Snapshot.get(snap, users, "alice"), Vonak.Snapshot.get(snap, users, "bob")}
        end)
  """
  @spec snapshot(Env.t(), (Snapshot.t() -> result)) :: {:ok, result} | {:error, reason()}
        when result: term()
  def snapshot(%Env{ref: ref} = env, fun) when is_function(fun, 1) do
    case :vonak.read_transaction(ref, fn snap -> fun.(%Snapshot{ref: snap, env: env}) end) do
      {:ok, _} = ok -> ok
      {:error, reason} -> {:error, Result.reason(reason)}
    end
  end

  @doc """
  As `snapshot/2`, but answers `fun`'s result, or raises `Vonak.Error`
  when the snapshot could not begin.
  """
  @spec snapshot!(Env.t(), (Snapshot.t() -> result)) :: result when result: term()
  def snapshot!(env, fun), do: Result.unwrap!(snapshot(env, fun))

  @doc """
  A lazy stream of the `{key, value}` entries of `db`, in key order, or of
  a range of them: an iterator of the library (`:vonak.iterator/3`) read in
  batches.

  Nothing is read until the stream runs. Each run reads in one snapshot of
  its own, begun when the run starts, and ends it when the run halts
  (`Enum.take/2`, `Stream.take_while/2` ...), finishes or raises: a run
  sees one consistent state of the database, whatever is written
  meanwhile. A failed read raises `Vonak.Error`.

  Options (those of `:vonak.fold/5`), whose keys are the database's own
  (binaries; with `key: :term` terms, with `key: :uint64` integers):

    * `start: key`: from the first key `>= key` (in reverse, `<= key`);
    * `start_after: key`: from the first key `> key` (in reverse, `< key`),
      every value of `key` itself left out;
    * `stop: key`: up to `key`, which is left out;
    * `prefix: bin`: only the keys that begin with `bin`; with `key: :term`
      a pattern, `prefix: {:user, :_}` the keys that are 2-tuples of
      `:user` and anything (a database of `key: :uint64` takes none);
    * `reverse: true`: in descending key order;
    * `limit: n`: at most `n` entries.

  An unknown option, or a bound that is not a key of the database, raises
  `ArgumentError` at once.

      users |> Vonak.stream(prefix: "a", limit: 10) |> Enum.map(fn {key, _} -> key end)
  """
  @spec stream(Db.t(), stream_options()) :: Enumerable.t()
  def stream(%Db{ref: ref, env: %Env{ref: env}} = db, opts \\ []) do
    spec = Range.spec(db, opts)

    Snapshot.range_stream(
      fn ->
        case :vonak.ro_txn_begin(env) do
          {:ok, snap} -> {snap, snap}
          {:error, reason} -> raise Vonak.Error, reason: Result.reason(reason)
        end
      end,
      ref,
      spec
    )
  end

  # --- change subscriptions ------------------------------------------------------

  @doc """
  Makes the calling process a subscriber to the changes of `db`, or of a
  range of it (`start:`, `start_after:`, `stop:`, `prefix:`, as `stream/2`
  takes them, terms on a database of term keys); `values: true` adds the
  new values.

  After each commit that changed a key in the range, whichever call made
  it, the process gets one message `{:vonak_change, sub, changes}`, in
  commit order, once the commit is durable as the environment's durability
  says; never for an aborted transaction. `changes` lists `{:put, key}`
  (`{:put, key, value}` with `values: true`), `{:delete, key}`,
  `{:delete_range, start, stop}`, `{:delete_prefix, prefix}`, `:drop` and
  `:db_delete`, keys and values as they are stored (decode a term key with
  `:vonak_key.decode/1`, a term value with `:erlang.binary_to_term/1`).
  A subscriber that leaves 10,000 messages unread gets
  `{:vonak_change, sub, :overflow}` and is dropped; the close of the handle
  sends `{:vonak_change, sub, :closed}`. The subscription ends with
  `unsubscribe/1` or when the process exits. Changes made by another
  operating-system process are not seen.

      {:ok, sub} = Vonak.subscribe(events, prefix: {:orders, :_})
      receive do
        {:vonak_change, ^sub, changes} -> changes
      end
  """
  @spec subscribe(Db.t(), keyword()) :: {:ok, :vonak.sub()} | {:error, term()}
  def subscribe(%Db{ref: ref}, opts \\ []) do
    Options.keyword!(opts)
    Result.wrap(:vonak.subscribe(ref, opts))
  end

  @doc """
  Ends a subscription of `subscribe/2`: no message of it comes after this
  returns, and those already sent are taken out of the caller's mailbox.
  """
  @spec unsubscribe(:vonak.sub()) :: :ok
  def unsubscribe(sub), do: :vonak.unsubscribe(sub)

  # --- supervision ---------------------------------------------------------------

  @doc """
  The child spec of an environment that lives in a supervision
  tree: a small process (`Vonak.Owner`) opens it when it starts and closes
  it when it stops.

  `opts` are `path:` (required), `name:` (to register the process, and the
  child's id) and the options of `open/2`. `env/1` gives the environment to
  the code that uses it.

      children = [
        {Vonak, path: "/data/db", name: MyApp.Store, create_dir: true, map_size: 4 * 1024 * 1024 * 1024, max_dbs: 8}
      ]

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

  @doc false
  # A batch in the library's terms, each key and value checked against its
  # database, so that a bad one raises naming its operation.
  @spec erlang_ops([write_op()], String.t()) :: [:vonak.batch_op()]
  def erlang_ops(ops, call) do
    ops
    |> Enum.with_index(1)
    |> Enum.map(fn {op, index} -> erlang_op(op, "#{call}, operation #{index}") end)
  end

  defp erlang_op({:put, %Db{ref: ref} = db, key, value}, call) do
    Db.check!(db, key, value, call)
    {:put, ref, key, value}
  end

  defp erlang_op({:put, %Db{ref: ref} = db, key, value, flags}, call) do
    Db.check!(db, key, value, call)
    Options.keyword!(flags)
    {:put, ref, key, value, Enum.flat_map(flags, &put_flag(&1, call))}
  end

  defp erlang_op({:put_new, %Db{ref: ref} = db, key, value}, call) do
    Db.check!(db, key, value, call)
    {:put_new, ref, key, value}
  end

  defp erlang_op({:delete, %Db{ref: ref} = db, key}, call) do
    Db.check_key!(db, key, call)
    {:delete, ref, key}
  end

  defp erlang_op({:delete, %Db{ref: ref} = db, key, value}, call) do
    Db.check!(db, key, value, call)
    {:delete, ref, key, value}
  end

  defp erlang_op({:drop, %Db{ref: ref}}, _call), do: {:drop, ref}

  defp erlang_op(op, call),
    do: raise(ArgumentError, "#{call}: not an operation of a batch: #{inspect(op)}")

  defp put_flag({flag, true}, _call), do: [flag]
  defp put_flag({_flag, false}, _call), do: []

  defp put_flag(other, call),
    do: raise(ArgumentError, "#{call}: a flag of a put is true or false: #{inspect(other)}")

  @doc false
  # The answer of a batch, with the text of a key of the wrong size saying
  # how long it is.
  @spec batch_sized(term(), [write_op()]) :: term()
  def batch_sized({:error, {index, {:bad_valsize, _}}} = error, ops) when is_integer(index) do
    with op when is_tuple(op) and tuple_size(op) >= 3 <- Enum.at(ops, index - 1),
         text when is_binary(text) <- Db.explain_size(elem(op, 1), elem(op, 2)) do
      {:error, {index, {:bad_valsize, text}}}
    else
      _ -> error
    end
  end

  def batch_sized(answer, _ops), do: answer
end
