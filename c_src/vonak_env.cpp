// Environments: open on a new worker thread, the worker loop and its queues,
// transaction mode, and closing.
//
// Lock order: env_lock, then lock, then a queue mutex (txn_queue_lock or
// op_queue_lock). No LMDB call, no handler and no release of a resource
// reference runs with any of them held. The registry of LMDB environments'
// lmdb_lock (vonak_lmdb.h) stands apart: taken only with none of these held,
// by the worker's open and by close_env after it released lock; the
// database-open lock of a shared environment is a leaf as well.
#include "vonak_env.h"

#include "vonak_lmdb.h"

#include "vonak_ro_txn.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr uint64_t default_map_size = 1073741824;

// The largest max_dbs LMDB can honour. LMDB adds its two own databases to
// max_dbs in an unsigned int (4294967294 and up wrap, and the first
// transaction then writes past its arrays), and sizes its transaction
// records in an int: mdb_env_open allocates 136 + (max_dbs + 2) * 61 bytes
// for the write transaction (48-byte MDB_db, a cursor pointer, an unsigned
// and a flag byte per database, on 64-bit), mdb_txn_begin 136 + (max_dbs +
// 2) * 49 for each read-only one. Past 35,204,645 that int overflows, to a
// refused allocation or, worse, one too small. 2^25 stays under INT_MAX with
// about 100 MB to spare.
constexpr unsigned int max_dbs_limit = 1u << 25;

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

struct env_flag {
    const ERL_NIF_TERM* atom;
    unsigned int flag;
};

const env_flag env_flags[] = {
    {&ATOM_FIXEDMAP, MDB_FIXEDMAP},   {&ATOM_NOSUBDIR, MDB_NOSUBDIR},   {&ATOM_RDONLY, MDB_RDONLY},
    {&ATOM_WRITEMAP, MDB_WRITEMAP},   {&ATOM_NOMETASYNC, MDB_NOMETASYNC}, {&ATOM_NOSYNC, MDB_NOSYNC},
    {&ATOM_MAPASYNC, MDB_MAPASYNC},   {&ATOM_NORDAHEAD, MDB_NORDAHEAD}, {&ATOM_NOMEMINIT, MDB_NOMEMINIT},
};

// Applies the Options list to args; false for an element that raises badarg.
// An improper tail ends the walk and is not looked at.
bool parse_env_options(ErlNifEnv* env, ERL_NIF_TERM list, env_open_args* args)
{
    ERL_NIF_TERM head;
    while (enif_get_list_cell(env, list, &head, &list)) {
        if (enif_is_atom(env, head)) {
            for (const env_flag& f : env_flags)
                if (enif_is_identical(head, *f.atom))
                    args->flags |= f.flag;
            continue;
        }
        int arity;
        const ERL_NIF_TERM* tuple;
        if (!enif_get_tuple(env, head, &arity, &tuple) || arity != 2)
            return false;
        if (enif_is_identical(tuple[0], ATOM_MAPSIZE)) {
            unsigned long n;
            if (!enif_get_ulong(env, tuple[1], &n))
                return false;
            args->map_size = n;
            args->map_size_given = true;
        } else if (enif_is_identical(tuple[0], ATOM_MAXDBS)) {
            unsigned int n;
            if (!enif_get_uint(env, tuple[1], &n) || n > max_dbs_limit)
                return false;
            args->max_dbs = n;
        } else if (enif_is_identical(tuple[0], ATOM_MAXREADERS)) {
            unsigned int n;
            if (!enif_get_uint(env, tuple[1], &n) || n == 0)
                return false;
            args->max_readers = n;
        }
    }
    return true;
}

// --- the record's owners ------------------------------------------------

// Direct calls in flight, as close_env sees them.
bool gate_busy(vonak_env* e)
{
    for (int i = 0; i < e->gate_slots; i++)
        if (e->gate[i].n.load() != 0)
            return true;
    return false;
}

// The gate's counts, one per scheduler thread and one for the others.
bool create_gate(vonak_env* e)
{
    int slots = e->priv->readers->limit + 1;
    e->gate_mem = enif_alloc(sizeof(gate_count) * (slots + 1));
    if (!e->gate_mem)
        return false;
    auto base = reinterpret_cast<uintptr_t>(e->gate_mem);
    auto aligned = (base + alignof(gate_count) - 1) & ~static_cast<uintptr_t>(alignof(gate_count) - 1);
    e->gate = reinterpret_cast<gate_count*>(aligned);
    for (int i = 0; i < slots; i++)
        new (&e->gate[i]) gate_count();
    e->gate_slots = slots;
    return true;
}

