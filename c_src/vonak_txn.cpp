// Write transactions, their cursors, and read-modify-write. Every LMDB call
// here runs on the environment's worker, in the transaction open there.
#include "vonak_txn.h"

#include "vonak_db.h"
#include "vonak_env.h"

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
    MDB_val value;
};

struct txn_cursor_put_args {
    vonak_cur* cur;
    MDB_val key;
    MDB_val value;
};

struct txn_cursor_count_args {
    vonak_cur* cur;
};

struct txn_cursor_delete_args {
    vonak_cur* cur;
    unsigned int flags;
};

// The flags of a cursor delete: all_dups is MDB_NODUPDATA, other atoms are
// ignored; false for an element that is not an atom.
bool parse_delete_flags(ErlNifEnv* env, ERL_NIF_TERM list, unsigned int* flags)
{
    ERL_NIF_TERM head;
    *flags = 0;
    while (enif_get_list_cell(env, list, &head, &list)) {
        if (!enif_is_atom(env, head))
            return false;
        if (enif_is_identical(head, ATOM_ALL_DUPS))
            *flags |= MDB_NODUPDATA;
    }
    return true;
}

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
    return txn.release();
}

MDB_txn* vonak_txn_put_handler(MDB_txn* txn, vonak_op* op)
{
    auto* a = static_cast<put_args*>(op->args);
    int rc = mdb_put(txn, a->dbi->dbi, &a->key, &a->value, 0);
    op_reply(op, rc ? __strerror_term(op->msg_env, rc) : ATOM_OK);
    return txn;
}

MDB_txn* vonak_txn_get_handler(MDB_txn* txn, vonak_op* op)
{
    auto* a = static_cast<get_args*>(op->args);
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
    MDB_val value = a->value;
    int rc = cursor_move(a->cur->cursor, &key, &value, a->op);
    a->cur->lost = rc != 0;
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
    if (rc == 0)
        a->cur->lost = false;  // LMDB leaves it on the entry put
    op_reply(op, rc ? __strerror_term(op->msg_env, rc) : ATOM_OK);
    return txn;
}

MDB_txn* vonak_txn_cursor_count_handler(MDB_txn* txn, vonak_op* op)
{
    auto* a = static_cast<txn_cursor_count_args*>(op->args);
    size_t count = 0;
    int rc = cursor_count(a->cur->cursor, a->cur->lost, &count);
    op_reply(op, count_result(op->msg_env, rc, count));
    return txn;
}

// Refused (no position: EINVAL; past the last entry: not_found), the delete
// leaves the transaction as it was; a failure inside LMDB's rebalancing
// marks the transaction failed, and its later calls and commit answer that.
MDB_txn* vonak_txn_cursor_delete_handler(MDB_txn* txn, vonak_op* op)
{
    auto* a = static_cast<txn_cursor_delete_args*>(op->args);
    MDB_val key, value;
    int rc = cursor_settle(a->cur->cursor, a->cur->lost, &key, &value);
    if (rc == 0)
        rc = mdb_cursor_del(a->cur->cursor, a->flags);
    ERL_NIF_TERM result = ATOM_OK;
    if (rc == MDB_NOTFOUND)
        result = ATOM_NOT_FOUND;
    else if (rc)
        result = __strerror_term(op->msg_env, rc);
    op_reply(op, result);
    return txn;
}

MDB_txn* vonak_update_get_handler(MDB_txn*, vonak_op* op)
{
    auto* a = static_cast<get_args*>(op->args);
    vonak_env* e = a->dbi->env;
    ErlNifEnv* menv = op->msg_env;
    txn_guard txn;
    MDB_val value{0, nullptr};
    int rc = txn.begin(e->mdb_env, 0);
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
    return txn.release();
}

MDB_txn* vonak_update_put_handler(MDB_txn* txn, vonak_op* op)
{
    auto* a = static_cast<put_args*>(op->args);
    int rc = mdb_put(txn, a->dbi->dbi, &a->key, &a->value, 0);
    if (rc)
        mdb_txn_abort(txn);
    else
        rc = mdb_txn_commit(txn);
    op_reply(op, rc ? __strerror_term(op->msg_env, rc) : ATOM_OK);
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

// Describes a copy, made in env, of a binary term; false if it is not one.
bool copy_bin(ErlNifEnv* env, ERL_NIF_TERM term, MDB_val* out)
{
    ErlNifBinary bin;
    if (!enif_is_binary(env, term) || !enif_inspect_binary(env, enif_make_copy(env, term), &bin))
        return false;
    out->mv_size = bin.size;
    out->mv_data = bin.data;
    return true;
}

}  // namespace

// --- shared ---------------------------------------------------------------------

