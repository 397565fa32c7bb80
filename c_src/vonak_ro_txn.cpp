// Read-only transactions and cursors. Every LMDB call here is admitted by
// env_use, so a close of the environment waits for it and none begins once
// the close is requested.
#include "vonak_ro_txn.h"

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
    if (!commit) {
        mdb_txn_abort(t->txn);
        return ATOM_OK;
    }
    return ok_or_error(env, mdb_txn_commit(t->txn));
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
        if (t->active)
            mdb_txn_abort(t->txn);
        t->active = false;
        list_remove(t);
    }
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
        rc = begin_read_txn(e->mdb_env, &t->txn);
        if (rc == 0) {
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
            int rc = mdb_cursor_open(t->txn, d->dbi, &c->cursor);
            if (rc) {
                result = lmdb_error_term(env, rc);
            } else {
                c->active = true;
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
    vonak_ro_txn* t = c->txn.get();
    mutex_guard g(t->lock);
    env_use use(t->env.get());
    if (!use)
        return env_closed_term(env);
    if (!c->active)
        return cur_closed_term(env);
    if (!t->active)
        return txn_closed_term(env);
    // Only the keyed terms carry a key, and only the get_both ones a value:
    // LMDB gets empty records for the rest.
    MDB_val key{0, nullptr};
    MDB_val value{0, nullptr};
    MDB_cursor_op op = to_mdb_cursor_op(env, argv[1], &key, &value);
    int rc = cursor_move(c->cursor, &key, &value, op);
    c->lost = rc != 0;
    return cursor_result(env, rc, key, value);
}

// ro_txn_cursor_count(RoCur): {ok, N} values of the key under the cursor,
// not_found or an error.
ERL_NIF_TERM vonak_ro_txn_cursor_count(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_ro_cur* c;
    if (argc != 1 || !get_res(env, argv[0], &c))
        return enif_make_badarg(env);
    vonak_ro_txn* t = c->txn.get();
    mutex_guard g(t->lock);
    env_use use(t->env.get());
    if (!use)
        return env_closed_term(env);
    if (!c->active)
        return cur_closed_term(env);
    if (!t->active)
        return txn_closed_term(env);
    size_t count = 0;
    int rc = cursor_count(c->cursor, c->lost, &count);
    return count_result(env, rc, count);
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
                t->active = false;
            }
        }
        mutex_guard g(e->lock);
        if (t->active && e->mdb_env)
            mdb_txn_abort(t->txn);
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
