// Read-only transactions and cursors. Every LMDB call here is admitted by
// env_use, so a close of the environment waits for it and none begins once
// the close is requested.
#include "vonak_ro_txn.h"

#include <cstring>

namespace {

// The environment's lists of live snapshots and open cursors; under its lock.
template <typename T>
void list_add(T** head, T* node)
{
    node->next = *head;
    if (*head)
        (*head)->pprev = &node->next;
    *head = node;
    node->pprev = head;
}

template <typename T>
void list_remove(T* node)
{
    if (!node->pprev)
        return;
    *node->pprev = node->next;
    if (node->next)
        node->next->pprev = node->pprev;
    node->pprev = nullptr;
    node->next = nullptr;
}

// A snapshot has ended (its transaction aborted or committed): one less
// held in the pause gate's count. The environment's lmdb is set.
void snapshot_ended(vonak_env* e) { e->lmdb->snapshots.fetch_sub(1); }

// Ends the transaction by commit or abort.
ERL_NIF_TERM ro_txn_end(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[], bool commit)
{
    vonak_ro_txn* t;
    if (argc != 1 || !get_res(env, argv[0], &t))
        return enif_make_badarg(env);
    mutex_guard g(t->lock);
    env_use use(t->env.get());
    if (!use)
        return env_closed_term(env);
    if (!t->active)
        return txn_closed_term(env);
    t->active = false;
    {
        mutex_guard l(t->env->lock);
        list_remove(t);
    }
    int rc = 0;
    if (commit)
        rc = mdb_txn_commit(t->txn);
    else
        mdb_txn_abort(t->txn);
    snapshot_ended(t->env.get());
    return ok_or_error(env, rc);
}

// The close hook: closes the cursors and ends the snapshots still open on
// the environment. close_env calls it with lock held, once no direct call
// is in flight.
void ro_close_all(vonak_env* e)
{
    while (vonak_ro_cur* c = e->ro_curs) {
        if (c->active)
            mdb_cursor_close(c->cursor);
        c->active = false;
        list_remove(c);
    }
    while (vonak_ro_txn* t = e->ro_txns) {
        if (t->active) {
            mdb_txn_abort(t->txn);
            snapshot_ended(e);
        }
        t->active = false;
        list_remove(t);
    }
}

// The moves of ro_txn_cursor_next_n.
struct step_op {
    const ERL_NIF_TERM* atom;
    MDB_cursor_op op;
};

const step_op step_ops[] = {
    {&ATOM_NEXT, MDB_NEXT},           {&ATOM_PREV, MDB_PREV},           {&ATOM_NEXT_DUP, MDB_NEXT_DUP},
    {&ATOM_PREV_DUP, MDB_PREV_DUP},   {&ATOM_NEXT_NODUP, MDB_NEXT_NODUP}, {&ATOM_PREV_NODUP, MDB_PREV_NODUP},
};

bool get_step_op(ERL_NIF_TERM term, MDB_cursor_op* op)
{
    for (const step_op& s : step_ops) {
        if (term == *s.atom) {
            *op = s.op;
            return true;
        }
    }
    return false;
}

// The bounds of one batched read: the moves a caller may ask for, and what
// one call does at most, entries and bytes copied once the first entry is
// in. The list's cost per entry grows with its length (the process heap
// grows under it): 2,048 small entries took 0.2 to 0.4 ms here, 10,000 up
// to 2.3 ms. With these a call takes some hundreds of microseconds at most,
// past the copy of a single entry larger than the byte bound.
constexpr int batch_max_moves = 10000;
constexpr int batch_max_entries = 2048;
constexpr size_t batch_max_bytes = 256 * 1024;
// Binaries up to this size live on the process heap (the VM's limit for
// heap binaries); larger ones are sub-binaries of the call's one block.
constexpr size_t heap_bin_max = 64;
// The estimated cost in nanoseconds of an entry and of a byte, for the
// share of the time slice a call reports.
constexpr size_t entry_ns = 40;
constexpr size_t bytes_per_ns = 8;

struct batch_item {
    MDB_val key;
    MDB_val value;
    size_t key_at;  // offsets in the block, for the large ones
    size_t value_at;
};

// An array of batch_item on the stack for small batches, else allocated.
class batch_items {
public:
    explicit batch_items(int n)
        : items_(n <= stack_items ? stack_ : static_cast<batch_item*>(enif_alloc(sizeof(batch_item) * n)))
    {
    }
    ~batch_items()
    {
        if (items_ && items_ != stack_)
            enif_free(items_);
    }
    batch_items(const batch_items&) = delete;
    batch_items& operator=(const batch_items&) = delete;
    batch_item* get() const { return items_; }

private:
    static constexpr int stack_items = 64;
    batch_item stack_[stack_items];
    batch_item* items_;
};

size_t place(const MDB_val& v, size_t* block)
{
    size_t at = *block;
    if (v.mv_size > heap_bin_max)
        *block += v.mv_size;
    return at;
}

ERL_NIF_TERM batch_bin(ErlNifEnv* env, const MDB_val& v, size_t at, ERL_NIF_TERM block)
{
    if (v.mv_size > heap_bin_max)
        return enif_make_sub_binary(env, block, at, v.mv_size);
    ERL_NIF_TERM t;
    unsigned char* buf = enif_make_new_binary(env, v.mv_size, &t);
    if (v.mv_size)
        memcpy(buf, v.mv_data, v.mv_size);
    return t;
}

// The list of {Key, Value} of the entries read, in their order. The values
// read stay valid until the transaction ends, which cannot happen during
// the call (the snapshot's lock is held). False when out of memory.
bool batch_list(ErlNifEnv* env, const batch_item* items, int count, size_t block_size, ERL_NIF_TERM* out)
{
    ERL_NIF_TERM block = 0;
    if (block_size) {
        ErlNifBinary bin;
        if (!enif_alloc_binary(block_size, &bin))
            return false;
        for (int i = 0; i < count; i++) {
            const batch_item& it = items[i];
            if (it.key.mv_size > heap_bin_max)
                memcpy(bin.data + it.key_at, it.key.mv_data, it.key.mv_size);
            if (it.value.mv_size > heap_bin_max)
                memcpy(bin.data + it.value_at, it.value.mv_data, it.value.mv_size);
        }
        block = enif_make_binary(env, &bin);
    }
    ERL_NIF_TERM list = enif_make_list(env, 0);
    for (int i = count - 1; i >= 0; i--) {
        const batch_item& it = items[i];
        ERL_NIF_TERM k = batch_bin(env, it.key, it.key_at, block);
        ERL_NIF_TERM v = batch_bin(env, it.value, it.value_at, block);
        list = enif_make_list_cell(env, enif_make_tuple2(env, k, v), list);
    }
    *out = list;
    return true;
}

// The answer of call() for a read on cursor c, made under its snapshot's
// lock with both gates passed: the closed-handle terms when the
// environment, the cursor or its snapshot is gone, db_deleted once its
// database was deleted.
template <typename Call>
ERL_NIF_TERM with_cursor(ErlNifEnv* env, vonak_ro_cur* c, Call call)
{
    vonak_ro_txn* t = c->txn.get();
    mutex_guard g(t->lock);
    env_use use(t->env.get());
    if (!use)
        return env_closed_term(env);
    if (!c->active)
        return cur_closed_term(env);
    if (!t->active)
        return txn_closed_term(env);
    gate_use gate(t->env->lmdb, gate_kind::reader);
    if (!dbi_current(t->env->lmdb, c->dbi, c->gen))
        return db_deleted_term(env);
    return call();
}

}  // namespace

