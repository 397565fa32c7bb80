// Write transactions, their cursors, and read-modify-write. Every LMDB call
// here runs on the environment's worker, in the transaction open there.
#include "vonak_txn.h"

#include "vonak_db.h"
#include "vonak_env.h"
#include "vonak_lmdb.h"

namespace {

struct cursor_op_atom {
    const ERL_NIF_TERM* atom;
    MDB_cursor_op op;
};

const cursor_op_atom cursor_ops[] = {
    {&ATOM_NEXT, MDB_NEXT},
    {&ATOM_PREV, MDB_PREV},
    {&ATOM_FIRST, MDB_FIRST},
    {&ATOM_FIRST_DUP, MDB_FIRST_DUP},
    {&ATOM_GET_BOTH, MDB_GET_BOTH},
    {&ATOM_GET_BOTH_RANGE, MDB_GET_BOTH_RANGE},
    {&ATOM_GET_CURRENT, MDB_GET_CURRENT},
    {&ATOM_LAST, MDB_LAST},
    {&ATOM_LAST_DUP, MDB_LAST_DUP},
    {&ATOM_NEXT_DUP, MDB_NEXT_DUP},
    {&ATOM_NEXT_NODUP, MDB_NEXT_NODUP},
    {&ATOM_PREV_DUP, MDB_PREV_DUP},
    {&ATOM_PREV_NODUP, MDB_PREV_NODUP},
};

struct txn_begin_args {
    vonak_env* env;
};

struct txn_cursor_open_args {
    vonak_txn* txn;
    vonak_dbi* dbi;
};

struct txn_cursor_get_args {
    vonak_cur* cur;
    MDB_cursor_op op;
    MDB_val key;
};

struct txn_cursor_put_args {
    vonak_cur* cur;
    MDB_val key;
    MDB_val value;
};

// A handle for a write transaction that has just begun on the worker: the
// next id, published in active_txn before the reply that carries it, so the
// caller's first call on it is accepted.
vonak_txn* new_txn_handle(vonak_env* e)
{
    auto* t = alloc_res<vonak_txn>();
    if (!t)
        return nullptr;
    t->env = e;
    {
        mutex_guard g(e->lock);
        t->id = ++e->txn_seq;
        e->active_txn = t->id;
    }
    env_keep(e);
    return t;
}

// --- handlers (on the worker) -------------------------------------------------

MDB_txn* vonak_txn_begin_handler(MDB_txn*, vonak_op* op)
{
    vonak_env* e = static_cast<txn_begin_args*>(op->args)->env;
    // Counted as a writer until the transaction ends (serve leaves the gate).
    gate_use gate(e->lmdb, gate_kind::writer);
    txn_guard txn;
    int rc = txn.begin(e->mdb_env, 0);
    if (rc) {
        op_reply(op, __strerror_term(op->msg_env, rc));
        return nullptr;
    }
    vonak_txn* t = new_txn_handle(e);
    if (!t) {
        txn.abort();
        op_reply(op, enomem_term(op->msg_env));
        return nullptr;
    }
    op_reply(op, make_ok(op->msg_env, make_handle(op->msg_env, t)));
    gate.keep();
    return txn.release();
}

MDB_txn* vonak_txn_put_handler(MDB_txn* txn, vonak_op* op)
{
    auto* a = static_cast<put_args*>(op->args);
    int rc = dbi_live(a->dbi) ? mdb_put(txn, a->dbi->dbi, &a->key, &a->value, 0) : db_deleted_code;
    op_reply(op, rc ? code_term(op->msg_env, rc) : ATOM_OK);
    return txn;
}

MDB_txn* vonak_txn_get_handler(MDB_txn* txn, vonak_op* op)
{
    auto* a = static_cast<get_args*>(op->args);
    if (!dbi_live(a->dbi)) {
        op_reply(op, db_deleted_term(op->msg_env));
        return txn;
    }
    MDB_val value{0, nullptr};
    int rc = mdb_get(txn, a->dbi->dbi, &a->key, &value);
    ERL_NIF_TERM result;
    read_result(op->msg_env, rc, value, &result);
    op_reply(op, result);
    return txn;
}

MDB_txn* vonak_txn_commit_handler(MDB_txn* txn, vonak_op* op)
{
    int rc = mdb_txn_commit(txn);
    op_reply(op, rc ? __strerror_term(op->msg_env, rc) : ATOM_OK);
    return nullptr;
}

MDB_txn* vonak_txn_abort_handler(MDB_txn* txn, vonak_op* op)
{
    mdb_txn_abort(txn);
    op_reply(op, ATOM_OK);
    return nullptr;
}

MDB_txn* vonak_txn_cursor_open_handler(MDB_txn* txn, vonak_op* op)
{
    auto* a = static_cast<txn_cursor_open_args*>(op->args);
    if (!dbi_live(a->dbi)) {
        op_reply(op, db_deleted_term(op->msg_env));
        return txn;
    }
    auto* c = alloc_res<vonak_cur>();
    if (!c) {
        op_reply(op, enomem_term(op->msg_env));
        return txn;
    }
    int rc = mdb_cursor_open(txn, a->dbi->dbi, &c->cursor);
    if (rc) {
        // Not yet tied to the transaction, so its destructor does nothing.
        enif_release_resource(c);
        op_reply(op, __strerror_term(op->msg_env, rc));
        return txn;
    }
    c->txn = a->txn;
    enif_keep_resource(c->txn);
    c->active = 1;
    op_reply(op, make_ok(op->msg_env, make_handle(op->msg_env, c)));
    return txn;
}

MDB_txn* vonak_txn_cursor_get_handler(MDB_txn* txn, vonak_op* op)
{
    auto* a = static_cast<txn_cursor_get_args*>(op->args);
    MDB_val key = a->key;
    MDB_val value{0, nullptr};
    int rc = cursor_move(a->cur->cursor, &key, &value, a->op);
    ERL_NIF_TERM result;
    if (rc == MDB_NOTFOUND)
        result = ATOM_NOT_FOUND;
    else if (rc)
        result = __strerror_term(op->msg_env, rc);
    else if (!make_pair(op->msg_env, key, value, &result))
        result = enomem_term(op->msg_env);
    op_reply(op, result);
    return txn;
}

MDB_txn* vonak_txn_cursor_put_handler(MDB_txn* txn, vonak_op* op)
{
    auto* a = static_cast<txn_cursor_put_args*>(op->args);
    int rc = mdb_cursor_put(a->cur->cursor, &a->key, &a->value, 0);
    op_reply(op, rc ? __strerror_term(op->msg_env, rc) : ATOM_OK);
    return txn;
}

MDB_txn* vonak_update_get_handler(MDB_txn*, vonak_op* op)
{
    auto* a = static_cast<get_args*>(op->args);
    vonak_env* e = a->dbi->env;
    ErlNifEnv* menv = op->msg_env;
    gate_use gate(e->lmdb, gate_kind::writer);
    txn_guard txn;
    MDB_val value{0, nullptr};
    int rc = txn.begin(e->mdb_env, 0);
    if (rc == 0 && !dbi_live(a->dbi)) {
        op_reply(op, db_deleted_term(menv));
        return nullptr;
    }
    if (rc == 0)
        rc = mdb_get(txn.get(), a->dbi->dbi, &a->key, &value);
    ERL_NIF_TERM result;
    if (!read_result(menv, rc, value, &result)) {
        txn.abort();
        op_reply(op, result);
        return nullptr;
    }
    vonak_txn* t = new_txn_handle(e);
    if (!t) {
        txn.abort();
        op_reply(op, enomem_term(menv));
        return nullptr;
    }
    int arity;
    const ERL_NIF_TERM* ok_value;
    enif_get_tuple(menv, result, &arity, &ok_value);
    op_reply(op, enif_make_tuple3(menv, ATOM_OK, ok_value[1], make_handle(menv, t)));
    gate.keep();
    return txn.release();
}

MDB_txn* vonak_update_put_handler(MDB_txn* txn, vonak_op* op)
{
    auto* a = static_cast<put_args*>(op->args);
    int rc = dbi_live(a->dbi) ? mdb_put(txn, a->dbi->dbi, &a->key, &a->value, 0) : db_deleted_code;
    if (rc)
        mdb_txn_abort(txn);
    else
        rc = mdb_txn_commit(txn);
    op_reply(op, rc ? code_term(op->msg_env, rc) : ATOM_OK);
    return nullptr;
}

// --- building operations --------------------------------------------------------

// A transaction-queue operation that keeps its transaction handle alive
// until it is answered, so that dropping the handle right after queuing a
// commit cannot abort the transaction under the commit.
vonak_op* txn_op_new(ErlNifEnv* env, ERL_NIF_TERM ref, vonak_txn* t, vonak_handler handler)
{
    vonak_op* op = op_new(env, ref, handler);
    if (op)
        op_keep(op, t);
    return op;
}

late_check same_env(const vonak_txn* t, const vonak_dbi* d)
{
    return t->env->id == d->env->id ? late_check::none : late_check::badarg;
}

// The shared tail of the put-shaped calls: txn_put and update_put.
ERL_NIF_TERM queue_txn_put(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[], vonak_handler handler)
{
    vonak_txn* t;
    vonak_dbi* d;
    if (argc != 5 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &t) || !get_res(env, argv[2], &d) ||
        !enif_is_binary(env, argv[3]) || !enif_is_binary(env, argv[4]))
        return enif_make_badarg(env);
    vonak_op* op = txn_op_new(env, argv[0], t, handler);
    if (!op || !op_put_args(op, d, argv[3], argv[4])) {
        if (op)
            op_free(op);
        return enomem_term(env);
    }
    return op_queue_txn(env, t->env, op, t->id, same_env(t, d));
}