void env_borrow(vonak_env* e) { e->owners.fetch_add(1); }

void env_put(vonak_env* e)
{
    if (e->owners.fetch_sub(1) != 1)
        return;
    if (e->lock)
        enif_mutex_destroy(e->lock);
    if (e->idle_cond)
        enif_cond_destroy(e->idle_cond);
    if (e->ended_cond)
        enif_cond_destroy(e->ended_cond);
    if (e->gate_mem)
        enif_free(e->gate_mem);
    e->~vonak_env();
    enif_free(e);
}

// --- queues -----------------------------------------------------------------

void queue_append(vonak_queue* q, vonak_op* op)
{
    op->next = nullptr;
    *q->tail = op;
    q->tail = &op->next;
}

vonak_op* queue_take(vonak_queue* q)
{
    vonak_op* op = q->head;
    if (op) {
        q->head = op->next;
        if (!q->head)
            q->tail = &q->head;
    }
    return op;
}

// Unlinks the whole queue and leaves it empty.
vonak_op* queue_take_all(vonak_queue* q)
{
    vonak_op* all = q->head;
    q->head = nullptr;
    q->tail = &q->head;
    return all;
}

// Answers every operation of a list taken off a queue, and frees them.
void answer_all(vonak_op* list, ERL_NIF_TERM reason)
{
    while (list) {
        vonak_op* next = list->next;
        op_reply(list, make_error(list->msg_env, reason));
        op_free(list);
        list = next;
    }
}

// --- claiming the close -------------------------------------------------

// Moves closing from 0 to 1 and wakes the worker; true for the one caller
// that did so, which then owes the join. The signal is given with lock still
// held: close_env begins by taking lock, so the condition cannot be gone.
bool claim_close(vonak_env* e)
{
    mutex_guard g(e->lock);
    if (e->closing.load() != 0)
        return false;
    e->closing.store(1);
    mutex_guard q(e->op_queue_lock);
    enif_cond_signal(e->op_queue_cond);
    return true;
}

// Claims the close for a caller on a scheduler thread and, if this caller
// claimed it, waits for the worker to end.
void close_and_join(vonak_env* e)
{
    if (claim_close(e))
        enif_thread_join(e->tid, nullptr);
}

void wait_ended(vonak_env* e)
{
    mutex_guard g(e->lock);
    while (!e->ended)
        enif_cond_wait(e->ended_cond, e->lock);
}

// Takes every node off the registry, newest first, and closes its
// environment, each waited for before the next; the record is borrowed
// while env_lock still guards it. An environment whose close another caller
// claimed is waited for only when wait_claimed is set (unload must not
// return before any worker ends).
void close_registered(vonak_priv* priv, bool wait_claimed)
{
    enif_mutex_lock(priv->env_lock);
    while (env_node* node = priv->envs) {
        priv->envs = node->next;
        vonak_env* e = node->env;
        env_borrow(e);
        enif_mutex_unlock(priv->env_lock);
        if (claim_close(e))
            enif_thread_join(e->tid, nullptr);
        else if (wait_claimed)
            wait_ended(e);
        env_put(e);
        enif_free(node);
        enif_mutex_lock(priv->env_lock);
    }
    enif_mutex_unlock(priv->env_lock);
}

// --- the worker ---------------------------------------------------------

// Leaves transaction mode: no operation of the ended transaction can be
// queued once active_txn is 0, and those still queued are answered now.
// Called with lock held; returns with it released.
void end_txn_mode(vonak_env* e)
{
    e->active_txn = 0;
    vonak_op* left;
    {
        mutex_guard q(e->txn_queue_lock);
        left = queue_take_all(&e->txn_queue);
    }
    enif_mutex_unlock(e->lock);
    answer_all(left, ATOM_TXN_CLOSED);
}