void ro_txn_register() { env_set_close_hook(ro_close_all); }

// ro_txn_begin(Env): {ok, RoTxn}, {error, env_closed} or the error term.
ERL_NIF_TERM vonak_ro_txn_begin(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    auto* t = alloc_res<vonak_ro_txn>();
    if (!t)
        return enomem_term(env);
    vonak_env_handle* h;
    if (argc != 1 || !get_res(env, argv[0], &h)) {
        enif_release_resource(t);
        return enif_make_badarg(env);
    }
    t->lock = enif_mutex_create(const_cast<char*>("vonak_ro_txn"));
    if (!t->lock) {
        enif_release_resource(t);
        return enomem_term(env);
    }
    vonak_env* e = h->env;
    int rc;
    {
        env_use use(e);
        if (!use) {
            enif_release_resource(t);
            return env_closed_term(env);
        }
        gate_use gate(e->lmdb, gate_kind::reader);
        // A full reader table first gives back the slots the direct reads'
        // cache holds idle.
        rc = reader_begin(&e->lmdb->reader_cache, e->mdb_env, &t->txn);
        // Another process grew the map past this one: take its size, out
        // of the gate, and begin once more.
        if (rc == MDB_MAP_RESIZED) {
            gate.leave();
            if (lmdb_adopt_size(e->lmdb))
                rc = 0;
            gate.enter(e->lmdb);
            if (rc == 0)
                rc = reader_begin(&e->lmdb->reader_cache, e->mdb_env, &t->txn);
        }
        if (rc == 0) {
            // Counted while the gate still counts this call: a resize
            // drains it and then sees the snapshot.
            e->lmdb->snapshots.fetch_add(1);
            t->active = true;
            t->env.set(e);
            mutex_guard g(e->lock);
            list_add(&e->ro_txns, t);
        }
    }
    if (rc) {
        enif_release_resource(t);
        return lmdb_error_term(env, rc);
    }
    return make_ok(env, make_handle(env, t));
}

