// Terms: atoms, resource types and handles, error terms, binaries, the
// answers of reads and cursors, replies, paths, option tables and the
// cursor-operation terms. Includes no other header of the library.
#ifndef VONAK_TERMS_H
#define VONAK_TERMS_H

#include <erl_driver.h>  // erl_errno_id
#include <erl_nif.h>
#include <lmdb.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>

// Every atom the library makes at load, in load order. K: kept in a global;
// U: made at load and not kept.
#define VONAK_ATOMS(K, U)                               \
    K(ATOM_VONAK, "vonak")                              \
    K(ATOM_FIXEDMAP, "fixed_map")                       \
    K(ATOM_NOSUBDIR, "no_subdir")                       \
    K(ATOM_RDONLY, "read_only")                         \
    K(ATOM_WRITEMAP, "write_map")                       \
    K(ATOM_NOMETASYNC, "no_meta_sync")                  \
    K(ATOM_NOSYNC, "no_sync")                           \
    K(ATOM_MAPASYNC, "map_async")                       \
    K(ATOM_NORDAHEAD, "no_read_ahead")                  \
    K(ATOM_NOMEMINIT, "no_mem_init")                    \
    K(ATOM_MAPSIZE, "map_size")                         \
    K(ATOM_MAXDBS, "max_dbs")                           \
    K(ATOM_REVERSEKEY, "reverse_key")                   \
    K(ATOM_DUPSORT, "dup_sort")                         \
    K(ATOM_REVERSEDUP, "reverse_dup")                   \
    K(ATOM_INTEGERKEY, "integer_key")                   \
    K(ATOM_DUPFIXED, "dup_fixed")                       \
    K(ATOM_INTEGERDUP, "integer_dup")                   \
    K(ATOM_CREATE, "create")                            \
    K(ATOM_ERROR, "error")                              \
    K(ATOM_ENV_CLOSED, "env_closed")                    \
    K(ATOM_TXN_CLOSED, "txn_closed")                    \
    K(ATOM_CUR_CLOSED, "cur_closed")                    \
    U("badarg")                                         \
    U("invalid_op")                                     \
    K(ATOM_PANIC, "panic")                              \
    K(ATOM_OK, "ok")                                    \
    K(ATOM_NOT_FOUND, "not_found")                      \
    K(ATOM_EXISTS, "exists")                            \
    K(ATOM_KEYEXIST, "key_exist")                       \
    K(ATOM_CORRUPTED, "corrupted")                      \
    K(ATOM_VERSION_MISMATCH, "version_mismatch")        \
    K(ATOM_MAP_FULL, "map_full")                        \
    K(ATOM_DBS_FULL, "dbs_full")                        \
    K(ATOM_READERS_FULL, "readers_full")                \
    K(ATOM_TLS_FULL, "tls_full")                        \
    K(ATOM_TXN_FULL, "txn_full")                        \
    K(ATOM_CURSOR_FULL, "cursor_full")                  \
    K(ATOM_PAGE_FULL, "page_full")                      \
    K(ATOM_MAP_RESIZED, "map_resized")                  \
    K(ATOM_INCOMPATIBLE, "incompatible")                \
    K(ATOM_BAD_RSLOT, "bad_rslot")                      \
    U("txn_started")                                    \
    U("txn_not_started")                                \
    K(ATOM_FIRST, "first")                              \
    K(ATOM_FIRST_DUP, "first_dup")                      \
    K(ATOM_GET_BOTH, "get_both")                        \
    K(ATOM_GET_BOTH_RANGE, "get_both_range")            \
    K(ATOM_GET_CURRENT, "get_current")                  \
    K(ATOM_LAST, "last")                                \
    K(ATOM_LAST_DUP, "last_dup")                        \
    K(ATOM_NEXT, "next")                                \
    K(ATOM_NEXT_DUP, "next_dup")                        \
    K(ATOM_NEXT_NODUP, "next_nodup")                    \
    K(ATOM_PREV, "prev")                                \
    K(ATOM_PREV_DUP, "prev_dup")                        \
    K(ATOM_PREV_NODUP, "prev_nodup")                    \
    K(ATOM_SET, "set")                                  \
    K(ATOM_SET_RANGE, "set_range")                      \
    K(ATOM_MAXREADERS, "max_readers")                   \
    K(ATOM_PAGE_SIZE, "page_size")                      \
    K(ATOM_DEPTH, "depth")                              \
    K(ATOM_BRANCH_PAGES, "branch_pages")                \
    K(ATOM_LEAF_PAGES, "leaf_pages")                    \
    K(ATOM_OVERFLOW_PAGES, "overflow_pages")            \
    K(ATOM_ENTRIES, "entries")                          \
    K(ATOM_LAST_PAGE, "last_page")                      \
    K(ATOM_LAST_TXN_ID, "last_txn_id")                  \
    K(ATOM_NUM_READERS, "num_readers")                  \
    K(ATOM_USED_BYTES, "used_bytes")                    \
    K(ATOM_MAX_KEY_SIZE, "max_key_size")                \
    K(ATOM_MAX_PATH, "max_path")                        \
    K(ATOM_MAX_DIR_MODE, "max_dir_mode")                \
    K(ATOM_MAX_BATCH_MOVES, "max_batch_moves")          \
    K(ATOM_BATCH_MAX_ENTRIES, "batch_max_entries")      \
    K(ATOM_BATCH_MAX_BYTES, "batch_max_bytes")          \
    K(ATOM_READ_AHEAD_FIRST, "read_ahead_first")        \
    K(ATOM_READ_AHEAD_MOST, "read_ahead_most")          \
    K(ATOM_FAST_WRITE_BYTES, "fast_write_bytes")        \
    K(ATOM_FAST_WRITE_PARTS, "fast_write_parts")        \
    K(ATOM_DIRECT_RANGE_ENTRIES, "direct_range_entries") \
    K(ATOM_DIRTY_READ_BYTES, "dirty_read_bytes")        \
    K(ATOM_GET_MANY_FAST_KEYS, "get_many_fast_keys")    \
    K(ATOM_PUT, "put")                                  \
    K(ATOM_PUT_NEW, "put_new")                          \
    K(ATOM_DELETE, "delete")                            \
    K(ATOM_DROP, "drop")                                \
    K(ATOM_APPEND, "append")                            \
    K(ATOM_APPEND_DUP, "append_dup")                    \
    K(ATOM_NO_DUP_DATA, "no_dup_data")                  \
    K(ATOM_COMPACT, "compact")                          \
    K(ATOM_MAPSIZEMAX, "map_size_max")                  \
    K(ATOM_BUSY, "busy")                                \
    K(ATOM_DB_DELETED, "db_deleted")                    \
    K(ATOM_DEADLOCK, "deadlock")                        \
    K(ATOM_TOO_SMALL, "too_small")                    \
    K(ATOM_VONAK_CHANGE, "vonak_change")                \
    K(ATOM_OVERFLOW, "overflow")                        \
    K(ATOM_CLOSED, "closed")                            \
    K(ATOM_UNDEFINED, "undefined")                      \
    K(ATOM_DELETE_RANGE, "delete_range")                \
    K(ATOM_DELETE_PREFIX, "delete_prefix")              \
    K(ATOM_DB_DELETE, "db_delete")                      \
    K(ATOM_ALL_DUPS, "all_dups")                        \
    K(ATOM_GROUP_COMMIT, "group_commit")                \
    K(ATOM_TRUE, "true")                                \
    K(ATOM_FALSE, "false")                              \
    K(ATOM_VONAK_EVENTS, "vonak_events")                \
    K(ATOM_VONAK_EVENT, "vonak_event")                  \
    K(ATOM_VONAK_COPY, "vonak_copy")                    \
    K(ATOM_COMMIT, "commit")                            \
    K(ATOM_GROW, "grow")                                \
    K(ATOM_COPY, "copy")                                \
    K(ATOM_TXN_LONG, "txn_long")                        \
    K(ATOM_WATCH, "watch")                              \
    K(ATOM_GROUP, "group")                              \
    K(ATOM_DIRECT, "direct")                            \
    K(ATOM_TXN, "txn")                                  \
    K(ATOM_PROGRESS, "progress")                        \
    K(ATOM_IDLE, "idle")                                \
    K(ATOM_PID, "pid")                                  \
    K(ATOM_THREAD, "thread")                            \
    K(ATOM_TXN_ID, "txn_id")                            \
    K(ATOM_ID, "id")                                    \
    K(ATOM_PATH, "path")                                \
    K(ATOM_FLAGS, "flags")                              \
    K(ATOM_HANDLES, "handles")                          \
    K(ATOM_FILE_SIZE, "file_size")                      \
    K(ATOM_READERS, "readers")                          \
    K(ATOM_QUEUE, "queue")                              \
    K(ATOM_TXN_QUEUE, "txn_queue")                      \
    K(ATOM_WRITE_TXN, "write_txn")                      \
    K(ATOM_HELD_MS, "held_ms")                          \
    K(ATOM_TXN_WARN_MS, "txn_warn_ms")                  \
    K(ATOM_INFINITY, "infinity")                        \
    K(ATOM_NONE, "none")                                \
    K(ATOM_START, "start")                              \
    K(ATOM_START_AFTER, "start_after")                  \
    K(ATOM_STOP, "stop")                                \
    K(ATOM_PREFIX, "prefix")                            \
    K(ATOM_REVERSE, "reverse")                          \
    K(ATOM_LIMIT, "limit")                              \
    K(ATOM_DONE, "done")                                \
    K(ATOM_MISMATCH, "mismatch")                        \
    K(ATOM_KEY, "key")                                  \
    K(ATOM_VALUE, "value")                              \
    K(ATOM_TERM, "term")                                \
    K(ATOM_UINT64, "uint64")                            \
    K(ATOM_BINARY, "binary")                            \
    K(ATOM_EXACT, "exact")                              \
    K(ATOM_ORDERED, "ordered")                          \
    K(ATOM_ENCODED, "encoded")                          \
    K(ATOM_CREATE_DIR, "create_dir")

