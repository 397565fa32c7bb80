// Environments: the registry, the record of an environment, its worker and
// its two queues, the gate of direct calls, the children it ends, and
// closing.
//
// Where each rule of the library lives:
//   threads: which thread runs each NIF, the function table (vonak_nif.cpp);
//     each environment's worker, below (vonak_env);
//   the lock order: below, the one statement of it;
//   the drain gate, the one protocol of the close gate and the pause gate:
//     vonak_sync.h; the close gate's use: env_use below; the pause gate's:
//     vonak_lmdb.h, with the map's changes and the slots' generations;
//   the writer record and direct writes: vonak_lmdb.h and vonak_write.h;
//   the direct reads' cached transactions: vonak_readers.h;
//   queues and the worker's wait: vonak_op.h; groups of writes:
//     vonak_group.h;
//   children (snapshots, read-only cursors) and their end: env_child below;
//     a snapshot's own lock: vonak_ro_txn.h;
//   closing (claim, drain, the worker's end, joins): vonak_env.cpp;
//   events (what the library tells the vonak_events process, and the one
//     flag commits test): vonak_events.h; copies: vonak_copy.cpp;
//   change subscriptions, their bound and subs_lock: vonak_subs.h.
//
// Lock order, outermost first; every nesting keeps it:
//   the writer record of the LMDB environment (vonak_lmdb.h), taken with no
//     mutex of the library held;
//   registry_lock (vonak_priv)
//   vonak_ro_txn::lock (a snapshot's own lock)
//   vonak_env::lock
//   a queue mutex: txn_queue.mutex or op_queue.mutex (never both at once)
// Leaves, with nothing taken inside them: the two drain gates' locks
// (vonak_sync.h), the LMDB registry's lock and a shared environment's
// dbi_lock (vonak_lmdb.h), an environment's ref store lock (vonak_op.h),
// and subs_lock (vonak_subs.h), taken inside the writer record by a commit.
// env_list borrows the registered records under registry_lock, as a closer
// does, and reads each under its own gate and lock afterwards, with
// registry_lock let go (env_roll).
// No handler and no release of a resource reference runs with any mutex
// held but the writer record, which the worker holds while it answers the
// writes of a group and the calls of a held transaction (the references
// they release are of its own environment, whose destructor there joins
// no thread).
// LMDB calls under a mutex: under lock, only ending a read-only
// transaction or closing a read-only cursor (env_child), and under the
// LMDB registry's lock mdb_env_open and mdb_env_close; the database open
// runs its transaction under dbi_lock. Every other LMDB call runs with no
// mutex held.
#ifndef VONAK_ENV_H
#define VONAK_ENV_H

#include "vonak_events.h"
#include "vonak_lmdb.h"
#include "vonak_op.h"

#include <atomic>

struct vonak_env;

// Registry of open environments. The registry holds plain pointers: a node
// is added by the worker once its start-up succeeded and taken out by the
// worker when it ends, or earlier by env_close_all/0 and unload.
struct env_node {
    vonak_env* env;
    env_node* next;
};

// A worker thread to be joined. Every worker leaves one as its last act;
// the next open, close or unload joins it (reap_workers), whatever closed
// it, so no thread joins itself and each is joined once.
struct reap_node {
    ErlNifTid tid;
    reap_node* next;
};

// One per loaded library. An upgrade shares it with the new instance, and
// the unload of the last instance closes what is left and frees it.
// registry_lock guards every field but itself and lmdbs.
//
// The workers' bookkeeping is here, in one place under registry_lock: the
// registry of open environments (envs), the workers that may still use
// this record (live_workers), those that have ended and wait to be joined
// (reap), and each environment's worker having finished close_env
// (vonak_env::ended). workers_cond is broadcast whenever live_workers
// drops or an ended is set.
struct vonak_priv {
    uint64_t env_count;
    ErlNifMutex* registry_lock;
    env_node* envs;
    ErlNifCond* workers_cond;
    int live_workers;
    reap_node* reap;
    int instances;  // library instances that use this record
    lmdb_registry lmdbs;  // the LMDB environments; under its own lock
    // Commit events are wanted (vonak_events.h): set by the vonak_events
    // process through commit_events/1, read at every commit without lock.
    std::atomic<bool> commit_events;
};

// A thread of the library other than a worker (a copy's) is counted with
// the workers while it may use priv, so that unload waits for it, and is
// joined as they are. side_thread_begin before creating it (null when out
// of memory), side_thread_failed when the creation failed, side_thread_end
// as the thread's last act.
reap_node* side_thread_begin(vonak_priv* priv);
void side_thread_failed(vonak_priv* priv, reap_node* reap);
void side_thread_end(vonak_priv* priv, reap_node* reap);