// ro_txn_get(RoTxn, Dbi, Key): {ok, Value}, not_found or an error.
ERL_NIF_TERM vonak_ro_txn_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_ro_txn* t;
    vonak_dbi* d;
    MDB_val key;
    if (argc != 3 || !get_res(env, argv[0], &t) || !get_res(env, argv[1], &d) || !inspect_bin(env, argv[2], &key))
        return enif_make_badarg(env);
    mutex_guard g(t->lock);
    env_use use(t->env.get());
    if (!use)
        return env_closed_term(env);
    if (t->env->id != d->env->id)
        return enif_make_badarg(env);
    if (!t->active)
        return txn_closed_term(env);
    gate_use gate(t->env->lmdb, gate_kind::reader);
    if (!dbi_live(d))
        return db_deleted_term(env);
    MDB_val value{0, nullptr};
    ERL_NIF_TERM result;
    read_result(env, mdb_get(t->txn, d->dbi, &key, &value), value, &result);
    return result;
}

// ro_txn_commit(RoTxn): ok or an error; the snapshot is released either way.
ERL_NIF_TERM vonak_ro_txn_commit(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return ro_txn_end(env, argc, argv, true);
}

// ro_txn_abort(RoTxn): ok or an error.
ERL_NIF_TERM vonak_ro_txn_abort(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return ro_txn_end(env, argc, argv, false);
}

// ro_txn_cursor_open(RoTxn, Dbi): {ok, RoCur} or an error.
ERL_NIF_TERM vonak_ro_txn_cursor_open(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    auto* c = alloc_res<vonak_ro_cur>();
    if (!c)
        return enomem_term(env);
    vonak_ro_txn* t;
    vonak_dbi* d;
    if (argc != 2 || !get_res(env, argv[0], &t) || !get_res(env, argv[1], &d) || t->env->id != d->env->id) {
        enif_release_resource(c);
        return enif_make_badarg(env);
    }
    ERL_NIF_TERM result = 0;
    {
        mutex_guard g(t->lock);
        env_use use(t->env.get());
        if (!use) {
            result = env_closed_term(env);
        } else if (!t->active) {
            result = txn_closed_term(env);
        } else {
            gate_use gate(t->env->lmdb, gate_kind::reader);
            int rc = dbi_live(d) ? mdb_cursor_open(t->txn, d->dbi, &c->cursor) : db_deleted_code;
            if (rc) {
                result = code_term(env, rc);
            } else {
                c->active = true;
                c->dbi = d->dbi;
                c->gen = d->gen;
                c->txn.set(t);
                mutex_guard l(t->env->lock);
                list_add(&t->env->ro_curs, c);
            }
        }
    }
    if (result) {
        enif_release_resource(c);
        return result;
    }
    return make_ok(env, make_handle(env, c));
}

// ro_txn_cursor_get(RoCur, Op): {ok, Key, Value}, not_found or an error.
ERL_NIF_TERM vonak_ro_txn_cursor_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_ro_cur* c;
    if (argc != 2 || !get_res(env, argv[0], &c) || !(enif_is_atom(env, argv[1]) || enif_is_tuple(env, argv[1])))
        return enif_make_badarg(env);
    return with_cursor(env, c, [&] {
        // Only the keyed terms carry a key, and only the get_both ones a value:
        // LMDB gets empty records for the rest.
        MDB_val key{0, nullptr};
        MDB_val value{0, nullptr};
        MDB_cursor_op op = to_mdb_cursor_op(env, argv[1], &key, &value);
        int rc = cursor_move(c->cursor, &key, &value, op);
        c->lost = rc != 0;
        return cursor_result(env, rc, key, value);
    });
}

