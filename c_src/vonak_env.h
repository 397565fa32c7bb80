// Environments: the registry, the record of an environment, its worker and
// its two queues, the gate of direct calls, databases' record, and closing.
//
// Concurrency rules of the whole library.
//
// Threads. NIFs run on the calling scheduler: the checks and copies of the
// queued calls, the reads and the statistics on a normal one; the direct
// calls that may wait for LMDB's writer lock or the disk (syncs, copies,
// reader checks) and the three closing functions on a dirty I/O one (a
// close joins a worker that may be in the middle of a synced commit). A
// direct write (put, put_new, delete, drop, write) starts on the normal
// scheduler and runs there only when it cannot wait long (direct_writer
// below); otherwise it moves itself to a dirty I/O scheduler. Each environment has one worker thread: it
// opens LMDB, runs every queued handler (with no mutex held), holds the open
// write transaction, and runs close_env. A resource destructor runs on
// whatever thread drops the last reference, the worker included.
//
// Lock order, outermost first; every nesting keeps it:
//   the writer record of the LMDB environment (vonak_lmdb.h): before
//     LMDB's own writer lock, and with no mutex of the library held. The
//     worker replies and frees operations while it holds the record (for a
//     held transaction and a group of writes); the references they release
//     are of its own environment, whose destructor there joins no thread.
//   registry_lock (vonak_priv)
//   vonak_ro_txn::lock (a snapshot's own lock)
//   vonak_env::lock
//   a queue mutex: txn_queue.mutex or op_queue.mutex (never both at once)
// Three more stand apart, each taken with none of the others held: the LMDB
// registry's lock (vonak_lmdb.h; the worker's open, and close_env after it
// released lock), a shared environment's dbi_lock (the database-open and
// database-delete handlers; only the pause gate is entered or paused inside it) and
// the pause gate's gate_lock (vonak_lmdb.h), with nothing taken inside them. No handler and no release of a resource
// reference runs with any mutex held.
// LMDB calls under a mutex: under lock, only those that cannot wait for
// anything. close_env ends this handle's snapshots and read-only cursors
// still open (mdb_txn_abort of a read-only transaction, mdb_cursor_close:
// they clear a reader slot and free memory) once no direct call is in
// flight, and the read-only destructors end theirs under lock once a close
// is pending, so that close_env cannot end them a second time. The calls on
// a snapshot run under its own lock. mdb_env_open and mdb_env_close run
// under the LMDB registry's lock, the last with every transaction of the
// file ended (and, right before it, the aborts of the direct reads' cached
// transactions, readers_close); the database open runs its transaction
// under dbi_lock. Every other LMDB call runs with no mutex held.
//
// Direct calls. The gate (env_use) is a count per scheduler thread, each
// on a cache line of its own, raised before the state is tested; close_env
// sets the state, then waits until every count is 0, and while a close is
// pending every leaving call wakes it (model/closing.pml -DSLOTS). The
// map gate of the shared LMDB record counts its readers per scheduler
// thread the same way (model/pause.pml -DSLOTS). The
// direct reads' cached read-only transactions (vonak_readers.h) belong to
// the file's shared LMDB record, one per scheduler thread: an entry is used
// only by its own thread, inside a gate of some handle of the file, and
// changes hands by compare-and-swap of its state, without a mutex; a
// snapshot's begin that finds the reader table full ends the idle entries
// the same way, inside its gate. A handle's close leaves them (other
// handles may be reading through them); the last release ends them, once
// every handle's gate has drained (model/readers.pml).
//
// Waiting. The worker waits for work with queue_wait (vonak_op.h): a bounded
// spin, then a sleep on the queue's condition variable, with its stop
// condition and the queue tested again under the queue's mutex right before
// each sleep. Every change the worker waits for signals under that mutex:
// an append, a close request (claim_close, both queues), and the end of the
// open transaction's handle (env_txn_dropped, the transaction queue).
//
// Pausing. A shared environment's pause gate (vonak_lmdb.h) has two states,
// running and paused; a resize (env_set_map_size, automatic growth, the
// adoption of a size another process set) or a delete takes it, one pauser
// at a time. Waits: a pauser for the previous pauser, then for the gated
// readers of every handle of the file to leave; a gated call that finds it
// paused waits until it runs again, on gate_cond, which gate_resume and the
// last reader out during a pause broadcast under gate_lock. Writers are
// counted but never waited for (a writer may wait for LMDB's writer lock
// for as long as a write transaction stays open); snapshots and copies are
// counted too, and a resize with any writer, snapshot or copy counted
// answers busy. A delete holds the writer lock while it pauses, so no other
// writer is past its begin, and answers busy while a copy runs. Every use
// of a Dbi tests its slot's generation inside the gate or in a write
// transaction, so none touches a slot after its delete. The worker that
// pauses holds no mutex but dbi_lock (a database's open or delete) and no
// transaction of its own but the delete's. A transaction whose begin finds
// the map grown by another process (begin_adopting, direct_read) leaves
// the gate, pauses to take the new size, and begins once more.
//
// Groups (vonak_group.h, model/group.pml). When the operation the worker
// took is a write, it takes the writes right behind it off the queue under
// the queue's mutex, in order and up to a group's bounds, stopping at the
// first operation that is not a write; it answers them only once their
// commit is done, with no mutex held. A group in hand is no longer in the
// queue, and the worker finishes it before it looks at its stop condition
// again: close_env never sees it, and each write is answered exactly once.
// Before a synced commit the worker may spin on the queue's length without
// its mutex (gather_writes), which changes nothing another thread sees.
#ifndef VONAK_ENV_H
#define VONAK_ENV_H

