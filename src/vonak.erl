%% @doc LMDB, the memory-mapped key-value store, for Erlang.
%%
%% Every open environment has a worker thread of its own. The functions
%% whose names begin with `nif_' (except {@link nif_env_close_by_name/1})
%% take a reference `Ref', queue their work for that thread and return `ok'
%% at once; the outcome arrives later as the message `{vonak, Ref, Result}'.
%% For each of them this module offers a synchronous call that makes the
%% reference and waits for the reply, with an optional timeout: for
%% instance {@link env_open/2} and {@link env_open/3}. All other functions
%% do their work in the call and return the result: on the calling
%% scheduler thread. A direct write ({@link put/3}, {@link put_new/3},
%% {@link delete/2}, {@link delete/3}, {@link drop/1}, {@link write/2})
%% runs there only when it cannot take long (`no_sync' without
%% `write_map', a small write, the writer free, no other OS process with
%% the file open); otherwise it hands the write to the environment's worker
%% and waits for the reply in a `receive', where the process can be killed
%% or time out. No scheduler, normal or dirty, ever waits for the writer.
%%
%% A synchronous call with a finite timeout runs the queued call in a
%% short-lived helper process, so that a reply that comes after the timeout
%% is dropped instead of landing in the caller's mailbox (a late `{ok, Txn}'
%% left there would keep its write transaction, and the environment's
%% writer, open). A reply that reaches the caller just as the timeout runs
%% out is returned instead of `{error, timeout}'.
%%
%% The synchronous calls are strict where the `nif_' functions are
%% lenient: {@link env_open/3}, {@link db_open/4}, {@link txn_cursor_get/3},
%% {@link txn_cursor_delete/3} and {@link ro_cursor_get/2} raise `badarg' on an option, flag or cursor
%% term they do not know and on a value out of range, before anything is
%% queued, where the `nif_' functions (and {@link ro_txn_cursor_get/2})
%% ignore an unknown option or flag and move to the first entry on an
%% unknown cursor term. The exception's reason stays `badarg'; its stack
%% frame carries an `error_info' map whose `cause' is `{Why, Term}', with
%% `Term' the offending element and `Why' one of `unknown_option',
%% `unknown_flag', `unknown_cursor_op', `bad_value' (a known key with a
%% value of the wrong kind or out of range) and `not_a_list' (`Term' is then
%% the tail that is not a list). The shell prints it through
%% {@link format_error/2}.
-module(vonak).

-on_load(init/0).
-compile([warn_missing_spec]).

-include("vonak_limits.hrl").

-define(BADARG(Cause, Args),
        erlang:error(badarg, Args, [{error_info, #{module => ?MODULE, cause => Cause}}])).
%% The badarg of a timed call whose last argument, the timeout, is not one
%% that receive ... after takes.
-define(BAD_TIMEOUT(Args),
        erlang:error(badarg, Args, [{error_info, #{module => ?MODULE, argument => length(Args),
                                                   cause => {bad_timeout, lists:last(Args)}}}])).
%% The options a strict call takes as the native one takes them, checked
%% against the table of vonak_options; a bad one raises badarg, before
%% anything is queued, in the calling function, naming the argument at
%% Position.
-define(STRICT(Call, Options, Args, Position),
        case vonak_options:check(Call, Options) of
            {ok, Checked__} ->
                Checked__;
            {bad, Cause__} ->
                erlang:error(badarg, Args, [{error_info, #{module => ?MODULE, cause => Cause__,
                                                           argument => Position}}])
        end).
%% The same for a cursor move.
-define(STRICT_MOVE(Op, Args, Position),
        case cursor_op_problem(Op) of
            none ->
                ok;
            Why__ ->
                erlang:error(badarg, Args, [{error_info, #{module => ?MODULE, cause => {Why__, Op},
                                                           argument => Position}}])
        end).

%% The native functions, in the library's table order.
-export([nif_env_open/3, env_close/1, nif_env_close_by_name/1, env_close_all/0,
         nif_db_open/4, nif_put/4, nif_put_new/4, get/2, nif_delete/3, nif_delete/4, nif_drop/2,
         nif_async_put/4, nif_async_get/3, nif_update_put/5, nif_update_get/3,
         ro_txn_begin/1, ro_txn_get/3, ro_txn_commit/1, ro_txn_abort/1,
         ro_txn_cursor_open/2, ro_txn_cursor_close/1, ro_txn_cursor_get/2,
         ro_txn_cursor_count/1, ro_txn_cursor_next_n/3,
         nif_txn_begin/2, nif_txn_put/5, nif_txn_get/4, nif_txn_commit/2,
         nif_txn_abort/2, nif_txn_cursor_open/3, nif_txn_cursor_get/3,
         nif_txn_cursor_put/4, nif_txn_cursor_count/2, nif_txn_cursor_delete/3,
         nif_write/3, env_sync/1, env_info/1, env_stat/1, db_stat/1,
         reader_check/1, reader_list/1, nif_env_copy/4,
         nif_env_set_map_size/3, nif_db_delete/2,
         nif_async_write/3, nif_txn_delete/4, nif_txn_delete/5, nif_txn_write/3, limits/0]).

%% Synchronous calls over the queued functions, and helpers.
-export([env_open/2, env_open/3, env_close_by_name/1, env_copy/2, env_copy/3,
         env_set_map_size/2, env_set_map_size/3, db_delete/1, db_delete/2,
         db_open/2, db_open/3, db_open/4,
         async_put/3, async_put/4, async_get/2, async_get/3,
         txn_begin/1, txn_begin/2, txn_put/4, txn_put/5, txn_get/3, txn_get/4,
         txn_commit/1, txn_commit/2, txn_abort/1, txn_abort/2,
         txn_cursor_open/2, txn_cursor_open/3, txn_cursor_get/2, txn_cursor_get/3,
         txn_cursor_put/3, txn_cursor_put/4, txn_cursor_count/1, txn_cursor_count/2,
         txn_cursor_delete/1, txn_cursor_delete/2, txn_cursor_delete/3,
         update_get/2, update_get/3, update_put/4, update_put/5,
         fold/4, fold/5, ro_cursor_get/2, format_error/2, async_write/2, async_write/3,
         txn_delete/3, txn_delete/4, txn_delete/5, txn_write/2, txn_write/3,
         put/3, put/4, put_new/3, put_new/4, delete/2, delete/3, delete/4, drop/1, drop/2,
         write/2, write/3,
         transaction/2, transaction/3, read_transaction/2]).

-export_type([env/0, dbi/0, txn/0, cur/0, ro_txn/0, ro_cur/0, env_flag/0, db_flag_name/0,
              env_option/0, db_flag/0, cursor_op/0, delete_flag/0,
              nif_env_option/0, nif_db_flag/0, nif_cursor_op/0, path/0,
              lmdb_error/0, closed/0, timeout_error/0, busy/0,
              batch_op/0, put_flag/0, stat/0, env_info/0, fold_option/0, step_op/0]).

-opaque env() :: reference().
%% An open LMDB environment. Dropping every term of it (and of the handles
%% that depend on it) closes it.
-opaque dbi() :: reference().
%% A database of an environment.
-opaque txn() :: reference().
%% A write transaction held open on the environment's worker.
-opaque cur() :: reference().
%% A cursor inside a write transaction.
-opaque ro_txn() :: reference().
%% A read-only snapshot.
-opaque ro_cur() :: reference().
%% A cursor inside a read-only snapshot.

-type env_flag() :: fixed_map | no_subdir | read_only | write_map | no_meta_sync
                  | no_sync | map_async | no_read_ahead | no_mem_init.
-type env_option() :: env_flag() | {env_flag(), boolean()}
                    | {map_size, 1..?MAX_MAP_SIZE} | {max_dbs, 0..?MAX_DBS}
                    | {max_readers, 1..?MAX_READERS} | {map_size_max, 1..?MAX_MAP_SIZE}
                    | {group_commit, boolean()}.
%% Options of {@link env_open/2}; any other term raises `badarg'. A flag
%% may be written `{Flag, true}' too, and `{Flag, false}' leaves it out.
%% `{map_size_max, Bytes}' turns on automatic growth for the writes of this
%% handle: a single write (`put/3', `put_new/3', `delete/2', `drop/1',
%% {@link async_put/3}) or a batch ({@link write/2}) that fails with
%% `map_full' while no snapshot, copy or other write transaction of the
%% file is open doubles the map, up to `Bytes', and is tried once more.
%% Writes inside a transaction of {@link txn_begin/1} do not grow the map.
%% `max_dbs' is at most 2^25 (33554432): LMDB adds its two own databases to
%% it in an unsigned int and sizes every transaction's tables, 61 bytes per
%% database, in an int, which overflow past about 35 million. Each
%% transaction pays for the whole table, so a large `max_dbs' makes every
%% call dearer. `{group_commit, false}' gives every queued write ({@link
%% async_put/3}, {@link async_write/2}) a transaction and a commit of its
%% own instead of sharing one with the writes queued beside it.
-type nif_env_option() :: env_option() | {map_size, non_neg_integer()}
                        | {max_dbs, non_neg_integer()} | {max_readers, non_neg_integer()}
                        | {map_size_max, non_neg_integer()}
                        | atom() | {atom(), term()}.
%% Options of {@link nif_env_open/3}; unknown atoms and pairs are ignored.
-type db_flag_name() :: create | dup_sort | reverse_key | reverse_dup | integer_key | dup_fixed | integer_dup.
-type db_flag() :: db_flag_name() | {db_flag_name(), boolean()}.
%% Flags of {@link db_open/4}, LMDB's; any other term raises `badarg'.
%% Every flag but `create' is stored with the database: an existing one is
%% opened with the flags it has, or the open answers `incompatible'.
-type nif_db_flag() :: db_flag() | atom().
%% Flags of {@link nif_db_open/4}; unknown atoms are ignored.
-type delete_flag() :: all_dups | {all_dups, boolean()}.
%% Flags of {@link txn_cursor_delete/2}: `all_dups' deletes every value of
%% the key under the cursor in a `dup_sort' database (LMDB's
%% `MDB_NODUPDATA'), and is no different from `[]' in any other database.
%% {@link nif_txn_cursor_delete/3} ignores other atoms.
-type cursor_op() :: first | first_dup | get_current | last | last_dup | next
                   | next_dup | next_nodup | prev | prev_dup | prev_nodup
                   | {set, binary()} | {set_range, binary()}
                   | {get_both, binary(), binary()} | {get_both_range, binary(), binary()}.