// Transaction mode: serves only the transaction queue, with txn open,
// polling while it is empty. Returns false when the worker must exit.
bool serve_txn(vonak_env* e, MDB_txn* txn)
{
    enif_mutex_lock(e->lock);
    for (;;) {
        if (e->active_txn == 0) {
            // The handle is gone (its destructor cleared active_txn). No
            // operation can be queued for it any more, and no other
            // transaction can begin while the worker is here.
            enif_mutex_unlock(e->lock);
            mdb_txn_abort(txn);
            enif_mutex_lock(e->lock);
            end_txn_mode(e);
            return true;
        }
        if (e->closing.load() > 0) {
            enif_mutex_unlock(e->lock);
            mdb_txn_abort(txn);
            return false;
        }
        enif_mutex_unlock(e->lock);

        enif_mutex_lock(e->txn_queue_lock);
        vonak_op* op = queue_take(&e->txn_queue);
        if (!op) {
            enif_mutex_unlock(e->txn_queue_lock);
            cpu_relax();
            enif_mutex_lock(e->lock);
            continue;
        }
        // Queued operations run back to back; closing and a cleared
        // active_txn are looked at once the queue is found empty.
        do {
            enif_mutex_unlock(e->txn_queue_lock);
            bool current;
            {
                mutex_guard g(e->lock);
                current = txn && op->txn_id == e->active_txn;
            }
            if (current)
                txn = op->handler(txn, op);
            else
                op_reply(op, txn_closed_term(op->msg_env));
            op_free(op);
            enif_mutex_lock(e->txn_queue_lock);
            op = queue_take(&e->txn_queue);
        } while (op);
        enif_mutex_unlock(e->txn_queue_lock);

        enif_mutex_lock(e->lock);
        if (!txn) {
            end_txn_mode(e);
            return true;
        }
    }
}

// The general loop. Returns when the worker must exit.
void serve(vonak_env* e)
{
    for (;;) {
        if (e->closing.load() != 0)
            return;
        enif_mutex_lock(e->op_queue_lock);
        for (;;) {
            vonak_op* op = queue_take(&e->op_queue);
            if (!op) {
                if (e->closing.load() != 0) {
                    enif_mutex_unlock(e->op_queue_lock);
                    return;
                }
                enif_cond_wait(e->op_queue_cond, e->op_queue_lock);
                enif_mutex_unlock(e->op_queue_lock);
                break;
            }
            enif_mutex_unlock(e->op_queue_lock);
            MDB_txn* txn = op->handler(nullptr, op);
            // The opening operation is finished at once: if its reply could
            // not be delivered, the Txn term it still holds goes with it,
            // and the transaction is aborted instead of held for nobody.
            op_free(op);
            if (txn && !serve_txn(e, txn))
                return;
            enif_mutex_lock(e->op_queue_lock);
        }
    }
}

// Takes the environment's node out of the registry, unless a closer of all
// environments took it already.
void unregister(vonak_env* e)
{
    vonak_priv* priv = e->priv;
    env_node* found = nullptr;
    {
        mutex_guard g(priv->env_lock);
        for (env_node** link = &priv->envs; *link; link = &(*link)->next) {
            if ((*link)->env == e) {
                found = *link;
                *link = found->next;
                break;
            }
        }
    }
    if (found)
        enif_free(found);
}

// The worker's last use of the private data. A worker that nobody will join
// leaves its thread id to be joined by the next open, close or unload.
void worker_gone(vonak_priv* priv, reap_node* reap, bool needs_reaping)
{
    {
        mutex_guard g(priv->env_lock);
        if (needs_reaping) {
            reap->next = priv->reap;
            priv->reap = reap;
        }
        priv->live_workers--;
        enif_cond_broadcast(priv->workers_cond);
    }
    if (!needs_reaping)
        enif_free(reap);
}

void destroy_sync(vonak_env* e)
{
    if (e->op_queue_cond)
        enif_cond_destroy(e->op_queue_cond);
    if (e->op_queue_lock)
        enif_mutex_destroy(e->op_queue_lock);
    if (e->txn_queue_lock)
        enif_mutex_destroy(e->txn_queue_lock);
    e->op_queue_cond = nullptr;
    e->op_queue_lock = nullptr;
    e->txn_queue_lock = nullptr;
}

bool create_sync(vonak_env* e)
{
    // The names are only labels for the VM's lock checker; the path is what
    // tells environments apart.
    e->lock = enif_mutex_create(e->path);
    e->txn_queue_lock = enif_mutex_create(e->path);
    e->op_queue_lock = enif_mutex_create(e->path);
    e->op_queue_cond = enif_cond_create(e->path);
    e->idle_cond = enif_cond_create(e->path);
    e->ended_cond = enif_cond_create(e->path);
    return e->lock && e->txn_queue_lock && e->op_queue_lock && e->op_queue_cond && e->idle_cond && e->ended_cond &&
           create_gate(e);
}