ERL_NIF_TERM queue_txn_end(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[], vonak_handler handler)
{
    vonak_txn* t;
    if (argc != 2 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &t))
        return enif_make_badarg(env);
    vonak_op* op = txn_op_new(env, argv[0], t, handler);
    if (!op)
        return enomem_term(env);
    return op_queue_txn(env, t->env, op, t->id, late_check::none);
}

}  // namespace

// --- shared ---------------------------------------------------------------------

MDB_cursor_op to_mdb_cursor_op(ErlNifEnv* env, ERL_NIF_TERM term, MDB_val* key)
{
    for (const cursor_op_atom& c : cursor_ops)
        if (enif_is_identical(term, *c.atom))
            return c.op;
    int arity;
    const ERL_NIF_TERM* tuple;
    if (!enif_get_tuple(env, term, &arity, &tuple) || arity != 2 || !enif_is_binary(env, tuple[1]))
        return MDB_FIRST;
    ErlNifBinary bin;
    if (!enif_inspect_binary(env, enif_make_copy(env, tuple[1]), &bin))
        return MDB_FIRST;
    key->mv_size = bin.size;
    key->mv_data = bin.data;
    if (enif_is_identical(tuple[0], ATOM_SET))
        return MDB_SET;
    if (enif_is_identical(tuple[0], ATOM_SET_RANGE))
        return MDB_SET_RANGE;
    return MDB_FIRST;
}

