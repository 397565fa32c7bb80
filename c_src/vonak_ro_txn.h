// Read-only transactions and their cursors, used directly on the calling
// scheduler thread.
#ifndef VONAK_RO_TXN_H
#define VONAK_RO_TXN_H

#include "vonak_range.h"

// A read-only snapshot held across calls. Any process may use it; lock
// serialises the calls on it and on its cursors, since LMDB forbids using
// one transaction from two threads at once (and an end racing a read would
// free the transaction under it). It is a child of its environment
// (env_child): whoever ends it first ends it.
struct vonak_ro_txn {
    env_child child;  // live while txn is
    MDB_txn* txn = nullptr;
    res_ref<vonak_env> env;
    ErlNifMutex* lock = nullptr;
    uint32_t deletes = 0;  // the environment's count of database deletes at the begin
};

// True while database d can be read in snapshot t: its slot still holds
// d's database, and held it when t began. LMDB loads a slot's record into
// a read-only transaction at its first use and keeps it, so a slot deleted
// and given to another database after t began would otherwise read, in t,
// the deleted database's entries through the new one's handle. Inside the
// gate as a reader.
inline bool dbi_seen(const vonak_ro_txn* t, const vonak_dbi* d) { return dbi_live(d) && d->gen <= t->deletes; }

// A cursor of a read-only transaction; LMDB needs it closed explicitly,
// before or after its transaction ends. A child of the environment too.
struct vonak_ro_cur {
    env_child child;  // live while cursor is open
    MDB_cursor* cursor = nullptr;
    res_ref<vonak_ro_txn> txn;
    MDB_dbi dbi = 0;   // its database's slot and generation: a cursor of a
    uint32_t gen = 0;  // deleted database refuses
    cursor_pos pos;     // under txn->lock: where its next move starts
};

// The answer of call() for a read of child (a cursor or an iterator) of
// snapshot t on the database slot dbi of generation gen, made under t's
// lock with both gates passed: the closed-handle terms when the
// environment, the child or the snapshot is gone, db_deleted once the
// database was deleted.
template <typename Call>
ERL_NIF_TERM with_child(ErlNifEnv* env, vonak_ro_txn* t, const env_child& child, MDB_dbi dbi, uint32_t gen, Call call)
{
    mutex_guard g(t->lock);
    env_use use(t->env.get());
    if (!use)
        return env_closed_term(env);
    if (!child.live)
        return cur_closed_term(env);
    if (!t->child.live)
        return txn_closed_term(env);
    gate_use gate(t->env->lmdb, gate_kind::reader, use.tix());
    if (!gate.ok())
        return code_term(env, map_lost_code);
    if (!dbi_current(t->env->lmdb, dbi, gen))
        return db_deleted_term(env);
    return call();
}

// The answer of call() for a read of database d in snapshot t, made under
// t's lock with both gates passed: the closed-handle terms when the
// environment or the snapshot is gone, badarg for a database of another
// environment.
template <typename Call>
ERL_NIF_TERM with_snapshot(ErlNifEnv* env, vonak_ro_txn* t, const vonak_dbi* d, Call call)
{
    mutex_guard g(t->lock);
    env_use use(t->env.get());
    if (!use)
        return env_closed_term(env);
    if (t->env->id != d->env->id)
        return enif_make_badarg(env);
    if (!t->child.live)
        return txn_closed_term(env);
    gate_use gate(t->env->lmdb, gate_kind::reader, use.tix());
    if (!gate.ok())
        return code_term(env, map_lost_code);
    if (!dbi_seen(t, d))
        return db_deleted_term(env);
    return call();
}

// Opens the cursor of child c (a cursor or an iterator) on database d in
// snapshot t and makes c a child of the environment, ended by end: {ok,
// Handle}, or the closed-handle or error term, with c released.
template <typename Child>
ERL_NIF_TERM open_child_cursor(ErlNifEnv* env, vonak_ro_txn* t, vonak_dbi* d, Child* c, int (*end)(env_child*, bool))
{
    ERL_NIF_TERM result = 0;
    bool made = false;
    {
        mutex_guard g(t->lock);
        env_use use(t->env.get());
        if (!use) {
            result = env_closed_term(env);
        } else if (!t->child.live) {
            result = txn_closed_term(env);
        } else {
            gate_use gate(t->env->lmdb, gate_kind::reader, use.tix());
            int rc = !gate.ok() ? map_lost_code : dbi_seen(t, d) ? mdb_cursor_open(t->txn, d->dbi, &c->cursor) : db_deleted_code;
            if (rc) {
                result = code_term(env, rc);
            } else {
                made = true;
                c->dbi = d->dbi;
                c->gen = d->gen;
                c->txn.set(t);
                c->child.end = end;
                c->child.owner = c;
                env_add_child(t->env.get(), &c->child);
            }
        }
    }
    if (!made) {
        enif_release_resource(c);
        return result;
    }
    return make_ok(env, make_handle(env, c));
}

ERL_NIF_TERM vonak_ro_txn_begin(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_ro_txn_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_ro_txn_commit(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_ro_txn_abort(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_ro_txn_cursor_open(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_ro_txn_cursor_close(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_ro_txn_cursor_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_ro_txn_cursor_next_n(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_ro_txn_cursor_count(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
void vonak_ro_txn_dtor(ErlNifEnv* env, void* obj);
void vonak_ro_cur_dtor(ErlNifEnv* env, void* obj);

#endif
