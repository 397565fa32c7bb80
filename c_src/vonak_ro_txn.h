// Read-only transactions and their cursors, used directly on the calling
// scheduler thread.
#ifndef VONAK_RO_TXN_H
#define VONAK_RO_TXN_H

#include "vonak_range.h"

#include <optional>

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
    // The environment's count of database deletes at the begin: LMDB loads
    // a slot's record into a read-only transaction at its first use and
    // keeps it, so a slot deleted and given to another database after the
    // begin would read, here, the deleted database's entries through the
    // new one's handle. A database whose slot's generation is past it is
    // refused (snapshot_scope).
    uint32_t deletes = 0;
};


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

// The prelude of every read in snapshot t, through a cursor or an
// iterator of it or not, and of the open of one: t's lock, the close gate
// (env_use), the checks of what is live, the pause gate and the check of
// the database, in this order, all held until the scope ends. Unless ok(),
// refused() is the term to answer instead of reading (not 0 apart from it:
// badarg is THE_NON_VALUE, 0): env_closed once a close is
// requested; badarg for a database argument of another environment (arg,
// when given); cur_closed for a cursor or iterator (child, when given)
// closed; txn_closed once the snapshot has ended; the map lost; db_deleted
// once the database slot (dbi, gen) is no longer the database read, or
// was given to it after t began (deletes).
class snapshot_scope {
public:
    snapshot_scope(ErlNifEnv* env, vonak_ro_txn* t, const env_child* child, const vonak_dbi* arg, MDB_dbi dbi,
                   uint32_t gen)
        : guard_(t->lock), use_(t->env.get())
    {
        ok_ = false;
        if (!use_)
            refused_ = env_closed_term(env);
        else if (arg && t->env->id != arg->env->id)
            refused_ = enif_make_badarg(env);
        else if (child && !child->live)
            refused_ = cur_closed_term(env);
        else if (!t->child.live)
            refused_ = txn_closed_term(env);
        else if (!gate_.emplace(t->env->lmdb, gate_kind::reader, use_.tix()).ok())
            refused_ = code_term(env, map_lost_code);
        else if (!dbi_current(t->env->lmdb, dbi, gen) || gen > t->deletes)
            refused_ = db_deleted_term(env);
        else
            ok_ = true;
    }
    bool ok() const { return ok_; }
    ERL_NIF_TERM refused() const { return refused_; }
    snapshot_scope(const snapshot_scope&) = delete;
    snapshot_scope& operator=(const snapshot_scope&) = delete;

private:
    mutex_guard guard_;
    env_use use_;
    std::optional<gate_use> gate_;  // the pause gate, entered once the live checks passed
    bool ok_;
    ERL_NIF_TERM refused_ = 0;
};

// The answer of call() for a read of child (a cursor or an iterator) of
// snapshot t on the database slot dbi of generation gen (snapshot_scope).
template <typename Call>
ERL_NIF_TERM with_child(ErlNifEnv* env, vonak_ro_txn* t, const env_child& child, MDB_dbi dbi, uint32_t gen, Call call)
{
    snapshot_scope scope(env, t, &child, nullptr, dbi, gen);
    return scope.ok() ? call() : scope.refused();
}

// The answer of call() for a read of database d in snapshot t
// (snapshot_scope).
template <typename Call>
ERL_NIF_TERM with_snapshot(ErlNifEnv* env, vonak_ro_txn* t, const vonak_dbi* d, Call call)
{
    snapshot_scope scope(env, t, nullptr, d, d->dbi, d->gen);
    return scope.ok() ? call() : scope.refused();
}

// Opens the cursor of child c (a cursor or an iterator) on database d in
// snapshot t (snapshot_scope; d is of t's environment) and makes c a child
// of the environment, ended by end: {ok, Handle}, or the closed-handle or
// error term, with c released.
template <typename Child>
ERL_NIF_TERM open_child_cursor(ErlNifEnv* env, vonak_ro_txn* t, vonak_dbi* d, Child* c, int (*end)(env_child*, bool))
{
    ERL_NIF_TERM result = 0;
    bool made = false;
    {
        snapshot_scope scope(env, t, nullptr, nullptr, d->dbi, d->gen);
        if (!scope.ok()) {
            result = scope.refused();
        } else if (int rc = mdb_cursor_open(t->txn, d->dbi, &c->cursor)) {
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