#define VONAK_DECLARE_ATOM(name, text) extern ERL_NIF_TERM name;
#define VONAK_NO_ATOM(text)
VONAK_ATOMS(VONAK_DECLARE_ATOM, VONAK_NO_ATOM)
#undef VONAK_DECLARE_ATOM
#undef VONAK_NO_ATOM

// Makes every atom of the list; at load and at upgrade.
void make_atoms(ErlNifEnv* env);

// A NIF's C function, as enif_schedule_nif takes it.
typedef ERL_NIF_TERM (*nif_fn)(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

// --- handles --------------------------------------------------------------

struct vonak_env_handle;
struct vonak_dbi;
struct vonak_txn;
struct vonak_cur;
struct vonak_ro_txn;
struct vonak_ro_cur;

extern ErlNifResourceType* vonak_env_res;
extern ErlNifResourceType* vonak_dbi_res;
extern ErlNifResourceType* vonak_txn_res;
extern ErlNifResourceType* vonak_cur_res;
extern ErlNifResourceType* vonak_ro_txn_res;
extern ErlNifResourceType* vonak_ro_cur_res;

template <typename T> struct res_type;
template <> struct res_type<vonak_env_handle> { static ErlNifResourceType* get() { return vonak_env_res; } };
template <> struct res_type<vonak_dbi> { static ErlNifResourceType* get() { return vonak_dbi_res; } };
template <> struct res_type<vonak_txn> { static ErlNifResourceType* get() { return vonak_txn_res; } };
template <> struct res_type<vonak_cur> { static ErlNifResourceType* get() { return vonak_cur_res; } };
template <> struct res_type<vonak_ro_txn> { static ErlNifResourceType* get() { return vonak_ro_txn_res; } };
template <> struct res_type<vonak_ro_cur> { static ErlNifResourceType* get() { return vonak_ro_cur_res; } };

// The object of a handle term of the right type, or false.
template <typename T>
inline bool get_res(ErlNifEnv* env, ERL_NIF_TERM term, T** out)
{
    void* obj = nullptr;
    if (!enif_get_resource(env, term, res_type<T>::get(), &obj))
        return false;
    *out = static_cast<T*>(obj);
    return true;
}

// A new resource object of type T, constructed in place; null when the VM is
// out of memory. Its resource destructor ends with obj->~T().
template <typename T>
inline T* alloc_res()
{
    void* mem = enif_alloc_resource(res_type<T>::get(), sizeof(T));
    return mem ? new (mem) T() : nullptr;
}

// The handle term for a fresh object; the allocation's own reference is
// given up, so the term (and whatever copies it) owns the object.
inline ERL_NIF_TERM make_handle(ErlNifEnv* env, void* obj)
{
    ERL_NIF_TERM t = enif_make_resource(env, obj);
    enif_release_resource(obj);
    return t;
}

// Which resource object a reference to a T keeps: T itself, unless a unit
// above says otherwise (an environment's record is kept through its handle).
template <typename T> struct res_of {
    static void* get(T* p) { return p; }
};

// A reference on a parent, held by a child for its whole life: taken by
// set(), released by the destructor, so every keep has its release.
template <typename T>
class res_ref {
public:
    res_ref() = default;
    ~res_ref()
    {
        if (p_)
            enif_release_resource(res_of<T>::get(p_));
    }
    res_ref(const res_ref&) = delete;
    res_ref& operator=(const res_ref&) = delete;

    // Set once, on a fresh child.
    void set(T* p)
    {
        enif_keep_resource(res_of<T>::get(p));
        p_ = p;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// --- terms ------------------------------------------------------------------

inline ERL_NIF_TERM make_ok(ErlNifEnv* env, ERL_NIF_TERM x) { return enif_make_tuple2(env, ATOM_OK, x); }
inline ERL_NIF_TERM make_error(ErlNifEnv* env, ERL_NIF_TERM reason) { return enif_make_tuple2(env, ATOM_ERROR, reason); }

// The error term {error, {Atom, String}} for an LMDB or errno code.
ERL_NIF_TERM lmdb_error_term(ErlNifEnv* env, int code);

// The library's own answer codes, beside LMDB's (-30800 to -30780) and
// errno values (positive): small and negative, and answered by code_term.
constexpr int lmdb_conflict = -1;      // a file open here with other options (vonak_lmdb.h)
constexpr int lmdb_busy = -2;          // a change that needs the environment to itself
constexpr int lmdb_too_small = -3;     // a map size below the pages in use
constexpr int map_lost_code = -4;      // the map is lost (vonak_lmdb.h)
constexpr int db_deleted_code = -5;    // a use of a deleted database
constexpr int flags_differ_code = -6;  // a database opened with other flags than it has
constexpr int encoding_differs_code = -7;  // ... or another encoding (vonak_encoding.h)
inline bool own_code(int rc) { return rc < 0 && rc >= encoding_differs_code; }

// The error term of a code: the library's own codes as their terms, the
// others as lmdb_error_term makes them; ok for 0.
ERL_NIF_TERM code_term(ErlNifEnv* env, int rc);

// ok for 0, else the error term of rc.
inline ERL_NIF_TERM ok_or_error(ErlNifEnv* env, int rc) { return rc ? lmdb_error_term(env, rc) : ATOM_OK; }

// The term of a local pid: enif_make_pid, whose macro casts to a const
// type (-Wignored-qualifiers).
inline ERL_NIF_TERM make_pid(ErlNifEnv* env, const ErlNifPid& pid)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-qualifiers"
    return enif_make_pid(env, &pid);
#pragma GCC diagnostic pop
}

// The error term of ENOMEM, for allocations of the VM that failed.
inline ERL_NIF_TERM enomem_term(ErlNifEnv* env) { return lmdb_error_term(env, ENOMEM); }

inline ERL_NIF_TERM env_closed_term(ErlNifEnv* env) { return make_error(env, ATOM_ENV_CLOSED); }
inline ERL_NIF_TERM txn_closed_term(ErlNifEnv* env) { return make_error(env, ATOM_TXN_CLOSED); }
inline ERL_NIF_TERM cur_closed_term(ErlNifEnv* env) { return make_error(env, ATOM_CUR_CLOSED); }

// A binary term holding a copy of an LMDB value; false when out of memory.
bool make_bin(ErlNifEnv* env, const MDB_val& v, ERL_NIF_TERM* out);

// Describes a binary term as an LMDB value (no copy); false if it is not one.
bool inspect_bin(ErlNifEnv* env, ERL_NIF_TERM term, MDB_val* out);

// The answer of a read, built in env: {ok, Value}, not_found or the error
// term. True only when the value was copied, so that the transaction may
// be ended.
bool read_result(ErlNifEnv* env, int rc, const MDB_val& value, ERL_NIF_TERM* out);

// The answer of a cursor read: {ok, Key, Value}, not_found or the error term.
ERL_NIF_TERM cursor_result(ErlNifEnv* env, int rc, const MDB_val& key, const MDB_val& value);

// The LMDB cursor operation named by an Erlang term; MDB_FIRST for a term it
// does not know. For {set, Key} and {set_range, Key} it points key at Key,
// and for {get_both, Key, Value} and {get_both_range, Key, Value} key and
// value at those binaries of the term; what a term does not carry is left
// as it is.
MDB_cursor_op to_mdb_cursor_op(ErlNifEnv* env, ERL_NIF_TERM term, MDB_val* key, MDB_val* value);

// The answer of a count: {ok, N}, not_found or the error term.
ERL_NIF_TERM count_result(ErlNifEnv* env, int rc, size_t count);

// Charges the calling process for ns nanoseconds of a NIF on a normal
// scheduler. A NIF call otherwise counts as about one reduction, and a
// process making thousands of 10 us calls in a row would keep its
// scheduler for tens of milliseconds; charged, it is scheduled out within
// a timeslice (1 ms), as Erlang code would be. The rate is twice the
// nominal one (1 % of a slice for each timeslice_pct_ns, at least 1 %), so
// that the slot stays under 1 ms with the scheduler's own work around the
// calls.
constexpr uint64_t timeslice_pct_ns = 5000;
inline void charge_timeslice(ErlNifEnv* env, uint64_t ns)
{
    uint64_t pct = ns / timeslice_pct_ns + 1;
    enif_consume_timeslice(env, pct > 100 ? 100 : static_cast<int>(pct));
}

// Sends {vonak, Ref, Result} from a thread of the library. The message is
// built in msg_env, which the sender still owns (and frees) afterwards.
void send_reply(ErlNifEnv* msg_env, const ErlNifPid* caller, ERL_NIF_TERM ref, ERL_NIF_TERM result);

// Reads a latin-1 character list into buf (size bytes with the NUL).
// False for a term that is not such a list, for an empty one, for one that
// does not fit, and for one that holds a NUL character: each would name
// another path.
bool get_path(ErlNifEnv* env, ERL_NIF_TERM term, char* buf, size_t size);

// --- option lists -----------------------------------------------------------

// A row of a table that names LMDB flags (or codes) by atom.
struct atom_flag {
    const ERL_NIF_TERM* atom;
    unsigned int flag;
};

// Adds the flag of term to flags when the table names it; false if it does not.
template <size_t N>
bool flag_of(ERL_NIF_TERM term, const atom_flag (&table)[N], unsigned int* flags)
{
    for (const atom_flag& row : table) {
        if (enif_is_identical(term, *row.atom)) {
            *flags |= row.flag;
            return true;
        }
    }
    return false;
}

// Reads an option list: each atom of the table adds its flag, other atoms
// are ignored, and any other element goes to other(term), which returns
// false for one that raises badarg. An improper tail ends the walk and is not
// looked at. False when an element raises badarg.
template <size_t N, typename Other>
bool parse_options(ErlNifEnv* env, ERL_NIF_TERM list, const atom_flag (&table)[N], unsigned int* flags, Other other)
{
    ERL_NIF_TERM head;
    while (enif_get_list_cell(env, list, &head, &list)) {
        if (enif_is_atom(env, head))
            flag_of(head, table, flags);
        else if (!other(head))
            return false;
    }
    return true;
}

#endif