MDB_cursor_op to_mdb_cursor_op(ErlNifEnv* env, ERL_NIF_TERM term, MDB_val* key, MDB_val* value)
{
    for (const cursor_op_atom& c : cursor_ops)
        if (enif_is_identical(term, *c.atom))
            return c.op;
    int arity;
    const ERL_NIF_TERM* tuple;
    if (!enif_get_tuple(env, term, &arity, &tuple))
        return MDB_FIRST;
    if (arity == 2) {
        MDB_cursor_op op = enif_is_identical(tuple[0], ATOM_SET)         ? MDB_SET
                           : enif_is_identical(tuple[0], ATOM_SET_RANGE) ? MDB_SET_RANGE
                                                                         : MDB_FIRST;
        return op != MDB_FIRST && copy_bin(env, tuple[1], key) ? op : MDB_FIRST;
    }
    if (arity == 3) {
        MDB_cursor_op op = enif_is_identical(tuple[0], ATOM_GET_BOTH)         ? MDB_GET_BOTH
                           : enif_is_identical(tuple[0], ATOM_GET_BOTH_RANGE) ? MDB_GET_BOTH_RANGE
                                                                              : MDB_FIRST;
        MDB_val k, v;
        if (op == MDB_FIRST || !copy_bin(env, tuple[1], &k) || !copy_bin(env, tuple[2], &v))
            return MDB_FIRST;
        *key = k;
        *value = v;
        return op;
    }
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

int cursor_settle(MDB_cursor* cursor, bool lost, MDB_val* key, MDB_val* value)
{
    return lost ? MDB_NOTFOUND : mdb_cursor_get(cursor, key, value, MDB_GET_CURRENT);
}

int cursor_count(MDB_cursor* cursor, bool lost, size_t* count)
{
    // A database without dup_sort answers LMDB's refusal whatever the
    // position, a lost cursor included; the flags are read without touching
    // the cursor.
    unsigned int flags = 0;
    int rc = mdb_dbi_flags(mdb_cursor_txn(cursor), mdb_cursor_dbi(cursor), &flags);
    if (rc == 0 && !(flags & MDB_DUPSORT))
        rc = MDB_INCOMPATIBLE;
    MDB_val key, value;
    if (rc == 0)
        rc = cursor_settle(cursor, lost, &key, &value);
    // LMDB counts the values as the cursor last read them, before writes
    // through other cursors of the transaction: read them again.
    if (rc == 0)
        rc = mdb_cursor_get(cursor, &key, &value, MDB_GET_BOTH);
    if (rc == 0)
        rc = mdb_cursor_count(cursor, count);
    return rc;
}

ERL_NIF_TERM count_result(ErlNifEnv* env, int rc, size_t count)
{
    if (rc == MDB_NOTFOUND)
        return ATOM_NOT_FOUND;
    if (rc)
        return __strerror_term(env, rc);
    return make_ok(env, enif_make_uint64(env, count));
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
    // Only the keyed terms carry a key, and only the get_both ones a value:
    // LMDB gets empty records for the rest.
    a->key = MDB_val{0, nullptr};
    a->value = MDB_val{0, nullptr};
    a->op = to_mdb_cursor_op(op->msg_env, argv[2], &a->key, &a->value);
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

// nif_txn_cursor_count(Ref, Cur): answered {ok, N}, not_found or the error term.
ERL_NIF_TERM vonak_txn_cursor_count(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_cur* c;
    if (argc != 2 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &c))
        return enif_make_badarg(env);
    vonak_op* op = txn_op_new(env, argv[0], c->txn, vonak_txn_cursor_count_handler);
    auto* a = op ? op_args<txn_cursor_count_args>(op) : nullptr;
    if (!a) {
        if (op)
            op_free(op);
        return enomem_term(env);
    }
    a->cur = c;
    op_keep(op, c);
    return op_queue_txn(env, c->txn->env, op, c->txn->id, c->active ? late_check::none : late_check::cur_closed);
}

// nif_txn_cursor_delete(Ref, Cur, Flags): answered ok, not_found or the error term.
ERL_NIF_TERM vonak_txn_cursor_delete(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_cur* c;
    unsigned int flags;
    if (argc != 3 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &c) || !enif_is_list(env, argv[2]) ||
        !parse_delete_flags(env, argv[2], &flags))
        return enif_make_badarg(env);
    vonak_op* op = txn_op_new(env, argv[0], c->txn, vonak_txn_cursor_delete_handler);
    auto* a = op ? op_args<txn_cursor_delete_args>(op) : nullptr;
    if (!a) {
        if (op)
            op_free(op);
        return enomem_term(env);
    }
    a->cur = c;
    a->flags = flags;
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