%% Cursor moves, after LMDB's, of {@link txn_cursor_get/2} and {@link
%% ro_cursor_get/2}; any other term raises `badarg'. `{get_both, Key,
%% Value}' moves to that very pair; `{get_both_range, Key, Value}' to the
%% first value of `Key' not smaller than `Value' (in the database's order of
%% values). Both answer `not_found' where there is no such pair, and LMDB's
%% `incompatible' error term on a database without `dup_sort'.
-type nif_cursor_op() :: cursor_op() | get_both | get_both_range | atom() | tuple().
%% Cursor moves of {@link nif_txn_cursor_get/3} and {@link
%% ro_txn_cursor_get/2}: a term outside the table moves to the first entry,
%% and the bare atoms `get_both' and `get_both_range', which carry no key
%% and value, answer an error term.
-type path() :: string() | binary().
%% A directory, or with `no_subdir' a file; 1 to 4095 characters (an empty
%% path raises `badarg').
-type batch_op() :: {put, dbi(), binary(), binary()}
                  | {put, dbi(), binary(), binary(), [put_flag()]}
                  | {put_new, dbi(), binary(), binary()}
                  | {delete, dbi(), binary()}
                  | {delete, dbi(), binary(), binary()}
                  | {drop, dbi()}.
%% One write of {@link write/2}. `{delete, Dbi, Key}' deletes every value
%% of `Key', `{delete, Dbi, Key, Value}' one value of a `dup_sort' key (in
%% a database without `dup_sort', the entry only if it holds `Value'); a
%% delete of what is not there is not a failure. `{drop, Dbi}' empties the
%% database and keeps it.
-type step_op() :: next | prev | next_dup | prev_dup | next_nodup | prev_nodup.
%% The moves of {@link ro_txn_cursor_next_n/3}.
-type fold_option() :: {start, binary()} | {start_after, binary()} | {stop, binary()} | {prefix, binary()}
                     | reverse | {reverse, boolean()} | {limit, non_neg_integer()}.
%% Options of {@link fold/5}.
-type put_flag() :: append | append_dup | no_dup_data.
%% `append': the key goes after every key of the database (the fastest
%% bulk load of keys in order; a key out of order fails with `key_exist').
%% `append_dup': the same for the values of a `dup_sort' key.
%% `no_dup_data': in a `dup_sort' database, fail with `key_exist' if the
%% pair is there already.
-type stat() :: #{page_size := non_neg_integer(), depth := non_neg_integer(),
                  branch_pages := non_neg_integer(), leaf_pages := non_neg_integer(),
                  overflow_pages := non_neg_integer(), entries := non_neg_integer()}.
