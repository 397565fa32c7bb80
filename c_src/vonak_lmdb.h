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

#include "vonak_readers.h"
#include "vonak_terms.h"

#include <sys/types.h>

#include <atomic>

struct vonak_lmdb;

// The LMDB environments open in this VM; one in the module's private data.
struct lmdb_registry {
    ErlNifMutex* lock;
    vonak_lmdb* lmdbs;  // under lock
    // The scheduler threads' indexes, for the reader caches and the gates.
    thread_ids* ids;
};

// The pause gate's states (below): running is open; unmapped is for good.
enum class map_state : int {
    running,
    paused,    // a resize or a delete holds the gate
    unmapped,  // a resize failed inside LMDB, which then has no map: no call is admitted
};

struct vonak_lmdb {
    MDB_env* mdb_env = nullptr;
    dev_t dev = 0;  // of the data file
    ino_t ino = 0;
    unsigned int flags = 0;  // as opened; every sharer asks for the same
    unsigned int max_dbs = 0;
    unsigned int max_readers = 0;
    std::atomic<uint64_t> map_size{0};  // of the map, as opened (LMDB raises it to the file's) or grown
    // Handles holding the record: written under the registry's lock, read
    // without it by env_list.
    std::atomic<int> users{0};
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
    // The direct reads' per-scheduler transactions, ended by the last
    // release before mdb_env_close.
    vonak_readers reader_cache;
    lmdb_registry* registry = nullptr;
    vonak_lmdb* next = nullptr;  // the registry; under the registry's lock