int cursor_move(MDB_cursor* cursor, MDB_val* key, MDB_val* value, MDB_cursor_op op)
{
    int rc = mdb_cursor_get(cursor, key, value, op);
    if (rc == 0 && (op == MDB_FIRST_DUP || op == MDB_LAST_DUP))
        rc = mdb_cursor_get(cursor, key, value, MDB_GET_CURRENT);
    return rc;
}

bool make_pair(ErlNifEnv* env, const MDB_val& key, const MDB_val& value, ERL_NIF_TERM* out)
{
    ERL_NIF_TERM k, v;
    if (!make_bin(env, key, &k) || !make_bin(env, value, &v))
        return false;
    *out = enif_make_tuple3(env, ATOM_OK, k, v);
    return true;
}

// --- NIFs: each checks on a scheduler and queues; the worker answers -------------

// nif_txn_begin(Ref, Env): general queue; answered {ok, Txn} or the error term.
ERL_NIF_TERM vonak_txn_begin(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_env_handle* h;
    if (argc != 2 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &h))
        return enif_make_badarg(env);
    vonak_op* op = op_new(env, argv[0], vonak_txn_begin_handler);
    auto* a = op ? op_args<txn_begin_args>(op) : nullptr;
    if (!a) {
        if (op)
            op_free(op);
        return enomem_term(env);
    }
    a->env = h->env;
    op_keep(op, h);
    return op_queue_general(env, h->env, op);
}

// nif_txn_put(Ref, Txn, Dbi, Key, Value): answered ok or the error term.
ERL_NIF_TERM vonak_txn_put(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return queue_txn_put(env, argc, argv, vonak_txn_put_handler);
}

// nif_txn_get(Ref, Txn, Dbi, Key): answered {ok, Value}, not_found or the error term.
ERL_NIF_TERM vonak_txn_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_txn* t;
    vonak_dbi* d;
    if (argc != 4 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &t) || !get_res(env, argv[2], &d) ||
        !enif_is_binary(env, argv[3]))
        return enif_make_badarg(env);
    vonak_op* op = txn_op_new(env, argv[0], t, vonak_txn_get_handler);
    if (!op || !op_get_args(op, d, argv[3])) {
        if (op)
            op_free(op);
        return enomem_term(env);
    }
    return op_queue_txn(env, t->env, op, t->id, same_env(t, d));
}

// nif_txn_commit(Ref, Txn): answered ok or the error term.
ERL_NIF_TERM vonak_txn_commit(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return queue_txn_end(env, argc, argv, vonak_txn_commit_handler);
}