void startup_reply(env_open_args* a, ERL_NIF_TERM result)
{
    send_reply(a->msg_env, &a->caller, a->ref, result);
}

// Makes and opens the environment and answers the opener. Null when the
// start-up failed (the opener has its error reply then).
vonak_env* start_env(env_open_args* a)
{
    auto* h = alloc_res<vonak_env_handle>();
    void* mem = h ? enif_alloc(sizeof(vonak_env)) : nullptr;
    if (!mem) {
        startup_reply(a, enomem_term(a->msg_env));
        if (h)
            enif_release_resource(h);
        return nullptr;
    }
    auto* e = new (mem) vonak_env();
    e->tid = enif_thread_self();
    memcpy(e->path, a->path, sizeof e->path);
    e->flags = a->flags;
    e->priv = a->priv;

    // The file's MDB_env, opened here or shared with the handles that have
    // it open already; this handle's worker, queues and close are its own.
    lmdb_options opts{a->flags, a->map_size, a->map_size_given, a->max_dbs, a->max_readers};
    int rc = lmdb_acquire(a->priv, e->path, opts, &e->lmdb);
    if (rc == 0) {
        e->mdb_env = e->lmdb->mdb_env;
        // Slots left by readers that died; a check that fails leaves them
        // taken and does not fail the open.
        mdb_reader_check(e->mdb_env, nullptr);
    }
    bool synced = rc == 0 && create_sync(e);
    if (!synced) {
        destroy_sync(e);
        if (e->lmdb)
            lmdb_release(e->lmdb);
        e->lmdb = nullptr;
        e->mdb_env = nullptr;
        startup_reply(a, rc ? lmdb_acquire_error_term(a->msg_env, rc) : enomem_term(a->msg_env));
        e->owners.store(1);
        env_put(e);
        enif_release_resource(h);
        return nullptr;
    }

    // From here the record has two owners: the resource and this worker.
    h->env = e;
    e->handle = h;
    e->owners.store(2);

    auto* node = static_cast<env_node*>(enif_alloc(sizeof(env_node)));
    if (!node) {
        startup_reply(a, make_error(a->msg_env, ATOM_PANIC));
        close_env(e);
        enif_release_resource(h);
        env_put(e);
        return nullptr;
    }
    node->env = e;
    {
        mutex_guard g(a->priv->env_lock);
        e->id = ++a->priv->env_count;
        node->next = a->priv->envs;
        a->priv->envs = node;
    }
    startup_reply(a, make_ok(a->msg_env, make_handle(a->msg_env, h)));
    return e;
}

void* vonak_env_thread(void* arg)
{
    auto* a = static_cast<env_open_args*>(arg);
    vonak_priv* priv = a->priv;
    reap_node* reap = a->reap;
    reap->tid = enif_thread_self();
    ErlNifEnv* msg_env = a->msg_env;

    vonak_env* e = start_env(a);
    enif_free(a);
    // An undelivered {ok, Env} leaves the only reference in msg_env; freeing
    // it runs the destructor here, which requests the close from this very
    // thread: the environment nobody can reach is closed instead of kept.
    enif_free_env(msg_env);
    if (!e) {
        worker_gone(priv, reap, true);
        return nullptr;
    }

    serve(e);
    unregister(e);
    close_env(e);
    bool self_reap;
    {
        mutex_guard g(e->lock);
        e->ended = true;
        self_reap = e->self_reap;
        enif_cond_broadcast(e->ended_cond);
    }
    env_put(e);
    worker_gone(priv, reap, self_reap);
    return nullptr;
}

}  // namespace

// --- shared with the other roles ----------------------------------------------

void env_use::leave()
{
    // Once a close is pending every leaving call wakes it; it sums again.
    slot_->n.fetch_sub(1);
    if (e_->closing.load() != 0) {
        mutex_guard g(e_->lock);
        enif_cond_broadcast(e_->idle_cond);
    }
}

vonak_op* op_new(ErlNifEnv* env, ERL_NIF_TERM ref, vonak_handler handler)
{
    void* mem = enif_alloc(sizeof(vonak_op));
    if (!mem)
        return nullptr;
    auto* op = new (mem) vonak_op();
    op->msg_env = enif_alloc_env();
    if (!op->msg_env) {
        enif_free(op);
        return nullptr;
    }
    enif_self(env, &op->caller);
    op->ref = enif_make_copy(op->msg_env, ref);
    op->handler = handler;
    return op;
}