// ro_txn_cursor_count(RoCur): {ok, N} values of the key under the cursor,
// not_found or an error.
ERL_NIF_TERM vonak_ro_txn_cursor_count(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_ro_cur* c;
    if (argc != 1 || !get_res(env, argv[0], &c))
        return enif_make_badarg(env);
    return with_cursor(env, c, [&] {
        size_t count = 0;
        int rc = cursor_count(c->cursor, c->lost, &count);
        return count_result(env, rc, count);
    });
}

// ro_txn_cursor_next_n(RoCur, Op, N): moves the cursor up to N times and
// answers {ok, [{Key, Value}]} in the order visited, {ok, []} at the end,
// or the error terms of ro_txn_cursor_get/2. Stops early at
// batch_max_entries or once it has copied batch_max_bytes.
ERL_NIF_TERM vonak_ro_txn_cursor_next_n(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_ro_cur* c;
    MDB_cursor_op op;
    int n;
    if (argc != 3 || !get_res(env, argv[0], &c) || !get_step_op(argv[1], &op) || !enif_get_int(env, argv[2], &n) ||
        n < 1 || n > batch_max_moves)
        return enif_make_badarg(env);
    return with_cursor(env, c, [&] {
        if (n > batch_max_entries)
            n = batch_max_entries;
        batch_items buf(n);
        batch_item* items = buf.get();
        if (!items)
            return enomem_term(env);
        int count = 0;
        size_t bytes = 0;
        size_t block = 0;
        int rc = 0;
        while (count < n && bytes < batch_max_bytes) {
            batch_item& it = items[count];
            rc = mdb_cursor_get(c->cursor, &it.key, &it.value, count ? op : first_move(c->cursor, op));
            if (rc)
                break;
            it.key_at = place(it.key, &block);
            it.value_at = place(it.value, &block);
            bytes += it.key.mv_size + it.value.mv_size;
            count++;
        }
        // The cursor is lost (cursor_settle) when the last move found nothing.
        c->lost = rc != 0;
        if (rc && rc != MDB_NOTFOUND)
            return lmdb_error_term(env, rc);
        ERL_NIF_TERM list;
        if (!batch_list(env, items, count, block, &list))
            return enomem_term(env);
        size_t cost = (count * entry_ns + bytes / bytes_per_ns) / 10000;
        enif_consume_timeslice(env, static_cast<int>(cost < 1 ? 1 : cost > 100 ? 100 : cost));
        return make_ok(env, list);
    });
}

// ro_txn_cursor_close(RoCur): ok, also for a cursor closed already.
ERL_NIF_TERM vonak_ro_txn_cursor_close(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_ro_cur* c;
    if (argc != 1 || !get_res(env, argv[0], &c))
        return enif_make_badarg(env);
    mutex_guard g(c->txn->lock);
    env_use use(c->txn->env.get());
    if (!use)
        return env_closed_term(env);
    if (c->active) {
        mdb_cursor_close(c->cursor);
        c->active = false;
        mutex_guard l(c->txn->env->lock);
        list_remove(c);
    }
    return ATOM_OK;
}

// Any thread. A snapshot still live is ended through the gate; once a close
// is pending, under lock instead, where LMDB stays open (close_env closes it
// holding lock, after ending what is still listed).
void vonak_ro_txn_dtor(ErlNifEnv*, void* obj)
{
    auto* t = static_cast<vonak_ro_txn*>(obj);
    if (vonak_env* e = t->env.get()) {
        if (t->active) {
            env_use use(e);
            if (use) {
                mdb_txn_abort(t->txn);
                snapshot_ended(e);
                t->active = false;
            }
        }
        mutex_guard g(e->lock);
        if (t->active && e->mdb_env) {
            mdb_txn_abort(t->txn);
            snapshot_ended(e);
        }
        t->active = false;
        list_remove(t);
    }
    if (t->lock)
        enif_mutex_destroy(t->lock);
    t->~vonak_ro_txn();
}

// Any thread; runs before its transaction's destructor, which it holds a
// reference on. Closed as a snapshot is ended, above.
void vonak_ro_cur_dtor(ErlNifEnv*, void* obj)
{
    auto* c = static_cast<vonak_ro_cur*>(obj);
    if (vonak_ro_txn* t = c->txn.get()) {
        mutex_guard g(t->lock);
        if (c->active) {
            env_use use(t->env.get());
            if (use) {
                mdb_cursor_close(c->cursor);
                c->active = false;
            }
        }
        mutex_guard l(t->env->lock);
        if (c->active && t->env->mdb_env)
            mdb_cursor_close(c->cursor);
        c->active = false;
        list_remove(c);
    }
    c->~vonak_ro_cur();
}
