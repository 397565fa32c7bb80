// Write transactions, their cursors, and read-modify-write. Every LMDB call
// here runs on the environment's worker, in the transaction open there.
#include "vonak_txn.h"

#include "vonak_subs.h"
#include "vonak_write.h"

namespace {

struct txn_begin_args {
    vonak_env* env;
};

struct txn_end_args {
    vonak_txn* txn;
};

// The transaction has ended: its holder is let go before the answer
// reaches it, so that its next call is not taken for one waiting on itself.
void let_go(vonak_op* op) { op_args<txn_end_args>(op)->txn->env->lmdb->txn_holder.store(0); }

struct txn_cursor_open_args {
    vonak_txn* txn;
    vonak_dbi* dbi;
};

struct txn_cursor_get_args {
    vonak_cur* cur;
    MDB_cursor_op op;
    bool keyed;  // a seek to the key of the term ({set, K}, {get_both, K, V})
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

constexpr atom_flag delete_flags[] = {
    {&ATOM_ALL_DUPS, MDB_NODUPDATA},
};

// A handle for a write transaction that has just begun on the worker, held
// by the caller of op.
vonak_txn* new_txn_handle(vonak_env* e, const vonak_op* op)
{
    auto* t = alloc_res<vonak_txn>();
    if (!t)
        return nullptr;
    t->env.set(e);
    t->id = env_txn_begun(e, op->caller);
    return t;
}

// --- handlers (on the worker) -------------------------------------------------

MDB_txn* vonak_txn_begin_handler(MDB_txn*, vonak_op* op)
{
    vonak_env* e = op_args<txn_begin_args>(op)->env;
    writer_hold w(e->lmdb);
    // Counted as a writer until the transaction ends (serve leaves the gate).
    gate_use gate(e->lmdb, gate_kind::writer, -1);
    txn_guard txn;
    int rc = begin_in_gate(e, gate, txn, 0);
    if (rc) {
        op_reply(op, code_term(op->msg_env, rc));
        return nullptr;
    }
    vonak_txn* t = new_txn_handle(e, op);
    if (!t) {
        txn.abort();
        op_reply(op, enomem_term(op->msg_env));
        return nullptr;
    }
    e->lmdb->held_failed.store(0);
    op_reply(op, make_ok(op->msg_env, make_handle(op->msg_env, t)));
    w.keep();
    gate.keep();
    return txn.release();
}

// The writes of txn_put, txn_delete and txn_write, in the open transaction.
// A part that fails leaves those before it applied: the caller decides to
// commit or abort.
MDB_txn* vonak_txn_write_handler(MDB_txn* txn, vonak_op* op)
{
    auto* a = op_args<write_args>(op);
    unsigned at = 0;
    int rc = held_rc(a->lmdb, txn, apply_parts(a->lmdb, txn, a->parts, a->n, a->shape, &at));
    op_reply(op, write_answer(op->msg_env, a->shape, a->parts, rc, at, rc != 0));
    return txn;
}

MDB_txn* vonak_txn_get_handler(MDB_txn* txn, vonak_op* op)
{
    auto* a = op_args<get_args>(op);
    MDB_val value{0, nullptr};
    int rc = held_rc(a->dbi->env->lmdb, txn, dbi_get(txn, a->dbi, &a->key, &value));
    ERL_NIF_TERM result;
    read_result(op->msg_env, rc, value, &result);
    op_reply(op, result);
    return txn;
}

// A handler that commits marks its operation applied when the commit
// succeeded, for the worker's commit event (vonak_env.cpp).
MDB_txn* vonak_txn_commit_handler(MDB_txn* txn, vonak_op* op)
{
    int rc = held_rc(op_args<txn_end_args>(op)->txn->env->lmdb, txn, mdb_txn_commit(txn), true);
    if (rc == 0) {
        op->state = write_state::applied;
        subs_committed(nullptr);
    }
    let_go(op);
    op_reply(op, ok_or_error(op->msg_env, rc));
    return nullptr;
}

MDB_txn* vonak_txn_abort_handler(MDB_txn* txn, vonak_op* op)
{
    mdb_txn_abort(txn);
    let_go(op);
    op_reply(op, ATOM_OK);
    return nullptr;
}

MDB_txn* vonak_txn_cursor_open_handler(MDB_txn* txn, vonak_op* op)
{
    auto* a = op_args<txn_cursor_open_args>(op);
    if (!dbi_live(a->dbi)) {
        op_reply(op, db_deleted_term(op->msg_env));
        return txn;
    }
    auto* c = alloc_res<vonak_cur>();
    if (!c) {
        op_reply(op, enomem_term(op->msg_env));
        return txn;
    }
    int rc = held_rc(a->dbi->env->lmdb, txn, mdb_cursor_open(txn, a->dbi->dbi, &c->cursor));
    if (rc) {
        // Not yet tied to the transaction, so its destructor does nothing.
        enif_release_resource(c);
        op_reply(op, lmdb_error_term(op->msg_env, rc));
        return txn;
    }
    c->txn.set(a->txn);
    vonak_env* e = a->txn->env.get();
    c->pos.calls = &e->txn_calls;
    c->pos.seen = e->txn_calls + 1;
    op_reply(op, make_ok(op->msg_env, make_handle(op->msg_env, c)));
    return txn;
}

MDB_txn* vonak_txn_cursor_get_handler(MDB_txn* txn, vonak_op* op)
{
    auto* a = op_args<txn_cursor_get_args>(op);
    MDB_val key = a->key;
    MDB_val value = a->value;
    int rc = a->keyed ? check_key(mdb_txn_env(txn), key) : 0;
    if (rc == 0)
        rc = guarded_move(a->cur->cursor, &a->cur->pos, &key, &value, a->op);
    rc = held_rc(a->cur->txn->env->lmdb, txn, rc);
    op_reply(op, cursor_result(op->msg_env, rc, key, value));
    return txn;
}

// The database a cursor of a held transaction writes to, for the
// subscriptions; its generation cannot move while the writer is held.
change_db cursor_db(const vonak_cur* c)
{
    const vonak_lmdb* l = c->txn->env->lmdb;
    MDB_dbi dbi = mdb_cursor_dbi(c->cursor);
    return change_db{l, dbi, l->dbi_gen[dbi].load()};
}

MDB_txn* vonak_txn_cursor_put_handler(MDB_txn* txn, vonak_op* op)
{
    auto* a = op_args<txn_cursor_put_args>(op);
    int rc = held_rc(a->cur->txn->env->lmdb, txn, mdb_cursor_put(a->cur->cursor, &a->key, &a->value, 0));
    if (rc == 0) {
        cursor_placed(a->cur->cursor, &a->cur->pos);  // LMDB leaves it on the entry put
        subs_note(cursor_db(a->cur), change_kind::put, &a->key, &a->value);
    }
    op_reply(op, ok_or_error(op->msg_env, rc));
    return txn;
}

MDB_txn* vonak_txn_cursor_count_handler(MDB_txn* txn, vonak_op* op)
{
    auto* a = op_args<txn_cursor_count_args>(op);
    size_t count = 0;
    int rc = held_rc(a->cur->txn->env->lmdb, txn, cursor_count(a->cur->cursor, &a->cur->pos, &count));
    op_reply(op, count_result(op->msg_env, rc, count));
    return txn;
}

// Refused (no position: EINVAL; standing on no entry: not_found), the delete
// leaves the transaction as it was; a failure inside LMDB's rebalancing
// marks the transaction failed, and its later calls and commit answer that.
MDB_txn* vonak_txn_cursor_delete_handler(MDB_txn* txn, vonak_op* op)
{
    auto* a = op_args<txn_cursor_delete_args>(op);
    int rc = held_rc(a->cur->txn->env->lmdb, txn, cursor_delete(a->cur->cursor, &a->cur->pos, a->flags));
    // The cursor keeps the entry it deleted (cursor_pos).
    if (rc == 0 && a->cur->pos.kept) {
        MDB_val key{a->cur->pos.key_size, a->cur->pos.entry};
        subs_note(cursor_db(a->cur), change_kind::del, &key);
    }
    op_reply(op, rc == MDB_NOTFOUND ? ATOM_NOT_FOUND : ok_or_error(op->msg_env, rc));
    return txn;
}

MDB_txn* vonak_update_get_handler(MDB_txn*, vonak_op* op)
{
    auto* a = op_args<get_args>(op);
    vonak_env* e = a->dbi->env.get();
    ErlNifEnv* menv = op->msg_env;
    writer_hold w(e->lmdb);
    gate_use gate(e->lmdb, gate_kind::writer, -1);
    txn_guard txn;
    MDB_val value{0, nullptr};
    int rc = begin_in_gate(e, gate, txn, 0);
    if (rc == 0)
        rc = dbi_get(txn.get(), a->dbi, &a->key, &value);
    ERL_NIF_TERM result;
    if (!read_result(menv, rc, value, &result)) {
        txn.abort();
        op_reply(op, result);
        return nullptr;
    }
    vonak_txn* t = new_txn_handle(e, op);
    if (!t) {
        txn.abort();
        op_reply(op, enomem_term(menv));
        return nullptr;
    }
    e->lmdb->held_failed.store(0);
    int arity;
    const ERL_NIF_TERM* ok_value;
    enif_get_tuple(menv, result, &arity, &ok_value);
    op_reply(op, enif_make_tuple3(menv, ATOM_OK, ok_value[1], make_handle(menv, t)));
    w.keep();
    gate.keep();
    return txn.release();
}

MDB_txn* vonak_update_put_handler(MDB_txn* txn, vonak_op* op)
{
    auto* a = op_args<write_args>(op);
    unsigned at = 0;
    int rc = held_rc(a->lmdb, txn, apply_parts(a->lmdb, txn, a->parts, a->n, a->shape, &at));
    if (rc)
        mdb_txn_abort(txn);
    else if ((rc = held_rc(a->lmdb, txn, mdb_txn_commit(txn), true)) == 0) {
        op->state = write_state::applied;
        subs_committed(nullptr);
    }
    a->lmdb->txn_holder.store(0);  // as let_go: the transaction has ended
    op_reply(op, code_term(op->msg_env, rc));
    return nullptr;
}

// The map grown after a held transaction met map_full, as the queued writes
// grow it (lmdb_map_retry): from the size that transaction had, so that a
// map another call grew since is taken as it is. ok when the transaction
// may run again, else the code of why not: map_full without map_size_max
// or at it.
MDB_txn* vonak_map_grow_handler(MDB_txn*, vonak_op* op)
{
    vonak_env* e = op_args<txn_begin_args>(op)->env;
    vonak_lmdb* l = e->lmdb;
    int rc;
    uint64_t grown_from = 0;
    {
        writer_hold w(l);
        gate_use gate(l, gate_kind::writer, -1);
        uint64_t seen = l->held_full_seen ? l->held_full_seen : lmdb_map_seen(l);
        if (!gate.ok())
            rc = map_lost_code;
        else if (lmdb_map_retry(l, gate, MDB_MAP_FULL, seen, e->map_size_max, &grown_from))
            rc = 0;
        else
            rc = gate.ok() ? MDB_MAP_FULL : map_lost_code;
        l->held_full_seen = 0;
    }
    // The reply environment holds nothing yet.
    if (grown_from)
        event_map_grow(event_out::thread(e->reply_env), env_who(e), grown_from, lmdb_map_seen(l), e->map_size_max);
    op_reply(op, code_term(op->msg_env, rc));
    return nullptr;
}

// --- queuing ----------------------------------------------------------------------

// Every transaction-queue operation keeps its transaction handle alive until
// it is answered, so that dropping the handle right after queuing a commit
// cannot abort the transaction under the commit.
ERL_NIF_TERM queue_for(ErlNifEnv* env, const vonak_txn* t, op_ptr op, const vonak_dbi* d = nullptr)
{
    if (!op)
        return enomem_term(env);
    return op_queue_txn(env, t->env.get(), std::move(op), t->id, d && d->env->id != t->env->id);
}

// The shared tail of the put-shaped calls: txn_put and update_put.
ERL_NIF_TERM queue_txn_put(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[], vonak_handler handler)
{
    vonak_txn* t;
    vonak_dbi* d;
    write_part p;
    if (argc != 5 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &t) ||
        !read_part(env, part_kind::put, argv[2], argv[3], argv[4], &d, &p))
        return enif_make_badarg(env);
    return queue_for(env, t, write_op(env, argv[0], t->env.get(), write_shape::single, &p, 1, handler, t), d);
}

ERL_NIF_TERM queue_txn_end(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[], vonak_handler handler)
{
    vonak_txn* t;
    if (argc != 2 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &t))
        return enif_make_badarg(env);
    auto b = op_make<txn_end_args>(env, env_home(t->env.get()), argv[0], handler, 0, t);
    if (b)
        b.args->txn = t;
    return queue_for(env, t, std::move(b.op));
}