// A new record for load; null when out of memory.
vonak_priv* priv_create();
void priv_destroy(vonak_priv* priv);

// Where an environment is in its close; the state of its close gate.
enum class env_state : int {
    open,
    closing,  // requested: nothing more is queued or admitted
    closed,   // close_env has run: LMDB and the queues are gone
};

// A child of an environment that LMDB needs ended before the environment
// closes: a snapshot, or a read-only cursor. It is ended once, by
// whichever comes first: a call on it, its destructor, or close_env
// (env_end_child).
struct env_child {
    std::atomic<bool> live{false};  // its LMDB object is open
    // Ends the LMDB object (a commit for a snapshot when commit is set);
    // returns an LMDB code. Runs with the gate passed, or under the
    // environment's lock once a close is pending: it must not block.
    int (*end)(env_child* c, bool commit) = nullptr;
    void* owner = nullptr;      // the snapshot or cursor it belongs to
    env_child* next = nullptr;  // the environment's list, under its lock
    env_child** pprev = nullptr;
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
    // Of the open write transaction: the process holding it (that of the
    // call that began it, or the one that adopted it: env_txn_adopt) and
    // when it began, on the steady clock. Under lock; the worker, which
    // writes txn_began_ns, reads it without. txn_committed: the held
    // transaction that has just ended committed; the worker's own.
    ErlNifPid txn_holder{};
    int64_t txn_began_ns = 0;
    bool txn_committed = false;
    // The calls the worker has served in held transactions, counted before
    // each runs: a write cursor tells by it whether another call came
    // between two of its own (cursor_pos). The worker's own.
    uint64_t txn_calls = 0;
    // A transaction held longer than this many milliseconds is reported
    // (vonak_events.h); 0: never. Set at the open.
    uint64_t txn_warn_ms = 0;
    ErlNifMutex* lock = nullptr;
    ErlNifTid tid;
    // The close gate: direct calls in flight, counted per scheduler thread;
    // its state is the environment's, written under lock (env_use).
    drain_gate<env_state> gate;
    char path[max_path_bytes] = {};
    vonak_queue txn_queue;  // operations of the open write transaction
    vonak_queue op_queue;   // everything else
    // The worker's message environment: every queued call of the
    // environment is answered from it, on the worker; and the store of the
    // queued calls' Refs (vonak_op.h).
    ErlNifEnv* reply_env = nullptr;
    ref_store refs;

    unsigned int flags = 0;  // the flags LMDB was opened with
    uint64_t map_size_max = 0;  // automatic growth up to this size; 0: none
    bool group_commit = true;  // queued writes may share a commit; set at open
    unsigned last_group = 0;   // writes in the worker's last group; the worker's own
    vonak_priv* priv = nullptr;
    vonak_env_handle* handle = nullptr;  // the resource; valid while anyone holds a reference
    std::atomic<int> owners{0};
    bool ended = false;  // the worker has finished close_env: under priv->registry_lock (vonak_priv)
    env_child* children = nullptr;     // live snapshots and read-only cursors, under lock
};

// Where the queued calls of e are answered from.
inline op_home env_home(vonak_env* e) { return op_home{e->reply_env, &e->refs}; }

// --- events -----------------------------------------------------------------

// What the events of e name.
inline event_env env_who(const vonak_env* e) { return event_env{e->path, e->id}; }

// True while commit events are wanted: the one load a commit costs with
// events off.
inline bool env_commit_events(const vonak_env* e)
{
    return e->priv->commit_events.load(std::memory_order_relaxed);
}