#include "vonak_lmdb.h"
#include "vonak_op.h"

#include <atomic>
#include <chrono>

struct vonak_env;
struct vonak_ro_txn;
struct vonak_ro_cur;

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
// registry_lock guards every field but itself and lmdbs.
struct vonak_priv {
    uint64_t env_count;
    ErlNifMutex* registry_lock;
    env_node* envs;
    ErlNifCond* workers_cond;  // signalled when live_workers drops
    int live_workers;          // worker threads that may still use this record
    reap_node* reap;
    int instances;  // library instances that use this record
    lmdb_registry lmdbs;  // the LMDB environments; under its own lock
};

// A new record for load; null when out of memory.
vonak_priv* priv_create();
void priv_destroy(vonak_priv* priv);

// Where an environment is in its close.
enum class env_state : int {
    open,
    closing,  // requested: nothing more is queued or admitted
    closed,   // close_env has run: LMDB and the queues are gone
};


// The state of an environment. It lives apart from its resource object,
// which the VM frees as soon as the destructor returns, because the worker
// may still run then (the destructor can run on the worker itself). Freed
// when the last of its owners lets go: the resource, the worker, and any
// closer that borrowed it from the registry.
struct vonak_env {
    uint64_t id = 0;
    // The LMDB environment, shared with the other handles of the same file
    // (vonak_lmdb.h); mdb_env is its MDB_env, null once this handle closed.
    vonak_lmdb* lmdb = nullptr;
    MDB_env* mdb_env = nullptr;
    uint64_t txn_seq = 0;  // under lock
    // 0 when no write transaction is open. Written under lock, and each
    // change is signalled on txn_queue; the worker reads it without lock.
    std::atomic<uint64_t> active_txn{0};
    ErlNifMutex* lock = nullptr;
    ErlNifTid tid;
    std::atomic<env_state> state{env_state::open};  // written under lock
    char path[4096] = {};
    vonak_queue txn_queue;  // operations of the open write transaction
    vonak_queue op_queue;   // everything else

    unsigned int flags = 0;  // the flags LMDB was opened with
    uint64_t map_size_max = 0;  // automatic growth up to this size; 0: none
    bool group_commit = true;  // queued writes may share a commit; set at open
    unsigned last_group = 0;   // writes in the worker's last group; the worker's own
    vonak_priv* priv = nullptr;
    vonak_env_handle* handle = nullptr;  // the resource; valid while anyone holds a reference
    std::atomic<int> owners{0};
    // Direct calls between their closing test and their end, counted per
    // scheduler thread (the last count for every other thread) so that
    // readers on different schedulers do not share a cache line.
    thread_counts gate;
    ErlNifCond* idle_cond = nullptr;   // with lock: the gate emptied during a close
    ErlNifCond* ended_cond = nullptr;  // with lock: the worker has finished close_env
    bool ended = false;                // under lock
    bool self_reap = false;            // under lock; the close was claimed on the worker itself
    vonak_ro_txn* ro_txns = nullptr;   // live snapshots, under lock
    vonak_ro_cur* ro_curs = nullptr;   // open read-only cursors, under lock
};

// The object of a vonak_env_res resource.
struct vonak_env_handle {
    vonak_env* env = nullptr;
};

// A reference to an environment keeps its handle.
template <> struct res_of<vonak_env> {
    static void* get(vonak_env* e) { return e->handle; }
};