// nif_txn_abort(Ref, Txn): answered ok.
ERL_NIF_TERM vonak_txn_abort(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return queue_txn_end(env, argc, argv, vonak_txn_abort_handler);
}

// nif_txn_cursor_open(Ref, Txn, Dbi): answered {ok, Cur} or the error term.
ERL_NIF_TERM vonak_txn_cursor_open(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_txn* t;
    vonak_dbi* d;
    if (argc != 3 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &t) || !get_res(env, argv[2], &d))
        return enif_make_badarg(env);
    vonak_op* op = txn_op_new(env, argv[0], t, vonak_txn_cursor_open_handler);
    auto* a = op ? op_args<txn_cursor_open_args>(op) : nullptr;
    if (!a) {
        if (op)
            op_free(op);
        return enomem_term(env);
    }
    a->txn = t;
    a->dbi = d;
    op_keep(op, d);
    return op_queue_txn(env, t->env, op, t->id, same_env(t, d));
}

// nif_txn_cursor_get(Ref, Cur, Op): answered {ok, Key, Value}, not_found or
// the error term.
ERL_NIF_TERM vonak_txn_cursor_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_cur* c;
    if (argc != 3 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &c) ||
        !(enif_is_atom(env, argv[2]) || enif_is_tuple(env, argv[2])))
        return enif_make_badarg(env);
    vonak_op* op = txn_op_new(env, argv[0], c->txn, vonak_txn_cursor_get_handler);
    auto* a = op ? op_args<txn_cursor_get_args>(op) : nullptr;
    if (!a) {
        if (op)
            op_free(op);
        return enomem_term(env);
    }
    a->cur = c;
    // No term carries a data value, and only the keyed ones a key: LMDB gets
    // empty records for the rest.
    a->key = MDB_val{0, nullptr};
    a->op = to_mdb_cursor_op(op->msg_env, argv[2], &a->key);
    op_keep(op, c);
    return op_queue_txn(env, c->txn->env, op, c->txn->id, c->active ? late_check::none : late_check::cur_closed);
}

// nif_txn_cursor_put(Ref, Cur, Key, Value): answered ok or the error term.
ERL_NIF_TERM vonak_txn_cursor_put(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_cur* c;
    if (argc != 4 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &c) || !enif_is_binary(env, argv[2]) ||
        !enif_is_binary(env, argv[3]))
        return enif_make_badarg(env);
    vonak_op* op = txn_op_new(env, argv[0], c->txn, vonak_txn_cursor_put_handler);
    auto* a = op ? op_args<txn_cursor_put_args>(op) : nullptr;
    if (!a || !op_copy_bin(op, argv[2], &a->key) || !op_copy_bin(op, argv[3], &a->value)) {
        if (op)
            op_free(op);
        return enomem_term(env);
    }
    a->cur = c;
    op_keep(op, c);
    return op_queue_txn(env, c->txn->env, op, c->txn->id, c->active ? late_check::none : late_check::cur_closed);
}

// nif_update_get(Ref, Dbi, Key): general queue; answered {ok, Value, Txn}
// with the write transaction left open, not_found or the error term.
ERL_NIF_TERM vonak_update_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_dbi* d;
    if (argc != 3 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &d) || !enif_is_binary(env, argv[2]))
        return enif_make_badarg(env);
    vonak_op* op = op_new(env, argv[0], vonak_update_get_handler);
    if (!op || !op_get_args(op, d, argv[2])) {
        if (op)
            op_free(op);
        return enomem_term(env);
    }
    return op_queue_general(env, d->env, op);
}

// nif_update_put(Ref, Txn, Dbi, Key, Value): stores and commits; answered ok
// or the error term.
ERL_NIF_TERM vonak_update_put(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return queue_txn_put(env, argc, argv, vonak_update_put_handler);
}

// Any thread. Dropping an open transaction's last handle ends it: the worker
// sees active_txn cleared and aborts.
void vonak_txn_dtor(ErlNifEnv*, void* obj)
{
    auto* t = static_cast<vonak_txn*>(obj);
    if (!t->env)
        return;
    {
        mutex_guard g(t->env->lock);
        if (t->env->active_txn == t->id)
            t->env->active_txn = 0;
    }
    env_release(t->env);
}

// Any thread. The LMDB cursor belongs to its transaction and is not closed here.
void vonak_cur_dtor(ErlNifEnv*, void* obj)
{
    auto* c = static_cast<vonak_cur*>(obj);
    c->active = 0;
    if (c->txn)
        enif_release_resource(c->txn);
}