// The event of a commit, sent when it goes out of scope. Declared before
// the writer record is taken, it is sent once the record is given back;
// start() when the writer is held, and writes set to the calls the commit
// answered (none: no event).
class commit_event {
public:
    commit_event(const vonak_env* e, ERL_NIF_TERM source, const event_out& out)
        : e_(e), source_(source), out_(out), on_(env_commit_events(e))
    {
    }
    ~commit_event()
    {
        if (on_ && t0_ && writes)
            event_commit(out_, env_who(e_), source_, event_clock_ns() - t0_, writes);
    }
    commit_event(const commit_event&) = delete;
    commit_event& operator=(const commit_event&) = delete;
    void start()
    {
        if (on_)
            t0_ = event_clock_ns();
    }
    unsigned writes = 0;

private:
    const vonak_env* e_;
    ERL_NIF_TERM source_;
    event_out out_;
    bool on_;
    int64_t t0_ = 0;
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

// The list of the env_open flags among flags, as atoms.
ERL_NIF_TERM env_flags_term(ErlNifEnv* env, unsigned int flags);

// Closes every registered environment and waits for every worker; used by
// unload before it frees the private data.
void close_all_and_wait(vonak_priv* priv);

// The registered environments at one moment, oldest first, each borrowed
// (its record kept, as a closer keeps it) for the life of this object;
// made and let go with no mutex held. Empty when out of memory. A borrowed
// record may be closing or closed: a call on it goes through env_use.
class env_roll {
public:
    explicit env_roll(vonak_priv* priv);
    ~env_roll();
    env_roll(const env_roll&) = delete;
    env_roll& operator=(const env_roll&) = delete;
    size_t size() const { return n_; }
    vonak_env* operator[](size_t i) const { return envs_[i]; }

private:
    vonak_env** envs_ = nullptr;
    size_t n_ = 0;
};

// --- write transactions -------------------------------------------------------

// The id of a write transaction that has just begun on the worker for
// holder, published in active_txn before the reply that carries it, so that
// the caller's first call on it is accepted.
uint64_t env_txn_begun(vonak_env* e, const ErlNifPid& holder);
// Makes holder the holder of transaction id, if it is the open one: the
// timed calls begin a transaction in a helper process and hand it to their
// caller. False when it is not open.
bool env_txn_adopt(vonak_env* e, uint64_t id, const ErlNifPid& holder);

// The open write transaction, as env_list shows it.
struct env_txn_view {
    uint64_t id;  // 0: none is open
    ErlNifPid holder;
    int64_t began_ns;
};
env_txn_view env_txn_now(vonak_env* e);
// The handle of transaction id is gone: if it is the open one, the worker
// aborts it. Any thread.
void env_txn_dropped(vonak_env* e, uint64_t id);

// --- direct calls -----------------------------------------------------------

// Admits a direct LMDB call on the calling thread through the close gate
// (a drain gate, vonak_sync.h): while one is admitted, close_env waits
// before it ends the children and closes LMDB; once a close is requested
// none is admitted. The caller must hold a handle of the environment.
// tix() is the calling thread's index, for the other per-thread counts and
// caches the call uses.
class env_use {
public:
    explicit env_use(vonak_env* e) : e_(e), tix_(thread_index(e->priv->lmdbs.ids))
    {
        if (gate_try_enter(&e->gate, tix_) != env_state::open)
            e_ = nullptr;
    }
    ~env_use()
    {
        if (e_)
            gate_leave(&e_->gate, tix_);
    }
    explicit operator bool() const { return e_ != nullptr; }
    int tix() const { return tix_; }
    env_use(const env_use&) = delete;
    env_use& operator=(const env_use&) = delete;

private:
    vonak_env* e_;
    int tix_;
};

// Adds a child whose LMDB object has just been made, with the call that
// made it admitted by the gate.
void env_add_child(vonak_env* e, env_child* c);

// Ends child c of e, once: admitted by the gate, without lock; once a
// close is pending, under lock, where LMDB stays open until close_env has
// ended every child still listed. Takes it off the list either way.
// Returns the code of its end, or 0 when it had ended already.
int env_end_child(vonak_env* e, env_child* c, bool commit);

// --- queuing ------------------------------------------------------------------

// Appends to the general queue unless the close is requested; returns ok or
// {error, env_closed} for the call. A refused operation is freed.
ERL_NIF_TERM op_queue_general(ErlNifEnv* env, vonak_env* e, op_ptr op);

// True when caller holds the write transaction of e's file, so that a call
// it made on e and waited for would wait for itself: any call, on the
// environment whose worker holds it (which serves nothing else until it
// ends), and one that writes (writes), on another handle of the file, whose
// worker waits for the writer. The queued calls take it as they are; the
// direct writes and the waiting wrappers refuse with {error, deadlock}.
bool env_self_waits(vonak_env* e, const ErlNifPid& caller, bool writes);

// Appends to the transaction queue while txn_id is the open transaction;
// returns ok, {error, env_closed}, {error, txn_closed}, or badarg when
// other_env is set (a database of another environment: looked at only once
// the environment and the transaction are found fine). A refused operation
// is freed.
ERL_NIF_TERM op_queue_txn(ErlNifEnv* env, vonak_env* e, op_ptr op, uint64_t txn_id, bool other_env = false);

#endif
