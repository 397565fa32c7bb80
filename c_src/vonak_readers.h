// Read-only transactions for direct reads, kept per scheduler thread.
//
// mdb_txn_begin of a reader claims a slot of the reader table under LMDB's
// table mutex, which every beginning reader of the process takes: direct
// reads that each begin and abort a transaction serialise there. A reader
// that is reset (mdb_txn_reset) keeps its slot but pins no snapshot, and
// mdb_txn_renew takes no shared mutex; with MDB_NOTLS the transaction is
// not tied to a thread. So each normal scheduler thread keeps one reset
// transaction per MDB_env and renews it for every direct read.
//
// The cache belongs to the shared LMDB record (vonak_lmdb.h), not to a
// handle: reader slots are per MDB_env, so one budget counts the slots of
// every handle of the file, and a transaction of the MDB_env serves any of
// them (database handles are per MDB_env too).
//
// Rules (model/readers.pml):
//  - An entry is used only by the thread that owns its index, between a
//    gate admission (env_use) of some handle of the file and its end; a
//    normal scheduler runs one NIF at a time, so an entry has one user.
//    Threads other than normal schedulers (dirty schedulers, the workers)
//    have no index and begin and abort a transaction of their own.
//  - Slots held by the cache never exceed the budget, half the reader
//    table, so that snapshots and other processes keep the rest. Past the
//    budget a read begins and aborts its own transaction.
//  - A beginning that finds the table full ends the idle entries of every
//    thread (readers_evict) and tries once more, so no caller is refused a
//    slot that the cache holds idle. An entry's state moves idle -> busy by
//    compare-and-swap only, by its owner or an evictor; empty -> busy and
//    busy -> idle/empty by whoever made it busy.
//  - readers_close ends every entry; the last release of the MDB_env calls
//    it, after every handle's gate has drained and before mdb_env_close.
//    No mutex is taken anywhere here.
#ifndef VONAK_READERS_H
#define VONAK_READERS_H

#include "vonak_mdb.h"
#include "vonak_sync.h"

#include <atomic>

enum class reader_state : int { empty, idle, busy };

struct alignas(cache_line) reader_entry {
    std::atomic<reader_state> state{reader_state::empty};
    MDB_txn* txn = nullptr;
};

// The cache of one MDB_env.
struct vonak_readers {
    reader_entry* entries = nullptr;  // count of them, aligned in mem
    void* mem = nullptr;
    int count = 0;
    int budget = 0;
    std::atomic<int> held{0};  // entries with a transaction
};

// Sets up the cache of env (opened, with max_readers slots), an entry per
// normal scheduler; false when out of memory. readers_close ends its
// transactions and frees it.
bool readers_init(vonak_readers* r, const thread_ids* ids, unsigned int max_readers);
void readers_close(vonak_readers* r);

// Ends the idle entries' transactions, freeing their slots; the number
// ended. Any thread, admitted by the gate of a handle of the file.
int readers_evict(vonak_readers* r);

// mdb_txn_begin of a read-only transaction that, finding the reader table
// full, ends the cache's idle readers and tries once more, and then once
// more after freeing the slots of dead processes (begin_read_txn).
int reader_begin(vonak_readers* r, MDB_env* env, MDB_txn** out);

// The read-only transaction of one direct read on the thread of index tix
// (thread_index): that thread's cached one, renewed, or one of its own.
// Reset (or aborted) at the end of scope.
class read_txn {
public:
    read_txn(vonak_readers* r, MDB_env* env, int tix) : r_(r), env_(env), tix_(tix) {}
    ~read_txn();
    read_txn(const read_txn&) = delete;
    read_txn& operator=(const read_txn&) = delete;
    // 0 or an LMDB code; a failed renew ends the cached transaction.
    int begin();
    MDB_txn* get() const { return txn_; }

private:
    vonak_readers* r_;
    MDB_env* env_;
    int tix_;
    MDB_txn* txn_ = nullptr;
    reader_entry* entry_ = nullptr;
};

#endif