ERL_NIF_TERM vonak_env_open(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_env_close(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_env_close_by_name(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_env_close_all(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
void vonak_env_dtor(ErlNifEnv* env, void* obj);

// Closes every registered environment and waits for every worker; used by
// unload before it frees the private data.
void close_all_and_wait(vonak_priv* priv);

// Ends whatever the units above keep open on the environment (snapshots,
// read-only cursors). close_env calls it with lock held, once no direct call
// is in flight, right before mdb_env_close; it must not block.
typedef void (*env_close_hook)(vonak_env* e);
void env_set_close_hook(env_close_hook hook);

// --- write transactions -------------------------------------------------------

// The id of a write transaction that has just begun on the worker, published
// in active_txn before the reply that carries it, so that the caller's first
// call on it is accepted.
uint64_t env_txn_begun(vonak_env* e);
// The handle of transaction id is gone: if it is the open one, the worker
// aborts it. Any thread.
void env_txn_dropped(vonak_env* e, uint64_t id);

// --- direct calls -----------------------------------------------------------

// Admits a direct LMDB call on a scheduler thread: while one is admitted,
// close_env waits before mdb_env_close; once a close is requested none is
// admitted. The caller must hold a handle of the environment. The count is
// raised before the state is tested, and close_env sets the state before it
// sums the counts (both sequentially consistent): a call that found the
// environment open is counted in that sum.
class env_use {
public:
    explicit env_use(vonak_env* e) : e_(e), slot_(&thread_count(&e->gate))
    {
        slot_->n.fetch_add(1);
        if (e_->state.load() != env_state::open) {
            leave();
            e_ = nullptr;
        }
    }
    ~env_use()
    {
        if (e_)
            leave();
    }
    explicit operator bool() const { return e_ != nullptr; }
    env_use(const env_use&) = delete;
    env_use& operator=(const env_use&) = delete;

private:
    void leave();
    vonak_env* e_;
    gate_count* slot_;
};

// --- direct writes -------------------------------------------------------------

// Where a direct write's NIF is running.
enum class write_site { scheduler, dirty };

// The largest direct write that may run on a normal scheduler: key and value
// bytes of a put, the sum over a write batch, and the batch's length. Past
// them the copying and the pages the commit writes may take a good part of a
// millisecond.
constexpr size_t fast_write_bytes = 64 * 1024;
constexpr unsigned fast_write_ops = 64;

// Takes the writer record for a direct write of about bytes bytes, into w.
// On a dirty scheduler it waits. On a normal scheduler it only tries, and
// only when the write cannot be long there: commits that do not sync
// (no_sync, without write_map), a write within fast_write_bytes,
// the record free (no transaction of this VM is held across calls), and no
// other OS process with the file open (lmdb_alone). False: the caller
// reschedules itself on a dirty I/O scheduler (reschedule_dirty).
bool direct_writer(vonak_env* e, size_t bytes, write_site site, writer_hold* w);

// The time a direct write spends on a normal scheduler, charged to the
// calling process when the write ends: a NIF call otherwise counts as about
// one reduction, and a process making thousands of 10 us writes in a row
// would keep its scheduler for tens of milliseconds. With the charge it is
// scheduled out within a timeslice (1 ms), as Erlang code would be.
class sched_charge {
public:
    explicit sched_charge(write_site site) : on_(site == write_site::scheduler), t0_(std::chrono::steady_clock::now()) {}
    void finish(ErlNifEnv* env) const
    {
        if (!on_)
            return;
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0_).count();
        // A timeslice is nominally 1 ms; it is charged at twice the
        // rate (1 % for each 5 us, at least 1), so that the slot stays
        // under 1 ms with the scheduler's own work around the calls.
        long pct = us / 5 + 1;
        enif_consume_timeslice(env, pct > 100 ? 100 : static_cast<int>(pct));
    }

private:
    bool on_;
    std::chrono::steady_clock::time_point t0_;
};

// The same call again, on a dirty I/O scheduler, with the same arguments.
inline ERL_NIF_TERM reschedule_dirty(ErlNifEnv* env, const char* name,
                                     ERL_NIF_TERM (*fn)(ErlNifEnv*, int, const ERL_NIF_TERM[]), int argc,
                                     const ERL_NIF_TERM argv[])
{
    return enif_schedule_nif(env, name, ERL_NIF_DIRTY_JOB_IO_BOUND, fn, argc, argv);
}

// --- queuing ------------------------------------------------------------------

// Appends to the general queue unless the close is requested; returns ok or
// {error, env_closed} for the call. A refused operation is freed.
ERL_NIF_TERM op_queue_general(ErlNifEnv* env, vonak_env* e, op_ptr op);

// Appends to the transaction queue while txn_id is the open transaction;
// returns ok, {error, env_closed}, {error, txn_closed}, or badarg when
// other_env is set (a database of another environment: looked at only once
// the environment and the transaction are found fine). A refused operation
// is freed.
ERL_NIF_TERM op_queue_txn(ErlNifEnv* env, vonak_env* e, op_ptr op, uint64_t txn_id, bool other_env = false);

#endif