    // The pause gate (below): a change of the map or of the database
    // slots waits out every LMDB call of every handle of this MDB_env. Its
    // counts are the calls that read the map, in flight; only a pauser
    // changes its state, under the gate's lock.
    drain_gate<map_state> gate;
    std::atomic<int> writers{0};    // write transactions begun, or waiting to begin
    std::atomic<int> snapshots{0};  // read-only transactions held across calls
    // env_copy in progress (a read transaction of LMDB's; a plain copy also
    // takes LMDB's writer lock for a moment, see direct writes in vonak_env.h)
    std::atomic<int> copies{0};
    // The process holding the write transaction held open on a worker of
    // this file (its pid term), 0 when none is: a queued call of that
    // process that needs the writer would wait for itself (op_queue_general).
    // Set and cleared under the lock of the environment whose worker holds it.
    std::atomic<ERL_NIF_TERM> txn_holder{0};
    // The failure that broke the write transaction held open (LMDB answers
    // MDB_BAD_TXN to every later call of it), and the map size it had when
    // that was MDB_MAP_FULL; 0 while none did. The holding worker's own,
    // set anew at each begin (held_rc).
    std::atomic<int> held_failed{0};
    uint64_t held_full_seen = 0;
    // The generation of every database slot, set when its database is
    // deleted to the next count of deletes (dbi_deletes): LMDB hands a freed
    // slot to the next database opened. A snapshot keeps the count at its
    // begin, since it may hold the record of the database its slots held
    // then (vonak_ro_txn.h).
    std::atomic<uint32_t>* dbi_gen = nullptr;
    std::atomic<uint32_t> dbi_deletes{0};
    unsigned int dbi_slots = 0;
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


// The registry's mutex, made at load and destroyed at the last unload, once
// every environment has closed.
bool lmdb_init(lmdb_registry* reg);
void lmdb_fini(lmdb_registry* reg);

// The MDB_env of the file at path (the directory's data.mdb, or path itself
// with MDB_NOSUBDIR): the one open here if there is one, otherwise a new one
// opened with these options. 0 and *out, an LMDB or errno code, or
// lmdb_conflict when the open one differs in its flags, has fewer named
// databases than max_dbs, fewer reader slots than a max_readers given, or a
// smaller map than a map_size given; *open_as is then what it was opened
// with. On a worker thread, with no mutex held.
int lmdb_acquire(lmdb_registry* reg, const char* path, const lmdb_options& opts, vonak_lmdb** out,
                 lmdb_options* open_as);

// Gives up a handle's hold; the last one closes the MDB_env. The handle must
// have ended everything it began in LMDB, and make no LMDB call afterwards.
void lmdb_release(vonak_lmdb* l);

// --- the writer record -----------------------------------------------------------
//
// LMDB's writer lock is held from mdb_txn_begin to the transaction's end,
// and a transaction held open across calls keeps it until its owner, an
// Erlang process, ends it; a scheduler blocked in mdb_txn_begin may be one
// that owner needs (a normal one to run on, a dirty I/O one to load code
// or read a file). So every thread of this VM that takes LMDB's writer lock
// holds this record first, and only the workers wait for it: a direct
// write on a scheduler only tries it, and hands its write to the worker
// when it is taken (vonak_write.h). Whoever holds the record meets LMDB's
// writer lock free, or held by another OS process (lmdb_alone tells). One
// exception: a plain env_copy takes LMDB's writer lock inside
// mdb_env_copy2 while it writes the two meta pages, without the record;
// direct writes do not run on a scheduler while a copy is counted
// (copies). The record is the outermost lock of the library: taken with no
// other mutex held, and released by the thread that took it (the worker
// keeps it for a held transaction's life).

// Waits for the record. A worker only.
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

// --- the pause gate ------------------------------------------------------------
//
// mdb_env_set_mapsize remaps the file and is allowed only while no
// transaction of the process is active in the MDB_env, and mdb_drop with
// delete closes the database's slot under any thread that reads it. Both run
// paused: a drain gate (vonak_sync.h) whose counts are the calls that read
// the map. A pause lasts an mdb_env_set_mapsize or an mdb_drop of an
// emptied database; one pauser at a time.
//
// Readers (direct reads, snapshot and cursor calls, stats) are drained; one
// that finds the gate paused waits until it runs again. Writers are counted
// in writers before their mdb_txn_begin, which may wait for LMDB's writer
// lock for as long as another write transaction stays open, so they are
// never waited for: a resize with any writer counted answers busy, and a
// delete takes the writer lock itself before it pauses, so no other writer
// is past its begin. A writer counts itself, then tests the state, as a
// reader does. Snapshots and copies are counted, not waited for: a resize
// with any answers busy. Ending a read-only transaction or closing its
// cursor reads neither the map nor the slots and is not gated. Once the map
// is lost (unmapped) nothing is admitted again: every call answers
// map_lost_code until the environment is closed.

enum class gate_kind { reader, writer };
inline gate_kind gate_kind_of(unsigned int txn_flags)
{
    return txn_flags & MDB_RDONLY ? gate_kind::reader : gate_kind::writer;
}

// A gated call for its scope, on the thread of index tix (thread_index).
// ok() is false when the map is lost: the call makes no LMDB call then and
// answers map_lost_code.
class gate_use {
public:
    gate_use(vonak_lmdb* l, gate_kind kind, int tix) : kind_(kind), tix_(tix) { enter(l); }
    ~gate_use()
    {
        if (l_)
            leave();
    }
    bool ok() const { return l_ != nullptr; }
    // Leaves the gate before the scope ends, and enters it again; after a
    // failed enter ok() is false.
    void leave();
    bool enter(vonak_lmdb* l);
    // Keeps the count past the scope: the caller leaves later (gate_leave).
    void keep() { l_ = nullptr; }
    gate_use(const gate_use&) = delete;
    gate_use& operator=(const gate_use&) = delete;

private:
    vonak_lmdb* l_ = nullptr;
    gate_kind kind_;
    int tix_;
};

// Counts out a call whose count was kept past its gate_use.
void gate_leave(vonak_lmdb* l, gate_kind kind, int tix);

// True while the Dbi's slot still holds the database it was opened on.
// Inside the gate (a reader), or with a write transaction begun.
inline bool dbi_current(const vonak_lmdb* l, MDB_dbi dbi, uint32_t gen)
{
    return dbi < l->dbi_slots && l->dbi_gen[dbi].load() == gen;
}

// A pause for a delete's mdb_drop of a slot: with no mutex of the library
// held but dbi_lock, and not counted in.
void lmdb_pause(vonak_lmdb* l);
void lmdb_resume(vonak_lmdb* l);

// Changes the map size to bytes, paused, when nothing holds a transaction
// in the MDB_env: 0, lmdb_busy, lmdb_too_small (below the pages in use,
// *in_use then set), or an LMDB or errno code with the old map in place
// (map_fits), or map_lost_code. With write_map the file's blocks are
// reserved for the new map. On the worker or a thread counted in nowhere.
int lmdb_set_map_size(vonak_lmdb* l, uint64_t bytes, uint64_t* in_use);

// The one rule for a map that changed under a call. rc is what the call's
// transaction (its begin, a write or its commit) failed with, and the call
// has no transaction open and is counted in gate:
//   - MDB_MAP_RESIZED: another operating-system process grew the file past
//     this process's map; the file's size is taken;
//   - MDB_MAP_FULL with growth on (max, the largest map; 0 for none): the
//     map doubles, up to max, unless it has grown since seen, the size the
//     failed call had (lmdb_map_seen);
// either paused, out of gate, which is entered again after. True when the
// call may be made once more; a call tries again once. A change that cannot
// be made leaves the old map, or the map lost (gate.ok() false then). When
// this call grew the map, *grown_from (if given) is set to the old size.
bool lmdb_map_retry(vonak_lmdb* l, gate_use& gate, int rc, uint64_t seen, uint64_t max,
                    uint64_t* grown_from = nullptr);

// The answer of a call of the write transaction txn held open, which
// answered rc: the failure that broke the transaction, in place of LMDB's
// MDB_BAD_TXN for every call after it, so that a map_full stays map_full.
// ended: txn has ended (a commit), and is not looked at.
inline int held_rc(vonak_lmdb* l, MDB_txn* txn, int rc, bool ended = false)
{
    if (rc == 0 || rc == MDB_NOTFOUND || rc == MDB_KEYEXIST)
        return rc;
    if (int failed = l->held_failed.load())
        return rc == MDB_BAD_TXN ? failed : rc;
    MDB_stat st;
    if (ended || mdb_stat(txn, 0, &st) == MDB_BAD_TXN) {
        l->held_failed.store(rc);
        if (rc == MDB_MAP_FULL)
            l->held_full_seen = l->map_size.load();
    }
    return rc;
}

// The map size the calls counted in the gate see: it cannot change while
// they are counted.
inline uint64_t lmdb_map_seen(const vonak_lmdb* l) { return l->map_size.load(); }


#endif
