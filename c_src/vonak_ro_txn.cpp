// Read-only transactions and cursors. Every LMDB call here is admitted by
// env_use, so a close of the environment waits for it and none begins once
// the close is requested; each snapshot and cursor is a child of its
// environment, ended once (env_end_child).
#include "vonak_ro_txn.h"

#include <cstring>

namespace {

// The end of a snapshot's LMDB transaction: one less held in the pause
// gate's count. The environment's lmdb is set.
int end_snapshot(env_child* c, bool commit)
{
    auto* t = static_cast<vonak_ro_txn*>(c->owner);
    int rc = 0;
    if (commit)
        rc = mdb_txn_commit(t->txn);
    else
        mdb_txn_abort(t->txn);
    t->env->lmdb->snapshots.fetch_sub(1);
    return rc;
}

int end_cursor(env_child* c, bool)
{
    mdb_cursor_close(static_cast<vonak_ro_cur*>(c->owner)->cursor);
    return 0;
}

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
    if (!t->child.live)
        return txn_closed_term(env);
    return ok_or_error(env, env_end_child(t->env.get(), &t->child, commit));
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

// The answer of call() for a read on cursor c (with_child).
template <typename Call>
ERL_NIF_TERM with_cursor(ErlNifEnv* env, vonak_ro_cur* c, Call call)
{
    return with_child(env, c->txn.get(), c->child, c->dbi, c->gen, call);
}

// Binaries whose values a read on a normal scheduler found past
// dirty_read_bytes are read again on a dirty I/O scheduler, as fn(RoCur,
// Key): the cursor is placed on the key once more (MDB_SET_KEY lands on the
// same entry, since a value that large is never one of several of a
// dup_sort key), and answer(key, value) makes the answer of the entry.
// A failed placing answers as the cursor's read does.
template <typename Answer>
ERL_NIF_TERM read_dirty(ErlNifEnv* env, const ERL_NIF_TERM argv[], Answer answer)
{
    vonak_ro_cur* c;
    if (!get_res(env, argv[0], &c))
        return enif_make_badarg(env);
    return with_cursor(env, c, [&] {
        MDB_val key, value;
        inspect_bin(env, argv[1], &key);
        int rc = guarded_move(c->cursor, &c->pos, &key, &value, MDB_SET_KEY);
        return rc ? cursor_result(env, rc, key, value) : answer(key, value);
    });
}

// ro_txn_cursor_get's read of a large value.
ERL_NIF_TERM cursor_get_dirty(ErlNifEnv* env, int, const ERL_NIF_TERM argv[])
{
    return read_dirty(env, argv, [&](const MDB_val& key, const MDB_val& value) {
        return cursor_result(env, 0, key, value);
    });
}

// ro_txn_cursor_next_n's read of a large first value, as a batch of one.
ERL_NIF_TERM next_n_dirty(ErlNifEnv* env, int, const ERL_NIF_TERM argv[])
{
    ERL_NIF_TERM batch = read_dirty(env, argv, [&](const MDB_val& key, const MDB_val& value) {
        ERL_NIF_TERM k, v;
        if (!make_bin(env, key, &k) || !make_bin(env, value, &v))
            return enomem_term(env);
        return make_ok(env, enif_make_list1(env, enif_make_tuple2(env, k, v)));
    });
    return enif_is_identical(batch, ATOM_NOT_FOUND) ? make_ok(env, enif_make_list(env, 0)) : batch;
}

// Sends the read of the entry under c, whose value is large, to a dirty
// I/O scheduler: fn(RoCur, Key).
ERL_NIF_TERM reschedule_read(ErlNifEnv* env, const char* name, nif_fn fn, ERL_NIF_TERM cur, const MDB_val& key)
{
    ERL_NIF_TERM k;
    if (!make_bin(env, key, &k))
        return enomem_term(env);
    ERL_NIF_TERM args[2] = {cur, k};
    return rerun_dirty(env, name, fn, 2, args);
}

// ro_txn_get(RoTxn, Dbi, Key) where dirty says: see get/2.
ERL_NIF_TERM ro_txn_get_at(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[], bool dirty)
{
    vonak_ro_txn* t;
    vonak_dbi* d;
    MDB_val key;
    if (argc != 3 || !get_res(env, argv[0], &t) || !get_res(env, argv[1], &d) || !inspect_bin(env, argv[2], &key))
        return enif_make_badarg(env);
    bool big = false;
    ERL_NIF_TERM result = with_snapshot(env, t, d, [&] {
        MDB_val value{0, nullptr};
        int rc = dbi_get(t->txn, d, &key, &value);
        if (rc == 0 && !dirty && value.mv_size > dirty_read_bytes) {
            big = true;
            return ATOM_OK;
        }
        ERL_NIF_TERM read;
        read_result(env, rc, value, &read);
        if (!dirty)
            charge_read(env, read_ns, value.mv_size);
        return read;
    });
    if (!big)
        return result;
    return rerun_dirty<ro_txn_get_at>(env, "ro_txn_get", argc, argv);
}

// The move that takes a cursor back over the entry op moved it to, in a
// database without dup_sort (the only kind with large values).
MDB_cursor_op step_back(MDB_cursor_op op)
{
    return op == MDB_NEXT || op == MDB_NEXT_DUP || op == MDB_NEXT_NODUP ? MDB_PREV : MDB_NEXT;
}

}  // namespace

