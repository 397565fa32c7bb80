// Environments: open on a new worker thread, the worker loop and its queues,
// transaction mode, children, and closing. The lock order and the index of
// the rules are in vonak_env.h.
#include "vonak_env.h"
#include "vonak_opts.h"

#include "vonak_group.h"
#include "vonak_subs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The worker's index for the per-thread counts: that of a thread other
// than a normal scheduler.
constexpr int worker_tix = -1;

constexpr uint64_t default_map_size = 1073741824;


// The names a worker thread is given: the end of its path, which tells
// environments apart where the start ("/var/lib/...") does not; the
// system keeps 15 characters of a thread's name.
constexpr size_t thread_name_chars = 15;

constexpr atom_flag env_flags[] = {
    {&ATOM_FIXEDMAP, MDB_FIXEDMAP},   {&ATOM_NOSUBDIR, MDB_NOSUBDIR},     {&ATOM_RDONLY, MDB_RDONLY},
    {&ATOM_WRITEMAP, MDB_WRITEMAP},   {&ATOM_NOMETASYNC, MDB_NOMETASYNC}, {&ATOM_NOSYNC, MDB_NOSYNC},
    {&ATOM_MAPASYNC, MDB_MAPASYNC},   {&ATOM_NORDAHEAD, MDB_NORDAHEAD},   {&ATOM_NOMEMINIT, MDB_NOMEMINIT},
};

// Start-up record, handed to the new worker as its thread argument.
struct env_open_args {
    char path[max_path_bytes];
    uint64_t map_size;
    bool map_size_given;  // false: the default, which a shared open does not insist on
    unsigned int max_dbs;
    unsigned int max_readers;  // 0: LMDB's default
    uint64_t map_size_max;     // 0: no automatic growth
    uint64_t txn_warn_ms;      // 0: no report of transactions held long
    unsigned int flags;
    bool group_commit;
    bool create_dir;      // make the directory first (make_dirs)
    unsigned int dir_mode;
    ErlNifPid caller;
    ERL_NIF_TERM ref;
    ErlNifEnv* msg_env;
    vonak_priv* priv;
    reap_node* reap;  // made at the call so that the worker's end never allocates
};

// The options of an open that are no LMDB flag (env_flags are), in the
// order of env_field; their names and ranges are vonak_options's
// table(env_open).
enum env_field { f_map_size, f_map_size_max, f_max_dbs, f_max_readers, f_txn_warn_ms, f_create_dir, f_group_commit };
constexpr option_field env_fields[] = {
    {&ATOM_MAPSIZE, field_kind::count, 0, max_map_bytes},
    {&ATOM_MAPSIZEMAX, field_kind::count, 0, max_map_bytes},
    {&ATOM_MAXDBS, field_kind::count, 0, max_dbs_limit},
    {&ATOM_MAXREADERS, field_kind::count, 1, UINT32_MAX},
    {&ATOM_TXN_WARN_MS, field_kind::count_or_infinity, 1, UINT32_MAX},
    {&ATOM_CREATE_DIR, field_kind::switch_or_count, 0, max_dir_mode},
    {&ATOM_GROUP_COMMIT, field_kind::boolean, 0, 0},
};

// Applies the Options list to args; false for an element that raises badarg.
bool parse_env_options(ErlNifEnv* env, ERL_NIF_TERM list, env_open_args* args)
{
    option_value v[sizeof env_fields / sizeof env_fields[0]];
    if (!decode_options(env, list, env_fields, env_flags, v, &args->flags))
        return false;
    if (v[f_map_size].given) {
        args->map_size = v[f_map_size].n;
        args->map_size_given = true;
    }
    if (v[f_map_size_max].given)
        args->map_size_max = v[f_map_size_max].n;
    if (v[f_max_dbs].given)
        args->max_dbs = static_cast<unsigned int>(v[f_max_dbs].n);
    if (v[f_max_readers].given)
        args->max_readers = static_cast<unsigned int>(v[f_max_readers].n);
    if (v[f_txn_warn_ms].given)
        args->txn_warn_ms = v[f_txn_warn_ms].n;
    if (v[f_create_dir].given)
        args->create_dir = v[f_create_dir].on;
    if (v[f_create_dir].counted)
        args->dir_mode = static_cast<unsigned int>(v[f_create_dir].n);
    if (v[f_group_commit].given)
        args->group_commit = v[f_group_commit].on;
    return true;
}

