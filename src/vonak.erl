%% @doc LMDB, the memory-mapped key-value store, for Erlang.
%%
%% Every open environment has a worker thread of its own. The functions
%% whose names begin with `nif_' are the native ones that this module calls
%% for you. Those that take a reference `Ref' as their first argument queue
%% their work for that thread and return `ok' at once; the outcome arrives
%% later as the message `{vonak, Ref, Result}'. For each of them this
%% module offers a synchronous call that makes the reference and waits for
%% the reply, with an optional timeout: for instance {@link env_open/2} and
%% {@link env_open/3}. All other functions do their work in the call and
%% return the result: on the calling scheduler thread. A direct write
%% ({@link put/3}, {@link put_new/3}, {@link delete/2}, {@link delete/3},
%% {@link drop/1}, {@link write/2}, {@link replace/3}, {@link pop/2},
%% {@link put_if/4}, {@link delete_range/3}) runs there only when it cannot take long (`no_sync' without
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
%%
%% A named database can carry an encoding of its keys and values
%% ({@link db_open/4}: `{key, term | uint64}', `{value, term}'): its handle
%% then takes and answers Erlang terms in every call, its cursors,
%% iterators, folds and batch operations included, and its keys sort in
%% term order. Such a handle is an Erlang term that wraps the plain one;
%% the `nif_' functions take only plain handles and raise `badarg' for it.
-module(vonak).

-on_load(init/0).
-compile([warn_missing_spec]).

-include("vonak_limits.hrl").

%% The waiting of a call (vonak_call), and a handle's encoding (vonak_coded):
%% a plain handle passes through the latter unchanged.
-import(vonak_call, [call/2, direct/2, held/2]).
-import(vonak_coded, [plain/1, key/3, keys/3, value/2, move/3, prefix/3, range/3, batch/3, wrap/2,
                      value_answer/2, many_answer/2, entry_answer/2, list_answer/2, read_answer/2,
                      iterator_options/2]).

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
-define(STRICT_MOVE(Op, Cur, Args, Position),
        case cursor_op_problem(Op, Cur) of
            none ->
                ok;
            Why__ ->
                erlang:error(badarg, Args, [{error_info, #{module => ?MODULE, cause => {Why__, Op},
                                                           argument => Position}}])
        end).

%% The native functions, in the library's table order; the stubs are in
%% one section below.
-define(NATIVE, [nif_env_open/3, env_close/1, nif_env_close_by_name/1, env_close_all/0,
         nif_db_open/4, nif_put/4, nif_put_new/4, nif_get/2, nif_delete/3, nif_delete/4, nif_drop/2,
         nif_async_put/4, nif_async_get/3, nif_update_put/5, nif_update_get/3,
         ro_txn_begin/1, nif_ro_txn_get/3, ro_txn_commit/1, ro_txn_abort/1,
         nif_ro_txn_cursor_open/2, nif_ro_txn_cursor_close/1, nif_ro_txn_cursor_get/2,
         nif_ro_txn_cursor_count/1, nif_ro_txn_cursor_next_n/3,
         nif_txn_begin/2, nif_txn_put/5, nif_txn_get/4, nif_txn_commit/2,
         nif_txn_abort/2, nif_txn_cursor_open/3, nif_txn_cursor_get/3,
         nif_txn_cursor_put/4, nif_txn_cursor_count/2, nif_txn_cursor_delete/3,
         nif_write/3, env_sync/1, env_info/1, env_stat/1, nif_db_stat/1,
         reader_check/1, reader_list/1, nif_env_copy/4,
         nif_env_set_map_size/3, nif_db_delete/2,
         nif_async_write/3, nif_txn_delete/4, nif_txn_delete/5, nif_txn_write/3, limits/0,
         env_list/0, commit_events/1, txn_adopt/1, self_waits/2, nif_map_grow/2, txn_full/1,
         nif_get_many/2, nif_ro_txn_get_many/3, nif_iterator/3, nif_iterator_next/1, nif_iterator_next/2,
         nif_iterator_close/1, nif_txn_iterator/4, nif_txn_iterator_next/3,
         nif_replace/4, nif_pop/3, nif_put_if/5, nif_delete_range/3, nif_delete_range/4,
         nif_subscribe/5, nif_unsubscribe/1,
         nif_key_encode/2, nif_key_decode/1, nif_value_decode/1]).
-nifs(?NATIVE).
-export(?NATIVE).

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
         transaction/2, transaction/3, read_transaction/2,
         get/2, ro_txn_get/3, ro_txn_cursor_open/2, ro_txn_cursor_close/1, ro_txn_cursor_get/2,
         ro_txn_cursor_count/1, ro_txn_cursor_next_n/3, db_stat/1,
         get_many/2, ro_txn_get_many/3, iterator/3, iterator_next/1, iterator_next/2, iterator_close/1,
         ro_txn_fold/5, txn_fold/5, replace/3, replace/4, pop/2, pop/3, put_if/4, put_if/5,
         delete_range/2, delete_range/3, delete_range/4]).

%% Change subscriptions.
-export([subscribe/2, unsubscribe/1]).
-export_type([sub/0, subscribe_option/0, change/0]).

-export_type([env/0, dbi/0, txn/0, cur/0, ro_txn/0, ro_cur/0, iterator/0, txn_iterator/0,
              env_flag/0, db_flag_name/0,
              env_option/0, db_flag/0, cursor_op/0, delete_flag/0,
              nif_env_option/0, nif_db_flag/0, nif_cursor_op/0, path/0,
              lmdb_error/0, closed/0, timeout_error/0, busy/0,
              batch_op/0, put_flag/0, stat/0, env_info/0, fold_option/0, step_op/0,
              reader/0, env_summary/0, copy_option/0,
              key/0, value/0, key_encoding/0, value_encoding/0]).

-opaque env() :: reference().
%% An open LMDB environment. Dropping every term of it (and of the handles
%% that depend on it) closes it.
-opaque dbi() :: reference() | vonak_coded:handle().
%% A database of an environment: a plain handle, or one with an encoding
%% (a term that wraps the plain one).
-opaque txn() :: reference().
%% A write transaction held open on the environment's worker.
-opaque cur() :: reference() | vonak_coded:handle().
%% A cursor inside a write transaction.
-opaque ro_txn() :: reference().
%% A read-only snapshot.
-opaque ro_cur() :: reference() | vonak_coded:handle().
%% A cursor inside a read-only snapshot.
-opaque iterator() :: reference() | vonak_coded:handle().
%% An iterator over a range of a database in a snapshot ({@link iterator/3}).
-opaque txn_iterator() :: reference().
%% An iterator over a range of a database in a write transaction, read on
%% the worker ({@link nif_txn_iterator/4}).

-type key_encoding() :: binary | term | uint64.
%% How a database's keys are stored: `binary' as they are; `term' any
%% Erlang term, through {@link vonak_key:encode/1} (exact mode), so that
%% the keys sort in term order; `uint64' an integer from 0 to 2^64-1 as 8
%% bytes big-endian, so that they sort in numeric order.
-type value_encoding() :: binary | term.
%% How a database's values are stored: `binary' as they are; `term' any
%% Erlang term, through `term_to_binary/2' (with `{minor_version, 2}' and
%% `deterministic', so that one term has one encoding for {@link put_if/4}
%% to compare) and `binary_to_term/1'.
-type key() :: binary() | term().
%% A key: a binary, or in a database with an encoding of its keys, a term
%% of that encoding.
-type value() :: binary() | term().
%% A value: a binary, or in a database with an encoding of its values, any
%% term.

-type env_flag() :: fixed_map | no_subdir | read_only | write_map | no_meta_sync
                  | no_sync | map_async | no_read_ahead | no_mem_init.
-type env_option() :: env_flag() | {env_flag(), boolean()}
                    | {map_size, 1..?MAX_MAP_SIZE} | {max_dbs, 0..?MAX_DBS}
                    | {max_readers, 1..?MAX_READERS} | {map_size_max, 1..?MAX_MAP_SIZE}
                    | {group_commit, boolean()} | {txn_warn_ms, 1..?MAX_TIMEOUT | infinity}
                    | create_dir | {create_dir, boolean() | 0..?MAX_DIR_MODE}.
%% Options of {@link env_open/2}; any other term raises `badarg'. A flag
%% may be written `{Flag, true}' too, and `{Flag, false}' leaves it out.
%% `{map_size_max, Bytes}' turns on automatic growth for the writes of this
%% handle: a single write (`put/3', `put_new/3', `delete/2', `drop/1',
%% {@link async_put/3}) or a batch ({@link write/2}) that fails with
%% `map_full' while no snapshot, copy or other write transaction of the
%% file is open doubles the map, up to `Bytes', and is tried once more.
%% Writes inside a transaction of {@link txn_begin/1} do not grow the map.
%% `max_dbs' is at most 2^25 ({@link limits/0}): LMDB adds its two own databases to
%% it in an unsigned int and sizes every transaction's tables, 61 bytes per
%% database, in an int, which overflow past about 35 million. Each
%% transaction pays for the whole table, so a large `max_dbs' makes every
%% call dearer. `{group_commit, false}' gives every queued write ({@link
%% async_put/3}, {@link async_write/2}) a transaction and a commit of its
%% own instead of sharing one with the writes queued beside it.
%% `{txn_warn_ms, N}' reports a write transaction of this handle held open
%% longer than `N' milliseconds with a `logger' warning and the telemetry
%% event `[vonak, txn, long]' ({@link vonak_events}); `infinity', the
%% default, reports none.
%% `create_dir' makes the directory (with `no_subdir', the directory of the
%% file) and the directories missing above it, on the worker before the
%% open, with mode 8#700, or with `{create_dir, Mode}' Mode (0 to 8#777),
%% less the process's umask as `mkdir' has it; a directory there already is
%% left as it is. Without it the directory must exist.
-type nif_env_option() :: env_option() | {map_size, non_neg_integer()}
                        | {max_dbs, non_neg_integer()} | {max_readers, non_neg_integer()}
                        | {map_size_max, non_neg_integer()}
                        | atom() | {atom(), term()}.
%% Options of {@link nif_env_open/3}; unknown atoms and pairs are ignored.
-type db_flag_name() :: create | dup_sort | reverse_key | reverse_dup | integer_key | dup_fixed | integer_dup.
-type db_flag() :: db_flag_name() | {db_flag_name(), boolean()}
                 | {key, key_encoding()} | {value, value_encoding()}.