// ro_txn_begin(Env): {ok, RoTxn}, {error, env_closed} or the error term.
ERL_NIF_TERM vonak_ro_txn_begin(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_env_handle* h;
    if (argc != 1 || !get_res(env, argv[0], &h))
        return enif_make_badarg(env);
    auto* t = alloc_res<vonak_ro_txn>();
    if (!t)
        return enomem_term(env);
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
        vonak_lmdb* l = e->lmdb;
        gate_use gate(l, gate_kind::reader, use.tix());
        // A full reader table first gives back the slots the direct reads'
        // cache holds idle; a map another process grew is taken once.
        rc = gate.ok() ? reader_begin(&l->reader_cache, e->mdb_env, &t->txn) : map_lost_code;
        if (rc && lmdb_map_retry(l, gate, rc, lmdb_map_seen(l), 0))
            rc = reader_begin(&l->reader_cache, e->mdb_env, &t->txn);
        if (rc == 0) {
            // Counted while the gate still counts this call: a resize
            // drains it and then sees the snapshot.
            l->snapshots.fetch_add(1);
            t->deletes = l->dbi_deletes.load();
            t->env.set(e);
            t->child.end = end_snapshot;
            t->child.owner = t;
            env_add_child(e, &t->child);
        }
    }
    if (rc) {
        enif_release_resource(t);
        return code_term(env, rc);
    }
    return make_ok(env, make_handle(env, t));
}

// ro_txn_get(RoTxn, Dbi, Key): {ok, Value}, not_found or an error.
ERL_NIF_TERM vonak_ro_txn_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return ro_txn_get_at(env, argc, argv, false);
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
    vonak_ro_txn* t;
    vonak_dbi* d;
    if (argc != 2 || !get_res(env, argv[0], &t) || !get_res(env, argv[1], &d) || t->env->id != d->env->id)
        return enif_make_badarg(env);
    auto* c = alloc_res<vonak_ro_cur>();
    if (!c)
        return enomem_term(env);
    return open_child_cursor(env, t, d, c, end_cursor);
}

// ro_txn_cursor_get(RoCur, Op): {ok, Key, Value}, not_found or an error.
ERL_NIF_TERM vonak_ro_txn_cursor_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_ro_cur* c;
    if (argc != 2 || !get_res(env, argv[0], &c) || !(enif_is_atom(env, argv[1]) || enif_is_tuple(env, argv[1])))
        return enif_make_badarg(env);
    bool big = false;
    MDB_val key{0, nullptr};
    ERL_NIF_TERM result = with_cursor(env, c, [&] {
        // Only the keyed terms carry a key, and only the get_both ones a value:
        // LMDB gets empty records for the rest.
        MDB_val value{0, nullptr};
        MDB_cursor_op op = to_mdb_cursor_op(env, argv[1], &key, &value);
        // A seek to a key LMDB could not store answers what a write of it
        // answers; the bare atoms carry no key.
        bool keyed = enif_is_tuple(env, argv[1]) && (op == MDB_SET || op == MDB_GET_BOTH);
        int rc = keyed ? check_key(c->txn->env->mdb_env, key) : 0;
        if (rc == 0)
            rc = guarded_move(c->cursor, &c->pos, &key, &value, op);
        if (rc == 0 && value.mv_size > dirty_read_bytes) {
            big = true;
            return ATOM_OK;
        }
        charge_read(env, read_ns, key.mv_size + value.mv_size);
        return cursor_result(env, rc, key, value);
    });
    return big ? reschedule_read(env, "ro_txn_cursor_get", cursor_get_dirty, argv[0], key) : result;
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
        int rc = cursor_count(c->cursor, &c->pos, &count);
        return count_result(env, rc, count);
    });
}

