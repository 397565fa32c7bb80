// Environments: opening on a worker thread, the worker loop with its two
// queues and its transaction mode, queuing operations, and closing.
#ifndef VONAK_ENV_H
#define VONAK_ENV_H

#include "vonak_nif.h"
#include "vonak_readers.h"

#include <atomic>

struct vonak_op;

// Runs on the worker with no mutex held. Sends exactly one reply and returns
// the write transaction that stays open on the worker, or null.
typedef MDB_txn* (*vonak_handler)(MDB_txn* txn, vonak_op* op);

// A queued operation. Owns msg_env (the copies of Ref and of the input
// binaries, and later the reply), args and the references in keep, which
// are released once the operation has been answered.
struct vonak_op {
    uint64_t txn_id = 0;  // transaction queue: id of its transaction
    ErlNifEnv* msg_env = nullptr;
    ErlNifPid caller;
    ERL_NIF_TERM ref = 0;
    void* args = nullptr;
    vonak_handler handler = nullptr;
    vonak_op* next = nullptr;
    void* keep[2] = {nullptr, nullptr};  // resource objects held for the op
};

// FIFO through vonak_op::next; tail is the link the next append stores into.
struct vonak_queue {
    vonak_op* head = nullptr;
    vonak_op** tail = &head;
};

// One thread's count of the gate, on a cache line of its own.
struct alignas(64) gate_count {
    std::atomic<int> n{0};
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
    uint64_t txn_seq = 0;     // under lock
    uint64_t active_txn = 0;  // under lock; 0 when no write transaction is open
    ErlNifMutex* lock = nullptr;
    ErlNifMutex* txn_queue_lock = nullptr;
    ErlNifMutex* op_queue_lock = nullptr;
    ErlNifCond* op_queue_cond = nullptr;
    ErlNifTid tid;
    std::atomic<int> closing{0};  // 0 open, 1 close requested, 2 closed; written under lock
    char path[4096] = {};
    vonak_queue txn_queue;
    vonak_queue op_queue;

    unsigned int flags = 0;         // the flags LMDB was opened with
    vonak_priv* priv = nullptr;
    vonak_env_handle* handle = nullptr;  // the resource; valid while anyone holds a reference
    std::atomic<int> owners{0};
    // Direct calls between their closing test and their end, counted per
    // scheduler thread (the last count for every other thread) so that
    // readers on different schedulers do not share a cache line.
    gate_count* gate = nullptr;
    int gate_slots = 0;
    void* gate_mem = nullptr;
    ErlNifCond* idle_cond = nullptr;   // with lock: the gate emptied during a close
    ErlNifCond* ended_cond = nullptr;  // with lock: the worker has finished close_env
    bool ended = false;                // under lock
    bool self_reap = false;            // the close was claimed on the worker itself
    vonak_ro_txn* ro_txns = nullptr;   // live snapshots, under lock
    vonak_ro_cur* ro_curs = nullptr;   // open read-only cursors, under lock
};

// The object of a vonak_env_res resource.
struct vonak_env_handle {
    vonak_env* env = nullptr;
};

// Start-up record, handed to the new worker as its thread argument.
struct env_open_args {
    char path[4096];
    uint64_t map_size;
    bool map_size_given;  // false: the default, which a shared open does not insist on
    unsigned int max_dbs;
    unsigned int max_readers;  // 0: LMDB's default
    unsigned int flags;
    ErlNifPid caller;
    ERL_NIF_TERM ref;
    ErlNifEnv* msg_env;
    vonak_priv* priv;
    reap_node* reap;  // made at the call so that the worker's end never allocates
};

ERL_NIF_TERM vonak_env_open(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_env_close(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_env_close_by_name(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_env_close_all(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
void vonak_env_dtor(ErlNifEnv* env, void* obj);

// Closes every registered environment and waits for every worker; used by
// unload before it frees the private data.
void close_all_and_wait(vonak_priv* priv);
// Joins the workers that asked to be joined by someone else.
void reap_workers(vonak_priv* priv);

void close_env(vonak_env* e);

// --- references ---------------------------------------------------------

inline void env_keep(vonak_env* e) { enif_keep_resource(e->handle); }
inline void env_release(vonak_env* e) { enif_release_resource(e->handle); }

// --- direct calls -----------------------------------------------------------

// The calling thread's count of the gate.
inline gate_count& gate_slot(vonak_env* e)
{
    int idx = thread_index(e->priv->readers);
    return e->gate[idx >= 0 && idx < e->gate_slots - 1 ? idx : e->gate_slots - 1];
}

// Admits a direct LMDB call on a scheduler thread: while one is admitted,
// close_env waits before mdb_env_close; once a close is requested none is
// admitted. The caller must hold a handle of the environment. The count is
// raised before closing is tested, and close_env sets closing before it
// sums the counts (both sequentially consistent): a call that saw closing
// at 0 is counted in that sum.
class env_use {
public:
    explicit env_use(vonak_env* e) : e_(e), slot_(&gate_slot(e))
    {
        slot_->n.fetch_add(1);
        if (e_->closing.load() != 0) {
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

inline ERL_NIF_TERM env_closed_term(ErlNifEnv* env) { return make_error(env, ATOM_ENV_CLOSED); }
inline ERL_NIF_TERM txn_closed_term(ErlNifEnv* env) { return make_error(env, ATOM_TXN_CLOSED); }

// --- queued operations ------------------------------------------------------

// A new operation for the caller of env, with Ref copied; null when out of memory.
vonak_op* op_new(ErlNifEnv* env, ERL_NIF_TERM ref, vonak_handler handler);
// Copies a binary into the operation and describes the copy; false if the
// term is not a binary.
bool op_copy_bin(vonak_op* op, ERL_NIF_TERM term, MDB_val* out);
// Takes a reference on a resource object for the life of the operation.
void op_keep(vonak_op* op, void* obj);
// Answers the operation: {vonak, Ref, Result}, Result built in msg_env.
void op_reply(vonak_op* op, ERL_NIF_TERM result);
// Releases what the operation holds and frees it. No mutex may be held.
void op_free(vonak_op* op);

// Allocates an argument record of type T for the operation.
template <typename T>
inline T* op_args(vonak_op* op)
{
    void* mem = enif_alloc(sizeof(T));
    if (!mem)
        return nullptr;
    op->args = mem;
    return new (mem) T();
}

// Appends to the general queue unless the close is requested; returns ok or
// {error, env_closed} for the call. On refusal the operation is freed.
ERL_NIF_TERM op_queue_general(ErlNifEnv* env, vonak_env* e, vonak_op* op);

// What a transaction-queue call answers when the environment and the
// transaction are both fine, but a later check of its own fails.
enum class late_check { none, badarg, cur_closed };

// Appends to the transaction queue while txn_id is the open transaction;
// returns ok, {error, env_closed}, {error, txn_closed}, or the late check's
// answer. On refusal the operation is freed.
ERL_NIF_TERM op_queue_txn(ErlNifEnv* env, vonak_env* e, vonak_op* op, uint64_t txn_id, late_check late);

#endif