// A call (Ref, Env) queued on the general queue for handler h, which reads
// the environment from txn_begin_args: ok when queued, else the refusal.
ERL_NIF_TERM queue_env_call(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[], vonak_handler h)
{
    vonak_env_handle* e;
    if (argc != 2 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &e))
        return enif_make_badarg(env);
    auto b = op_make<txn_begin_args>(env, env_home(e->env), argv[0], h, 0, e);
    if (!b)
        return enomem_term(env);
    b.args->env = e->env;
    return op_queue_general(env, e->env, std::move(b.op));
}

}  // namespace

// --- NIFs: each checks on a scheduler and queues; the worker answers -------------

// nif_txn_begin(Ref, Env): general queue; answered {ok, Txn} or the error term.
ERL_NIF_TERM vonak_txn_begin(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return queue_env_call(env, argc, argv, vonak_txn_begin_handler);
}

// txn_full(Txn), directly: true while Txn is the open transaction and one
// of its calls met a full map, which then answer map_full to the end. Its
// holder asks, between its own calls, so nothing of it runs meanwhile.
ERL_NIF_TERM vonak_txn_full(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_txn* t;
    if (argc != 1 || !get_res(env, argv[0], &t))
        return enif_make_badarg(env);
    vonak_env* e = t->env.get();
    mutex_guard g(e->lock);
    bool full = e->lmdb && e->active_txn.load() == t->id && e->lmdb->held_failed.load() == MDB_MAP_FULL;
    return full ? ATOM_TRUE : ATOM_FALSE;
}