bool op_copy_bin(vonak_op* op, ERL_NIF_TERM term, MDB_val* out)
{
    ErlNifBinary bin;
    if (!enif_inspect_binary(op->msg_env, enif_make_copy(op->msg_env, term), &bin))
        return false;
    out->mv_size = bin.size;
    out->mv_data = bin.data;
    return true;
}

void op_keep(vonak_op* op, void* obj)
{
    for (void*& slot : op->keep) {
        if (!slot) {
            enif_keep_resource(obj);
            slot = obj;
            return;
        }
    }
}

void op_reply(vonak_op* op, ERL_NIF_TERM result)
{
    send_reply(op->msg_env, &op->caller, op->ref, result);
}

void op_free(vonak_op* op)
{
    enif_free_env(op->msg_env);
    if (op->args)
        enif_free(op->args);
    for (void* obj : op->keep)
        if (obj)
            enif_release_resource(obj);
    enif_free(op);
}

ERL_NIF_TERM op_queue_general(ErlNifEnv* env, vonak_env* e, vonak_op* op)
{
    {
        // lock is held from the closing test to the end of the append, so an
        // operation is either refused here or queued before close_env takes
        // the queue.
        mutex_guard g(e->lock);
        if (e->closing.load() == 0) {
            mutex_guard q(e->op_queue_lock);
            queue_append(&e->op_queue, op);
            enif_cond_signal(e->op_queue_cond);
            return ATOM_OK;
        }
    }
    op_free(op);
    return env_closed_term(env);
}

ERL_NIF_TERM op_queue_txn(ErlNifEnv* env, vonak_env* e, vonak_op* op, uint64_t txn_id, late_check late)
{
    ERL_NIF_TERM refusal;
    {
        mutex_guard g(e->lock);
        if (e->closing.load() > 0) {
            refusal = env_closed_term(env);
        } else if (e->active_txn != txn_id) {
            refusal = txn_closed_term(env);
        } else if (late == late_check::badarg) {
            refusal = enif_make_badarg(env);
        } else if (late == late_check::cur_closed) {
            refusal = make_error(env, ATOM_CUR_CLOSED);
        } else {
            op->txn_id = txn_id;
            mutex_guard q(e->txn_queue_lock);
            queue_append(&e->txn_queue, op);
            return ATOM_OK;
        }
    }
    op_free(op);
    return refusal;
}

void close_env(vonak_env* e)
{
    vonak_op* txn_ops;
    vonak_op* general_ops;
    vonak_lmdb* lmdb;
    {
        mutex_guard g(e->lock);
        if (e->closing.load() == 2)
            return;
        e->closing.store(2);
        // Direct calls admitted before the close finish their LMDB work
        // first; none is admitted any more.
        while (gate_busy(e))
            enif_cond_wait(e->idle_cond, e->lock);
        txn_ops = queue_take_all(&e->txn_queue);
        general_ops = queue_take_all(&e->op_queue);
        destroy_sync(e);
        // This handle's snapshots and cursors end here; those of other
        // handles of the same file are theirs to end. LMDB wants all of them
        // ended before the MDB_env closes, which the last release does.
        ro_close_all(e);
        // Destructors of snapshots and cursors test mdb_env under lock: from
        // here on this handle makes no LMDB call.
        e->mdb_env = nullptr;
        lmdb = e->lmdb;
        e->lmdb = nullptr;
    }
    // Outside lock: lmdb_lock is never taken inside it.
    lmdb_release(lmdb);
    answer_all(txn_ops, ATOM_ENV_CLOSED);
    answer_all(general_ops, ATOM_ENV_CLOSED);
}

void reap_workers(vonak_priv* priv)
{
    reap_node* list;
    {
        mutex_guard g(priv->env_lock);
        list = priv->reap;
        priv->reap = nullptr;
    }
    while (list) {
        reap_node* next = list->next;
        enif_thread_join(list->tid, nullptr);
        enif_free(list);
        list = next;
    }
}

void close_all_and_wait(vonak_priv* priv)
{
    close_registered(priv, true);
    {
        mutex_guard g(priv->env_lock);
        while (priv->live_workers > 0)
            enif_cond_wait(priv->workers_cond, priv->env_lock);
    }
    reap_workers(priv);
}

// --- NIFs -------------------------------------------------------------------