%% Flags of {@link db_open/4}, LMDB's, and the encodings of a named
%% database's keys and values; any other term raises `badarg'.
%% Every flag but `create' is stored with the database, and so is the
%% encoding: an existing one is opened with the flags and the encoding it
%% has, or the open answers `incompatible'.
-type nif_db_flag() :: db_flag() | atom().
%% Flags of {@link nif_db_open/4}; unknown atoms are ignored.
-type delete_flag() :: all_dups | {all_dups, boolean()}.
%% Flags of {@link txn_cursor_delete/2}: `all_dups' deletes every value of
%% the key under the cursor in a `dup_sort' database (LMDB's
%% `MDB_NODUPDATA'), and is no different from `[]' in any other database.
%% {@link nif_txn_cursor_delete/3} ignores other atoms.
-type cursor_op() :: first | first_dup | get_current | last | last_dup | next
                   | next_dup | next_nodup | prev | prev_dup | prev_nodup
                   | {set, key()} | {set_range, key()}
                   | {get_both, key(), value()} | {get_both_range, key(), value()}.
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
%% A directory, or with `no_subdir' a file; 1 to `max_path' ({@link limits/0}) characters (an empty
%% path raises `badarg').
-type batch_op() :: {put, dbi(), key(), value()}
                  | {put, dbi(), key(), value(), [put_flag()]}
                  | {put_new, dbi(), key(), value()}
                  | {delete, dbi(), key()}
                  | {delete, dbi(), key(), value()}
                  | {drop, dbi()}.
%% One write of {@link write/2}. `{delete, Dbi, Key}' deletes every value
%% of `Key', `{delete, Dbi, Key, Value}' one value of a `dup_sort' key (in
%% a database without `dup_sort', the entry only if it holds `Value'); a
%% delete of what is not there is not a failure. `{drop, Dbi}' empties the
%% database and keeps it.
-type step_op() :: next | prev | next_dup | prev_dup | next_nodup | prev_nodup.
%% The moves of {@link ro_txn_cursor_next_n/3}.
-type fold_option() :: {start, key()} | {start_after, key()} | {stop, key()} | {prefix, binary() | term()}
                     | reverse | {reverse, boolean()} | {limit, non_neg_integer()}.
%% Options of {@link fold/5}, {@link ro_txn_fold/5}, {@link txn_fold/5} and
%% {@link iterator/3}. In a database of `term' keys, `{prefix, Pattern}'
%% takes a match pattern: the keys equal (`==') to it up to its first
%% variable (`` '_' '' or `` '$1' ''), which with the variables last are the
%% keys that match it ({@link vonak_key:prefix/1}); a database of `uint64'
%% keys takes none.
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
                      num_readers := non_neg_integer(), page_size := non_neg_integer(),
                      max_dbs := non_neg_integer(), used_bytes := non_neg_integer()}.
%% The environment's map (`map_size' bytes, `last_page' the highest page
%% number in use, `used_bytes' the bytes up to it), its last committed
%% transaction, its reader table (`num_readers' slots used so far, free ones
%% included, of `max_readers') and its `max_dbs'.
-type reader() :: #{pid := integer(), thread := non_neg_integer(), txn_id := pos_integer() | idle}.
%% A slot of the reader table in use: the operating-system process (`pid',
%% compare `os:getpid()') and thread of its reader, and the transaction it
%% reads; `idle' for a reader between transactions (LMDB keeps its slot).
-type env_summary() :: #{id := pos_integer(), path := binary(), flags := [env_flag()],
                         handles := pos_integer(), map_size := non_neg_integer(),
                         map_size_max := pos_integer() | none, used_bytes := non_neg_integer(),
                         file_size := non_neg_integer(), readers := non_neg_integer(),
                         max_readers := non_neg_integer(), queue := non_neg_integer(),
                         txn_queue := non_neg_integer(),
                         write_txn := none | #{pid := pid(), txn_id := pos_integer(),
                                               held_ms := non_neg_integer()},
                         txn_warn_ms := pos_integer() | infinity}.
%% One open environment, as {@link env_list/0} shows it. `id' tells apart
%% two handles of one path; `path' is the path it was opened with;
%% `handles' counts the handles of this VM that share its LMDB environment
%% (this one included). `used_bytes' of `map_size' are in use, in a data
%% file of `file_size' bytes. `readers' is the reader slots with a
%% transaction, of every process that has the file open, of `max_readers'.
%% `queue' and `txn_queue' are the calls waiting for the worker: in general,
%% and in the open write transaction. `write_txn' is that transaction: the
%% process that holds it, its id and how long it has been open.
-type copy_option() :: compact | {compact, boolean()} | {progress, pid() | {pid(), term()}}.
%% Options of {@link env_copy/3}.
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

%% A direct call without a timeout, in the calling process (as
%% vonak_call:direct/2 with infinity, without making a fun): Call answers
%% its result, or Ref when it handed the work to the worker, whose reply
%% then follows.
-define(DIRECT(Ref, Call),
        case Call of
            Ref -> receive {vonak, Ref, Result__} -> Result__ end;
            Result__ -> Result__
        end).

%% A fold reads the database in batches of an iterator, of the sizes of
%% its read-ahead; a fold that may stop early starts with small batches,
%% which grow, so that an early stop reads little past it.
-define(FOLD_BATCH, ?READ_AHEAD_MOST).
-define(FOLD_FIRST_BATCH, ?READ_AHEAD_FIRST).

%% Where a bad argument of a handle's encoding raises: the calling
%% function's name, its arguments, and the argument's position
%% (vonak_coded:bad_arg/2).
-define(AT(Args, Position), {?FUNCTION_NAME, Args, Position}).

-define(IS_TIMEOUT(T), (T =:= infinity orelse (is_integer(T) andalso T >= 0 andalso T =< ?MAX_TIMEOUT))).

%% --- native functions ------------------------------------------------------

%% @doc Opens the LMDB environment at `Path' on a new worker thread; replies
%% `{vonak, Ref, {ok, Env} | Error}'. `Path' is a latin-1 character list of
%% 1 to {@max_path} characters. A file already open in this VM (by device and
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
%% A value larger than {@dirty_read_bytes} is read on a dirty I/O scheduler. A key LMDB
%% could not store (empty, or longer than {@max_key_size} bytes) answers what a write
%% of it answers, the `bad_valsize' error term.
-spec nif_get(dbi(), binary()) -> {ok, binary()} | not_found | closed() | lmdb_error().
nif_get(_Dbi, _Key) -> ?NIF.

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
-spec nif_ro_txn_get(ro_txn(), dbi(), binary()) ->
          {ok, binary()} | not_found | closed() | lmdb_error().
nif_ro_txn_get(_RoTxn, _Dbi, _Key) -> ?NIF.

%% @doc Ends a read-only snapshot.
-spec ro_txn_commit(ro_txn()) -> ok | closed() | lmdb_error().
ro_txn_commit(_RoTxn) -> ?NIF.

%% @doc Ends a read-only snapshot.
-spec ro_txn_abort(ro_txn()) -> ok | closed().
ro_txn_abort(_RoTxn) -> ?NIF.

%% @doc Opens a cursor on a database in a read-only snapshot.
-spec nif_ro_txn_cursor_open(ro_txn(), dbi()) -> {ok, ro_cur()} | closed() | lmdb_error().
nif_ro_txn_cursor_open(_RoTxn, _Dbi) -> ?NIF.

%% @doc Closes a read-only cursor; closing it twice is fine.
-spec nif_ro_txn_cursor_close(ro_cur()) -> ok | closed().
nif_ro_txn_cursor_close(_RoCur) -> ?NIF.

%% @doc Moves a read-only cursor and reads where it lands. A term outside
%% the table of cursor operations moves to the first entry; {@link
%% ro_cursor_get/2} raises `badarg' instead.
-spec nif_ro_txn_cursor_get(ro_cur(), nif_cursor_op()) ->
          {ok, binary(), binary()} | not_found | closed() | lmdb_error().
nif_ro_txn_cursor_get(_RoCur, _Op) -> ?NIF.

%% @doc The number of values of the key under a read-only cursor, in a
%% `dup_sort' database: the key of the entry `get_current' reads (on a
%% write cursor that has just deleted, the entry that followed, where the
%% count lands it as `get_current' would). A
%% database without `dup_sort' answers LMDB's `incompatible' error term, a
%% cursor not placed yet `{error, {einval, _}}', and a cursor whose last
%% move did not land (it answered `not_found' or an error) `not_found',
%% where LMDB would count the key its search stopped at.
-spec nif_ro_txn_cursor_count(ro_cur()) -> {ok, pos_integer()} | not_found | closed() | lmdb_error().
nif_ro_txn_cursor_count(_RoCur) -> ?NIF.
%% @doc Moves a read-only cursor up to `N' times (1 to {@max_batch_moves}) with `Op'
%% and answers the entries it visited, in that order: `{ok, []}' once there
%% are no more. A call also stops early, after {@batch_max_entries} entries or about
%% {@batch_max_bytes} of keys and values, so that it stays short; call it again for
%% the rest. Keys and
%% values of up to 64 bytes are binaries of their own; larger ones are parts
%% of one binary per call, which stays in memory while any of them is
%% referenced (`binary:copy/1' detaches one that is kept long). An
%% unpositioned cursor starts at the first entry for `next' moves and at the
%% last for `prev' moves. A bad `Op' or `N' raises `badarg'.
-spec nif_ro_txn_cursor_next_n(ro_cur(), step_op(), 1..?MAX_BATCH_MOVES) ->
          {ok, [{binary(), binary()}]} | closed() | lmdb_error().
nif_ro_txn_cursor_next_n(_RoCur, _Op, _N) -> ?NIF.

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
-spec nif_db_stat(dbi()) -> {ok, stat()} | closed() | lmdb_error().
nif_db_stat(_Dbi) -> ?NIF.

%% @doc Frees the reader slots held by processes that have died (a VM
%% killed while it held snapshots), on a dirty I/O scheduler; answers how
%% many were freed.
-spec reader_check(env()) -> {ok, non_neg_integer()} | closed() | lmdb_error().
reader_check(_Env) -> ?NIF.

%% @doc The slots of the reader table in use, by any process that has the
%% file open, in table order: the facts of LMDB's own listing (`mdb_stat -r'
%% prints it as text), one map per slot. A slot whose reader has no
%% transaction open is marked `txn_id => idle'; one whose `pid' is not a
%% live process is stale, and {@link reader_check/1} frees it.
-spec reader_list(env()) -> {ok, [reader()]} | closed().
reader_list(_Env) -> ?NIF.

%% @doc Copies the environment, as of one snapshot, into `Path' while
%% readers and writers go on, on a dirty I/O scheduler; replies
%% `{vonak, Ref, ok | Error}'. `Path' is an empty directory that exists
%% (for an environment opened `no_subdir', a file that does not exist
%% yet). `compact' leaves out free pages and renumbers the rest, so the
%% copy is smaller after deletes but slower to make. `{progress, Pid}'
%% sends `Pid' (a local process) `{vonak_copy, Ref, BytesDone, BytesTotal}'
%% as the copy goes, and `{progress, {Pid, Tag}}' the same with `Tag' in
%% place of `Ref'; see {@link env_copy/3}. A copy that fails removes the
%% file it had begun. A close of the environment waits for a copy in
%% progress. Any other option raises `badarg'.
-spec nif_env_copy(reference(), env(), string(), [compact | {progress, pid() | {pid(), term()}}]) ->
          ok | closed().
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
%% and the longest path (`max_path' bytes); and the bounds of the calls,
%% which the docs quote: the largest `max_dir_mode' of `create_dir', the
%% moves a batch read takes (`max_batch_moves') and the entries and bytes
%% one reads at most (`batch_max_entries', `batch_max_bytes'), an
%% iterator's read-ahead (`read_ahead_first' growing to
%% `read_ahead_most'), the largest direct write on the calling scheduler
%% (`fast_write_bytes', `fast_write_parts'), the entries a direct
%% {@link delete_range/3} deletes there (`direct_range_entries'), and the
%% reads that go to a dirty scheduler past `dirty_read_bytes' or past
%% `get_many_fast_keys' keys.
-spec limits() -> #{max_dbs := pos_integer(), map_size := pos_integer(), max_readers := pos_integer(),
                    max_key_size := pos_integer(), max_path := pos_integer(),
                    max_dir_mode := pos_integer(), max_batch_moves := pos_integer(),
                    batch_max_entries := pos_integer(), batch_max_bytes := pos_integer(),
                    read_ahead_first := pos_integer(), read_ahead_most := pos_integer(),
                    fast_write_bytes := pos_integer(), fast_write_parts := pos_integer(),
                    direct_range_entries := pos_integer(), dirty_read_bytes := pos_integer(),
                    get_many_fast_keys := pos_integer()}.
limits() -> ?NIF.

%% @doc Every open environment of this VM, oldest first, each summed up in
%% one map ({@link env_summary()}): its path, its handles, its map and file,
%% its readers, the calls queued for its worker and its write transaction,
%% with the process that holds it. One that is being closed, or whose map
%% is lost, is left out. Handles are not in the answer: holding one would
%% keep its environment open. Runs on the calling scheduler, a few
%% microseconds per environment.
-spec env_list() -> [env_summary()].
env_list() -> ?NIF.

%% @doc Turns the commit events of every environment on or off: while on,
%% each commit sends one message to the process registered as
%% `vonak_events'. {@link vonak_events} calls it, on when the `telemetry'
%% application is present; with it off a commit costs one load of a flag.
-spec commit_events(boolean()) -> ok.
commit_events(_On) -> ?NIF.

%% @doc Makes the calling process the holder of the open write transaction
%% `Txn', the one {@link env_list/0} and the `txn_warn_ms' reports name.
%% The process of the call that began a transaction holds it; the timed
%% calls ({@link txn_begin/2}, {@link update_get/3}) begin it in a helper
%% process and call this for their caller.
-spec txn_adopt(txn()) -> ok | closed().
txn_adopt(_Txn) -> ?NIF.

%% @doc True when the calling process holds the write transaction of the
%% file of `Handle' (an environment or a database), so that a call it waits
%% for on `Handle' would wait for itself: any call on the environment whose
%% transaction it is, and one that writes (`Writes') on another handle of
%% the file. The waiting wrappers answer `{error, deadlock}' then, as the
%% direct writes do; the `nif_' calls queue as ever.
-spec self_waits(env() | dbi(), boolean()) -> boolean().
self_waits(_Handle, _Writes) -> ?NIF.

%% @doc Grows the map of `Env' as a queued write that found it full does,
%% after a write transaction held open met `map_full': from the size that
%% transaction had, up to `map_size_max'. Answered by message, `ok' when
%% the transaction may run again (the map grew, or grew since), else the
%% error term (`map_full' without `map_size_max' or at it).
-spec nif_map_grow(reference(), env()) -> ok | closed().
nif_map_grow(_Ref, _Env) -> ?NIF.

%% @doc True while `Txn' is open and one of its calls met a full map: every
%% later call and its commit answer `map_full' then. {@link transaction/3}
%% asks it when its fun raised.
-spec txn_full(txn()) -> boolean().
txn_full(_Txn) -> ?NIF.

%% @doc Reads every key of `Keys' in one read-only transaction, on the
%% calling scheduler, and answers what {@link nif_get/2} answers for each,
%% in order. A list of more than {@get_many_fast_keys} keys, or one whose values come to
%% more than {@batch_max_bytes} or hold one larger than {@dirty_read_bytes}, is read on a dirty I/O
%% scheduler. A list that is not one of binaries raises `badarg'.
-spec nif_get_many(dbi(), [binary()]) -> [{ok, binary()} | not_found | lmdb_error()] | closed() | lmdb_error().
nif_get_many(_Dbi, _Keys) -> ?NIF.

%% @doc As {@link nif_get_many/2}, in the snapshot.
-spec nif_ro_txn_get_many(ro_txn(), dbi(), [binary()]) ->
          [{ok, binary()} | not_found | lmdb_error()] | closed() | lmdb_error().
nif_ro_txn_get_many(_RoTxn, _Dbi, _Keys) -> ?NIF.

%% @doc Opens an iterator over a range of the database in the snapshot: a
%% cursor, and the range `Options' name as {@link fold/5}'s do (binaries;
%% unknown atoms and pairs are ignored, other terms raise `badarg'). It is
%% read with {@link nif_iterator_next/1} and {@link nif_iterator_next/2}, and lives until it is closed,
%% collected, or its snapshot or environment ends. With `{key, term |
%% uint64}' and `{value, term}' among the options, as a database with an
%% encoding has them, its entries come back decoded as that database's
%% handle answers them; where the native codec declines an entry of a
%% batch (a term it leaves to {@link vonak_key}, bytes no encoding gives),
%% or the batch holds more than 64 KiB of term values, the batch comes back
%% as its stored bytes, `{encoded, Key, Value}' or `{encoded, Entries}' in
%% place of `{ok, ...}'.
-spec nif_iterator(ro_txn(), dbi(), [fold_option() | atom() | {atom(), term()}]) ->
          {ok, iterator()} | closed() | lmdb_error().
nif_iterator(_RoTxn, _Dbi, _Options) -> ?NIF.

%% @doc The next entry of the iterator's range, or `done' once there is
%% none. The entries are read ahead in batches ({@read_ahead_first}, then twice as many each
%% time up to {@read_ahead_most}), which later calls answer one at a time. The closed
%% handle terms of a cursor: `{error, cur_closed}' once the iterator is
%% closed, `{error, txn_closed}' once its snapshot has ended.
-spec nif_iterator_next(iterator()) ->
          {ok, binary() | term(), binary() | term()} | {encoded, binary(), binary()} | done | closed() | lmdb_error().
nif_iterator_next(_It) -> ?NIF.

%% @doc Up to `N' (1 to {@max_batch_moves}) next entries of the iterator's range, in
%% order: never an empty list, `done' once there is none. A call answers
%% what it has read ahead for {@link nif_iterator_next/1} first, and reads
%% at most {@batch_max_entries} entries or about {@batch_max_bytes}, as {@link
%% nif_ro_txn_cursor_next_n/3} does.
-spec nif_iterator_next(iterator(), 1..?MAX_BATCH_MOVES) ->
          {ok | encoded, [{binary() | term(), binary() | term()}, ...]} | done | closed() | lmdb_error().
nif_iterator_next(_It, _N) -> ?NIF.

%% @doc Closes the iterator's cursor; closing it twice is fine.
-spec nif_iterator_close(iterator()) -> ok | closed().
nif_iterator_close(_It) -> ?NIF.

%% @doc Queues the open of an iterator over a range of the database in the
%% write transaction (`Options' as for {@link nif_iterator/3}); replies
%% `{ok, TxnIt} | Error'. The iterator is read with {@link
%% nif_txn_iterator_next/3} while the transaction is open.
-spec nif_txn_iterator(reference(), txn(), dbi(), [fold_option() | atom() | {atom(), term()}]) -> ok | closed().
nif_txn_iterator(_Ref, _Txn, _Dbi, _Options) -> ?NIF.

%% @doc Queues the read of up to `N' (1 to {@max_batch_moves}; at most {@batch_max_entries} are read)
%% next entries of the iterator's range in its write transaction, as the
%% transaction is then, its own writes included; replies
%% `{ok, [{Key, Value}, ...]} | done | Error'.
-spec nif_txn_iterator_next(reference(), txn_iterator(), 1..?MAX_BATCH_MOVES) -> ok | closed().
nif_txn_iterator_next(_Ref, _TxnIt, _N) -> ?NIF.

%% @doc As {@link nif_put/4}, storing `Value' under `Key' and answering what
%% was there: `{ok, Old}' or `not_found'.
-spec nif_replace(reference(), dbi(), binary(), binary()) ->
          {ok, binary()} | not_found | reference() | closed() | lmdb_error().
nif_replace(_Ref, _Dbi, _Key, _Value) -> ?NIF.

%% @doc As {@link nif_put/4}, deleting `Key' and answering its value:
%% `{ok, Value}' or `not_found'.
-spec nif_pop(reference(), dbi(), binary()) -> {ok, binary()} | not_found | reference() | closed() | lmdb_error().
nif_pop(_Ref, _Dbi, _Key) -> ?NIF.

%% @doc As {@link nif_put/4}, storing `New' under `Key' only where it holds
%% `Expected', byte for byte: `ok', `{mismatch, Current}' or `not_found'.
-spec nif_put_if(reference(), dbi(), binary(), binary(), binary()) ->
          ok | {mismatch, binary()} | not_found | reference() | closed() | lmdb_error().
nif_put_if(_Ref, _Dbi, _Key, _Expected, _New) -> ?NIF.

%% @doc As {@link nif_put/4}, deleting the keys from `Start' up to `Stop',
%% left out, and answering `{ok, Count}'; see {@link delete_range/3}.
-spec nif_delete_range(reference(), dbi(), binary(), binary()) ->
          {ok, non_neg_integer()} | reference() | closed() | lmdb_error().
nif_delete_range(_Ref, _Dbi, _Start, _Stop) -> ?NIF.

%% @doc As {@link nif_delete_range/4}, deleting the keys that begin with
%% `Prefix'.
-spec nif_delete_range(reference(), dbi(), {prefix, binary()}) ->
          {ok, non_neg_integer()} | reference() | closed() | lmdb_error().
nif_delete_range(_Ref, _Dbi, _Prefix) -> ?NIF.

%% @doc The key encoding of `Term' made by {@link vonak_key:encode/2} in
%% native code, for the terms most keys are made of; raises `badarg' for
%% any other (a bignum, a reference, fun, port or pid, a bitstring of a
%% partial byte, an atom beyond Latin-1, an encoding beyond 1,024 bytes),
%% which vonak_key encodes or refuses.
-spec nif_key_encode(term(), vonak_key:mode()) -> binary().
nif_key_encode(_Term, _Mode) -> ?NIF.

%% @doc The term of a key encoding, as {@link vonak_key:decode/1} gives
%% it, in native code; raises `badarg' for bytes it does not take (no
%% encoding, or one of a term {@link nif_key_encode/2} declines), which
%% vonak_key decodes or refuses.
-spec nif_key_decode(binary()) -> term().
nif_key_decode(_Bin) -> ?NIF.

%% @doc `binary_to_term/1' of a value of a database of term values, in
%% native code as the reads of many entries decode them; raises `badarg'
%% for bytes `binary_to_term/1' refuses, and declines (`badarg' too) a
%% compressed term and more than 64 KiB, which the Erlang side decodes.
-spec nif_value_decode(binary()) -> term().
nif_value_decode(_Bin) -> ?NIF.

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

%% @doc A hot backup into `Path', an empty directory that exists. The
%% options:
%% <ul>
%% <li>`compact' (or `{compact, true}'): free pages are left out;</li>
%% <li>`{progress, Pid}': the local process `Pid' is sent
%% `{vonak_copy, Ref, BytesDone, BytesTotal}' as the copy goes: at its start
%% (`BytesDone' 0), each time another 1 MiB or 1 % of the estimate
%% (whichever is more) has been written, and at its end, before this call
%% returns, where `BytesDone' and
%% `BytesTotal' are both the size of the copy; `Ref' is a reference of
%% this call's own. `BytesTotal' is an estimate until then: the pages in
%% use when the copy began (for a compact copy more than it writes),
%% raised to `BytesDone' if that passes it. A copy that fails sends no
%% last report;</li>
%% <li>`{progress, {Pid, Tag}}': the same, with `Tag' in place of `Ref', for
%% a caller that matches on it: `Tag = make_ref()' before the call.</li>
%% </ul>
%% Any other term raises `badarg'. A copy with progress reports has LMDB
%% write into a pipe that the copying call empties into the file, which
%% costs some CPU time beside the disk's. See {@link nif_env_copy/4}. The
%% copy is a plain LMDB environment: open it with {@link env_open/2} to
%% restore. Its end is the telemetry event `[vonak, copy, stop]'
%% ({@link vonak_events}).
-spec env_copy(env(), path(), [copy_option()]) -> ok | closed() | lmdb_error().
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
    D = plain(Dbi),
    call(fun(Ref) -> nif_db_delete(Ref, D) end, Timeout);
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
%%
%% A named database may carry an encoding: `{key, term}' (any term, in
%% term order, through {@link vonak_key:encode/1}), `{key, uint64}' (an
%% integer from 0 to 2^64-1, in numeric order), `{value, term}' (any
%% term); `binary', the default, is the bytes as they are. The handle then
%% takes and answers terms in every call (see {@link key_encoding()} and
%% {@link value_encoding()}). The encoding is chosen when the open makes
%% the database, and recorded with it in the same transaction, in the
%% unnamed database under the key of a zero byte and the database's name
%% (which no database's name can be); a later open that asks for another
%% (leaving the options out asks for `binary') answers
%% `{error, {incompatible, Text}}', as for other flags, and {@link
%% db_delete/1} removes the record with the database. A name of {@max_key_size} bytes
%% leaves no room for the record's key: such a database cannot take an
%% encoding. The unnamed database takes none (its keys are the named
%% databases' names): asking raises `badarg'.
%%
%% LMDB's key limit of {@max_key_size} bytes holds for the encoded key: a `term' key's
%% encoding ({@link vonak_key}) is at most {@max_key_size} bytes (an integer takes 2 to
%% 10 bytes, an atom or a binary its length plus 3, a tuple 2 bytes plus
%% its elements, a list of ASCII characters 3 bytes a character, plus a
%% byte per eight numbers), and a larger one answers the `bad_valsize'
%% error term of any key too large. {@link vonak_key:validate/1} tells
%% before a write whether a term fits.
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
    KeyEnc = proplists:get_value(key, lists:reverse(Fl), binary),
    ValueEnc = proplists:get_value(value, lists:reverse(Fl), binary),
    Plain = KeyEnc =:= binary andalso ValueEnc =:= binary,
    N =:= <<>> andalso not Plain andalso
        erlang:error(badarg, [Env, Name, Flags, Timeout],
                     [{error_info, #{module => ?MODULE, cause => {unnamed_encoding, Flags}, argument => 3}}]),
    case call(fun(Ref) -> nif_db_open(Ref, Env, N, Fl) end, Timeout) of
        {ok, Dbi} ->
            {ok, vonak_coded:new(Dbi, KeyEnc, ValueEnc)};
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
%% once that commit is done, which this call waits for (it is synchronous;
%% only its work is queued); a put that fails on its own leaves the others
%% applied.
-spec async_put(dbi(), key(), value()) -> ok | closed() | lmdb_error().
async_put(Dbi, Key, Value) ->
    async_put(Dbi, Key, Value, infinity).

%% @doc As {@link async_put/3}, waiting at most `Timeout' milliseconds.
-spec async_put(dbi(), key(), value(), timeout()) ->
          ok | closed() | lmdb_error() | timeout_error().
async_put(Dbi, Key, Value, Timeout) when ?IS_TIMEOUT(Timeout) ->
    {D, K, V} = {plain(Dbi), key(Dbi, Key, ?AT([Dbi, Key, Value, Timeout], 2)), value(Dbi, Value)},
    unless_self_waits(D, true, fun() -> call(fun(Ref) -> nif_async_put(Ref, D, K, V) end, Timeout) end);
async_put(Dbi, Key, Value, Timeout) ->
    ?BAD_TIMEOUT([Dbi, Key, Value, Timeout]).

%% --- direct writes ----------------------------------------------------------------

%% @doc Stores `Value' under `Key' in a write transaction of its own. It
%% runs on the calling scheduler when that cannot take long (`no_sync'
%% without `write_map', at most {@fast_write_bytes}, the writer free, no other OS
%% process with the file open, no copy running); otherwise the
%% environment's worker runs it, where it may share its commit with other
%% queued writes, and the call waits for the reply. A process that holds a
%% write transaction of the environment waits here until that transaction
%% ends, which it must end itself: use a timeout ({@link put/4}), or write
%% inside the transaction. With a full map and `{map_size_max, Bytes}', the
%% map grows and the put runs once more.
-spec put(dbi(), key(), value()) -> ok | closed() | lmdb_error().
put(Dbi, Key, Value) ->
    Ref = make_ref(),
    ?DIRECT(Ref, nif_put(Ref, plain(Dbi), key(Dbi, Key, ?AT([Dbi, Key, Value], 2)), value(Dbi, Value))).

%% @doc As {@link put/3}, waiting at most `Timeout' milliseconds for a
%% write the worker runs; on `{error, timeout}' it may still be applied.
%% With `0' the put answers when it could run at once on a scheduler, and
%% `{error, timeout}' when it had to go to the worker.
-spec put(dbi(), key(), value(), timeout()) -> ok | closed() | lmdb_error() | timeout_error().
put(Dbi, Key, Value, Timeout) when ?IS_TIMEOUT(Timeout) ->
    {D, K, V} = {plain(Dbi), key(Dbi, Key, ?AT([Dbi, Key, Value, Timeout], 2)), value(Dbi, Value)},
    direct(D, fun(Ref) -> nif_put(Ref, D, K, V) end, Timeout);
put(Dbi, Key, Value, Timeout) ->
    ?BAD_TIMEOUT([Dbi, Key, Value, Timeout]).

%% @doc Stores `Value' under `Key' only if `Key' is absent; where {@link
%% put/3} runs.
-spec put_new(dbi(), key(), value()) -> ok | exists | closed() | lmdb_error().
put_new(Dbi, Key, Value) ->
    Ref = make_ref(),
    ?DIRECT(Ref, nif_put_new(Ref, plain(Dbi), key(Dbi, Key, ?AT([Dbi, Key, Value], 2)), value(Dbi, Value))).

%% @doc As {@link put_new/3}, waiting at most `Timeout' milliseconds.
-spec put_new(dbi(), key(), value(), timeout()) -> ok | exists | closed() | lmdb_error() | timeout_error().
put_new(Dbi, Key, Value, Timeout) when ?IS_TIMEOUT(Timeout) ->
    {D, K, V} = {plain(Dbi), key(Dbi, Key, ?AT([Dbi, Key, Value, Timeout], 2)), value(Dbi, Value)},
    direct(D, fun(Ref) -> nif_put_new(Ref, D, K, V) end, Timeout);
put_new(Dbi, Key, Value, Timeout) ->
    ?BAD_TIMEOUT([Dbi, Key, Value, Timeout]).

%% @doc Deletes `Key' (every value of it in a `dup_sort' database), where
%% {@link put/3} runs. `Key' may be an iolist. There is no timed form of
%% this delete: `delete/3' is the delete of one value, so a timeout goes
%% with the value form, {@link delete/4}.
-spec delete(dbi(), key() | iodata()) -> ok | not_found | closed() | lmdb_error().
delete(Dbi, Key) ->
    Ref = make_ref(),
    ?DIRECT(Ref, nif_delete(Ref, plain(Dbi), key(Dbi, Key, ?AT([Dbi, Key], 2)))).

%% @doc Deletes the one pair `Key', `Value', where {@link put/3} runs: in a
%% `dup_sort' database that value of `Key' and no other; in any other
%% database `Key' only when it holds exactly `Value'. Answers `not_found'
%% when the pair is not there. `Key' and `Value' may be iolists.
-spec delete(dbi(), key() | iodata(), value() | iodata()) -> ok | not_found | closed() | lmdb_error().
delete(Dbi, Key, Value) ->
    Ref = make_ref(),
    ?DIRECT(Ref, nif_delete(Ref, plain(Dbi), key(Dbi, Key, ?AT([Dbi, Key, Value], 2)), value(Dbi, Value))).

%% @doc As {@link delete/3}, waiting at most `Timeout' milliseconds.
-spec delete(dbi(), key() | iodata(), value() | iodata(), timeout()) -> ok | not_found | closed() | lmdb_error() | timeout_error().
delete(Dbi, Key, Value, Timeout) when ?IS_TIMEOUT(Timeout) ->
    {D, K, V} = {plain(Dbi), key(Dbi, Key, ?AT([Dbi, Key, Value, Timeout], 2)), value(Dbi, Value)},
    direct(D, fun(Ref) -> nif_delete(Ref, D, K, V) end, Timeout);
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
    D = plain(Dbi),
    direct(D, fun(Ref) -> nif_drop(Ref, D) end, Timeout);
drop(Dbi, Timeout) ->
    ?BAD_TIMEOUT([Dbi, Timeout]).

%% @doc Applies `Ops' in one write transaction and commits it, where
%% {@link put/3} runs (on the calling scheduler at most {@fast_write_parts} operations and
%% {@fast_write_bytes}, with no `drop'): all or nothing. Answers `ok' when every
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
    ?DIRECT(Ref, batch(fun(Plain) -> nif_write(Ref, Env, Plain) end, Ops, ?AT([Env, Ops], 2))).

%% @doc As {@link write/2}, waiting at most `Timeout' milliseconds; on
%% `{error, timeout}' the batch may still be applied.
-spec write(env(), [batch_op()], timeout()) ->
          ok | {error, {pos_integer(), exists | {atom(), string()}}} | closed() | lmdb_error() | timeout_error().
write(Env, Ops, Timeout) when ?IS_TIMEOUT(Timeout) ->
    direct(Env, fun(Ref) -> batch(fun(Plain) -> nif_write(Ref, Env, Plain) end, Ops, ?AT([Env, Ops, Timeout], 2)) end, Timeout);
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
    Queue = fun(Ref) -> batch(fun(Plain) -> nif_async_write(Ref, Env, Plain) end, Ops, ?AT([Env, Ops, Timeout], 2)) end,
    unless_self_waits(Env, true, fun() -> call(Queue, Timeout) end);
async_write(Env, Ops, Timeout) ->
    ?BAD_TIMEOUT([Env, Ops, Timeout]).

%% @doc Reads `Key' on the environment's worker, in order with the queued
%% writes, in a read-only transaction there, and waits for the answer: the
%% call is synchronous; only its work is queued.
-spec async_get(dbi(), key()) -> {ok, value()} | not_found | closed() | lmdb_error().
async_get(Dbi, Key) ->
    async_get(Dbi, Key, infinity).

%% @doc As {@link async_get/2}, waiting at most `Timeout' milliseconds.
-spec async_get(dbi(), key(), timeout()) ->
          {ok, value()} | not_found | closed() | lmdb_error() | timeout_error().
async_get(Dbi, Key, Timeout) when ?IS_TIMEOUT(Timeout) ->
    {D, K} = {plain(Dbi), key(Dbi, Key, ?AT([Dbi, Key, Timeout], 2))},
    value_answer(Dbi, unless_self_waits(D, false, fun() -> call(fun(Ref) -> nif_async_get(Ref, D, K) end, Timeout) end));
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
    unless_self_waits(Env, true, fun() -> held(call(fun(Ref) -> nif_txn_begin(Ref, Env) end, Timeout), Timeout) end);
txn_begin(Env, Timeout) ->
    ?BAD_TIMEOUT([Env, Timeout]).

%% @doc Stores `Value' under `Key' in the write transaction.
-spec txn_put(txn(), dbi(), key(), value()) -> ok | closed() | lmdb_error().
txn_put(Txn, Dbi, Key, Value) ->
    txn_put(Txn, Dbi, Key, Value, infinity).

%% @doc As {@link txn_put/4}, waiting at most `Timeout' milliseconds.
-spec txn_put(txn(), dbi(), key(), value(), timeout()) ->
          ok | closed() | lmdb_error() | timeout_error().
txn_put(Txn, Dbi, Key, Value, Timeout) when ?IS_TIMEOUT(Timeout) ->
    {D, K, V} = {plain(Dbi), key(Dbi, Key, ?AT([Txn, Dbi, Key, Value, Timeout], 3)), value(Dbi, Value)},
    call(fun(Ref) -> nif_txn_put(Ref, Txn, D, K, V) end, Timeout);
txn_put(Txn, Dbi, Key, Value, Timeout) ->
    ?BAD_TIMEOUT([Txn, Dbi, Key, Value, Timeout]).

%% @doc Reads `Key' in the write transaction; sees its own writes.
-spec txn_get(txn(), dbi(), key()) -> {ok, value()} | not_found | closed() | lmdb_error().
txn_get(Txn, Dbi, Key) ->
    txn_get(Txn, Dbi, Key, infinity).

%% @doc As {@link txn_get/3}, waiting at most `Timeout' milliseconds.
-spec txn_get(txn(), dbi(), key(), timeout()) ->
          {ok, value()} | not_found | closed() | lmdb_error() | timeout_error().
txn_get(Txn, Dbi, Key, Timeout) when ?IS_TIMEOUT(Timeout) ->
    {D, K} = {plain(Dbi), key(Dbi, Key, ?AT([Txn, Dbi, Key, Timeout], 3))},
    value_answer(Dbi, call(fun(Ref) -> nif_txn_get(Ref, Txn, D, K) end, Timeout));
txn_get(Txn, Dbi, Key, Timeout) ->
    ?BAD_TIMEOUT([Txn, Dbi, Key, Timeout]).

%% @doc Deletes every value of `Key' in the write transaction; `not_found'
%% when it is not there. There is no timed form of this delete:
%% `txn_delete/4' is the delete of one value, so a timeout goes with the
%% value form, {@link txn_delete/5}.
-spec txn_delete(txn(), dbi(), key()) -> ok | not_found | closed() | lmdb_error().
txn_delete(Txn, Dbi, Key) ->
    {D, K} = {plain(Dbi), key(Dbi, Key, ?AT([Txn, Dbi, Key], 3))},
    call(fun(Ref) -> nif_txn_delete(Ref, Txn, D, K) end, infinity).

%% @doc Deletes the one value `Value' of `Key' in the write transaction
%% (of a `dup_sort' database; in any other, the entry if it holds `Value');
%% `not_found' when the pair is not there.
-spec txn_delete(txn(), dbi(), key(), value()) -> ok | not_found | closed() | lmdb_error().
txn_delete(Txn, Dbi, Key, Value) ->
    txn_delete(Txn, Dbi, Key, Value, infinity).

%% @doc As {@link txn_delete/4}, waiting at most `Timeout' milliseconds.
-spec txn_delete(txn(), dbi(), key(), value(), timeout()) ->
          ok | not_found | closed() | lmdb_error() | timeout_error().
txn_delete(Txn, Dbi, Key, Value, Timeout) when ?IS_TIMEOUT(Timeout) ->
    {D, K, V} = {plain(Dbi), key(Dbi, Key, ?AT([Txn, Dbi, Key, Value, Timeout], 3)), value(Dbi, Value)},
    call(fun(Ref) -> nif_txn_delete(Ref, Txn, D, K, V) end, Timeout);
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
    call(fun(Ref) -> batch(fun(Plain) -> nif_txn_write(Ref, Txn, Plain) end, Ops, ?AT([Txn, Ops, Timeout], 2)) end,
         Timeout);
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
    ended_in_fun(Txn, commit, call(fun(Ref) -> nif_txn_commit(Ref, Txn) end, Timeout));
txn_commit(Txn, Timeout) ->
    ?BAD_TIMEOUT([Txn, Timeout]).

%% @doc Aborts the write transaction; none of its writes are kept.
-spec txn_abort(txn()) -> ok | closed().
txn_abort(Txn) ->
    txn_abort(Txn, infinity).

%% @doc As {@link txn_abort/1}, waiting at most `Timeout' milliseconds.
-spec txn_abort(txn(), timeout()) -> ok | closed() | timeout_error().
txn_abort(Txn, Timeout) when ?IS_TIMEOUT(Timeout) ->
    ended_in_fun(Txn, abort, call(fun(Ref) -> nif_txn_abort(Ref, Txn) end, Timeout));
txn_abort(Txn, Timeout) ->
    ?BAD_TIMEOUT([Txn, Timeout]).

%% A direct call on Handle: the native call refuses to hand its work to the
%% worker for the holder of the file's write transaction, but with a
%% finite timeout it runs in a helper, so the caller asks first.
direct(_Handle, Call, infinity) ->
    direct(Call, infinity);
direct(Handle, Call, Timeout) ->
    unless_self_waits(Handle, true, fun() -> direct(Call, Timeout) end).

%% A queued call the caller waits for, unless it would wait for itself.
unless_self_waits(Handle, Writes, Call) ->
    case self_waits(Handle, Writes) of
        true -> {error, deadlock};
        false -> Call()
    end.

%% The end of a transaction that transaction/3 gave its fun, by the fun
%% itself, kept for transaction/3 to answer: a commit ends the transaction
%% whatever it answers, but for the closed-handle terms and a timeout.
ended_in_fun(Txn, How, Answer) ->
    Key = {?MODULE, fun_txn, Txn},
    case get(Key) of
        open ->
            case {How, Answer} of
                {_, {error, Closed}} when Closed =:= txn_closed; Closed =:= env_closed; Closed =:= timeout -> ok;
                {commit, ok} -> put(Key, committed);
                {commit, Error} -> put(Key, {failed, Error});
                {abort, _} -> put(Key, aborted)
            end;
        _ ->
            ok
    end,
    Answer.

%% @doc Opens a cursor in the write transaction; it lives as long as the
%% transaction is open.
-spec txn_cursor_open(txn(), dbi()) -> {ok, cur()} | closed() | lmdb_error().
txn_cursor_open(Txn, Dbi) ->
    txn_cursor_open(Txn, Dbi, infinity).

%% @doc As {@link txn_cursor_open/2}, waiting at most `Timeout' milliseconds.
-spec txn_cursor_open(txn(), dbi(), timeout()) ->
          {ok, cur()} | closed() | lmdb_error() | timeout_error().
txn_cursor_open(Txn, Dbi, Timeout) when ?IS_TIMEOUT(Timeout) ->
    D = plain(Dbi),
    wrap(Dbi, call(fun(Ref) -> nif_txn_cursor_open(Ref, Txn, D) end, Timeout));
txn_cursor_open(Txn, Dbi, Timeout) ->
    ?BAD_TIMEOUT([Txn, Dbi, Timeout]).

%% @doc Moves a write-transaction cursor and reads where it lands. A term
%% outside the table of cursor moves raises `badarg'.
-spec txn_cursor_get(cur(), cursor_op()) ->
          {ok, key(), value()} | not_found | closed() | lmdb_error().
txn_cursor_get(Cur, Op) ->
    txn_cursor_get(Cur, Op, infinity).

%% @doc As {@link txn_cursor_get/2}, waiting at most `Timeout' milliseconds.
-spec txn_cursor_get(cur(), cursor_op(), timeout()) ->
          {ok, key(), value()} | not_found | closed() | lmdb_error() | timeout_error().
txn_cursor_get(Cur, Op, Timeout) when ?IS_TIMEOUT(Timeout) ->
    ?STRICT_MOVE(Op, Cur, [Cur, Op, Timeout], 2),
    {C, Move} = {plain(Cur), move(Cur, Op, ?AT([Cur, Op, Timeout], 2))},
    entry_answer(Cur, call(fun(Ref) -> nif_txn_cursor_get(Ref, C, Move) end, Timeout));
txn_cursor_get(Cur, Op, Timeout) ->
    ?BAD_TIMEOUT([Cur, Op, Timeout]).

%% @doc Stores `Value' under `Key' through a write-transaction cursor.
-spec txn_cursor_put(cur(), key(), value()) -> ok | closed() | lmdb_error().
txn_cursor_put(Cur, Key, Value) ->
    txn_cursor_put(Cur, Key, Value, infinity).

%% @doc As {@link txn_cursor_put/3}, waiting at most `Timeout' milliseconds.
-spec txn_cursor_put(cur(), key(), value(), timeout()) ->
          ok | closed() | lmdb_error() | timeout_error().
txn_cursor_put(Cur, Key, Value, Timeout) when ?IS_TIMEOUT(Timeout) ->
    {C, K, V} = {plain(Cur), key(Cur, Key, ?AT([Cur, Key, Value, Timeout], 2)), value(Cur, Value)},
    call(fun(Ref) -> nif_txn_cursor_put(Ref, C, K, V) end, Timeout);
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
    C = plain(Cur),
    call(fun(Ref) -> nif_txn_cursor_count(Ref, C) end, Timeout);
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
    C = plain(Cur),
    call(fun(Ref) -> nif_txn_cursor_delete(Ref, C, Fl) end, Timeout);
txn_cursor_delete(Cur, Flags, Timeout) ->
    ?BAD_TIMEOUT([Cur, Flags, Timeout]).

%% @doc Reads `Key' in a new write transaction and, when it exists, keeps
%% the transaction open for {@link update_put/4}: no other writer of the
%% environment runs in between.
-spec update_get(dbi(), key()) -> {ok, value(), txn()} | not_found | closed() | lmdb_error().
update_get(Dbi, Key) ->
    update_get(Dbi, Key, infinity).

%% @doc As {@link update_get/2}, waiting at most `Timeout' milliseconds. A
%% transaction granted just as the timeout runs out is returned; one granted
%% later is aborted, and never holds the writer for nobody.
-spec update_get(dbi(), key(), timeout()) ->
          {ok, value(), txn()} | not_found | closed() | lmdb_error() | timeout_error().
update_get(Dbi, Key, Timeout) when ?IS_TIMEOUT(Timeout) ->
    {D, K} = {plain(Dbi), key(Dbi, Key, ?AT([Dbi, Key, Timeout], 2))},
    value_answer(Dbi, unless_self_waits(D, true, fun() ->
                                                     held(call(fun(Ref) -> nif_update_get(Ref, D, K) end, Timeout), Timeout)
                                             end));
update_get(Dbi, Key, Timeout) ->
    ?BAD_TIMEOUT([Dbi, Key, Timeout]).

%% @doc Stores `Value' under `Key' in the open transaction and commits it.
-spec update_put(txn(), dbi(), key(), value()) -> ok | closed() | lmdb_error().
update_put(Txn, Dbi, Key, Value) ->
    update_put(Txn, Dbi, Key, Value, infinity).

%% @doc As {@link update_put/4}, waiting at most `Timeout' milliseconds.
%% On `{error, timeout}' the commit may still happen.
-spec update_put(txn(), dbi(), key(), value(), timeout()) ->
          ok | closed() | lmdb_error() | timeout_error().
update_put(Txn, Dbi, Key, Value, Timeout) when ?IS_TIMEOUT(Timeout) ->
    {D, K, V} = {plain(Dbi), key(Dbi, Key, ?AT([Txn, Dbi, Key, Value, Timeout], 3)), value(Dbi, Value)},
    call(fun(Ref) -> nif_update_put(Ref, Txn, D, K, V) end, Timeout);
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
%% writer until that process lets go of the term and is collected. A `Fun'
%% that ends `Txn' itself (in the calling process) gets what it did:
%% `{ok, Result}' after its own commit, `{error, {aborted, txn_abort}}'
%% after its own abort, its commit's error term after a failed one.
%% `{error, timeout}' when the writer was not granted in time; `Fun' is not
%% called then. With `{map_size_max, Bytes}', a transaction that meets a
%% full map (its commit answers `map_full', as does every call in it after
%% the one that met it) is aborted, the map grows as the direct writes grow
%% it, and `Fun' runs again in a new transaction: so `Fun' may run more
%% than once, at most once more for each doubling of the map up to
%% `map_size_max' ({@txn_runs_max} runs in all at the very most).
-spec transaction(env(), fun((txn()) -> Result), timeout()) ->
          {ok, Result} | {error, {aborted, term()}} | closed() | lmdb_error() | timeout_error()
              when Result :: term().
transaction(Env, Fun, Timeout) when is_function(Fun, 1), ?IS_TIMEOUT(Timeout) ->
    transaction(Env, Fun, Timeout, ?TXN_RUNS_MAX);
transaction(Env, Fun, Timeout) when is_function(Fun, 1) ->
    ?BAD_TIMEOUT([Env, Fun, Timeout]);
transaction(Env, Fun, Timeout) ->
    erlang:error(badarg, [Env, Fun, Timeout]).

%% A transaction that met a full map (its commit answered so, or its fun
%% raised after a call did) runs again once the map grew.
transaction(Env, Fun, Timeout, Runs) ->
    Answer = transaction_once(Env, Fun, Timeout),
    Full = case Answer of
               {error, {map_full, _}} -> true;
               {raised, _, _, _, MetFull} -> MetFull;
               _ -> false
           end,
    Grown = Full andalso Runs > 1 andalso call(fun(Ref) -> nif_map_grow(Ref, Env) end, Timeout) =:= ok,
    case {Grown, Answer} of
        {true, _} -> transaction(Env, Fun, Timeout, Runs - 1);
        {false, {raised, Class, Reason, Stack, _}} -> erlang:raise(Class, Reason, Stack);
        {false, _} -> Answer
    end.

transaction_once(Env, Fun, Timeout) ->
    case txn_begin(Env, Timeout) of
        {ok, Txn} ->
            Key = {?MODULE, fun_txn, Txn},
            put(Key, open),
            try Fun(Txn) of
                Returned ->
                    case {erase(Key), Returned} of
                        {open, {abort, Reason}} ->
                            _ = txn_abort(Txn),
                            {error, {aborted, Reason}};
                        {open, Result} ->
                            case txn_commit(Txn) of
                                ok -> {ok, Result};
                                Error -> Error
                            end;
                        {committed, Result} ->
                            {ok, Result};
                        {aborted, _} ->
                            {error, {aborted, txn_abort}};
                        {{failed, Error}, _} ->
                            Error
                    end
            catch
                Class:Reason:Stack ->
                    _ = erase(Key),
                    MetFull = txn_full(Txn),
                    _ = txn_abort(Txn),
                    {raised, Class, Reason, Stack, MetFull}
            end;
        Error ->
            Error
    end.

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
-spec fold(env(), dbi(), fun((key(), value(), Acc) -> Acc), Acc) ->
          {ok, Acc} | closed() | lmdb_error().
fold(Env, Dbi, Fun, Acc) when is_function(Fun, 3) ->
    fold_in_snapshot(Env, Dbi, Fun, Acc, [], false);
fold(Env, Dbi, Fun, Acc) ->
    erlang:error(badarg, [Env, Dbi, Fun, Acc]).

%% @doc Folds `Fun(Key, Value, Acc)' over a range of the database, in one
%% read-only snapshot that ends on every exit, an exception in `Fun'
%% included.
%%
%% With a `StartKey' that is not a list, over the keys from the first
%% one not smaller than it to the end. With a list of options:
%% <ul>
%% <li>`{start, Key}': from the first key `>= Key' (in reverse, `=< Key');</li>
%% <li>`{start_after, Key}': from the first key `> Key' (in reverse,
%% `< Key'), every value of `Key' itself left out (with `start' too, the
%% fold begins where both hold);</li>
%% <li>`{stop, Key}': up to `Key', which is left out;</li>
%% <li>`{prefix, Bin}': only the keys that begin with `Bin' (with `term'
%% keys, a pattern: see {@link fold_option()});</li>
%% <li>`reverse': in descending key order (the values of a `dup_sort' key
%% too);</li>
%% <li>`{limit, N}': at most `N' entries.</li>
%% </ul>
%% The keys compare in the database's order: bytes, or with an encoding of
%% the keys, terms or integers. With options, `Fun' may also return
%% `{stop, Acc}' to end the fold there with `{ok, Acc}'. An unknown or
%% malformed option raises badarg. In an `integer_key' database a range
%% with a bound answers LMDB's `incompatible' error term: its keys are
%% native integers, which LMDB compares reading as many bytes of a bound as
%% a key has. The fold reads the range through an iterator ({@link
%% iterator/3}), in batches that grow from {@read_ahead_first} entries to {@read_ahead_most}.
-spec fold(env(), dbi(), fun((key(), value(), Acc) -> Acc | {stop, Acc}), Acc,
           key() | [fold_option()]) ->
          {ok, Acc} | closed() | lmdb_error().
fold(Env, Dbi, Fun, Acc, Options) when is_function(Fun, 3), is_list(Options) ->
    Opts = range(Dbi, Options, ?AT([Env, Dbi, Fun, Acc, Options], 5)),
    fold_in_snapshot(Env, Dbi, Fun, Acc, Opts, true);
%% A start key of a plain handle is a binary; one of a handle with an
%% encoding, a term the encoding checks.
fold(Env, Dbi, Fun, Acc, StartKey) when is_function(Fun, 3), (is_binary(StartKey) orelse not is_reference(Dbi)) ->
    fold_in_snapshot(Env, Dbi, Fun, Acc, [{start, key(Dbi, StartKey, ?AT([Env, Dbi, Fun, Acc, StartKey], 5))}], false);
fold(Env, Dbi, Fun, Acc, Options) ->
    erlang:error(badarg, [Env, Dbi, Fun, Acc, Options]).

%% @doc Folds `Fun(Key, Value, Acc)' over a range of the database in the
%% snapshot, with the options of {@link fold/5}; `Fun' may return
%% `{stop, Acc}'. The snapshot stays open.
-spec ro_txn_fold(ro_txn(), dbi(), fun((key(), value(), Acc) -> Acc | {stop, Acc}), Acc, [fold_option()]) ->
          {ok, Acc} | closed() | lmdb_error().
ro_txn_fold(Snap, Dbi, Fun, Acc, Options) when is_function(Fun, 3), is_list(Options) ->
    Opts = range(Dbi, Options, ?AT([Snap, Dbi, Fun, Acc, Options], 5)),
    snapshot_fold(Snap, Dbi, Fun, Acc, Opts, true);
ro_txn_fold(Snap, Dbi, Fun, Acc, Options) ->
    erlang:error(badarg, [Snap, Dbi, Fun, Acc, Options]).

%% @doc Folds `Fun(Key, Value, Acc)' over a range of the database in the
%% write transaction, with the options of {@link fold/5}: the entries as
%% the transaction holds them, its own writes included. They are read on
%% the worker in batches ({@read_ahead_first} entries at first, then twice as many each
%% time, up to {@read_ahead_most}), one call each, so `Fun' may write in `Txn' as it
%% goes: a write to the part of the range not read yet is seen or not
%% depending on where the batch it falls in began. `Fun' may return
%% `{stop, Acc}'.
-spec txn_fold(txn(), dbi(), fun((key(), value(), Acc) -> Acc | {stop, Acc}), Acc, [fold_option()]) ->
          {ok, Acc} | closed() | lmdb_error().
txn_fold(Txn, Dbi, Fun, Acc, Options) when is_function(Fun, 3), is_list(Options) ->
    Opts = range(Dbi, Options, ?AT([Txn, Dbi, Fun, Acc, Options], 5)),
    case call(fun(Ref) -> nif_txn_iterator(Ref, Txn, plain(Dbi), iterator_options(Dbi, Opts)) end, infinity) of
        {ok, It} ->
            Next = fun(N) -> read_answer(Dbi, call(fun(Ref) -> nif_txn_iterator_next(Ref, It, N) end, infinity)) end,
            fold_entries(Next, Fun, Acc, true, ?FOLD_FIRST_BATCH);
        Error ->
            Error
    end;
txn_fold(Txn, Dbi, Fun, Acc, Options) ->
    erlang:error(badarg, [Txn, Dbi, Fun, Acc, Options]).

%% @doc Opens a lazy iterator over a range of the database in the snapshot,
%% with the options of {@link fold/5}, for a caller that reads a range a
%% piece at a time (a stream, a process paging through it). See {@link
%% nif_iterator/3}: it lives until {@link iterator_close/1}, its collection,
%% or the end of its snapshot or environment. An unknown or malformed
%% option raises badarg.
-spec iterator(ro_txn(), dbi(), [fold_option()]) -> {ok, iterator()} | closed() | lmdb_error().
iterator(Snap, Dbi, Options) ->
    Opts = range(Dbi, Options, ?AT([Snap, Dbi, Options], 3)),
    wrap(Dbi, nif_iterator(Snap, plain(Dbi), iterator_options(Dbi, Opts))).

%% @doc The next entry of the iterator's range, or `done'. The entries are
%% read ahead in batches and answered one at a time; see {@link
%% nif_iterator_next/1}.
-spec iterator_next(iterator()) -> {ok, key(), value()} | done | closed() | lmdb_error().
iterator_next(It) ->
    read_answer(It, nif_iterator_next(plain(It))).

%% @doc Up to `N' (1 to {@max_batch_moves}) next entries of the iterator's range, never
%% an empty list, or `done'; see {@link nif_iterator_next/2}.
-spec iterator_next(iterator(), 1..?MAX_BATCH_MOVES) -> {ok, [{key(), value()}, ...]} | done | closed() | lmdb_error().
iterator_next(It, N) ->
    read_answer(It, nif_iterator_next(plain(It), N)).

%% @doc Closes the iterator; closing it twice is fine.
-spec iterator_close(iterator()) -> ok | closed().
iterator_close(It) ->
    nif_iterator_close(plain(It)).

%% --- direct reads and read-only cursors ----------------------------------------------

%% @doc Reads the value of `Key' in a read-only transaction of its own, on
%% the calling scheduler; see {@link nif_get/2}.
-spec get(dbi(), key()) -> {ok, value()} | not_found | closed() | lmdb_error().
get(Dbi, Key) ->
    value_answer(Dbi, nif_get(plain(Dbi), key(Dbi, Key, ?AT([Dbi, Key], 2)))).

%% @doc Reads the value of every key of `Keys' in one read-only
%% transaction: a list of what {@link get/2} answers for each, in order.
%% The call is bounded as a batch of {@link ro_txn_cursor_next_n/3} is: a
%% list of more than {@get_many_fast_keys} keys, or values of more than {@batch_max_bytes} in all, is
%% read on a dirty I/O scheduler. A `Keys' that is not a list of keys
%% raises `badarg'.
-spec get_many(dbi(), [key()]) -> [{ok, value()} | not_found | lmdb_error()] | closed() | lmdb_error().
get_many(Dbi, Keys) ->
    many_answer(Dbi, nif_get_many(plain(Dbi), keys(Dbi, Keys, ?AT([Dbi, Keys], 2)))).

%% @doc Reads `Key' in a read-only snapshot; see {@link nif_ro_txn_get/3}.
-spec ro_txn_get(ro_txn(), dbi(), key()) -> {ok, value()} | not_found | closed() | lmdb_error().
ro_txn_get(Snap, Dbi, Key) ->
    value_answer(Dbi, nif_ro_txn_get(Snap, plain(Dbi), key(Dbi, Key, ?AT([Snap, Dbi, Key], 3)))).

%% @doc As {@link get_many/2}, in the snapshot.
-spec ro_txn_get_many(ro_txn(), dbi(), [key()]) ->
          [{ok, value()} | not_found | lmdb_error()] | closed() | lmdb_error().
ro_txn_get_many(Snap, Dbi, Keys) ->
    many_answer(Dbi, nif_ro_txn_get_many(Snap, plain(Dbi), keys(Dbi, Keys, ?AT([Snap, Dbi, Keys], 3)))).

%% @doc Opens a cursor on a database in a read-only snapshot; see {@link
%% nif_ro_txn_cursor_open/2}. A cursor of a database with an encoding
%% takes and answers its terms.
-spec ro_txn_cursor_open(ro_txn(), dbi()) -> {ok, ro_cur()} | closed() | lmdb_error().
ro_txn_cursor_open(Snap, Dbi) ->
    wrap(Dbi, nif_ro_txn_cursor_open(Snap, plain(Dbi))).

%% @doc Closes a read-only cursor; closing it twice is fine.
-spec ro_txn_cursor_close(ro_cur()) -> ok | closed().
ro_txn_cursor_close(Cur) ->
    nif_ro_txn_cursor_close(plain(Cur)).

%% @doc Moves a read-only cursor and reads where it lands; see {@link
%% nif_ro_txn_cursor_get/2}: a term outside the table of cursor moves
%% moves to the first entry, where {@link ro_cursor_get/2} raises
%% `badarg'.
-spec ro_txn_cursor_get(ro_cur(), nif_cursor_op()) -> {ok, key(), value()} | not_found | closed() | lmdb_error().
ro_txn_cursor_get(Cur, Op) ->
    entry_answer(Cur, nif_ro_txn_cursor_get(plain(Cur), move(Cur, Op, ?AT([Cur, Op], 2)))).

%% @doc The number of values of the key under a read-only cursor; see
%% {@link nif_ro_txn_cursor_count/1}.
-spec ro_txn_cursor_count(ro_cur()) -> {ok, pos_integer()} | not_found | closed() | lmdb_error().
ro_txn_cursor_count(Cur) ->
    nif_ro_txn_cursor_count(plain(Cur)).

%% @doc Moves a read-only cursor up to `N' times and answers the entries it
%% visited; see {@link nif_ro_txn_cursor_next_n/3}.
-spec ro_txn_cursor_next_n(ro_cur(), step_op(), 1..?MAX_BATCH_MOVES) -> {ok, [{key(), value()}]} | closed() | lmdb_error().
ro_txn_cursor_next_n(Cur, Op, N) ->
    list_answer(Cur, nif_ro_txn_cursor_next_n(plain(Cur), Op, N)).

%% @doc The statistics of a database; see {@link nif_db_stat/1}.
-spec db_stat(dbi()) -> {ok, stat()} | closed() | lmdb_error().
db_stat(Dbi) ->
    nif_db_stat(plain(Dbi)).

%% --- updates in a write transaction of their own -----------------------------------

%% @doc Stores `Value' under `Key' and answers what was there: `{ok, Old}',
%% or `not_found' (the value is written either way), in one write
%% transaction, where {@link put/3} runs. In a `dup_sort' database it
%% answers LMDB's `incompatible' error term: a key there holds several
%% values.
-spec replace(dbi(), key(), value()) -> {ok, value()} | not_found | closed() | lmdb_error().
replace(Dbi, Key, Value) ->
    replace(Dbi, Key, Value, infinity).

%% @doc As {@link replace/3}, waiting at most `Timeout' milliseconds for a
%% write the worker runs; on `{error, timeout}' it may still be applied.
-spec replace(dbi(), key(), value(), timeout()) ->
          {ok, value()} | not_found | closed() | lmdb_error() | timeout_error().
replace(Dbi, Key, Value, Timeout) when ?IS_TIMEOUT(Timeout) ->
    {D, K, V} = {plain(Dbi), key(Dbi, Key, ?AT([Dbi, Key, Value, Timeout], 2)), value(Dbi, Value)},
    value_answer(Dbi, direct(D, fun(Ref) -> nif_replace(Ref, D, K, V) end, Timeout));
replace(Dbi, Key, Value, Timeout) ->
    ?BAD_TIMEOUT([Dbi, Key, Value, Timeout]).

%% @doc Deletes `Key' and answers its value, `{ok, Value}', or `not_found'
%% when it is not there, in one write transaction, where {@link put/3}
%% runs. Incompatible in a `dup_sort' database, as {@link replace/3}.
-spec pop(dbi(), key()) -> {ok, value()} | not_found | closed() | lmdb_error().
pop(Dbi, Key) ->
    pop(Dbi, Key, infinity).

%% @doc As {@link pop/2}, waiting at most `Timeout' milliseconds.
-spec pop(dbi(), key(), timeout()) -> {ok, value()} | not_found | closed() | lmdb_error() | timeout_error().
pop(Dbi, Key, Timeout) when ?IS_TIMEOUT(Timeout) ->
    {D, K} = {plain(Dbi), key(Dbi, Key, ?AT([Dbi, Key, Timeout], 2))},
    value_answer(Dbi, direct(D, fun(Ref) -> nif_pop(Ref, D, K) end, Timeout));
pop(Dbi, Key, Timeout) ->
    ?BAD_TIMEOUT([Dbi, Key, Timeout]).

%% @doc Compare and set: stores `New' under `Key' only where it holds
%% `Expected', checked under the writer lock in the write transaction that
%% stores it, where {@link put/3} runs. Answers `ok'; `{mismatch, Current}'
%% with the value there, nothing written; or `not_found', nothing written.
%% Values compare byte for byte: with `term' values, their encodings, which
%% are one for one term. Incompatible in a `dup_sort' database, as {@link
%% replace/3}.
-spec put_if(dbi(), key(), value(), value()) -> ok | {mismatch, value()} | not_found | closed() | lmdb_error().
put_if(Dbi, Key, Expected, New) ->
    put_if(Dbi, Key, Expected, New, infinity).

%% @doc As {@link put_if/4}, waiting at most `Timeout' milliseconds.
-spec put_if(dbi(), key(), value(), value(), timeout()) ->
          ok | {mismatch, value()} | not_found | closed() | lmdb_error() | timeout_error().
put_if(Dbi, Key, Expected, New, Timeout) when ?IS_TIMEOUT(Timeout) ->
    {D, K} = {plain(Dbi), key(Dbi, Key, ?AT([Dbi, Key, Expected, New, Timeout], 2))},
    {E, N} = {value(Dbi, Expected), value(Dbi, New)},
    value_answer(Dbi, direct(D, fun(Ref) -> nif_put_if(Ref, D, K, E, N) end, Timeout));
put_if(Dbi, Key, Expected, New, Timeout) ->
    ?BAD_TIMEOUT([Dbi, Key, Expected, New, Timeout]).

%% @doc Deletes the keys that begin with `Prefix' (with `term' keys, those
%% that a pattern's prefix names: see {@link fold_option()}), all or
%% nothing, in one write transaction, and answers `{ok, Count}', the
%% entries deleted (every value of a `dup_sort' key counts). It runs where
%% {@link put/3} runs while it deletes at most {@direct_range_entries} entries; a larger range
%% gives up there, having written nothing, and the environment's worker
%% deletes it. In the unnamed database the records of the named databases
%% stay. A database of `uint64' keys takes no prefix, and an `integer_key'
%% one answers LMDB's `incompatible' error term.
-spec delete_range(dbi(), {prefix, binary() | term()}) -> {ok, non_neg_integer()} | closed() | lmdb_error().
delete_range(Dbi, {prefix, _} = Prefix) ->
    delete_range(Dbi, Prefix, infinity);
delete_range(Dbi, Prefix) ->
    erlang:error(badarg, [Dbi, Prefix]).

%% @doc Deletes the keys from `Start' up to `Stop', which is left out, as
%% {@link delete_range/2} deletes a prefix (`delete_range(Dbi, Start,
%% Stop)'), or the keys that begin with a prefix, waiting at most `Timeout'
%% milliseconds for a delete the worker runs (`delete_range(Dbi, {prefix,
%% Prefix}, Timeout)'). A `Start' not smaller than `Stop' deletes nothing;
%% `<<>>' as `Start' is the first key. In a database of `term' keys, where
%% `{prefix, _}' is a key too, a call whose third argument is a timeout is
%% the prefix form: as a range, any tuple sorts after every number and
%% atom, so that range would be empty anyway.
-spec delete_range(dbi(), key() | {prefix, binary() | term()}, key() | timeout()) ->
          {ok, non_neg_integer()} | closed() | lmdb_error() | timeout_error().
delete_range(Dbi, {prefix, P}, Timeout) when ?IS_TIMEOUT(Timeout) ->
    {D, Prefix} = {plain(Dbi), {prefix, prefix(Dbi, P, ?AT([Dbi, {prefix, P}, Timeout], 2))}},
    direct(D, fun(Ref) -> nif_delete_range(Ref, D, Prefix) end, Timeout);
delete_range(Dbi, Start, Stop) ->
    delete_range(Dbi, Start, Stop, infinity).

%% @doc As {@link delete_range/3}, waiting at most `Timeout' milliseconds.
-spec delete_range(dbi(), key(), key(), timeout()) ->
          {ok, non_neg_integer()} | closed() | lmdb_error() | timeout_error().
delete_range(Dbi, Start, Stop, Timeout) when ?IS_TIMEOUT(Timeout) ->
    Args = [Dbi, Start, Stop, Timeout],
    {D, S, E} = {plain(Dbi), key(Dbi, Start, ?AT(Args, 2)), key(Dbi, Stop, ?AT(Args, 3))},
    direct(D, fun(Ref) -> nif_delete_range(Ref, D, S, E) end, Timeout);
delete_range(Dbi, Start, Stop, Timeout) ->
    ?BAD_TIMEOUT([Dbi, Start, Stop, Timeout]).

%% @doc Moves a read-only cursor and reads where it lands, as {@link
%% ro_txn_cursor_get/2} does, but a term outside the table of cursor moves
%% raises `badarg' instead of moving to the first entry.
-spec ro_cursor_get(ro_cur(), cursor_op()) ->
          {ok, key(), value()} | not_found | closed() | lmdb_error().
ro_cursor_get(Cur, Op) ->
    ?STRICT_MOVE(Op, Cur, [Cur, Op], 2),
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

%% --- change subscriptions ----------------------------------------------------------

-opaque sub() :: reference().
%% A subscription made by {@link subscribe/2}.

-type subscribe_option() :: {start, key()} | {start_after, key()} | {stop, key()}
                          | {prefix, binary() | term()} | values | {values, boolean()}.
%% The keys a subscription hears of, as {@link fold_option()} bounds them,
%% and whether its messages carry the new values.

-type change() :: {put, binary()} | {put, binary(), binary()} | {delete, binary()}
                | {delete, binary(), binary()} | {delete_range, binary(), binary()}
                | {delete_prefix, binary()} | drop | db_delete.
%% One change of a commit, keys and values as the database stores them.

%% @doc Makes the calling process a subscriber to the changes of `Dbi''s
%% database, or of the keys that `Options' bound (`start', `start_after',
%% `stop' and `prefix' as {@link fold/5} takes them, terms on a database
%% with an encoding). After each commit that changed a key it hears of,
%% whatever made it (direct and queued writes, batches, transactions,
%% updates, range deletes, `drop/1', `db_delete/1', and so the mnesia
%% backend), the process gets one message, `{vonak_change, Sub, Changes}',
%% once the commit is durable as the environment's mode makes it, in
%% commit order; a transaction that aborted sends nothing. `Changes' lists
%% in commit order what the commit did to those keys: `{put, Key}' (with
%% `values', `{put, Key, Value}'), `{delete, Key}' (with `values', a
%% `dup_sort' value deleted alone is `{delete, Key, Value}'),
%% `{delete_range, Start, Stop}', `{delete_prefix, Prefix}', `drop' (every
%% key) and `db_delete' (the database). Keys and values are the bytes the
%% database stores: on a database with an encoding, read keys with
%% `vonak_key:decode/1' (`term') or as `<<Key:64>>' (`uint64'), and values
%% with `binary_to_term/1'. Bounds compare bytes, the order of a database
%% without `reverse_key' or `integer_key'.
%%
%% The subscription ends with {@link unsubscribe/1}, when the process
%% exits, and when the environment handle `Dbi' belongs to closes (the
%% message is then `{vonak_change, Sub, closed}'). A subscriber that falls
%% behind by 10,000 unread messages is sent `{vonak_change, Sub, overflow}'
%% and ended instead of slowing the writers: a message counts as unread
%% until the process has let go of its keys and values (they are binaries
%% of one block per message; keep a copy, `binary:copy/1', to hold one for
%% long). Only this VM's commits are seen, not those of another OS process
%% that has the file open.
-spec subscribe(dbi(), [subscribe_option()]) -> {ok, sub()} | closed() | lmdb_error().
subscribe(Dbi, Options) when is_list(Options) ->
    At = ?AT([Dbi, Options], 2),
    {Values, Range} = lists:partition(fun(O) -> O =:= values orelse is_tuple(O) andalso tuple_size(O) =:= 2
                                                    andalso element(1, O) =:= values end, Options),
    Wants = lists:foldl(fun(values, _) -> true;
                           ({values, V}, _) when is_boolean(V) -> V;
                           (O, _) -> vonak_coded:bad_arg(At, {bad_value, O})
                        end, false, Values),
    Bounds = range(Dbi, Range, At),
    [vonak_coded:bad_arg(At, {unknown_option, O}) || O <- Bounds, not is_tuple(O) orelse not lists:member(element(1, O), [start, start_after, stop, prefix])],
    Bound = fun(Tag) -> case [B || {T, B} <- Bounds, T =:= Tag] of [] -> undefined; Bs -> lists:last(Bs) end end,
    Start = case {Bound(start), Bound(start_after)} of
                {S, undefined} -> S;
                {_, After} -> <<After/binary, 0>>
            end,
    nif_subscribe(plain(Dbi), Start, Bound(stop), Bound(prefix), Wants);
subscribe(Dbi, Options) ->
    vonak_coded:bad_arg(?AT([Dbi, Options], 2), {not_a_list, Options}).

%% @doc Ends a subscription: no message of it is sent after this returns,
%% and those already sent are taken out of the caller's mailbox when it is
%% the subscriber. `ok' for one that had ended already.
-spec unsubscribe(sub()) -> ok.
unsubscribe(Sub) ->
    ok = nif_unsubscribe(Sub),
    flush_changes(Sub).

flush_changes(Sub) ->
    receive {vonak_change, Sub, _} -> flush_changes(Sub)
    after 0 -> ok
    end.

%% @doc The calling process subscribes to the changes of `Dbi' (a plain
%% handle) between the byte bounds given (`undefined': none), with the new
%% values when `Values' is true; see {@link subscribe/2}.
-spec nif_subscribe(dbi(), binary() | undefined, binary() | undefined, binary() | undefined, boolean()) ->
          {ok, sub()} | closed() | lmdb_error().
nif_subscribe(_Dbi, _Start, _Stop, _Prefix, _Values) -> ?NIF.

%% @doc Ends a subscription, leaving the mailbox as it is; see {@link unsubscribe/1}.
-spec nif_unsubscribe(sub()) -> ok.
nif_unsubscribe(_Sub) -> ?NIF.

%% --- strict checks ---------------------------------------------------------------

%% The bare atoms get_both and get_both_range are left out: they carry no
%% key and value, and LMDB can only refuse them. Keys and values are those
%% of the cursor's database: binaries, or terms of its encoding.
cursor_op_problem(Op, _) when Op =:= first; Op =:= first_dup; Op =:= get_current; Op =:= last;
                              Op =:= last_dup; Op =:= next; Op =:= next_dup; Op =:= next_nodup;
                              Op =:= prev; Op =:= prev_dup; Op =:= prev_nodup ->
    none;
cursor_op_problem({Tag, Key}, Cur) when Tag =:= set; Tag =:= set_range ->
    case vonak_coded:fits(key, Key, Cur) of
        true -> none;
        false -> bad_value
    end;
cursor_op_problem({Tag, Key, Value}, Cur) when Tag =:= get_both; Tag =:= get_both_range ->
    case vonak_coded:fits(key, Key, Cur) andalso vonak_coded:fits(value, Value, Cur) of
        true -> none;
        false -> bad_value
    end;
cursor_op_problem(_, _) -> unknown_cursor_op.

describe(unknown_cursor_op, Op) when Op =:= get_both; Op =:= get_both_range ->
    io_lib:format("~0tp carries no key and value (LMDB would refuse it); {~0tp, Key, Value} does",
                  [Op, Op]);
describe(unknown_cursor_op, Term) ->
    io_lib:format("unknown cursor move: ~0tp", [Term]);
describe(bad_value, {Tag, _, _} = Term) when Tag =:= get_both; Tag =:= get_both_range ->
    io_lib:format("~0tp: the key and the value must be binaries, or of the database's encoding", [Term]);
describe(bad_value, {Tag, _} = Term) when Tag =:= set; Tag =:= set_range ->
    io_lib:format("~0tp: the key must be a binary, or of the database's encoding", [Term]);
describe(bad_key, {uint64, Key}) ->
    io_lib:format("~0tp: a key of this database is an integer from 0 to 2^64-1", [Key]);
describe(bad_key, {term, Key}) ->
    io_lib:format("~0tp: a term key holds no map of more than ~b entries", [Key, vonak_key:max_map_size()]);
describe(bad_key, {prefix, Prefix}) ->
    io_lib:format("~0tp: a database of uint64 keys takes no prefix", [Prefix]);
describe(unnamed_encoding, Flags) ->
    io_lib:format("~0tp: the unnamed database holds the named databases' records, whose keys are binaries; "
                  "only a named database takes an encoding", [Flags]);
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

fold_in_snapshot(Env, Dbi, Fun, Acc, Opts, Stoppable) ->
    case ro_txn_begin(Env) of
        {ok, Snap} ->
            try
                snapshot_fold(Snap, Dbi, Fun, Acc, Opts, Stoppable)
            after
                ro_txn_abort(Snap)
            end;
        Error ->
            Error
    end.

snapshot_fold(Snap, Dbi, Fun, Acc, Opts, Stoppable) ->
    case nif_iterator(Snap, plain(Dbi), iterator_options(Dbi, Opts)) of
        {ok, It} ->
            First = case Stoppable of true -> ?FOLD_FIRST_BATCH; false -> ?FOLD_BATCH end,
            try
                fold_entries(fun(N) -> read_answer(Dbi, nif_iterator_next(It, N)) end, Fun, Acc, Stoppable, First)
            after
                nif_iterator_close(It)
            end;
        Error ->
            Error
    end.

%% Folds the batches Next(Size) answers until done.
fold_entries(Next, Fun, Acc, Stoppable, Size) ->
    case Next(Size) of
        {ok, Batch} ->
            case fold_batch(Batch, Fun, Acc, Stoppable) of
                {stop, Acc1} -> {ok, Acc1};
                {go, Acc1} -> fold_entries(Next, Fun, Acc1, Stoppable, min(2 * Size, ?FOLD_BATCH))
            end;
        done ->
            {ok, Acc};
        Error ->
            Error
    end.

fold_batch([{K, V} | Rest], Fun, Acc, false) ->
    fold_batch(Rest, Fun, Fun(K, V, Acc), false);
fold_batch([{K, V} | Rest], Fun, Acc, true) ->
    case Fun(K, V, Acc) of
        {stop, Acc1} -> {stop, Acc1};
        Acc1 -> fold_batch(Rest, Fun, Acc1, true)
    end;
fold_batch([], _, Acc, _) ->
    {go, Acc}.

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