// ro_txn_cursor_next_n(RoCur, Op, N): moves the cursor up to N times and
// answers {ok, [{Key, Value}]} in the order visited, {ok, []} at the end,
// or the error terms of ro_txn_cursor_get/2. Stops early at
// batch_max_entries, once it has copied batch_max_bytes, and before an
// entry whose value is larger than dirty_read_bytes, which a call of its
// own reads on a dirty I/O scheduler.
ERL_NIF_TERM vonak_ro_txn_cursor_next_n(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_ro_cur* c;
    MDB_cursor_op op;
    int n;
    if (argc != 3 || !get_res(env, argv[0], &c) || !get_step_op(argv[1], &op) || !enif_get_int(env, argv[2], &n) ||
        n < 1 || n > batch_max_moves)
        return enif_make_badarg(env);
    bool big = false;
    MDB_val big_key{0, nullptr};
    ERL_NIF_TERM result = with_cursor(env, c, [&] {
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
            // The first move starts from where the cursor stands; the rest
            // step from the entry before.
            rc = count ? mdb_cursor_get(c->cursor, &it.key, &it.value, op)
                       : guarded_move(c->cursor, &c->pos, &it.key, &it.value, op);
            if (rc) {
                if (count)
                    c->pos.state = cursor_state::past;
                break;
            }
            if (it.value.mv_size > dirty_read_bytes) {
                // The entries before it are answered now; it is read alone.
                if (count) {
                    MDB_val k, v;
                    rc = mdb_cursor_get(c->cursor, &k, &v, step_back(op));
                    if (rc)
                        c->pos.state = cursor_state::past;
                } else {
                    big = true;
                    big_key = it.key;
                }
                break;
            }
            it.key_at = batch_place(it.key, &block);
            it.value_at = batch_place(it.value, &block);
            bytes += it.key.mv_size + it.value.mv_size;
            count++;
        }
        if (big)
            return ATOM_OK;
        if (rc && rc != MDB_NOTFOUND)
            return lmdb_error_term(env, rc);
        ERL_NIF_TERM list;
        if (!batch_list(env, items, count, block, &list))
            return enomem_term(env);
        charge_read(env, count * read_entry_ns, bytes);
        return make_ok(env, list);
    });
    return big ? reschedule_read(env, "ro_txn_cursor_next_n", next_n_dirty, argv[0], big_key) : result;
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
    env_end_child(c->txn->env.get(), &c->child, false);
    return ATOM_OK;
}

// Any thread. A snapshot still live is ended as env_end_child says.
void vonak_ro_txn_dtor(ErlNifEnv*, void* obj)
{
    auto* t = static_cast<vonak_ro_txn*>(obj);
    if (vonak_env* e = t->env.get())
        env_end_child(e, &t->child, false);
    if (t->lock)
        enif_mutex_destroy(t->lock);
    t->~vonak_ro_txn();
}

// Any thread; runs before its transaction's destructor, which it holds a
// reference on. Under the snapshot's lock, which serialises it with the
// calls on the snapshot.
void vonak_ro_cur_dtor(ErlNifEnv*, void* obj)
{
    auto* c = static_cast<vonak_ro_cur*>(obj);
    if (vonak_ro_txn* t = c->txn.get()) {
        mutex_guard g(t->lock);
        env_end_child(t->env.get(), &c->child, false);
    }
    c->~vonak_ro_cur();
}