%% The shape of a database's B+tree: its depth, its pages by kind, and its
%% number of entries (every value of a `dup_sort' key counts).
-type env_info() :: #{map_size := non_neg_integer(), last_page := non_neg_integer(),
                      last_txn_id := non_neg_integer(), max_readers := non_neg_integer(),
                      num_readers := non_neg_integer(), page_size := non_neg_integer()}.
%% The environment's map (`map_size' bytes, `last_page' the highest page
%% number in use), its last committed transaction, and its reader table
%% (`num_readers' slots used so far, free ones included, of `max_readers').
-type lmdb_error() :: {error, {atom(), string()}}.
%% An LMDB or system error: the code's atom and LMDB's text for it.
-type closed() :: {error, env_closed | txn_closed | cur_closed | db_deleted}.
%% The handle, or one it depends on, is closed or ended; `db_deleted': the
%% database of the `Dbi' (or of the cursor) was deleted by
%% {@link db_delete/1}, through this handle or any other.
-type busy() :: {error, busy}.
%% A change of the map or a delete that needs the environment to itself
%% found a snapshot, a copy or another write transaction open; nothing
%% changed.
-type timeout_error() :: {error, timeout}.
%% A synchronous call's timeout ran out; the queued work may still happen.

%% --- loading ---------------------------------------------------------------

-spec init() -> ok | {error, term()}.
init() ->
    Lib = filename:join(priv_dir(), "vonak"),
    case filelib:is_regular(Lib ++ ".so") of
        true -> erlang:load_nif(Lib, 0);
        false -> {error, {vonak_nif_missing, Lib ++ ".so"}}
    end.

priv_dir() ->
    case code:priv_dir(vonak) of
        {error, bad_name} ->
            filename:join(filename:dirname(filename:dirname(code:which(?MODULE))), "priv");
        Dir ->
            Dir
    end.

-define(NIF, erlang:nif_error({nif_not_loaded, ?MODULE})).

%% The wrappers raise badarg for arguments they cannot pass on, as the
%% native functions do, with their own arguments in the stack trace.
%% A direct call: Call answers its result, or Ref when it handed the work
%% to the worker, whose reply then follows.
-define(DIRECT(Ref, Call),
        case Call of
            Ref -> receive {vonak, Ref, Result__} -> Result__ end;
            Result__ -> Result__
        end).

-define(IS_TIMEOUT(T), (T =:= infinity orelse (is_integer(T) andalso T >= 0 andalso T =< ?MAX_TIMEOUT))).

%% --- native functions ------------------------------------------------------

%% @doc Opens the LMDB environment at `Path' on a new worker thread; replies
%% `{vonak, Ref, {ok, Env} | Error}'. `Path' is a latin-1 character list of
%% 1 to 4095 characters. A file already open in this VM (by device and
%% inode, whatever path names it) is shared, not opened again: the new `Env'
%% has its own worker and close on the open LMDB environment, which closes
%% with its last handle. Other flags, a larger `max_dbs', `max_readers' or
%% `map_size' than the open environment's answer
%% `{error, {incompatible, "already open in this VM with other options"}}'.
-spec nif_env_open(reference(), string(), [nif_env_option()]) ->
          ok | lmdb_error().
nif_env_open(_Ref, _Path, _Options) -> ?NIF.

%% @doc Closes an environment and waits for its worker to end. Returns at
%% once when another caller has already requested the close.
-spec env_close(env()) -> ok.
env_close(_Env) -> ?NIF.

%% @doc Closes the newest open environment opened at `Path'.
-spec nif_env_close_by_name(string()) -> ok | {error, not_found}.
nif_env_close_by_name(_Path) -> ?NIF.

%% @doc Closes every open environment, newest first.
-spec env_close_all() -> ok.
env_close_all() -> ?NIF.

%% @doc Queues the open of a database; `<<>>' names the unnamed one.
%% Replies `{ok, Dbi} | Error'. A name with a zero byte, which no stored
%% database can have, raises `badarg'.
-spec nif_db_open(reference(), env(), binary(), [nif_db_flag()]) -> ok | closed() | lmdb_error().
nif_db_open(_Ref, _Env, _Name, _Flags) -> ?NIF.

%% @doc Stores `Value' under `Key' in a write transaction of its own, at
%% once on the calling scheduler when that cannot take long (see the module
%% doc), answering the result; otherwise queues the write on the
%% environment's worker and answers `Ref', the reply following as
%% `{vonak, Ref, Result}'. {@link put/3} waits for it.
-spec nif_put(reference(), dbi(), binary(), binary()) -> ok | reference() | closed() | lmdb_error().
nif_put(_Ref, _Dbi, _Key, _Value) -> ?NIF.

%% @doc As {@link nif_put/4}, storing only where `Key' is absent.
-spec nif_put_new(reference(), dbi(), binary(), binary()) ->
          ok | exists | reference() | closed() | lmdb_error().
nif_put_new(_Ref, _Dbi, _Key, _Value) -> ?NIF.

%% @doc Reads the value of `Key' in a read-only transaction of its own.
%% A value larger than 64 KiB is read on a dirty I/O scheduler. A key LMDB
%% could not store (empty, or longer than 511 bytes) answers what a write
%% of it answers, the `bad_valsize' error term.
-spec get(dbi(), binary()) -> {ok, binary()} | not_found | closed() | lmdb_error().
get(_Dbi, _Key) -> ?NIF.

%% @doc As {@link nif_put/4}, deleting `Key' (every value of it in a
%% `dup_sort' database); `Key' may be an iolist.
-spec nif_delete(reference(), dbi(), iodata()) -> ok | not_found | reference() | closed() | lmdb_error().
nif_delete(_Ref, _Dbi, _Key) -> ?NIF.

%% @doc As {@link nif_put/4}, deleting the one pair `Key', `Value'; both may
%% be iolists.
-spec nif_delete(reference(), dbi(), iodata(), iodata()) ->
          ok | not_found | reference() | closed() | lmdb_error().
nif_delete(_Ref, _Dbi, _Key, _Value) -> ?NIF.

%% @doc Queues the emptying of the database on the environment's worker
%% (its time grows with the database) and answers `Ref'; see {@link drop/1}.
-spec nif_drop(reference(), dbi()) -> reference() | closed().
nif_drop(_Ref, _Dbi) -> ?NIF.

%% @doc Queues a put in a write transaction of its own; replies
%% `ok | Error'.
-spec nif_async_put(reference(), dbi(), binary(), binary()) -> ok | closed().
nif_async_put(_Ref, _Dbi, _Key, _Value) -> ?NIF.

%% @doc Queues a get; replies `{ok, Value} | not_found | Error'.
-spec nif_async_get(reference(), dbi(), binary()) -> ok | closed().
nif_async_get(_Ref, _Dbi, _Key) -> ?NIF.

%% @doc Stores `Value' under `Key' in the open write transaction `Txn' and
%% commits it; replies `ok | Error'.
-spec nif_update_put(reference(), txn(), dbi(), binary(), binary()) -> ok | closed().
nif_update_put(_Ref, _Txn, _Dbi, _Key, _Value) -> ?NIF.

%% @doc Begins a write transaction, reads `Key' and keeps the transaction
%% open; replies `{ok, Value, Txn} | not_found | Error'.
-spec nif_update_get(reference(), dbi(), binary()) -> ok | closed().
nif_update_get(_Ref, _Dbi, _Key) -> ?NIF.

%% @doc Begins a read-only snapshot. Each open one holds one of the
%% environment's 126 reader slots until it ends or is collected.
-spec ro_txn_begin(env()) -> {ok, ro_txn()} | closed() | lmdb_error().
ro_txn_begin(_Env) -> ?NIF.

%% @doc Reads `Key' in a read-only snapshot.
-spec ro_txn_get(ro_txn(), dbi(), binary()) ->
          {ok, binary()} | not_found | closed() | lmdb_error().
ro_txn_get(_RoTxn, _Dbi, _Key) -> ?NIF.

%% @doc Ends a read-only snapshot.
-spec ro_txn_commit(ro_txn()) -> ok | closed() | lmdb_error().
ro_txn_commit(_RoTxn) -> ?NIF.

%% @doc Ends a read-only snapshot.
-spec ro_txn_abort(ro_txn()) -> ok | closed().
ro_txn_abort(_RoTxn) -> ?NIF.

%% @doc Opens a cursor on a database in a read-only snapshot.
-spec ro_txn_cursor_open(ro_txn(), dbi()) -> {ok, ro_cur()} | closed() | lmdb_error().
ro_txn_cursor_open(_RoTxn, _Dbi) -> ?NIF.

%% @doc Closes a read-only cursor; closing it twice is fine.
-spec ro_txn_cursor_close(ro_cur()) -> ok | closed().
ro_txn_cursor_close(_RoCur) -> ?NIF.

%% @doc Moves a read-only cursor and reads where it lands. A term outside
%% the table of cursor operations moves to the first entry; {@link
%% ro_cursor_get/2} raises `badarg' instead.
-spec ro_txn_cursor_get(ro_cur(), nif_cursor_op()) ->
          {ok, binary(), binary()} | not_found | closed() | lmdb_error().
ro_txn_cursor_get(_RoCur, _Op) -> ?NIF.

%% @doc The number of values of the key under a read-only cursor, in a
%% `dup_sort' database: the key of the entry `get_current' reads (on a
%% write cursor that has just deleted, the entry that followed, where the
%% count lands it as `get_current' would). A
%% database without `dup_sort' answers LMDB's `incompatible' error term, a
%% cursor not placed yet `{error, {einval, _}}', and a cursor whose last
%% move did not land (it answered `not_found' or an error) `not_found',
%% where LMDB would count the key its search stopped at.
-spec ro_txn_cursor_count(ro_cur()) -> {ok, pos_integer()} | not_found | closed() | lmdb_error().
ro_txn_cursor_count(_RoCur) -> ?NIF.
%% @doc Moves a read-only cursor up to `N' times (1 to 10,000) with `Op'
%% and answers the entries it visited, in that order: `{ok, []}' once there
%% are no more. A call also stops early, after 2,048 entries or about
%% 256 KiB of keys and values, so that it stays short; call it again for
%% the rest. Keys and
%% values of up to 64 bytes are binaries of their own; larger ones are parts
%% of one binary per call, which stays in memory while any of them is
%% referenced (`binary:copy/1' detaches one that is kept long). An
%% unpositioned cursor starts at the first entry for `next' moves and at the
%% last for `prev' moves. A bad `Op' or `N' raises `badarg'.
-spec ro_txn_cursor_next_n(ro_cur(), step_op(), 1..10000) ->
          {ok, [{binary(), binary()}]} | closed() | lmdb_error().
ro_txn_cursor_next_n(_RoCur, _Op, _N) -> ?NIF.

%% @doc Queues the begin of a write transaction; replies
%% `{ok, Txn} | Error' once every earlier transaction has ended.
-spec nif_txn_begin(reference(), env()) -> ok | closed().
nif_txn_begin(_Ref, _Env) -> ?NIF.

%% @doc Queues a put in the open write transaction; replies `ok | Error'.
-spec nif_txn_put(reference(), txn(), dbi(), binary(), binary()) -> ok | closed().
nif_txn_put(_Ref, _Txn, _Dbi, _Key, _Value) -> ?NIF.

%% @doc Queues a get in the open write transaction; replies
%% `{ok, Value} | not_found | Error'.
-spec nif_txn_get(reference(), txn(), dbi(), binary()) -> ok | closed().
nif_txn_get(_Ref, _Txn, _Dbi, _Key) -> ?NIF.

%% @doc Queues the commit of the write transaction; replies `ok | Error'.
-spec nif_txn_commit(reference(), txn()) -> ok | closed().
nif_txn_commit(_Ref, _Txn) -> ?NIF.

%% @doc Queues the abort of the write transaction; replies `ok'.
-spec nif_txn_abort(reference(), txn()) -> ok | closed().
nif_txn_abort(_Ref, _Txn) -> ?NIF.

%% @doc Queues the open of a cursor in the write transaction; replies
%% `{ok, Cur} | Error'.
-spec nif_txn_cursor_open(reference(), txn(), dbi()) -> ok | closed().
nif_txn_cursor_open(_Ref, _Txn, _Dbi) -> ?NIF.

%% @doc Queues a move of a write-transaction cursor; replies
%% `{ok, Key, Value} | not_found | Error'.
-spec nif_txn_cursor_get(reference(), cur(), nif_cursor_op()) -> ok | closed().
nif_txn_cursor_get(_Ref, _Cur, _Op) -> ?NIF.

%% @doc Queues a put through a write-transaction cursor; replies `ok | Error'.
-spec nif_txn_cursor_put(reference(), cur(), binary(), binary()) -> ok | closed().
nif_txn_cursor_put(_Ref, _Cur, _Key, _Value) -> ?NIF.

%% @doc Queues a count of the values of the key under a write-transaction
%% cursor; replies `{ok, N} | not_found | Error', as {@link
%% ro_txn_cursor_count/1} answers. The count includes the transaction's own
%% writes.
-spec nif_txn_cursor_count(reference(), cur()) -> ok | closed().
nif_txn_cursor_count(_Ref, _Cur) -> ?NIF.

%% @doc Queues a delete of the entry under a write-transaction cursor;
%% replies `ok | not_found | Error'. With `[all_dups]' every value of the
%% key goes. Unknown atoms in `Flags' are ignored; an element that is not an
%% atom, or a `Flags' that is not a list, raises `badarg'. See {@link
%% txn_cursor_delete/3} for where the cursor stands afterwards.
-spec nif_txn_cursor_delete(reference(), cur(), [delete_flag() | atom()]) -> ok | closed().
nif_txn_cursor_delete(_Ref, _Cur, _Flags) -> ?NIF.

%% @doc As {@link nif_put/4}, applying the batch `Ops' in one write
%% transaction; see {@link write/2}. A list that is not a batch raises
%% `badarg' before anything is written or queued.
-spec nif_write(reference(), env(), [batch_op()]) ->
          ok | reference() | {error, {pos_integer(), exists | {atom(), string()}}} | closed() | lmdb_error().
nif_write(_Ref, _Env, _Ops) -> ?NIF.

%% @doc Flushes the environment's committed writes to disk, on a dirty I/O
%% scheduler: with `no_sync' or `map_async' commits are durable only once
%% this returns `ok'.
-spec env_sync(env()) -> ok | closed() | lmdb_error().
env_sync(_Env) -> ?NIF.

%% @doc The environment's map, last transaction and reader table.
-spec env_info(env()) -> {ok, env_info()} | closed() | lmdb_error().
env_info(_Env) -> ?NIF.

%% @doc The statistics of the environment's main tree (the unnamed
%% database, which also holds the records of the named ones).
-spec env_stat(env()) -> {ok, stat()} | closed() | lmdb_error().
env_stat(_Env) -> ?NIF.

%% @doc The statistics of a database as of the last commit, read in a
%% read-only transaction of its own; `entries' is exact.
-spec db_stat(dbi()) -> {ok, stat()} | closed() | lmdb_error().
db_stat(_Dbi) -> ?NIF.

%% @doc Frees the reader slots held by processes that have died (a VM
%% killed while it held snapshots), on a dirty I/O scheduler; answers how
%% many were freed.
-spec reader_check(env()) -> {ok, non_neg_integer()} | closed() | lmdb_error().
reader_check(_Env) -> ?NIF.

%% @doc LMDB's own listing of the reader table: a header line, then one
%% line per slot in use with its process, thread and transaction id.
-spec reader_list(env()) -> {ok, [binary()]} | closed().
reader_list(_Env) -> ?NIF.

%% @doc Copies the environment, as of one snapshot, into `Path' while
%% readers and writers go on, on a dirty I/O scheduler; replies
%% `{vonak, Ref, ok | Error}'. `Path' is an empty directory that exists
%% (for an environment opened `no_subdir', a file that does not exist
%% yet). `[compact]' leaves out free pages and renumbers the rest, so the
%% copy is smaller after deletes but slower to make. A copy that fails
%% removes the file it had begun. A close of the environment waits for a
%% copy in progress.
-spec nif_env_copy(reference(), env(), string(), [compact]) -> ok | closed().
nif_env_copy(_Ref, _Env, _Path, _Options) -> ?NIF.

%% @doc Changes the size of the environment's map to `Bytes' on its
%% worker, between operations; replies `{vonak, Ref, Result}'. The new size
%% holds for every handle of the file in this VM and is written to the file
%% with the next commit. `Result' is `ok'; `{error, busy}', with nothing
%% changed, while a snapshot, a copy or a write transaction of any handle
%% of the file is open; `{error, {too_small, Text}}' for a size below the
%% pages in use; or an error term (with `write_map', `enospc' when the disk
%% cannot hold the new map, which then stays as it was). Direct calls of
%% every handle of the file wait the short time the change takes.
-spec nif_env_set_map_size(reference(), env(), pos_integer()) -> ok | closed().
nif_env_set_map_size(_Ref, _Env, _Bytes) -> ?NIF.

%% @doc Deletes the named database of `Dbi' from the environment, on its
%% worker: its entries go, then the database and its name, which a later
%% {@link db_open/3} with `create' makes anew, empty. Replies
%% `{vonak, Ref, Result}': `ok'; `{error, db_deleted}' if it was deleted
%% already; `{error, busy}' while an {@link env_copy/2} runs; or an error
%% term. Afterwards every `Dbi' of the deleted database, in any process and
%% through any handle of the file, and every cursor opened on it, answers
%% `{error, db_deleted}', also once a new database has taken its place.
%% Snapshots stay open. The delete waits for the writer lock like any write,
%% and does not grow the map: when its commit fails (`map_full'), the slot
%% is closed already, so the database's handles answer `db_deleted' while
%% its name and entries are still in the file; open it again to delete it.
%% Raises `badarg' for the unnamed database, which holds the named ones.
-spec nif_db_delete(reference(), dbi()) -> ok | closed().
nif_db_delete(_Ref, _Dbi) -> ?NIF.

%% @doc Queues the batch `Ops' on the environment's worker; replies
%% `{vonak, Ref, Result}' with `Result' as {@link write/2} answers it. The
%% whole list is checked first: a list that is not a batch raises `badarg'
%% and nothing is queued. The batch may share its commit with the writes
%% queued beside it, and is answered only after that commit; it is applied
%% whole or not at all, and a failure of another write of the group does not
%% touch it.
-spec nif_async_write(reference(), env(), [batch_op()]) -> ok | closed().
nif_async_write(_Ref, _Env, _Ops) -> ?NIF.

%% @doc Queues a delete of every value of `Key' in the write transaction;
%% replies `ok | not_found | Error'.
-spec nif_txn_delete(reference(), txn(), dbi(), binary()) -> ok | closed().
nif_txn_delete(_Ref, _Txn, _Dbi, _Key) -> ?NIF.

%% @doc Queues a delete of the one value `Value' of `Key' (of a `dup_sort'
%% database; in any other, the entry if it holds `Value') in the write
%% transaction; replies `ok | not_found | Error'.
-spec nif_txn_delete(reference(), txn(), dbi(), binary(), binary()) -> ok | closed().
nif_txn_delete(_Ref, _Txn, _Dbi, _Key, _Value) -> ?NIF.

%% @doc Queues the batch `Ops' in the open write transaction; replies
%% `ok | {error, {N, Reason}} | Error', see {@link txn_write/2}.
-spec nif_txn_write(reference(), txn(), [batch_op()]) -> ok | closed().
nif_txn_write(_Ref, _Txn, _Ops) -> ?NIF.

%% @doc The bounds of this library and of the LMDB it runs on: the largest
%% `max_dbs', `map_size' and `max_readers' an open takes, the longest key
%% (`max_key_size' bytes, LMDB's compile-time limit, which holds for a key
%% written through any path and for the values of a `dup_sort' database),
%% and the longest path (`max_path' bytes).
-spec limits() -> #{max_dbs := pos_integer(), map_size := pos_integer(), max_readers := pos_integer(),
                    max_key_size := pos_integer(), max_path := pos_integer()}.
limits() -> ?NIF.

%% --- synchronous calls -------------------------------------------------------

%% @doc Opens the environment at `Path' (a directory that exists, or a file
%% with `no_subdir') and waits for it. Raises `badarg' on an unknown option
%% or a value out of range. A file already open in this VM is
%% shared rather than opened again, and must be asked for with the same
%% flags, no more `max_dbs' or `max_readers' and no larger `map_size', or the answer is
%% `{error, {incompatible, "already open in this VM with other options"}}';
%% see {@link nif_env_open/3}.
%% @equiv env_open(Path, Options, infinity)
-spec env_open(path(), [env_option()]) -> {ok, env()} | lmdb_error() | {error, panic}.
env_open(Path, Options) ->
    env_open(Path, Options, infinity).

%% @doc Opens the environment at `Path', waiting at most `Timeout'
%% milliseconds. A binary path is taken as it is; a character list is
%% encoded as the file system's names are.
-spec env_open(path(), [env_option()], timeout()) ->
          {ok, env()} | lmdb_error() | {error, panic} | timeout_error().
env_open(Path, Options, Timeout) when ?IS_TIMEOUT(Timeout) ->
    Opts = ?STRICT(env_open, Options, [Path, Options, Timeout], 2),
    case path(Path) of
        {ok, P} -> call(fun(Ref) -> nif_env_open(Ref, P, Opts) end, Timeout);
        error -> erlang:error(badarg, [Path, Options, Timeout])
    end;
env_open(Path, Options, Timeout) ->
    ?BAD_TIMEOUT([Path, Options, Timeout]).

%% @doc A hot backup: copies the environment into `Path' and waits for it.
%% @equiv env_copy(Env, Path, [])
-spec env_copy(env(), path()) -> ok | closed() | lmdb_error().
env_copy(Env, Path) ->
    env_copy(Env, Path, []).

%% @doc A hot backup into `Path', an empty directory that exists;
%% `Options' is `[]' or `[compact]' (`{compact, true}' too); any other term
%% raises `badarg'. See {@link nif_env_copy/4}. The copy is a plain LMDB
%% environment: open it with {@link env_open/2} to restore.
-spec env_copy(env(), path(), [compact | {compact, boolean()}]) -> ok | closed() | lmdb_error().
env_copy(Env, Path, Options) ->
    Opts = ?STRICT(env_copy, Options, [Env, Path, Options], 3),
    case path(Path) of
        {ok, P} -> call(fun(Ref) -> nif_env_copy(Ref, Env, P, Opts) end, infinity);
        error -> erlang:error(badarg, [Env, Path, Options])
    end.

%% @doc Changes the map size to `Bytes' and waits for it; see
%% {@link nif_env_set_map_size/3}.
%% @equiv env_set_map_size(Env, Bytes, infinity)
-spec env_set_map_size(env(), pos_integer()) ->
          ok | busy() | {error, {too_small, string()}} | closed() | lmdb_error().
env_set_map_size(Env, Bytes) ->
    env_set_map_size(Env, Bytes, infinity).

%% @doc As {@link env_set_map_size/2}, waiting at most `Timeout'
%% milliseconds. Raises `badarg' for a size that is not an integer from 1
%% to 2^64-1.
-spec env_set_map_size(env(), pos_integer(), timeout()) ->
          ok | busy() | {error, {too_small, string()}} | closed() | lmdb_error() | timeout_error().
env_set_map_size(Env, Bytes, Timeout) when is_integer(Bytes), Bytes >= 1, Bytes =< ?MAX_MAP_SIZE,
                                           ?IS_TIMEOUT(Timeout) ->
    call(fun(Ref) -> nif_env_set_map_size(Ref, Env, Bytes) end, Timeout);
env_set_map_size(Env, Bytes, Timeout) when ?IS_TIMEOUT(Timeout) ->
    erlang:error(badarg, [Env, Bytes, Timeout]);
env_set_map_size(Env, Bytes, Timeout) ->
    ?BAD_TIMEOUT([Env, Bytes, Timeout]).

%% @doc Deletes a named database and waits for it; see {@link nif_db_delete/2}.
%% @equiv db_delete(Dbi, infinity)
-spec db_delete(dbi()) -> ok | busy() | closed() | lmdb_error().
db_delete(Dbi) ->
    db_delete(Dbi, infinity).

%% @doc As {@link db_delete/1}, waiting at most `Timeout' milliseconds.
-spec db_delete(dbi(), timeout()) -> ok | busy() | closed() | lmdb_error() | timeout_error().
db_delete(Dbi, Timeout) when ?IS_TIMEOUT(Timeout) ->
    call(fun(Ref) -> nif_db_delete(Ref, Dbi) end, Timeout);
db_delete(Dbi, Timeout) ->
    ?BAD_TIMEOUT([Dbi, Timeout]).

%% @doc Closes the newest open environment opened at `Path'.
-spec env_close_by_name(path()) -> ok | {error, not_found}.
env_close_by_name(Path) ->
    case path(Path) of
        {ok, P} -> nif_env_close_by_name(P);
        error -> erlang:error(badarg, [Path])
    end.

%% @doc Opens the unnamed database. Raises `badarg' on an unknown flag.
%% @equiv db_open(Env, <<>>, Flags, infinity)
-spec db_open(env(), [db_flag()]) -> {ok, dbi()} | closed() | lmdb_error().
db_open(Env, Flags) ->
    db_open(Env, <<>>, Flags, infinity).

%% @doc Opens the database `Name' (`db_open(Env, Name, Flags)'), or the
%% unnamed one with a timeout (`db_open(Env, Flags, Timeout)').
-spec db_open(env(), iodata(), [db_flag()]) -> {ok, dbi()} | closed() | lmdb_error();
             (env(), [db_flag()], timeout()) -> {ok, dbi()} | closed() | lmdb_error() | timeout_error().
db_open(Env, Name, Flags) when is_list(Flags) ->
    db_open(Env, Name, Flags, infinity);
db_open(Env, Flags, Timeout) when is_list(Flags), ?IS_TIMEOUT(Timeout) ->
    db_open(Env, <<>>, Flags, Timeout);
db_open(Env, Flags, Timeout) when is_list(Flags) ->
    ?BAD_TIMEOUT([Env, Flags, Timeout]);
db_open(Env, NameOrFlags, FlagsOrTimeout) ->
    erlang:error(badarg, [Env, NameOrFlags, FlagsOrTimeout]).

%% @doc Opens the database `Name' (`<<>>' for the unnamed one). Named
%% databases need `{max_dbs, N}' at open, and `create' the first time. A
%% name is fewer than 4096 bytes without a zero byte; others raise `badarg'.
-spec db_open(env(), iodata(), [db_flag()], timeout()) ->
          {ok, dbi()} | closed() | lmdb_error() | timeout_error().
db_open(Env, Name, Flags, Timeout) when ?IS_TIMEOUT(Timeout) ->
    Fl = ?STRICT(db_open, Flags, [Env, Name, Flags, Timeout], 3),
    %% A binary is the name's bytes as they are; only a character list is
    %% encoded.
    N = case is_binary(Name) of
            true -> Name;
            false when is_list(Name) -> unicode:characters_to_binary(Name);
            false -> erlang:error(badarg, [Env, Name, Flags, Timeout])
        end,
    case call(fun(Ref) -> nif_db_open(Ref, Env, N, Fl) end, Timeout) of
        {error, {incompatible, _}} = Refused when N =:= <<>> ->
            %% The unnamed database of an environment that may hold named
            %% ones keeps its key order and duplicates: asking for others is
            %% a bad argument, not a state of the file.
            case env_info(Env) of
                {ok, #{max_dbs := MaxDbs}} when MaxDbs > 0 ->
                    erlang:error(badarg, [Env, Name, Flags, Timeout],
                                 [{error_info, #{module => ?MODULE, cause => {unnamed_flags, Flags},
                                                 argument => 3}}]);
                _ ->
                    Refused
            end;
        Answer ->
            Answer
    end;
db_open(Env, Name, Flags, Timeout) ->
    ?BAD_TIMEOUT([Env, Name, Flags, Timeout]).

%% @doc Stores `Value' under `Key' on the environment's worker. The put
%% shares its commit with the other writes queued at the time (unless the
%% environment was opened with `{group_commit, false}') and is answered
%% once that commit is done; a put that fails on its own leaves the others
%% applied.
-spec async_put(dbi(), binary(), binary()) -> ok | closed() | lmdb_error().
async_put(Dbi, Key, Value) ->
    async_put(Dbi, Key, Value, infinity).

%% @doc As {@link async_put/3}, waiting at most `Timeout' milliseconds.
-spec async_put(dbi(), binary(), binary(), timeout()) ->
          ok | closed() | lmdb_error() | timeout_error().
async_put(Dbi, Key, Value, Timeout) when ?IS_TIMEOUT(Timeout) ->
    call(fun(Ref) -> nif_async_put(Ref, Dbi, Key, Value) end, Timeout);
async_put(Dbi, Key, Value, Timeout) ->
    ?BAD_TIMEOUT([Dbi, Key, Value, Timeout]).

%% --- direct writes ----------------------------------------------------------------

%% @doc Stores `Value' under `Key' in a write transaction of its own. It
%% runs on the calling scheduler when that cannot take long (`no_sync'
%% without `write_map', at most 64 KiB, the writer free, no other OS
%% process with the file open, no copy running); otherwise the
%% environment's worker runs it, where it may share its commit with other
%% queued writes, and the call waits for the reply. A process that holds a
%% write transaction of the environment waits here until that transaction
%% ends, which it must end itself: use a timeout ({@link put/4}), or write
%% inside the transaction. With a full map and `{map_size_max, Bytes}', the
%% map grows and the put runs once more.
-spec put(dbi(), binary(), binary()) -> ok | closed() | lmdb_error().
put(Dbi, Key, Value) ->
    Ref = make_ref(),
    ?DIRECT(Ref, nif_put(Ref, Dbi, Key, Value)).

%% @doc As {@link put/3}, waiting at most `Timeout' milliseconds for a
%% write the worker runs; on `{error, timeout}' it may still be applied.
-spec put(dbi(), binary(), binary(), timeout()) -> ok | closed() | lmdb_error() | timeout_error().
put(Dbi, Key, Value, Timeout) when ?IS_TIMEOUT(Timeout) ->
    direct(fun(Ref) -> nif_put(Ref, Dbi, Key, Value) end, Timeout);
put(Dbi, Key, Value, Timeout) ->
    ?BAD_TIMEOUT([Dbi, Key, Value, Timeout]).

%% @doc Stores `Value' under `Key' only if `Key' is absent; where {@link
%% put/3} runs.
-spec put_new(dbi(), binary(), binary()) -> ok | exists | closed() | lmdb_error().
put_new(Dbi, Key, Value) ->
    Ref = make_ref(),
    ?DIRECT(Ref, nif_put_new(Ref, Dbi, Key, Value)).

%% @doc As {@link put_new/3}, waiting at most `Timeout' milliseconds.
-spec put_new(dbi(), binary(), binary(), timeout()) -> ok | exists | closed() | lmdb_error() | timeout_error().
put_new(Dbi, Key, Value, Timeout) when ?IS_TIMEOUT(Timeout) ->
    direct(fun(Ref) -> nif_put_new(Ref, Dbi, Key, Value) end, Timeout);
put_new(Dbi, Key, Value, Timeout) ->
    ?BAD_TIMEOUT([Dbi, Key, Value, Timeout]).

%% @doc Deletes `Key' (every value of it in a `dup_sort' database), where
%% {@link put/3} runs. `Key' may be an iolist. There is no timed form of
%% this delete: `delete/3' is the delete of one value, so a timeout goes
%% with the value form, {@link delete/4}.
-spec delete(dbi(), iodata()) -> ok | not_found | closed() | lmdb_error().
delete(Dbi, Key) ->
    Ref = make_ref(),
    ?DIRECT(Ref, nif_delete(Ref, Dbi, Key)).

%% @doc Deletes the one pair `Key', `Value', where {@link put/3} runs: in a
%% `dup_sort' database that value of `Key' and no other; in any other
%% database `Key' only when it holds exactly `Value'. Answers `not_found'
%% when the pair is not there. `Key' and `Value' may be iolists.
-spec delete(dbi(), iodata(), iodata()) -> ok | not_found | closed() | lmdb_error().
delete(Dbi, Key, Value) ->
    Ref = make_ref(),
    ?DIRECT(Ref, nif_delete(Ref, Dbi, Key, Value)).

%% @doc As {@link delete/3}, waiting at most `Timeout' milliseconds.
-spec delete(dbi(), iodata(), iodata(), timeout()) -> ok | not_found | closed() | lmdb_error() | timeout_error().
delete(Dbi, Key, Value, Timeout) when ?IS_TIMEOUT(Timeout) ->
    direct(fun(Ref) -> nif_delete(Ref, Dbi, Key, Value) end, Timeout);
delete(Dbi, Key, Value, Timeout) ->
    ?BAD_TIMEOUT([Dbi, Key, Value, Timeout]).

%% @doc Deletes every entry of the database and keeps the database, on the
%% environment's worker. The unnamed database also holds the records of the
%% named databases; its drop deletes only its own entries, one by one, and
%% every named database stays with its contents.
-spec drop(dbi()) -> ok | closed() | lmdb_error().
drop(Dbi) ->
    drop(Dbi, infinity).

%% @doc As {@link drop/1}, waiting at most `Timeout' milliseconds.
-spec drop(dbi(), timeout()) -> ok | closed() | lmdb_error() | timeout_error().
drop(Dbi, Timeout) when ?IS_TIMEOUT(Timeout) ->
    direct(fun(Ref) -> nif_drop(Ref, Dbi) end, Timeout);
drop(Dbi, Timeout) ->
    ?BAD_TIMEOUT([Dbi, Timeout]).

%% @doc Applies `Ops' in one write transaction and commits it, where
%% {@link put/3} runs (on the calling scheduler at most 64 operations and
%% 64 KiB, with no `drop'): all or nothing. Answers `ok' when every
%% operation applied and the commit succeeded; `{error, {N, Reason}}' when
%% operation `N' (1-based) failed, `Reason' being `exists' for a `put_new'
%% whose key is there and otherwise the `{Atom, Text}' of the error term;
%% or the plain error term when the transaction could not begin or commit.
%% Nothing is applied unless it answers `ok'. Raises badarg, before
%% anything is written, for a list with an element that is not a batch
%% operation, a handle of another environment, or a key or value that is
%% not a binary. A batch holds the writer lock while it runs and is bounded
%% only by the map: a huge batch keeps every other writer waiting for that
%% long, and its dirty pages live in memory until the commit.
-spec write(env(), [batch_op()]) ->
          ok | {error, {pos_integer(), exists | {atom(), string()}}} | closed() | lmdb_error().
write(Env, Ops) ->
    Ref = make_ref(),
    ?DIRECT(Ref, nif_write(Ref, Env, Ops)).

%% @doc As {@link write/2}, waiting at most `Timeout' milliseconds; on
%% `{error, timeout}' the batch may still be applied.
-spec write(env(), [batch_op()], timeout()) ->
          ok | {error, {pos_integer(), exists | {atom(), string()}}} | closed() | lmdb_error() | timeout_error().
write(Env, Ops, Timeout) when ?IS_TIMEOUT(Timeout) ->
    direct(fun(Ref) -> nif_write(Ref, Env, Ops) end, Timeout);
write(Env, Ops, Timeout) ->
    ?BAD_TIMEOUT([Env, Ops, Timeout]).

%% @doc Applies the batch `Ops' on the environment's worker, as
%% {@link write/2} does on a dirty scheduler, and waits for the answer: the
%% batch may share its commit with the other writes queued at the time.
-spec async_write(env(), [batch_op()]) ->
          ok | {error, {pos_integer(), exists | {atom(), string()}}} | closed() | lmdb_error().
async_write(Env, Ops) ->
    async_write(Env, Ops, infinity).

%% @doc As {@link async_write/2}, waiting at most `Timeout' milliseconds.
%% On `{error, timeout}' the batch may still be applied.
-spec async_write(env(), [batch_op()], timeout()) ->
          ok | {error, {pos_integer(), exists | {atom(), string()}}} | closed() | lmdb_error()
          | timeout_error().
async_write(Env, Ops, Timeout) when ?IS_TIMEOUT(Timeout) ->
    call(fun(Ref) -> nif_async_write(Ref, Env, Ops) end, Timeout);
async_write(Env, Ops, Timeout) ->
    ?BAD_TIMEOUT([Env, Ops, Timeout]).

%% @doc Reads `Key' on the environment's worker, in order with the queued
%% writes.
-spec async_get(dbi(), binary()) -> {ok, binary()} | not_found | closed() | lmdb_error().
async_get(Dbi, Key) ->
    async_get(Dbi, Key, infinity).

%% @doc As {@link async_get/2}, waiting at most `Timeout' milliseconds.
-spec async_get(dbi(), binary(), timeout()) ->
          {ok, binary()} | not_found | closed() | lmdb_error() | timeout_error().
async_get(Dbi, Key, Timeout) when ?IS_TIMEOUT(Timeout) ->
    call(fun(Ref) -> nif_async_get(Ref, Dbi, Key) end, Timeout);
async_get(Dbi, Key, Timeout) ->
    ?BAD_TIMEOUT([Dbi, Key, Timeout]).

%% @doc Begins the environment's write transaction, once every earlier one
%% has ended. While it is open, the process that holds it must not make a
%% direct write (`put/3', `put_new/3', `delete/2', `drop/1') on the same
%% environment: that write would wait for this very transaction.
-spec txn_begin(env()) -> {ok, txn()} | closed() | lmdb_error().
txn_begin(Env) ->
    txn_begin(Env, infinity).

%% @doc As {@link txn_begin/1}, waiting at most `Timeout' milliseconds. A
%% transaction granted just as the timeout runs out is returned; one granted
%% later is aborted, and never holds the writer for nobody.
-spec txn_begin(env(), timeout()) -> {ok, txn()} | closed() | lmdb_error() | timeout_error().
txn_begin(Env, Timeout) when ?IS_TIMEOUT(Timeout) ->
    call(fun(Ref) -> nif_txn_begin(Ref, Env) end, Timeout);
txn_begin(Env, Timeout) ->
    ?BAD_TIMEOUT([Env, Timeout]).

%% @doc Stores `Value' under `Key' in the write transaction.
-spec txn_put(txn(), dbi(), binary(), binary()) -> ok | closed() | lmdb_error().
txn_put(Txn, Dbi, Key, Value) ->
    txn_put(Txn, Dbi, Key, Value, infinity).

%% @doc As {@link txn_put/4}, waiting at most `Timeout' milliseconds.
-spec txn_put(txn(), dbi(), binary(), binary(), timeout()) ->
          ok | closed() | lmdb_error() | timeout_error().
txn_put(Txn, Dbi, Key, Value, Timeout) when ?IS_TIMEOUT(Timeout) ->
    call(fun(Ref) -> nif_txn_put(Ref, Txn, Dbi, Key, Value) end, Timeout);
txn_put(Txn, Dbi, Key, Value, Timeout) ->
    ?BAD_TIMEOUT([Txn, Dbi, Key, Value, Timeout]).

%% @doc Reads `Key' in the write transaction; sees its own writes.
-spec txn_get(txn(), dbi(), binary()) -> {ok, binary()} | not_found | closed() | lmdb_error().
txn_get(Txn, Dbi, Key) ->
    txn_get(Txn, Dbi, Key, infinity).

%% @doc As {@link txn_get/3}, waiting at most `Timeout' milliseconds.
-spec txn_get(txn(), dbi(), binary(), timeout()) ->
          {ok, binary()} | not_found | closed() | lmdb_error() | timeout_error().
txn_get(Txn, Dbi, Key, Timeout) when ?IS_TIMEOUT(Timeout) ->
    call(fun(Ref) -> nif_txn_get(Ref, Txn, Dbi, Key) end, Timeout);
txn_get(Txn, Dbi, Key, Timeout) ->
    ?BAD_TIMEOUT([Txn, Dbi, Key, Timeout]).

%% @doc Deletes every value of `Key' in the write transaction; `not_found'
%% when it is not there. There is no timed form of this delete:
%% `txn_delete/4' is the delete of one value, so a timeout goes with the
%% value form, {@link txn_delete/5}.
-spec txn_delete(txn(), dbi(), binary()) -> ok | not_found | closed() | lmdb_error().
txn_delete(Txn, Dbi, Key) ->
    call(fun(Ref) -> nif_txn_delete(Ref, Txn, Dbi, Key) end, infinity).

%% @doc Deletes the one value `Value' of `Key' in the write transaction
%% (of a `dup_sort' database; in any other, the entry if it holds `Value');
%% `not_found' when the pair is not there.
-spec txn_delete(txn(), dbi(), binary(), binary()) -> ok | not_found | closed() | lmdb_error().
txn_delete(Txn, Dbi, Key, Value) ->
    txn_delete(Txn, Dbi, Key, Value, infinity).

%% @doc As {@link txn_delete/4}, waiting at most `Timeout' milliseconds.
-spec txn_delete(txn(), dbi(), binary(), binary(), timeout()) ->
          ok | not_found | closed() | lmdb_error() | timeout_error().
txn_delete(Txn, Dbi, Key, Value, Timeout) when ?IS_TIMEOUT(Timeout) ->
    call(fun(Ref) -> nif_txn_delete(Ref, Txn, Dbi, Key, Value) end, Timeout);
txn_delete(Txn, Dbi, Key, Value, Timeout) ->
    ?BAD_TIMEOUT([Txn, Dbi, Key, Value, Timeout]).

%% @doc Applies the batch `Ops' (the operations of {@link write/2}) in the
%% open write transaction, in order. Answers `ok', or `{error, {N,
%% Reason}}' as {@link write/2} does when operation `N' failed: the
%% operations before `N' stay applied in the transaction, and the caller
%% decides to commit or abort it. A list that is not a batch on the
%% transaction's environment raises `badarg', before anything is queued.
-spec txn_write(txn(), [batch_op()]) ->
          ok | {error, {pos_integer(), exists | {atom(), string()}}} | closed() | lmdb_error().
txn_write(Txn, Ops) ->
    txn_write(Txn, Ops, infinity).

%% @doc As {@link txn_write/2}, waiting at most `Timeout' milliseconds.
-spec txn_write(txn(), [batch_op()], timeout()) ->
          ok | {error, {pos_integer(), exists | {atom(), string()}}} | closed() | lmdb_error() | timeout_error().
txn_write(Txn, Ops, Timeout) when ?IS_TIMEOUT(Timeout) ->
    call(fun(Ref) -> nif_txn_write(Ref, Txn, Ops) end, Timeout);
txn_write(Txn, Ops, Timeout) ->
    ?BAD_TIMEOUT([Txn, Ops, Timeout]).

%% @doc Commits the write transaction.
-spec txn_commit(txn()) -> ok | closed() | lmdb_error().
txn_commit(Txn) ->
    txn_commit(Txn, infinity).

%% @doc As {@link txn_commit/1}, waiting at most `Timeout' milliseconds.
%% On `{error, timeout}' the commit may still happen.
-spec txn_commit(txn(), timeout()) -> ok | closed() | lmdb_error() | timeout_error().
txn_commit(Txn, Timeout) when ?IS_TIMEOUT(Timeout) ->
    call(fun(Ref) -> nif_txn_commit(Ref, Txn) end, Timeout);
txn_commit(Txn, Timeout) ->
    ?BAD_TIMEOUT([Txn, Timeout]).

%% @doc Aborts the write transaction; none of its writes are kept.
-spec txn_abort(txn()) -> ok | closed().
txn_abort(Txn) ->
    txn_abort(Txn, infinity).

%% @doc As {@link txn_abort/1}, waiting at most `Timeout' milliseconds.
-spec txn_abort(txn(), timeout()) -> ok | closed() | timeout_error().
txn_abort(Txn, Timeout) when ?IS_TIMEOUT(Timeout) ->
    call(fun(Ref) -> nif_txn_abort(Ref, Txn) end, Timeout);
txn_abort(Txn, Timeout) ->
    ?BAD_TIMEOUT([Txn, Timeout]).

%% @doc Opens a cursor in the write transaction; it lives as long as the
%% transaction is open.
-spec txn_cursor_open(txn(), dbi()) -> {ok, cur()} | closed() | lmdb_error().
txn_cursor_open(Txn, Dbi) ->
    txn_cursor_open(Txn, Dbi, infinity).

%% @doc As {@link txn_cursor_open/2}, waiting at most `Timeout' milliseconds.
-spec txn_cursor_open(txn(), dbi(), timeout()) ->
          {ok, cur()} | closed() | lmdb_error() | timeout_error().
txn_cursor_open(Txn, Dbi, Timeout) when ?IS_TIMEOUT(Timeout) ->
    call(fun(Ref) -> nif_txn_cursor_open(Ref, Txn, Dbi) end, Timeout);
txn_cursor_open(Txn, Dbi, Timeout) ->
    ?BAD_TIMEOUT([Txn, Dbi, Timeout]).

%% @doc Moves a write-transaction cursor and reads where it lands. A term
%% outside the table of cursor moves raises `badarg'.
-spec txn_cursor_get(cur(), cursor_op()) ->
          {ok, binary(), binary()} | not_found | closed() | lmdb_error().
txn_cursor_get(Cur, Op) ->
    txn_cursor_get(Cur, Op, infinity).

%% @doc As {@link txn_cursor_get/2}, waiting at most `Timeout' milliseconds.
-spec txn_cursor_get(cur(), cursor_op(), timeout()) ->
          {ok, binary(), binary()} | not_found | closed() | lmdb_error() | timeout_error().
txn_cursor_get(Cur, Op, Timeout) when ?IS_TIMEOUT(Timeout) ->
    ?STRICT_MOVE(Op, [Cur, Op, Timeout], 2),
    call(fun(Ref) -> nif_txn_cursor_get(Ref, Cur, Op) end, Timeout);
txn_cursor_get(Cur, Op, Timeout) ->
    ?BAD_TIMEOUT([Cur, Op, Timeout]).

%% @doc Stores `Value' under `Key' through a write-transaction cursor.
-spec txn_cursor_put(cur(), binary(), binary()) -> ok | closed() | lmdb_error().
txn_cursor_put(Cur, Key, Value) ->
    txn_cursor_put(Cur, Key, Value, infinity).

%% @doc As {@link txn_cursor_put/3}, waiting at most `Timeout' milliseconds.
-spec txn_cursor_put(cur(), binary(), binary(), timeout()) ->
          ok | closed() | lmdb_error() | timeout_error().
txn_cursor_put(Cur, Key, Value, Timeout) when ?IS_TIMEOUT(Timeout) ->
    call(fun(Ref) -> nif_txn_cursor_put(Ref, Cur, Key, Value) end, Timeout);
txn_cursor_put(Cur, Key, Value, Timeout) ->
    ?BAD_TIMEOUT([Cur, Key, Value, Timeout]).

%% @doc The number of values of the key under a write-transaction cursor.
%% @equiv txn_cursor_count(Cur, infinity)
-spec txn_cursor_count(cur()) -> {ok, pos_integer()} | not_found | closed() | lmdb_error().
txn_cursor_count(Cur) ->
    txn_cursor_count(Cur, infinity).

%% @doc As {@link txn_cursor_count/1}, waiting at most `Timeout'
%% milliseconds; see {@link nif_txn_cursor_count/2}.
-spec txn_cursor_count(cur(), timeout()) ->
          {ok, pos_integer()} | not_found | closed() | lmdb_error() | timeout_error().
txn_cursor_count(Cur, Timeout) when ?IS_TIMEOUT(Timeout) ->
    call(fun(Ref) -> nif_txn_cursor_count(Ref, Cur) end, Timeout);
txn_cursor_count(Cur, Timeout) ->
    ?BAD_TIMEOUT([Cur, Timeout]).

%% @doc Deletes the entry under a write-transaction cursor.
%% @equiv txn_cursor_delete(Cur, [], infinity)
-spec txn_cursor_delete(cur()) -> ok | not_found | closed() | lmdb_error().
txn_cursor_delete(Cur) ->
    txn_cursor_delete(Cur, [], infinity).

%% @doc Deletes the entry under a write-transaction cursor, and with
%% `[all_dups]' every value of its key.
%% @equiv txn_cursor_delete(Cur, Flags, infinity)
-spec txn_cursor_delete(cur(), [delete_flag()]) -> ok | not_found | closed() | lmdb_error().
txn_cursor_delete(Cur, Flags) ->
    txn_cursor_delete(Cur, Flags, infinity).

%% @doc Deletes the entry under a write-transaction cursor, waiting at most
%% `Timeout' milliseconds. An unknown flag raises `badarg'.
%%
%% What goes is the entry `get_current' reads. A cursor not placed yet
%% answers `{error, {einval, _}}', and one whose last move did not land (it
%% answered `not_found' or an error) answers `not_found' and deletes
%% nothing, where LMDB would delete the entry its search stopped at.
%%
%% Afterwards the cursor stands where the deleted entry was: the first
%% `next' or `get_current' reads the entry that followed it and lands there,
%% `prev' reads the one before it, and a further delete (or a count) acts on
%% the entry that followed and lands there too. Where the deleted entry was
%% the last of the database, or in a `dup_sort' database the last value of
%% a key that keeps others, `get_current' (and so a further delete or a
%% count) answers `not_found'; `next' then reads the next key's first
%% value.
-spec txn_cursor_delete(cur(), [delete_flag()], timeout()) ->
          ok | not_found | closed() | lmdb_error() | timeout_error().
txn_cursor_delete(Cur, Flags, Timeout) when ?IS_TIMEOUT(Timeout) ->
    Fl = ?STRICT(cursor_delete, Flags, [Cur, Flags, Timeout], 2),
    call(fun(Ref) -> nif_txn_cursor_delete(Ref, Cur, Fl) end, Timeout);
txn_cursor_delete(Cur, Flags, Timeout) ->
    ?BAD_TIMEOUT([Cur, Flags, Timeout]).

%% @doc Reads `Key' in a new write transaction and, when it exists, keeps
%% the transaction open for {@link update_put/4}: no other writer of the
%% environment runs in between.
-spec update_get(dbi(), binary()) -> {ok, binary(), txn()} | not_found | closed() | lmdb_error().
update_get(Dbi, Key) ->
    update_get(Dbi, Key, infinity).

%% @doc As {@link update_get/2}, waiting at most `Timeout' milliseconds. A
%% transaction granted just as the timeout runs out is returned; one granted
%% later is aborted, and never holds the writer for nobody.
-spec update_get(dbi(), binary(), timeout()) ->
          {ok, binary(), txn()} | not_found | closed() | lmdb_error() | timeout_error().
update_get(Dbi, Key, Timeout) when ?IS_TIMEOUT(Timeout) ->
    call(fun(Ref) -> nif_update_get(Ref, Dbi, Key) end, Timeout);
update_get(Dbi, Key, Timeout) ->
    ?BAD_TIMEOUT([Dbi, Key, Timeout]).

%% @doc Stores `Value' under `Key' in the open transaction and commits it.
-spec update_put(txn(), dbi(), binary(), binary()) -> ok | closed() | lmdb_error().
update_put(Txn, Dbi, Key, Value) ->
    update_put(Txn, Dbi, Key, Value, infinity).

%% @doc As {@link update_put/4}, waiting at most `Timeout' milliseconds.
%% On `{error, timeout}' the commit may still happen.
-spec update_put(txn(), dbi(), binary(), binary(), timeout()) ->
          ok | closed() | lmdb_error() | timeout_error().
update_put(Txn, Dbi, Key, Value, Timeout) when ?IS_TIMEOUT(Timeout) ->
    call(fun(Ref) -> nif_update_put(Ref, Txn, Dbi, Key, Value) end, Timeout);
update_put(Txn, Dbi, Key, Value, Timeout) ->
    ?BAD_TIMEOUT([Txn, Dbi, Key, Value, Timeout]).

%% @doc Runs `Fun(Txn)' in a write transaction and ends it.
%% @equiv transaction(Env, Fun, infinity)
-spec transaction(env(), fun((txn()) -> Result)) ->
          {ok, Result} | {error, {aborted, term()}} | closed() | lmdb_error()
              when Result :: term().
transaction(Env, Fun) ->
    transaction(Env, Fun, infinity).

%% @doc Begins a write transaction, waiting at most `Timeout' milliseconds
%% for the writer, and calls `Fun(Txn)' in it. When `Fun' returns
%% `{abort, Reason}' the transaction is aborted and the answer is
%% `{error, {aborted, Reason}}'; any other `Result' is committed, and the
%% answer is `{ok, Result}' or the commit's error term. When `Fun' raises,
%% the transaction is aborted and the exception raised again with its
%% stack trace. Whatever `Fun' does, the transaction has ended and the
%% writer is free when this returns: unlike a `Txn' of {@link txn_begin/1}
%% held by a process that goes on after an exception, which keeps the
%% writer until that process lets go of the term and is collected. `Fun'
%% must not commit or abort `Txn' itself. `{error, timeout}' when the writer
%% was not granted in time; `Fun' is not called then.
-spec transaction(env(), fun((txn()) -> Result), timeout()) ->
          {ok, Result} | {error, {aborted, term()}} | closed() | lmdb_error() | timeout_error()
              when Result :: term().
transaction(Env, Fun, Timeout) when is_function(Fun, 1), ?IS_TIMEOUT(Timeout) ->
    case txn_begin(Env, Timeout) of
        {ok, Txn} ->
            try Fun(Txn) of
                {abort, Reason} ->
                    _ = txn_abort(Txn),
                    {error, {aborted, Reason}};
                Result ->
                    case txn_commit(Txn) of
                        ok -> {ok, Result};
                        Error -> Error
                    end
            catch
                Class:Reason:Stack ->
                    _ = txn_abort(Txn),
                    erlang:raise(Class, Reason, Stack)
            end;
        Error ->
            Error
    end;
transaction(Env, Fun, Timeout) when is_function(Fun, 1) ->
    ?BAD_TIMEOUT([Env, Fun, Timeout]);
transaction(Env, Fun, Timeout) ->
    erlang:error(badarg, [Env, Fun, Timeout]).

%% @doc Calls `Fun(Snapshot)' in a read-only snapshot of its own, which is
%% ended when `Fun' returns or raises; answers `{ok, Result}'.
-spec read_transaction(env(), fun((ro_txn()) -> Result)) -> {ok, Result} | closed() | lmdb_error()
              when Result :: term().
read_transaction(Env, Fun) when is_function(Fun, 1) ->
    case ro_txn_begin(Env) of
        {ok, Snap} ->
            try {ok, Fun(Snap)}
            after
                ro_txn_abort(Snap)
            end;
        Error ->
            Error
    end;
read_transaction(Env, Fun) ->
    erlang:error(badarg, [Env, Fun]).

%% @doc Folds `Fun(Key, Value, Acc)' over the whole database, in key order,
%% in one read-only snapshot.
-spec fold(env(), dbi(), fun((binary(), binary(), Acc) -> Acc), Acc) ->
          {ok, Acc} | closed() | lmdb_error().
fold(Env, Dbi, Fun, Acc) when is_function(Fun, 3) ->
    fold_range(Env, Dbi, Fun, Acc, #{});
fold(Env, Dbi, Fun, Acc) ->
    erlang:error(badarg, [Env, Dbi, Fun, Acc]).

%% @doc Folds `Fun(Key, Value, Acc)' over a range of the database, in one
%% read-only snapshot that ends on every exit, an exception in `Fun'
%% included.
%%
%% With a binary `StartKey', over the keys from the first one not smaller
%% than `StartKey' to the end. With a list of options:
%% <ul>
%% <li>`{start, Key}': from the first key `>= Key' (in reverse, `=< Key');</li>
%% <li>`{start_after, Key}': from the first key `> Key' (in reverse,
%% `< Key'), every value of `Key' itself left out (with `start' too, the
%% fold begins where both hold);</li>
%% <li>`{stop, Key}': up to `Key', which is left out;</li>
%% <li>`{prefix, Bin}': only the keys that begin with `Bin';</li>
%% <li>`reverse': in descending key order (the values of a `dup_sort' key
%% too);</li>
%% <li>`{limit, N}': at most `N' entries.</li>
%% </ul>
%% With options, `Fun' may also return `{stop, Acc}' to end the fold there
%% with `{ok, Acc}'. An unknown or malformed option raises badarg.
-spec fold(env(), dbi(), fun((binary(), binary(), Acc) -> Acc | {stop, Acc}), Acc,
           binary() | [fold_option()]) ->
          {ok, Acc} | closed() | lmdb_error().
fold(Env, Dbi, Fun, Acc, StartKey) when is_function(Fun, 3), is_binary(StartKey) ->
    fold_range(Env, Dbi, Fun, Acc, #{start => StartKey});
fold(Env, Dbi, Fun, Acc, Options) when is_function(Fun, 3), is_list(Options) ->
    Opts = ?STRICT(fold, Options, [Env, Dbi, Fun, Acc, Options], 5),
    fold_range(Env, Dbi, Fun, Acc, fold_options(Opts, #{stoppable => true}));
fold(Env, Dbi, Fun, Acc, Options) ->
    erlang:error(badarg, [Env, Dbi, Fun, Acc, Options]).

%% @doc Moves a read-only cursor and reads where it lands, as {@link
%% ro_txn_cursor_get/2} does, but a term outside the table of cursor moves
%% raises `badarg' instead of moving to the first entry.
-spec ro_cursor_get(ro_cur(), cursor_op()) ->
          {ok, binary(), binary()} | not_found | closed() | lmdb_error().
ro_cursor_get(Cur, Op) ->
    ?STRICT_MOVE(Op, [Cur, Op], 2),
    ro_txn_cursor_get(Cur, Op).

%% @doc Describes the `badarg' of a strict call for the shell and for
%% `erl_error': the argument's position mapped to what is wrong with it.
-spec format_error(term(), erlang:stacktrace()) -> #{pos_integer() => unicode:chardata()}.
format_error(_Reason, [{?MODULE, _, _, Info} | _]) ->
    case proplists:get_value(error_info, Info) of
        #{cause := {Why, Term}} = ErrorInfo -> #{maps:get(argument, ErrorInfo, 1) => describe(Why, Term)};
        _ -> #{}
    end;
format_error(_Reason, _Stack) ->
    #{}.

%% --- strict checks ---------------------------------------------------------------

%% The bare atoms get_both and get_both_range are left out: they carry no
%% key and value, and LMDB can only refuse them.
cursor_op_problem(Op) when Op =:= first; Op =:= first_dup; Op =:= get_current; Op =:= last;
                           Op =:= last_dup; Op =:= next; Op =:= next_dup; Op =:= next_nodup;
                           Op =:= prev; Op =:= prev_dup; Op =:= prev_nodup ->
    none;
cursor_op_problem({Tag, Key}) when (Tag =:= set orelse Tag =:= set_range), is_binary(Key) -> none;
cursor_op_problem({Tag, _}) when Tag =:= set; Tag =:= set_range -> bad_value;
cursor_op_problem({Tag, Key, Value}) when (Tag =:= get_both orelse Tag =:= get_both_range),
                                          is_binary(Key), is_binary(Value) ->
    none;
cursor_op_problem({Tag, _, _}) when Tag =:= get_both; Tag =:= get_both_range -> bad_value;
cursor_op_problem(_) -> unknown_cursor_op.

describe(unknown_cursor_op, Op) when Op =:= get_both; Op =:= get_both_range ->
    io_lib:format("~0tp carries no key and value (LMDB would refuse it); {~0tp, Key, Value} does",
                  [Op, Op]);
describe(unknown_cursor_op, Term) ->
    io_lib:format("unknown cursor move: ~0tp", [Term]);
describe(bad_value, {Tag, _, _} = Term) when Tag =:= get_both; Tag =:= get_both_range ->
    io_lib:format("~0tp: the key and the value must be binaries", [Term]);
describe(bad_value, {Tag, _} = Term) when Tag =:= set; Tag =:= set_range ->
    io_lib:format("~0tp: the key must be a binary", [Term]);
describe(bad_timeout, Term) ->
    io_lib:format("~0tp: a timeout is infinity or an integer from 0 to ~b milliseconds",
                  [Term, ?MAX_TIMEOUT]);
describe(unnamed_flags, Flags) ->
    io_lib:format("~0tp: the unnamed database of an environment opened with max_dbs holds the named "
                  "databases' records, so its key order and duplicates cannot change; open it with "
                  "the flags it has", [Flags]);
describe(Why, Term) ->
    vonak_options:describe(Why, Term).

%% --- internals -----------------------------------------------------------------

fold_options([], Spec) ->
    Spec;
%% The options have passed vonak_options:check/2.
fold_options([{start, K} | T], Spec) -> fold_options(T, Spec#{start => K});
fold_options([{start_after, K} | T], Spec) -> fold_options(T, Spec#{start_after => K});
fold_options([{stop, K} | T], Spec) -> fold_options(T, Spec#{stop => K});
fold_options([{prefix, P} | T], Spec) -> fold_options(T, Spec#{prefix => P});
fold_options([reverse | T], Spec) -> fold_options(T, Spec#{reverse => true});
fold_options([{limit, N} | T], Spec) -> fold_options(T, Spec#{limit => N}).

%% A fold reads the database in batches of ro_txn_cursor_next_n/3; ranged
%% folds start with small batches, which grow, so that a short range or an
%% early stop reads little past its end.
-define(FOLD_BATCH, 512).
-define(FOLD_FIRST_BATCH, 16).

fold_range(Env, Dbi, Fun, Acc, Spec) ->
    case ro_txn_begin(Env) of
        {ok, Txn} ->
            try ro_txn_cursor_open(Txn, Dbi) of
                {ok, Cur} ->
                    try
                        scan(Cur, Spec, Fun, Acc)
                    after
                        ro_txn_cursor_close(Cur)
                    end;
                Error ->
                    Error
            after
                ro_txn_abort(Txn)
            end;
        Error ->
            Error
    end.

%% The whole database (an unpositioned cursor moves to the first entry),
%% or everything from a start key: no test per entry.
scan(Cur, Spec, Fun, Acc) when map_size(Spec) =:= 0 ->
    all(Cur, Fun, Acc);
scan(Cur, Spec = #{start := _}, Fun, Acc) when map_size(Spec) =:= 1 ->
    case first_entry(Cur, Spec) of
        {ok, Key, Value} -> all(Cur, Fun, Fun(Key, Value, Acc));
        not_found -> {ok, Acc};
        Error -> Error
    end;
scan(Cur, Spec, Fun, Acc) ->
    Left = maps:get(limit, Spec, infinity),
    case first_entry(Cur, Spec) of
        {ok, _, _} when Left =:= 0 -> {ok, Acc};
        {ok, Key, Value} -> visit([{Key, Value}], Cur, Spec, Left, ?FOLD_FIRST_BATCH, Fun, Acc);
        not_found -> {ok, Acc};
        Error -> Error
    end.

all(Cur, Fun, Acc) ->
    case ro_txn_cursor_next_n(Cur, next, ?FOLD_BATCH) of
        {ok, []} -> {ok, Acc};
        {ok, Batch} -> all(Cur, Fun, fold_batch(Fun, Acc, Batch));
        Error -> Error
    end.

fold_batch(Fun, Acc, [{Key, Value} | Rest]) -> fold_batch(Fun, Fun(Key, Value, Acc), Rest);
fold_batch(_Fun, Acc, []) -> Acc.

%% Entries of a ranged fold: each is tested against the range, counted
%% against the limit, and may stop the fold.
visit([{Key, Value} | Rest], Cur, Spec, Left, Size, Fun, Acc) ->
    case in_range(Key, Spec) of
        true ->
            case {Fun(Key, Value, Acc), Spec} of
                {{stop, Acc1}, #{stoppable := true}} ->
                    {ok, Acc1};
                {Acc1, _} when Left =:= 1 ->
                    {ok, Acc1};
                {Acc1, _} ->
                    visit(Rest, Cur, Spec, decrement(Left), Size, Fun, Acc1)
            end;
        false ->
            {ok, Acc}
    end;
visit([], Cur, Spec, Left, Size, Fun, Acc) ->
    case ro_txn_cursor_next_n(Cur, step(Spec), batch_size(Left, Size)) of
        {ok, []} -> {ok, Acc};
        {ok, Batch} -> visit(Batch, Cur, Spec, Left, min(2 * Size, ?FOLD_BATCH), Fun, Acc);
        Error -> Error
    end.

batch_size(infinity, Size) -> Size;
batch_size(Left, Size) -> min(Left, Size).

decrement(infinity) -> infinity;
decrement(N) -> N - 1.

step(#{reverse := true}) -> prev;
step(_) -> next.

in_range(Key, Spec = #{reverse := true}) ->
    has_prefix(Key, Spec) andalso below(Key, maps:get(start, Spec, undefined))
        andalso (not maps:is_key(start_after, Spec) orelse Key < maps:get(start_after, Spec))
        andalso (not maps:is_key(stop, Spec) orelse Key > maps:get(stop, Spec));
in_range(Key, Spec) ->
    has_prefix(Key, Spec) andalso (not maps:is_key(stop, Spec) orelse Key < maps:get(stop, Spec)).

has_prefix(Key, #{prefix := P}) -> binary:longest_common_prefix([Key, P]) =:= byte_size(P);
has_prefix(_, _) -> true.

below(_, undefined) -> true;
below(Key, Start) -> Key =< Start.

%% The first entry of the range, or not_found.
first_entry(Cur, Spec = #{reverse := true}) ->
    case {upper_bound(Spec), maps:get(prefix, Spec, undefined)} of
        {none, undefined} -> ro_txn_cursor_get(Cur, last);
        {Bound, undefined} -> at_bound(Cur, Bound);
        {none, Prefix} -> before_successor(Cur, Prefix);
        {{_, Key}, Prefix} when Key < Prefix -> not_found;
        {Bound = {_, Key}, Prefix} ->
            case has_prefix(Key, Spec) of
                true -> at_bound(Cur, Bound);
                false -> before_successor(Cur, Prefix)
            end
    end;
first_entry(Cur, Spec) ->
    %% Every key is at least the empty key, which LMDB will not seek to.
    From = max(maps:get(start, Spec, <<>>), maps:get(prefix, Spec, <<>>)),
    case maps:get(start_after, Spec, undefined) of
        After when is_binary(After), After >= From -> after_key(Cur, After);
        _ when From =:= <<>> -> ro_txn_cursor_get(Cur, first);
        _ -> ro_txn_cursor_get(Cur, {set_range, From})
    end.

%% The tighter of a reverse fold's start bounds: {incl, Key} for start,
%% {excl, Key} for start_after.
upper_bound(Spec) ->
    case {maps:get(start, Spec, undefined), maps:get(start_after, Spec, undefined)} of
        {undefined, undefined} -> none;
        {Start, undefined} -> {incl, Start};
        {undefined, After} -> {excl, After};
        {Start, After} when After =< Start -> {excl, After};
        {Start, _} -> {incl, Start}
    end.

at_bound(Cur, {incl, Key}) -> at_or_before(Cur, Key);
at_bound(Cur, {excl, Key}) -> before(Cur, Key).

%% The first entry with a key > Key.
after_key(Cur, <<>>) ->
    ro_txn_cursor_get(Cur, first);
after_key(Cur, Key) ->
    case ro_txn_cursor_get(Cur, {set_range, Key}) of
        {ok, Key, _} -> ro_txn_cursor_get(Cur, next_nodup);
        Other -> Other
    end.

%% The last entry with a key < Key.
before(_Cur, <<>>) ->
    not_found;
before(Cur, Key) ->
    case ro_txn_cursor_get(Cur, {set_range, Key}) of
        {ok, _, _} -> ro_txn_cursor_get(Cur, prev);
        not_found -> ro_txn_cursor_get(Cur, last);
        Error -> Error
    end.

%% The last entry with a key =< Key: the last value of Key itself in a
%% dup_sort database.
at_or_before(_Cur, <<>>) ->
    not_found;
at_or_before(Cur, Key) ->
    case ro_txn_cursor_get(Cur, {set_range, Key}) of
        {ok, Key, _} = Exact ->
            case ro_txn_cursor_get(Cur, last_dup) of
                {ok, _, _} = LastDup -> LastDup;
                _ -> Exact
            end;
        {ok, _, _} -> ro_txn_cursor_get(Cur, prev);
        not_found -> ro_txn_cursor_get(Cur, last);
        Error -> Error
    end.

%% The last entry whose key begins with Prefix or sorts before it.
before_successor(Cur, Prefix) ->
    case successor(Prefix) of
        none -> ro_txn_cursor_get(Cur, last);
        Next -> before(Cur, Next)
    end.

%% The smallest binary greater than every binary beginning with Prefix.
successor(<<>>) ->
    none;
successor(Prefix) ->
    Size = byte_size(Prefix) - 1,
    case Prefix of
        <<Head:Size/binary, 255>> -> successor(Head);
        <<Head:Size/binary, Last>> -> <<Head/binary, (Last + 1)>>
    end.

%% The longest path the native functions take, in bytes.
-define(MAX_PATH, 4095).

%% The path as the native functions take it, or error for a term that is
%% not a path. The size is checked before anything is converted.
path(Path) when is_binary(Path), byte_size(Path) =< ?MAX_PATH ->
    {ok, binary_to_list(Path)};
path(Path) when is_list(Path) ->
    try short(Path, ?MAX_PATH) >= 0 andalso
            unicode:characters_to_binary(Path, unicode, file:native_name_encoding()) of
        Bin when is_binary(Bin), byte_size(Bin) =< ?MAX_PATH -> {ok, binary_to_list(Bin)};
        _ -> error
    catch
        error:_ -> error
    end;
path(_) ->
    error.

%% Left minus the characters of a deep character list, or below zero as
%% soon as there are more than Left: a long list is not walked to its end.
short(_, Left) when Left < 0 -> Left;
short([], Left) -> Left;
short([H | T], Left) when is_integer(H) -> short(T, Left - 1);
short([H | T], Left) -> short(T, short(H, Left));
short(Bin, Left) when is_binary(Bin) -> Left - byte_size(Bin).

%% Makes the reference, queues the call and waits for its reply.
call(Queue, infinity) ->
    Ref = make_ref(),
    case Queue(Ref) of
        ok ->
            receive {vonak, Ref, Result} -> Result end;
        Refused ->
            Refused
    end;
call(Queue, Timeout) when is_integer(Timeout), Timeout >= 0 ->
    %% The reply goes to the process that queued the call; a helper queues
    %% it, so a late reply dies with the helper. Its answer comes back
    %% through an alias, which is deactivated on timeout.
    Caller = self(),
    Alias = alias(),
    {Pid, Mon} = spawn_monitor(fun() -> proxy(Caller, Alias, Queue) end),
    receive
        {Alias, Answer} ->
            erlang:demonitor(Mon, [flush]),
            answer(Answer);
        {'DOWN', Mon, process, Pid, Reason} ->
            unalias(Alias),
            erlang:error({vonak_call_failed, Reason})
    after Timeout ->
            %% The helper may have sent its answer (a granted transaction
            %% among them) just now. Once its 'DOWN' is here, whatever it
            %% sent is here too: signals between two processes keep their
            %% order. An answer that made it is returned, so no handle is
            %% left unseen in this heap; a reply the helper got and had not
            %% passed on dies with it, and its transaction is aborted.
            exit(Pid, kill),
            receive {'DOWN', Mon, process, Pid, _} -> ok end,
            unalias(Alias),
            receive
                {Alias, Answer} -> answer(Answer)
            after 0 ->
                    {error, timeout}
            end
    end.

%% The timed form of a direct call: with infinity as the plain call does;
%% with a finite timeout through call/2, so that a reply that comes late
%% dies with its helper.
direct(Call, infinity) ->
    Ref = make_ref(),
    ?DIRECT(Ref, Call(Ref));
direct(Call, Timeout) ->
    Queue = fun(Ref) ->
                    case Call(Ref) of
                        Ref -> ok;
                        Result -> {direct, Result}
                    end
            end,
    case call(Queue, Timeout) of
        {direct, Result} -> Result;
        Result -> Result
    end.

%% The helper's answer as the call's outcome: its result, or what it raised.
-spec answer(term()) -> term().
answer({raise, Class, Reason, Stack}) ->
    erlang:raise(Class, Reason, Stack);
answer(Result) ->
    Result.

proxy(Caller, Alias, Queue) ->
    Mon = monitor(process, Caller),
    Ref = make_ref(),
    Answer = try Queue(Ref) of
                 ok ->
                     receive
                         {vonak, Ref, Result} -> Result;
                         {'DOWN', Mon, process, _, _} -> exit(normal)
                     end;
                 Refused ->
                     Refused
             catch
                 Class:Reason:Stack -> {raise, Class, Reason, Stack}
             end,
    Alias ! {Alias, Answer}.
