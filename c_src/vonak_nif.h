// Module frame: atoms, resource types, private data, error terms and replies,
// and the small helpers every role shares (resource access, lock guards).
#ifndef VONAK_NIF_H
#define VONAK_NIF_H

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
    K(ATOM_PUT, "put")                                  \
    K(ATOM_PUT_NEW, "put_new")                          \
    K(ATOM_DELETE, "delete")                            \
    K(ATOM_DROP, "drop")                                \
    K(ATOM_APPEND, "append")                            \
    K(ATOM_APPEND_DUP, "append_dup")                    \
    K(ATOM_NO_DUP_DATA, "no_dup_data")                  \
    K(ATOM_COMPACT, "compact")

#define VONAK_DECLARE_ATOM(name, text) extern ERL_NIF_TERM name;
#define VONAK_NO_ATOM(text)
VONAK_ATOMS(VONAK_DECLARE_ATOM, VONAK_NO_ATOM)
#undef VONAK_DECLARE_ATOM
#undef VONAK_NO_ATOM

struct vonak_env;
struct vonak_env_handle;
struct vonak_dbi;
struct vonak_txn;
struct vonak_cur;
struct vonak_ro_txn;
struct vonak_ro_cur;
struct vonak_lmdb;
struct reader_ids;

extern ErlNifResourceType* vonak_env_res;
extern ErlNifResourceType* vonak_dbi_res;
extern ErlNifResourceType* vonak_txn_res;
extern ErlNifResourceType* vonak_cur_res;
extern ErlNifResourceType* vonak_ro_txn_res;
extern ErlNifResourceType* vonak_ro_cur_res;

// Registry of open environments. The registry holds plain pointers: a node
// is added by the worker once its start-up succeeded and taken out by the
// worker when it ends, or earlier by env_close_all/0 and unload.
struct env_node {
    vonak_env* env;
    env_node* next;
};

// A worker thread that nobody else will join (its start-up failed, or the
// last reference to its environment went on the worker itself). The next
// open, close or unload joins it.
struct reap_node {
    ErlNifTid tid;
    reap_node* next;
};

// One per loaded library. An upgrade shares it with the new instance, and
// the unload of the last instance closes what is left and frees it.
// env_lock guards every field but itself and the two last ones.
struct vonak_priv {
    uint64_t env_count;
    ErlNifMutex* env_lock;
    env_node* envs;
    ErlNifCond* workers_cond;  // signalled when live_workers drops
    int live_workers;          // worker threads that may still use this record
    reap_node* reap;
    int instances;  // library instances that use this record
    // The LMDB environments open in this VM (vonak_lmdb.h), under lmdb_lock.
    ErlNifMutex* lmdb_lock;
    vonak_lmdb* lmdbs;
    // The scheduler threads' indexes for the reader caches (vonak_readers.h).
    reader_ids* readers;
};

// --- small shared helpers -------------------------------------------------

// Scoped holding of an ErlNifMutex, so every early return unlocks.
class mutex_guard {
public:
    explicit mutex_guard(ErlNifMutex* m) : m_(m) { enif_mutex_lock(m_); }
    ~mutex_guard() { enif_mutex_unlock(m_); }
    mutex_guard(const mutex_guard&) = delete;
    mutex_guard& operator=(const mutex_guard&) = delete;

private:
    ErlNifMutex* m_;
};

// --- LMDB calls with a recovery step -------------------------------------------

// Begins a read-only transaction. When the reader table is full, the slots
// that processes which died (a VM killed with SIGKILL) left taken are
// cleared and the begin is tried once more.
int begin_read_txn(MDB_env* env, MDB_txn** txn);

// With write_map, allocates the data file's blocks for the whole map, so
// that a write through the map never meets a page the file system cannot
// back (SIGBUS): a disk too small fails here, with its errno (ENOSPC).
// Nothing to do without write_map. Called wherever the map size is set: the
// open, and any later change of the map size.
int reserve_map(MDB_env* env);

// Before the open: allocates the blocks of the lock file, which LMDB makes
// sparse and then writes through a map, so that an open on a full disk
// fails with ENOSPC instead of a SIGBUS. path and flags are those of the
// open; other failures are left for LMDB to report. Only for a file that no
// environment of this VM has open: closing any descriptor of a file drops
// every fcntl lock the process holds on it, LMDB's included.
int reserve_lock_file(MDB_env* env, const char* path, unsigned int flags);

// An LMDB transaction that is aborted unless it was committed or handed on.
class txn_guard {
public:
    txn_guard() = default;
    ~txn_guard()
    {
        if (txn_)
            mdb_txn_abort(txn_);
    }
    txn_guard(const txn_guard&) = delete;
    txn_guard& operator=(const txn_guard&) = delete;

    int begin(MDB_env* env, unsigned int flags)
    {
        return (flags & MDB_RDONLY) ? begin_read_txn(env, &txn_) : mdb_txn_begin(env, nullptr, flags, &txn_);
    }
    MDB_txn* get() const { return txn_; }
    // mdb_txn_commit ends the transaction whatever its outcome.
    int commit()
    {
        MDB_txn* t = release();
        return mdb_txn_commit(t);
    }
    void abort()
    {
        if (txn_)
            mdb_txn_abort(release());
    }
    MDB_txn* release()
    {
        MDB_txn* t = txn_;
        txn_ = nullptr;
        return t;
    }

private:
    MDB_txn* txn_ = nullptr;
};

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

// A new resource object of type T, constructed in place (zeroed members via
// default initialisers); null when the VM is out of memory.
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

inline ERL_NIF_TERM make_ok(ErlNifEnv* env, ERL_NIF_TERM x) { return enif_make_tuple2(env, ATOM_OK, x); }
inline ERL_NIF_TERM make_error(ErlNifEnv* env, ERL_NIF_TERM reason) { return enif_make_tuple2(env, ATOM_ERROR, reason); }

// The error term {error, {Atom, String}} for an LMDB or errno code.
ERL_NIF_TERM __strerror_term(ErlNifEnv* env, int code);

// The error term of ENOMEM, for allocations of the VM that failed.
inline ERL_NIF_TERM enomem_term(ErlNifEnv* env) { return __strerror_term(env, ENOMEM); }

// A binary term holding a copy of an LMDB value; false when out of memory.
bool make_bin(ErlNifEnv* env, const MDB_val& v, ERL_NIF_TERM* out);

// Sends {vonak, Ref, Result} from a thread of the library. The message is
// built in msg_env, which the sender still owns (and frees) afterwards.
void send_reply(ErlNifEnv* msg_env, const ErlNifPid* caller, ERL_NIF_TERM ref, ERL_NIF_TERM result);

// Reads a latin-1 character list into buf (size bytes with the NUL).
// False for a term that is not such a list, for an empty one, for one that
// does not fit, and for one that holds a NUL character: each would name
// another path.
bool get_path(ErlNifEnv* env, ERL_NIF_TERM term, char* buf, size_t size);

#endif