// "[no_sync, write_map]" for the flags of an open, in buf.
void env_flag_names(ErlNifEnv* env, unsigned int flags, char* buf, size_t size)
{
    size_t at = snprintf(buf, size, "[");
    for (const atom_flag& row : env_flags) {
        char name[32];
        if (!(flags & row.flag) || !enif_get_atom(env, *row.atom, name, sizeof name, ERL_NIF_LATIN1))
            continue;
        int n = snprintf(buf + at, size - at, "%s%s", at > 1 ? ", " : "", name);
        if (n < 0 || static_cast<size_t>(n) >= size - at)
            return;
        at += static_cast<size_t>(n);
    }
    snprintf(buf + at, size - at, "]");
}

}  // namespace

ERL_NIF_TERM env_flags_term(ErlNifEnv* env, unsigned int flags)
{
    ERL_NIF_TERM list = enif_make_list(env, 0);
    for (size_t i = sizeof env_flags / sizeof env_flags[0]; i-- > 0;)
        if (flags & env_flags[i].flag)
            list = enif_make_list_cell(env, *env_flags[i].atom, list);
    return list;
}

namespace {

// {error, {incompatible, Text}} for a file open in this VM with options
// that this open cannot share: Text says which.
ERL_NIF_TERM conflict_term(ErlNifEnv* env, const lmdb_options& asked, const lmdb_options& open_as)
{
    char text[512], a[200], o[200];
    const char* lead = "already open in this VM with";
    if (asked.flags != open_as.flags) {
        env_flag_names(env, open_as.flags, o, sizeof o);
        env_flag_names(env, asked.flags, a, sizeof a);
        snprintf(text, sizeof text, "%s the flags %s, where this open asks for %s", lead, o, a);
    } else if (asked.max_dbs > open_as.max_dbs) {
        snprintf(text, sizeof text, "%s {max_dbs, %u}, fewer than this open asks for (%u)", lead, open_as.max_dbs,
                 asked.max_dbs);
    } else if (asked.max_readers > open_as.max_readers) {
        snprintf(text, sizeof text, "%s {max_readers, %u}, fewer than this open asks for (%u)", lead,
                 open_as.max_readers, asked.max_readers);
    } else {
        snprintf(text, sizeof text, "%s a map of %llu bytes, smaller than this open's {map_size, %llu}", lead,
                 static_cast<unsigned long long>(open_as.map_size), static_cast<unsigned long long>(asked.map_size));
    }
    ERL_NIF_TERM t = enif_make_string(env, text, ERL_NIF_LATIN1);
    return make_error(env, enif_make_tuple2(env, ATOM_INCOMPATIBLE, t));
}

// Takes a child off its environment's list; under the environment's lock.
void unlink_child(env_child* c)
{
    if (!c->pprev)
        return;
    *c->pprev = c->next;
    if (c->next)
        c->next->pprev = c->pprev;
    c->pprev = nullptr;
    c->next = nullptr;
}

// --- the record's owners ------------------------------------------------

void env_borrow(vonak_env* e) { e->owners.fetch_add(1); }

void env_put(vonak_env* e)
{
    if (e->owners.fetch_sub(1) != 1)
        return;
    if (e->lock)
        enif_mutex_destroy(e->lock);
    gate_free(&e->gate);
    if (e->reply_env)
        enif_free_env(e->reply_env);
    ref_store_free(&e->refs);
    e->~vonak_env();
    enif_free(e);
}

// --- claiming the close -------------------------------------------------

// Moves the state from open to closing, which the close gate refuses from
// then on, and wakes the worker in either mode; false when the close was
// requested already. The signals are given with lock still held: close_env
// begins by taking lock, so the queues cannot be gone.
bool claim_close(vonak_env* e)
{
    mutex_guard g(e->lock);
    if (e->gate.state.load() != env_state::open)
        return false;
    gate_set(&e->gate, env_state::closing);
    queue_wake(&e->op_queue);
    queue_wake(&e->txn_queue);
    return true;
}

void wait_ended(vonak_env* e)
{
    mutex_guard g(e->priv->registry_lock);
    while (!e->ended)
        g.wait(e->priv->workers_cond);
}

// Joins the workers that have ended: the one place threads are joined.
void reap_workers(vonak_priv* priv)
{
    reap_node* list;
    {
        mutex_guard g(priv->registry_lock);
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

// Requests the close, on a thread other than the worker, and waits until
// the worker has ended it.
void close_and_wait(vonak_env* e)
{
    claim_close(e);
    wait_ended(e);
}

// Takes every node off the registry, newest first, and closes its
// environment, each waited for before the next; the record is borrowed
// while registry_lock still guards it.
void close_registered(vonak_priv* priv)
{
    mutex_guard g(priv->registry_lock);
    while (env_node* node = priv->envs) {
        priv->envs = node->next;
        vonak_env* e = node->env;
        env_borrow(e);
        g.unlock();
        close_and_wait(e);
        env_put(e);
        enif_free(node);
        g.lock();
    }
}

// Ends the environment, on its worker: refuses every later call, answers
// what is still queued {error, env_closed}, and closes LMDB.
void close_env(vonak_env* e)
{
    op_list txn_ops;
    op_list general_ops;
    vonak_lmdb* lmdb;
    {
        mutex_guard g(e->lock);
        if (e->gate.state.load() == env_state::closed)
            return;
        gate_set(&e->gate, env_state::closed);
    }
    // Direct calls admitted before the close finish their LMDB work first;
    // none is admitted any more.
    gate_drain(&e->gate);
    // After the handle's last commit: its subscriptions end.
    subs_end_env(nullptr, e->id);
    {
        mutex_guard g(e->lock);
        txn_ops = queue_take_all(&e->txn_queue);
        general_ops = queue_take_all(&e->op_queue);
        queue_destroy(&e->txn_queue);
        queue_destroy(&e->op_queue);
        // This handle's snapshots and cursors end here; those of other
        // handles of the same file are theirs to end. LMDB wants all of them
        // ended before the MDB_env closes, which the last release does.
        while (env_child* c = e->children) {
            if (c->live.exchange(false))
                c->end(c, false);
            unlink_child(c);
        }
        // A child's destructor tests mdb_env under lock: from here on this
        // handle makes no LMDB call.
        e->mdb_env = nullptr;
        lmdb = e->lmdb;
        e->lmdb = nullptr;
    }
    // Outside lock: the LMDB registry's lock is never taken inside it.
    lmdb_release(lmdb);
    txn_ops.answer_all(ATOM_ENV_CLOSED);
    general_ops.answer_all(ATOM_ENV_CLOSED);
}

// --- the worker ---------------------------------------------------------

bool close_requested(const vonak_env* e) { return e->gate.state.load() != env_state::open; }

// Leaves transaction mode: no operation of the ended transaction can be
// queued once active_txn is 0, and those still queued are answered now.
void end_txn_mode(vonak_env* e)
{
    op_list left;
    {
        mutex_guard g(e->lock);
        e->active_txn.store(0);
        e->lmdb->txn_holder.store(0);
        left = queue_take_all(&e->txn_queue);
    }
    left.answer_all(ATOM_TXN_CLOSED);
}

// Transaction mode: serves only the transaction queue, with txn open, until
// the transaction ends. Returns false when the worker must exit.
bool serve_txn(vonak_env* e, MDB_txn* txn)
{
    auto stop = [e] { return close_requested(e) || e->active_txn.load() == 0; };
    for (;;) {
        // A close or the end of the handle ends the mode at once: the
        // transaction is aborted and what is queued answered.
        op_ptr op = queue_wait(&e->txn_queue, wait_order::stop_first, stop);
        // The calls queued behind it are taken at once, one lock for all,
        // and served in order, the stop tested before each as before.
        op_list behind = op ? queue_take_all(&e->txn_queue) : op_list();
        while (op) {
            if (op->txn_id == e->active_txn.load()) {
                e->txn_calls++;
                txn = op->handler(txn, op.get());
            }
            else
                op_reply(op.get(), txn_closed_term(op->msg_env));
            // A handler that committed the transaction marks its operation.
            e->txn_committed = !txn && op->state == write_state::applied;
            op.reset();
            if (!txn) {
                behind.answer_all(ATOM_TXN_CLOSED);
                end_txn_mode(e);
                return true;
            }
            if (stop())
                break;
            op = behind.pop_front();
        }
        if (!op && !stop())
            continue;
        // A close is requested, or the handle is gone (its destructor
        // cleared active_txn): no operation can be queued for it any more,
        // and no other transaction can begin while the worker is here.
        mdb_txn_abort(txn);
        e->lmdb->txn_holder.store(0);
        bool closing = close_requested(e);
        behind.answer_all(closing ? ATOM_ENV_CLOSED : ATOM_TXN_CLOSED);
        if (closing)
            return false;
        end_txn_mode(e);
        return true;
    }
}

// What a group's recovery needs: the environment and the group's count in
// the pause gate.
struct group_gate {
    vonak_env* e;
    gate_use* gate;
};

// The group's recovery, with no transaction of it open: the map's rule
// (lmdb_map_retry), growth on when map_size_max is set.
int recover_group(void* ctx, int rc, bool* stop)
{
    auto* g = static_cast<group_gate*>(ctx);
    vonak_env* e = g->e;
    vonak_lmdb* l = e->lmdb;
    uint64_t grown_from = 0;
    if (lmdb_map_retry(l, *g->gate, rc, lmdb_map_seen(l), e->map_size_max, &grown_from)) {
        // Every answer of the group so far has been sent: the reply
        // environment holds nothing.
        if (grown_from)
            event_map_grow(event_out::thread(e->reply_env), env_who(e), grown_from, lmdb_map_seen(l),
                           e->map_size_max);
        return 0;
    }
    *stop = !g->gate->ok();
    return *stop ? map_lost_code : rc;
}

// A write taken off the general queue, with the writes waiting behind it as
// one group. A group of several writes on an environment whose commits sync
// waits a moment for those writers' next writes first.
void serve_writes(vonak_env* e, op_ptr first)
{
    if (e->group_commit && gather_worthwhile(e->flags, e->last_group))
        gather_writes(&e->op_queue, [e] { return close_requested(e); });
    op_list group = queue_take_group(&e->op_queue, std::move(first), e->group_commit);
    commit_event event(e, ATOM_GROUP, event_out::thread(e->reply_env));
    // The writer record around the group's transactions, not the gathering.
    writer_hold w(e->lmdb);
    event.start();
    // The group's transactions are writers of the pause gate for its whole
    // run; a change of the map leaves the gate, as a single write's does.
    gate_use gate(e->lmdb, gate_kind::writer, worker_tix);
    if (!gate.ok()) {
        group.answer_all_code(map_lost_code);
        return;
    }
    group_gate ctx{e, &gate};
    group_recovery recovery{recover_group, &ctx};
    e->last_group = run_group(e->mdb_env, std::move(group), recovery, &event.writes);
}

// The events of a held transaction that has just ended, its writer given
// back: its commit, and a hold longer than txn_warn_ms. The reply
// environment holds nothing between operations.
void txn_ended(vonak_env* e)
{
    bool committed = e->txn_committed;
    e->txn_committed = false;
    if (!e->txn_warn_ms && !(committed && env_commit_events(e)))
        return;
    int64_t held = event_clock_ns() - e->txn_began_ns;
    event_out out = event_out::thread(e->reply_env);
    if (committed && env_commit_events(e))
        event_commit(out, env_who(e), ATOM_TXN, held, 1);
    if (e->txn_warn_ms && held >= static_cast<int64_t>(e->txn_warn_ms) * 1000000) {
        ErlNifPid holder;
        uint64_t id;
        {
            mutex_guard g(e->lock);
            holder = e->txn_holder;
            id = e->txn_seq;
        }
        event_txn_long(out, env_who(e), holder, id, held, e->txn_warn_ms);
    }
}

// The general loop. Returns when the worker must exit.
void serve(vonak_env* e)
{
    for (;;) {
        // The work accepted before a close is done before the worker ends.
        op_ptr op = queue_wait(&e->op_queue, wait_order::queue_first, [e] { return close_requested(e); });
        if (!op)
            return;
        if (op->write) {
            serve_writes(e, std::move(op));
            continue;
        }
        MDB_txn* txn = op->handler(nullptr, op.get());
        // The opening operation is finished at once: if its reply could not
        // be delivered, the Txn term it still holds goes with it, and the
        // transaction is aborted instead of held for nobody.
        op.reset();
        if (txn) {
            bool go_on = serve_txn(e, txn);
            // The transaction has ended: the writer count its handler took
            // in the pause gate goes with it.
            gate_leave(e->lmdb, gate_kind::writer, worker_tix);
            // And the writer record the handler took (vonak_lmdb.h).
            writer_give(e->lmdb);
            txn_ended(e);
            if (!go_on)
                return;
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
        mutex_guard g(priv->registry_lock);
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

// The worker's last use of the private data: it leaves its thread to be
// joined (reap_workers) and counts itself out.
void worker_gone(vonak_priv* priv, reap_node* reap)
{
    subs_thread_end();
    mutex_guard g(priv->registry_lock);
    reap->next = priv->reap;
    priv->reap = reap;
    priv->live_workers--;
    enif_cond_broadcast(priv->workers_cond);
}

bool create_sync(vonak_env* e)
{
    // The names are only labels for the VM's lock checker; the path is what
    // tells environments apart.
    e->lock = enif_mutex_create(e->path);
    if (!e->lock || !gate_init(&e->gate, e->priv->lmdbs.ids, e->path) ||
        !(e->reply_env = enif_alloc_env()) || !ref_store_init(&e->refs, e->path))
        return false;
    if (!queue_create(&e->txn_queue, e->path))
        return false;
    if (queue_create(&e->op_queue, e->path))
        return true;
    queue_destroy(&e->txn_queue);
    return false;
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
    e->map_size_max = a->map_size_max;
    e->txn_warn_ms = a->txn_warn_ms;
    e->group_commit = a->group_commit;
    e->priv = a->priv;

    // The file's MDB_env, opened here or shared with the handles that have
    // it open already; this handle's worker, queues and close are its own.
    lmdb_options opts{a->flags, a->map_size, a->map_size_given, a->max_dbs, a->max_readers};
    lmdb_options open_as{};
    int rc = a->create_dir ? make_dirs(e->path, a->dir_mode, a->flags & MDB_NOSUBDIR) : 0;
    if (rc == 0)
        rc = lmdb_acquire(&a->priv->lmdbs, e->path, opts, &e->lmdb, &open_as);
    if (rc == 0) {
        e->mdb_env = e->lmdb->mdb_env;
        // Slots left by readers that died; a check that fails leaves them
        // taken and does not fail the open.
        mdb_reader_check(e->mdb_env, nullptr);
    }
    bool synced = rc == 0 && create_sync(e);
    if (!synced) {
        if (e->lmdb)
            lmdb_release(e->lmdb);
        e->lmdb = nullptr;
        e->mdb_env = nullptr;
        startup_reply(a, rc == lmdb_conflict ? conflict_term(a->msg_env, opts, open_as)
                         : rc                ? code_term(a->msg_env, rc)
                                             : enomem_term(a->msg_env));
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
        mutex_guard g(a->priv->registry_lock);
        e->id = ++a->priv->env_count;
        node->next = a->priv->envs;
        a->priv->envs = node;
    }
    // Registered: the events process finds it in env_list.
    if (e->txn_warn_ms)
        event_watch(event_out::thread(e->reply_env));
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
        worker_gone(priv, reap);
        return nullptr;
    }

    serve(e);
    unregister(e);
    close_env(e);
    {
        mutex_guard g(priv->registry_lock);
        e->ended = true;
        enif_cond_broadcast(priv->workers_cond);
    }
    env_put(e);
    worker_gone(priv, reap);
    return nullptr;
}

}  // namespace

// --- shared with the other units ----------------------------------------------

reap_node* side_thread_begin(vonak_priv* priv)
{
    auto* reap = static_cast<reap_node*>(enif_alloc(sizeof(reap_node)));
    if (reap) {
        mutex_guard g(priv->registry_lock);
        priv->live_workers++;
    }
    return reap;
}

void side_thread_failed(vonak_priv* priv, reap_node* reap)
{
    {
        mutex_guard g(priv->registry_lock);
        priv->live_workers--;
        enif_cond_broadcast(priv->workers_cond);
    }
    enif_free(reap);
}

void side_thread_end(vonak_priv* priv, reap_node* reap)
{
    reap->tid = enif_thread_self();
    worker_gone(priv, reap);
}

vonak_priv* priv_create()
{
    void* mem = enif_alloc(sizeof(vonak_priv));
    if (!mem)
        return nullptr;
    auto* priv = new (mem) vonak_priv();
    priv->registry_lock = enif_mutex_create(const_cast<char*>("vonak_registry"));
    priv->workers_cond = enif_cond_create(const_cast<char*>("vonak_workers"));
    bool shared = lmdb_init(&priv->lmdbs);
    if (!priv->registry_lock || !priv->workers_cond || !shared) {
        priv_destroy(priv);
        return nullptr;
    }
    priv->instances = 1;
    return priv;
}

void priv_destroy(vonak_priv* priv)
{
    // Every worker has ended, and each released its LMDB environment.
    lmdb_fini(&priv->lmdbs);
    if (priv->registry_lock)
        enif_mutex_destroy(priv->registry_lock);
    if (priv->workers_cond)
        enif_cond_destroy(priv->workers_cond);
    enif_free(priv);
}


void env_add_child(vonak_env* e, env_child* c)
{
    mutex_guard g(e->lock);
    c->live.store(true);
    c->next = e->children;
    if (c->next)
        c->next->pprev = &c->next;
    e->children = c;
    c->pprev = &e->children;
}

int env_end_child(vonak_env* e, env_child* c, bool commit)
{
    int rc = 0;
    {
        env_use use(e);
        if (use && c->live.exchange(false))
            rc = c->end(c, commit);
    }
    mutex_guard g(e->lock);
    if (e->mdb_env && c->live.exchange(false))
        rc = c->end(c, commit);
    unlink_child(c);
    return rc;
}

uint64_t env_txn_begun(vonak_env* e, const ErlNifPid& holder)
{
    int64_t now = event_clock_ns();
    mutex_guard g(e->lock);
    uint64_t id = ++e->txn_seq;
    e->txn_holder = holder;
    e->lmdb->txn_holder.store(holder.pid);
    e->txn_began_ns = now;
    e->txn_committed = false;
    e->active_txn.store(id);
    return id;
}

bool env_txn_adopt(vonak_env* e, uint64_t id, const ErlNifPid& holder)
{
    mutex_guard g(e->lock);
    if (e->active_txn.load() != id)
        return false;
    e->txn_holder = holder;
    if (e->lmdb)
        e->lmdb->txn_holder.store(holder.pid);
    return true;
}

env_txn_view env_txn_now(vonak_env* e)
{
    mutex_guard g(e->lock);
    return env_txn_view{e->active_txn.load(), e->txn_holder, e->txn_began_ns};
}

void env_txn_dropped(vonak_env* e, uint64_t id)
{
    mutex_guard g(e->lock);
    if (e->active_txn.load() != id)
        return;
    e->active_txn.store(0);
    // A closed environment has let its LMDB go, and its worker the holder.
    if (e->lmdb)
        e->lmdb->txn_holder.store(0);
    // The worker may be asleep in transaction mode; the queue is there
    // until close_env, which takes lock to destroy it.
    if (e->gate.state.load() != env_state::closed)
        queue_wake(&e->txn_queue);
}

bool env_self_waits(vonak_env* e, const ErlNifPid& caller, bool writes)
{
    // Through the close gate, not the lock: every waiting wrapper asks, and
    // the gate's counts are the thread's own; a closed environment holds no
    // transaction.
    env_use use(e);
    return use && e->lmdb->txn_holder.load() == caller.pid && (writes || e->active_txn.load() != 0);
}

ERL_NIF_TERM op_queue_general(ErlNifEnv* env, vonak_env* e, op_ptr op)
{
    // lock is held from the state test to the end of the append, so an
    // operation is either refused here or queued before close_env takes the
    // queue.
    mutex_guard g(e->lock);
    if (e->gate.state.load() != env_state::open)
        return env_closed_term(env);
    queue_push(&e->op_queue, std::move(op));
    return ATOM_OK;
}

ERL_NIF_TERM op_queue_txn(ErlNifEnv* env, vonak_env* e, op_ptr op, uint64_t txn_id, bool other_env)
{
    mutex_guard g(e->lock);
    if (e->gate.state.load() != env_state::open)
        return env_closed_term(env);
    if (e->active_txn.load() != txn_id)
        return txn_closed_term(env);
    if (other_env)
        return enif_make_badarg(env);
    op->txn_id = txn_id;
    queue_push(&e->txn_queue, std::move(op));
    return ATOM_OK;
}

env_roll::env_roll(vonak_priv* priv)
{
    mutex_guard g(priv->registry_lock);
    size_t n = 0;
    for (env_node* node = priv->envs; node; node = node->next)
        n++;
    envs_ = n ? static_cast<vonak_env**>(enif_alloc(sizeof(vonak_env*) * n)) : nullptr;
    if (!envs_)
        return;
    // Borrowed while registry_lock is held: the worker takes its node out
    // under registry_lock before it closes, so each record is alive here.
    // The registry is newest first.
    n_ = n;
    for (env_node* node = priv->envs; node; node = node->next) {
        env_borrow(node->env);
        envs_[--n] = node->env;
    }
}

env_roll::~env_roll()
{
    for (size_t i = 0; i < n_; i++)
        env_put(envs_[i]);
    if (envs_)
        enif_free(envs_);
}

void close_all_and_wait(vonak_priv* priv)
{
    close_registered(priv);
    {
        mutex_guard g(priv->registry_lock);
        while (priv->live_workers > 0)
            g.wait(priv->workers_cond);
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
    args->group_commit = true;
    args->dir_mode = default_dir_mode;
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
        mutex_guard g(priv->registry_lock);
        priv->live_workers++;
    }
    ErlNifTid tid;
    char name[thread_name_chars + 1];
    size_t len = strlen(args->path);
    snprintf(name, sizeof name, "%s", args->path + (len > thread_name_chars ? len - thread_name_chars : 0));
    int rc = enif_thread_create(name, &tid, vonak_env_thread, args, nullptr);
    if (rc == 0)
        return ATOM_OK;
    {
        mutex_guard g(priv->registry_lock);
        priv->live_workers--;
        enif_cond_broadcast(priv->workers_cond);
    }
    enif_free_env(args->msg_env);
    enif_free(args->reap);
    enif_free(args);
    return lmdb_error_term(env, rc);
}

// env_close(Env), on a dirty I/O scheduler: requests the close and, if this
// call made the request, waits until the worker has ended.
ERL_NIF_TERM vonak_env_close(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_env_handle* h;
    if (argc != 1 || !get_res(env, argv[0], &h))
        return enif_make_badarg(env);
    close_and_wait(h->env);
    reap_workers(static_cast<vonak_priv*>(enif_priv_data(env)));
    return ATOM_OK;
}

// nif_env_close_by_name(Path), on a dirty I/O scheduler: closes the newest
// registered environment opened at Path.
ERL_NIF_TERM vonak_env_close_by_name(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    char path[max_path_bytes];
    if (argc != 1 || !enif_is_list(env, argv[0]) || !get_path(env, argv[0], path, sizeof path))
        return enif_make_badarg(env);
    auto* priv = static_cast<vonak_priv*>(enif_priv_data(env));
    vonak_env* e = nullptr;
    {
        mutex_guard g(priv->registry_lock);
        for (env_node* n = priv->envs; n; n = n->next) {
            if (strncmp(n->env->path, path, sizeof path) == 0) {
                e = n->env;
                // Borrowed while registry_lock is held: the worker takes its
                // node out under registry_lock before it closes, so e is
                // alive here.
                env_borrow(e);
                break;
            }
        }
    }
    if (!e)
        return make_error(env, ATOM_NOT_FOUND);
    close_and_wait(e);
    env_put(e);
    reap_workers(priv);
    return ATOM_OK;
}

// env_close_all(), on a dirty I/O scheduler: closes every registered
// environment, newest first, each one waited for before the next.
ERL_NIF_TERM vonak_env_close_all(ErlNifEnv* env, int, const ERL_NIF_TERM[])
{
    auto* priv = static_cast<vonak_priv*>(enif_priv_data(env));
    close_registered(priv);
    reap_workers(priv);
    return ATOM_OK;
}

// Runs on whatever thread drops the last reference: the worker, a normal or
// a dirty scheduler.
void vonak_env_dtor(ErlNifEnv*, void* obj)
{
    vonak_env* e = static_cast<vonak_env_handle*>(obj)->env;
    if (!e)
        return;  // a start-up that failed before the environment existed
    // A destructor on the worker (a handler let go of the last reference)
    // only requests the close, which the worker then runs; elsewhere it
    // waits for it, and joins what has ended.
    if (enif_equal_tids(enif_thread_self(), e->tid)) {
        claim_close(e);
    } else {
        close_and_wait(e);
        reap_workers(e->priv);
    }
    // The record outlives this object while the worker still runs.
    env_put(e);
}