// nif_map_grow(Ref, Env): general queue; answered ok when the map grew (or
// grew since the last held transaction met map_full), else the error term.
ERL_NIF_TERM vonak_map_grow(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return queue_env_call(env, argc, argv, vonak_map_grow_handler);
}

// nif_txn_put(Ref, Txn, Dbi, Key, Value): answered ok or the error term.
ERL_NIF_TERM vonak_txn_put(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return queue_txn_put(env, argc, argv, vonak_txn_write_handler);
}

// nif_txn_write(Ref, Txn, Ops): the batch in the open transaction, in
// order; answered ok or {error, {N, Reason}} as write/2 answers, the parts
// before N left applied. badarg for a list that is not a batch on the
// transaction's environment, before anything is queued.
ERL_NIF_TERM vonak_txn_write(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_txn* t;
    if (argc != 3 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &t))
        return enif_make_badarg(env);
    write_list parts;
    ERL_NIF_TERM refused;
    if (!parts.read(env, argv[2], t->env.get(), &refused))
        return refused;
    return queue_for(env, t,
                     write_op(env, argv[0], t->env.get(), write_shape::batch, parts.get(), parts.size(),
                              vonak_txn_write_handler, t));
}

// nif_txn_get(Ref, Txn, Dbi, Key): answered {ok, Value}, not_found or the error term.
ERL_NIF_TERM vonak_txn_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_txn* t;
    vonak_dbi* d;
    if (argc != 4 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &t) || !get_res(env, argv[2], &d) ||
        !enif_is_binary(env, argv[3]))
        return enif_make_badarg(env);
    return queue_for(env, t, op_make_get(env, argv[0], vonak_txn_get_handler, d, argv[3], t), d);
}