// nif_env_open(Ref, Path, Options), on a scheduler: checks, then starts the
// worker, which opens LMDB and answers {vonak, Ref, {ok, Env} | Error}.
ERL_NIF_TERM vonak_env_open(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    if (argc != 3 || !enif_is_ref(env, argv[0]) || !enif_is_list(env, argv[1]) || !enif_is_list(env, argv[2]))
        return enif_make_badarg(env);
    auto* args = static_cast<env_open_args*>(enif_alloc(sizeof(env_open_args)));
    if (!args)
        return enomem_term(env);
    memset(args, 0, sizeof *args);
    args->map_size = default_map_size;
    args->max_dbs = 0;
    args->flags = MDB_NOTLS;
    if (!get_path(env, argv[1], args->path, sizeof args->path) || !parse_env_options(env, argv[2], args)) {
        enif_free(args);
        return enif_make_badarg(env);
    }
    auto* priv = static_cast<vonak_priv*>(enif_priv_data(env));
    reap_workers(priv);
    args->priv = priv;
    args->reap = static_cast<reap_node*>(enif_alloc(sizeof(reap_node)));
    args->msg_env = args->reap ? enif_alloc_env() : nullptr;
    if (!args->msg_env) {
        if (args->reap)
            enif_free(args->reap);
        enif_free(args);
        return enomem_term(env);
    }
    args->ref = enif_make_copy(args->msg_env, argv[0]);
    enif_self(env, &args->caller);

    {
        mutex_guard g(priv->env_lock);
        priv->live_workers++;
    }
    ErlNifTid tid;
    int rc = enif_thread_create(args->path, &tid, vonak_env_thread, args, nullptr);
    if (rc == 0)
        return ATOM_OK;
    {
        mutex_guard g(priv->env_lock);
        priv->live_workers--;
        enif_cond_broadcast(priv->workers_cond);
    }
    enif_free_env(args->msg_env);
    enif_free(args->reap);
    enif_free(args);
    return __strerror_term(env, rc);
}

// env_close(Env), on a scheduler: requests the close and, if this call made
// the request, waits until the worker has ended.
ERL_NIF_TERM vonak_env_close(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_env_handle* h;
    if (argc != 1 || !get_res(env, argv[0], &h))
        return enif_make_badarg(env);
    close_and_join(h->env);
    reap_workers(static_cast<vonak_priv*>(enif_priv_data(env)));
    return ATOM_OK;
}

// nif_env_close_by_name(Path), on a scheduler: closes the newest registered
// environment opened at Path.
ERL_NIF_TERM vonak_env_close_by_name(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    char path[4096];
    if (argc != 1 || !enif_is_list(env, argv[0]) || !get_path(env, argv[0], path, sizeof path))
        return enif_make_badarg(env);
    auto* priv = static_cast<vonak_priv*>(enif_priv_data(env));
    vonak_env* e = nullptr;
    {
        mutex_guard g(priv->env_lock);
        for (env_node* n = priv->envs; n; n = n->next) {
            if (strncmp(n->env->path, path, sizeof path) == 0) {
                e = n->env;
                // Borrowed while env_lock is held: the worker takes its node
                // out under env_lock before it closes, so e is alive here.
                env_borrow(e);
                break;
            }
        }
    }
    if (!e)
        return make_error(env, ATOM_NOT_FOUND);
    close_and_join(e);
    env_put(e);
    reap_workers(priv);
    return ATOM_OK;
}

// env_close_all(), on a scheduler: closes every registered environment,
// newest first, each one waited for before the next.
ERL_NIF_TERM vonak_env_close_all(ErlNifEnv* env, int, const ERL_NIF_TERM[])
{
    auto* priv = static_cast<vonak_priv*>(enif_priv_data(env));
    close_registered(priv, false);
    reap_workers(priv);
    return ATOM_OK;
}

// Runs on whatever thread drops the last reference, the worker included.
void vonak_env_dtor(ErlNifEnv*, void* obj)
{
    vonak_env* e = static_cast<vonak_env_handle*>(obj)->env;
    if (!e)
        return;  // a start-up that failed before the environment existed
    bool on_worker = enif_equal_tids(enif_thread_self(), e->tid);
    if (claim_close(e)) {
        if (on_worker) {
            // A handler let go of the last reference: the worker cannot join
            // itself, so it leaves its thread to be joined later.
            mutex_guard g(e->lock);
            e->self_reap = true;
        } else {
            enif_thread_join(e->tid, nullptr);
        }
    } else if (!on_worker) {
        // Claimed by another caller, who joins; the environment is closed
        // all the same by the time this returns.
        wait_ended(e);
    }
    // The record outlives this object while the worker still runs.
    env_put(e);
}
