// LMDB environments of this VM: one MDB_env per file, shared by the handles
// that open it.
//
// LMDB forbids opening one environment twice in a process: its file locks
// are POSIX locks, held per process, so a second MDB_env of the same file
// takes the first one's locks for its own (and resets the lock file under
// an open writer), and closing either copy drops the other's locks. A
// second open of a file already open here therefore shares the MDB_env,
// identified by the data file's device and inode whatever path names it.
//
// The registry's lock guards it and serialises every mdb_env_open and
// mdb_env_close of this VM: the last release closes the MDB_env under it, so
// an open of the same file never runs while the old copy is being closed.
// It is taken with no other mutex of the library held, and nothing is taken
// inside it.
#ifndef VONAK_LMDB_H
#define VONAK_LMDB_H

#include "vonak_terms.h"

#include <sys/types.h>

struct vonak_lmdb;

// The LMDB environments open in this VM; one in the module's private data.
struct lmdb_registry {
    ErlNifMutex* lock;
    vonak_lmdb* lmdbs;  // under lock
};

struct vonak_lmdb {
    MDB_env* mdb_env = nullptr;
    dev_t dev = 0;  // of the data file
    ino_t ino = 0;
    unsigned int flags = 0;  // as opened; every sharer asks for the same
    unsigned int max_dbs = 0;
    unsigned int max_readers = 0;
    uint64_t map_size = 0;   // of the map as opened (LMDB raises it to the file's)
    int users = 0;           // handles holding the record; under the registry's lock
    // mdb_dbi_open must not run in two transactions of the process at once,
    // and a transaction that opened a database handle must end before
    // another one opens one: the database-open handler holds this from the
    // beginning of its transaction to its end. A leaf: nothing is taken
    // inside it, and no holder of LMDB's writer lock waits for it.
    ErlNifMutex* dbi_lock = nullptr;
    // The writer record: every thread of this VM that begins a write
    // transaction on this file holds it first, from before mdb_txn_begin
    // to the transaction's end (see the writer functions below).
    ErlNifMutex* writer = nullptr;
    // A descriptor of the lock file, kept open until after mdb_env_close
    // (closing any descriptor of the file would drop LMDB's fcntl locks);
    // -1 when it could not be opened. Asked by lmdb_alone.
    int lock_fd = -1;
    lmdb_registry* registry = nullptr;
    vonak_lmdb* next = nullptr;  // the registry; under the registry's lock
};

// What an open asks for. A map size left to its default asks for none: the
// open environment's map, whatever its size, will do.
struct lmdb_options {
    unsigned int flags;
    uint64_t map_size;
    bool map_size_given;
    unsigned int max_dbs;
    unsigned int max_readers;  // 0: LMDB's default, and whatever the open one has
};

// The answer of lmdb_acquire for a file open here with options that differ:
// neither an LMDB code nor an errno value.
constexpr int lmdb_conflict = -1;

// The registry's mutex, made at load and destroyed at the last unload, once
// every environment has closed.
bool lmdb_init(lmdb_registry* reg);
void lmdb_fini(lmdb_registry* reg);

// The MDB_env of the file at path (the directory's data.mdb, or path itself
// with MDB_NOSUBDIR): the one open here if there is one, otherwise a new one
// opened with these options. 0 and *out, an LMDB or errno code, or
// lmdb_conflict when the open one differs in its flags, has fewer named
// databases than max_dbs, fewer reader slots than a max_readers given, or a
// smaller map than a map_size given. On a worker
// thread, with no mutex held.
int lmdb_acquire(lmdb_registry* reg, const char* path, const lmdb_options& opts, vonak_lmdb** out);

// Gives up a handle's hold; the last one closes the MDB_env. The handle must
// have ended everything it began in LMDB, and make no LMDB call afterwards.
void lmdb_release(vonak_lmdb* l);

// --- the writer record -----------------------------------------------------------
//
// LMDB's writer lock is held from mdb_txn_begin to the transaction's end,
// and a transaction held open across calls keeps it until its owner, an
// Erlang process, ends it; a normal scheduler blocked in mdb_txn_begin may
// be the one that owner needs. So every holder of the writer lock in this VM
// takes this record first: the worker waits for it (its own thread, as are
// the dirty I/O schedulers), and a direct write on a normal scheduler only
// tries it. Whoever holds the record meets LMDB's writer lock free, or held
// by another OS process (lmdb_alone bounds that). It is the outermost lock
// of the library: taken with no other mutex held, and released by the
// thread that took it (the worker keeps it for a held transaction's life).

// Waits for the record. A worker or a dirty scheduler only.
inline void writer_take(vonak_lmdb* l) { enif_mutex_lock(l->writer); }
// Takes the record if it is free; never waits.
inline bool writer_try(vonak_lmdb* l) { return enif_mutex_trylock(l->writer) == 0; }
inline void writer_give(vonak_lmdb* l) { enif_mutex_unlock(l->writer); }

// A holding of the writer record for a scope: take() waits for it or only
// tries it.
class writer_hold {
public:
    enum class how { wait, attempt };
    writer_hold() = default;
    explicit writer_hold(vonak_lmdb* l) { take(l, how::wait); }
    ~writer_hold()
    {
        if (l_)
            writer_give(l_);
    }
    writer_hold(const writer_hold&) = delete;
    writer_hold& operator=(const writer_hold&) = delete;
    bool take(vonak_lmdb* l, how h)
    {
        if (h == how::wait)
            writer_take(l);
        else if (!writer_try(l))
            return false;
        l_ = l;
        return true;
    }
    void give()
    {
        if (l_)
            writer_give(l_);
        l_ = nullptr;
    }
    // The record stays held past the scope: a held transaction's worker
    // gives it when the transaction ends.
    void keep() { l_ = nullptr; }

private:
    vonak_lmdb* l_ = nullptr;
};

// True when no other OS process has the file's environment open: each one
// holds a shared fcntl lock on the first byte of the lock file, which
// F_GETLK reports for a write-lock query (this process's own locks never
// conflict with its own query). False when it cannot tell. One system call.
bool lmdb_alone(const vonak_lmdb* l);

// {error, {incompatible, Text}} for lmdb_conflict, the usual error term
// otherwise.
ERL_NIF_TERM lmdb_acquire_error_term(ErlNifEnv* env, int rc);

#endif