// nif_txn_delete(Ref, Txn, Dbi, Key) and nif_txn_delete(Ref, Txn, Dbi, Key,
// Value): answered ok, not_found or the error term.
ERL_NIF_TERM vonak_txn_delete(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_txn* t;
    vonak_dbi* d;
    write_part p;
    if ((argc != 4 && argc != 5) || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &t) ||
        !read_part(env, argc == 4 ? part_kind::del : part_kind::del_value, argv[2], argv[3], argc == 5 ? argv[4] : 0,
                   &d, &p))
        return enif_make_badarg(env);
    return queue_for(env, t,
                     write_op(env, argv[0], t->env.get(), write_shape::single, &p, 1, vonak_txn_write_handler, t), d);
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
    auto b = op_make<txn_cursor_open_args>(env, env_home(t->env.get()), argv[0], vonak_txn_cursor_open_handler, 0, t, d);
    if (b) {
        b.args->txn = t;
        b.args->dbi = d;
    }
    return queue_for(env, t, std::move(b.op), d);
}

// nif_txn_cursor_get(Ref, Cur, Op): answered {ok, Key, Value}, not_found or
// the error term.
ERL_NIF_TERM vonak_txn_cursor_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_cur* c;
    if (argc != 3 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &c) ||
        !(enif_is_atom(env, argv[2]) || enif_is_tuple(env, argv[2])))
        return enif_make_badarg(env);
    // Only the keyed terms carry a key, and only the get_both ones a value:
    // LMDB gets empty records for the rest.
    MDB_val key{0, nullptr};
    MDB_val value{0, nullptr};
    MDB_cursor_op move = to_mdb_cursor_op(env, argv[2], &key, &value);
    auto b = op_make<txn_cursor_get_args>(env, env_home(c->txn->env.get()), argv[0], vonak_txn_cursor_get_handler,
                                          op_data_size(key.mv_size) + op_data_size(value.mv_size), c->txn.get(), c);
    if (b) {
        int arity = 0;
        const ERL_NIF_TERM* tuple = nullptr;
        enif_get_tuple(env, argv[2], &arity, &tuple);
        if ((key.mv_data && !op_copy_bin(b.op.get(), tuple[1], &key)) ||
            (value.mv_data && !op_copy_bin(b.op.get(), tuple[2], &value))) {
            b.op.reset();
        } else {
            b.args->cur = c;
            b.args->op = move;
            b.args->key = key;
            b.args->value = value;
            b.args->keyed = arity > 0 && (move == MDB_SET || move == MDB_GET_BOTH);
        }
    }
    return queue_for(env, c->txn.get(), std::move(b.op));
}

// nif_txn_cursor_put(Ref, Cur, Key, Value): answered ok or the error term.
ERL_NIF_TERM vonak_txn_cursor_put(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_cur* c;
    if (argc != 4 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &c) || !enif_is_binary(env, argv[2]) ||
        !enif_is_binary(env, argv[3]))
        return enif_make_badarg(env);
    MDB_val key, value;
    inspect_bin(env, argv[2], &key);
    inspect_bin(env, argv[3], &value);
    auto b = op_make<txn_cursor_put_args>(env, env_home(c->txn->env.get()), argv[0], vonak_txn_cursor_put_handler,
                                          op_data_size(key.mv_size) + op_data_size(value.mv_size), c->txn.get(), c);
    if (b && (!op_copy_bin(b.op.get(), argv[2], &key) || !op_copy_bin(b.op.get(), argv[3], &value)))
        b.op.reset();
    if (b.op) {
        b.args->cur = c;
        b.args->key = key;
        b.args->value = value;
    }
    return queue_for(env, c->txn.get(), std::move(b.op));
}

// nif_txn_cursor_count(Ref, Cur): answered {ok, N}, not_found or the error term.
ERL_NIF_TERM vonak_txn_cursor_count(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_cur* c;
    if (argc != 2 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &c))
        return enif_make_badarg(env);
    auto b = op_make<txn_cursor_count_args>(env, env_home(c->txn->env.get()), argv[0], vonak_txn_cursor_count_handler, 0,
                                            c->txn.get(), c);
    if (b)
        b.args->cur = c;
    return queue_for(env, c->txn.get(), std::move(b.op));
}

// nif_txn_cursor_delete(Ref, Cur, Flags): answered ok, not_found or the error
// term. Flags: all_dups deletes every value of the key; other atoms are
// ignored, any other element raises badarg.
ERL_NIF_TERM vonak_txn_cursor_delete(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_cur* c;
    unsigned int flags = 0;
    if (argc != 3 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &c) || !enif_is_list(env, argv[2]) ||
        !parse_options(env, argv[2], delete_flags, &flags, [](ERL_NIF_TERM) { return false; }))
        return enif_make_badarg(env);
    auto b = op_make<txn_cursor_delete_args>(env, env_home(c->txn->env.get()), argv[0], vonak_txn_cursor_delete_handler, 0,
                                             c->txn.get(), c);
    if (b) {
        b.args->cur = c;
        b.args->flags = flags;
    }
    return queue_for(env, c->txn.get(), std::move(b.op));
}

// nif_update_get(Ref, Dbi, Key): general queue; answered {ok, Value, Txn}
// with the write transaction left open, not_found or the error term.
ERL_NIF_TERM vonak_update_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return queue_general_get(env, argc, argv, vonak_update_get_handler);
}

// nif_update_put(Ref, Txn, Dbi, Key, Value): stores and commits; answered ok
// or the error term.
ERL_NIF_TERM vonak_update_put(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return queue_txn_put(env, argc, argv, vonak_update_put_handler);
}

// txn_adopt(Txn), directly: the calling process becomes the holder of the
// open transaction Txn, as env_list shows it; ok, or {error, txn_closed}.
ERL_NIF_TERM vonak_txn_adopt(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_txn* t;
    if (argc != 1 || !get_res(env, argv[0], &t))
        return enif_make_badarg(env);
    ErlNifPid self;
    enif_self(env, &self);
    return env_txn_adopt(t->env.get(), t->id, self) ? ATOM_OK : txn_closed_term(env);
}

// self_waits(EnvOrDbi, Writes), directly: true when the calling process
// holds the write transaction of the handle's file, so that a call on it
// it waited for would wait for itself (env_self_waits); false for anything
// else, a term that is no handle included (the call itself refuses that).
ERL_NIF_TERM vonak_self_waits(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_env_handle* h;
    vonak_dbi* d;
    vonak_env* e = argc != 2                       ? nullptr
                   : get_res(env, argv[0], &h)     ? h->env
                   : get_res(env, argv[0], &d)     ? d->env.get()
                                                   : nullptr;
    ErlNifPid self;
    bool waits = e && enif_self(env, &self) && env_self_waits(e, self, enif_is_identical(argv[1], ATOM_TRUE));
    return waits ? ATOM_TRUE : ATOM_FALSE;
}

// Any thread. Dropping an open transaction's last handle ends it: the worker
// sees active_txn cleared and aborts.
void vonak_txn_dtor(ErlNifEnv*, void* obj)
{
    auto* t = static_cast<vonak_txn*>(obj);
    if (t->env)
        env_txn_dropped(t->env.get(), t->id);
    t->~vonak_txn();
}

// Any thread. The LMDB cursor belongs to its transaction and is not closed here.
void vonak_cur_dtor(ErlNifEnv*, void* obj)
{
    static_cast<vonak_cur*>(obj)->~vonak_cur();
}
