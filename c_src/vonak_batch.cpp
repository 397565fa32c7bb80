// Write batches, direct and queued. The whole list is checked before LMDB is
// touched, so a bad list raises badarg with nothing applied or queued; then
// every operation runs in one write transaction (on the worker, the
// transaction of the batch's group), and the batch counts only if all of
// them succeeded.
#include "vonak_batch.h"

namespace {

enum class batch_kind { put, put_new, del, del_value, drop };

struct batch_op {
    batch_kind kind;
    vonak_dbi* dbi;
    MDB_val key;
    MDB_val value;
    unsigned int flags;  // mdb_put flags of a put
};

constexpr atom_flag put_flags[] = {
    {&ATOM_APPEND, MDB_APPEND},
    {&ATOM_APPEND_DUP, MDB_APPENDDUP},
    {&ATOM_NO_DUP_DATA, MDB_NODUPDATA},
};

// enif_alloc'd storage freed on every exit.
class op_array {
public:
    explicit op_array(unsigned n) : ops_(static_cast<batch_op*>(enif_alloc(sizeof(batch_op) * (n ? n : 1)))) {}
    ~op_array()
    {
        if (ops_)
            enif_free(ops_);
    }
    op_array(const op_array&) = delete;
    op_array& operator=(const op_array&) = delete;
    batch_op* get() const { return ops_; }

private:
    batch_op* ops_;
};

bool get_put_flags(ErlNifEnv* env, ERL_NIF_TERM list, unsigned int* flags)
{
    ERL_NIF_TERM head;
    while (enif_get_list_cell(env, list, &head, &list))
        if (!flag_of(head, put_flags, flags))
            return false;
    return enif_is_empty_list(env, list);
}

// Reads one element of the list; false for anything that is not a batch
// operation on a database of e.
bool parse_op(ErlNifEnv* env, ERL_NIF_TERM term, const vonak_env* e, batch_op* op)
{
    int arity;
    const ERL_NIF_TERM* t;
    if (!enif_get_tuple(env, term, &arity, &t) || arity < 2 || !get_res(env, t[1], &op->dbi) || op->dbi->env.get() != e)
        return false;
    op->flags = 0;
    op->key = MDB_val{0, nullptr};
    op->value = MDB_val{0, nullptr};
    ERL_NIF_TERM tag = t[0];
    if (enif_is_identical(tag, ATOM_PUT) && (arity == 4 || arity == 5)) {
        op->kind = batch_kind::put;
        return inspect_bin(env, t[2], &op->key) && inspect_bin(env, t[3], &op->value) &&
               (arity == 4 || get_put_flags(env, t[4], &op->flags));
    }
    if (enif_is_identical(tag, ATOM_PUT_NEW) && arity == 4) {
        op->kind = batch_kind::put_new;
        op->flags = MDB_NOOVERWRITE;
        return inspect_bin(env, t[2], &op->key) && inspect_bin(env, t[3], &op->value);
    }
    if (enif_is_identical(tag, ATOM_DELETE) && arity == 3) {
        op->kind = batch_kind::del;
        return inspect_bin(env, t[2], &op->key);
    }
    if (enif_is_identical(tag, ATOM_DELETE) && arity == 4) {
        op->kind = batch_kind::del_value;
        return inspect_bin(env, t[2], &op->key) && inspect_bin(env, t[3], &op->value);
    }
    if (enif_is_identical(tag, ATOM_DROP) && arity == 2) {
        op->kind = batch_kind::drop;
        return true;
    }
    return false;
}

// Applies one operation; 0, or the LMDB code of its failure. Deleting what
// is not there is not a failure.
int apply_op(MDB_txn* txn, const batch_op& op)
{
    MDB_val key = op.key;
    MDB_val value = op.value;
    int rc;
    switch (op.kind) {
    case batch_kind::put:
    case batch_kind::put_new:
        return mdb_put(txn, op.dbi->dbi, &key, &value, op.flags);
    case batch_kind::del:
        rc = mdb_del(txn, op.dbi->dbi, &key, nullptr);
        return rc == MDB_NOTFOUND ? 0 : rc;
    case batch_kind::del_value:
        rc = delete_value(txn, op.dbi->dbi, &key, &value);
        return rc == MDB_NOTFOUND ? 0 : rc;
    case batch_kind::drop:
        return empty_db(txn, op.dbi);
    }
    return EINVAL;
}

// Reads the list of operations into ops; false for a list that is not a
// batch on e. The operations point into the binaries of env.
bool parse_batch(ErlNifEnv* env, ERL_NIF_TERM list, const vonak_env* e, batch_op* ops)
{
    ERL_NIF_TERM head;
    for (unsigned i = 0; enif_get_list_cell(env, list, &head, &list); i++)
        if (!parse_op(env, head, e, &ops[i]))
            return false;
    return true;
}

// Applies the n operations in order; 0, or the code of the first failure
// with *at its 0-based position.
int apply_batch(MDB_txn* txn, const batch_op* ops, unsigned n, unsigned* at)
{
    for (unsigned i = 0; i < n; i++) {
        // In a write transaction: a delete of the database holds the writer
        // lock, so its generation cannot move under the operation.
        int rc = dbi_live(ops[i].dbi) ? apply_op(txn, ops[i]) : db_deleted_code;
        if (rc) {
            *at = i;
            return rc;
        }
    }
    return 0;
}

// {error, {N, Reason}} for the operation at 1-based position n.
ERL_NIF_TERM op_failure(ErlNifEnv* env, unsigned n, const batch_op& op, int rc)
{
    ERL_NIF_TERM reason;
    if (rc == MDB_KEYEXIST && op.kind == batch_kind::put_new) {
        reason = ATOM_EXISTS;
    } else if (rc == db_deleted_code) {
        reason = ATOM_DB_DELETED;
    } else {
        int arity;
        const ERL_NIF_TERM* err;
        enif_get_tuple(env, lmdb_error_term(env, rc), &arity, &err);
        reason = err[1];
    }
    return make_error(env, enif_make_tuple2(env, enif_make_uint(env, n), reason));
}

// The queued batch: its operations are the op's args, parts of them, and
// point into the copy of the list in its msg_env.
int queued_batch_apply(MDB_txn* txn, vonak_op* op, unsigned* at)
{
    return apply_batch(txn, op_args<batch_op>(op), op->parts, at);
}

// Only a first operation can fail with nothing of the batch applied. LMDB
// checks the sizes before it looks at the tree, and refuses a put_new of a
// key that is there, or an append out of order, before it touches a page;
// no_dup_data and append_dup are refused after the key's page is touched.
bool queued_batch_untouched(const vonak_op* op, int rc, unsigned at)
{
    const batch_op& b = static_cast<const batch_op*>(op->args)[at];
    // A deleted database is found before LMDB is called.
    if (at == 0 && rc == db_deleted_code)
        return true;
    if (at != 0 || (b.kind != batch_kind::put && b.kind != batch_kind::put_new))
        return false;
    if (rc == MDB_BAD_VALSIZE)
        return true;
    return rc == MDB_KEYEXIST && !(b.flags & (MDB_NODUPDATA | MDB_APPENDDUP));
}

ERL_NIF_TERM queued_batch_failure(vonak_op* op, int rc, unsigned at)
{
    return op_failure(op->msg_env, at + 1, op_args<batch_op>(op)[at], rc);
}

constexpr vonak_write_kind queued_batch_write = {queued_batch_apply, queued_batch_untouched, queued_batch_failure};

}  // namespace

// write(Env, Ops), on a dirty I/O scheduler: ok once every operation was
// applied and the commit succeeded; {error, {N, Reason}} when operation N
// failed, or the error term of a failed begin or commit, with nothing
// applied; badarg for a list that is not a batch.
ERL_NIF_TERM vonak_write(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_env_handle* h;
    unsigned n;
    if (argc != 2 || !get_res(env, argv[0], &h) || !enif_get_list_length(env, argv[1], &n))
        return enif_make_badarg(env);
    vonak_env* e = h->env;
    op_array ops(n);
    if (!ops.get())
        return enomem_term(env);
    if (!parse_batch(env, argv[1], e, ops.get()))
        return enif_make_badarg(env);
    if (n == 0)
        return ATOM_OK;

    env_use use(e);
    if (!use)
        return env_closed_term(env);
    // The failure of an operation, and its position: a failed begin or
    // commit of a later attempt is not the operation's.
    unsigned at = 0;
    int op_rc = 0;
    int rc = write_grown(e, [&](MDB_txn* txn) { return op_rc = apply_batch(txn, ops.get(), n, &at); });
    if (rc && rc == op_rc)
        return op_failure(env, at + 1, ops.get()[at], rc);
    return code_term(env, rc);
}

// nif_async_write(Ref, Env, Ops), on a scheduler: checks the whole list and
// queues the batch as one write on the general queue, where it may share a
// commit with the writes queued beside it (and is never split). Answered ok
// once committed, {error, {N, Reason}} for a failed operation, or the error
// term of the transaction; badarg for a bad list, before anything is queued.
ERL_NIF_TERM vonak_async_write(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_env_handle* h;
    unsigned n;
    if (argc != 3 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &h) ||
        !enif_get_list_length(env, argv[2], &n))
        return enif_make_badarg(env);
    vonak_env* e = h->env;
    auto b = op_make_array<batch_op>(env, argv[0], nullptr, n, h);
    if (!b)
        return enomem_term(env);
    // Parsed in the op's own copy of the list, so that the operations point
    // at binaries that live as long as the op; the copy's handle terms keep
    // their databases.
    op_ptr op = std::move(b.op);
    batch_op* ops = b.args;
    if (!parse_batch(op->msg_env, enif_make_copy(op->msg_env, argv[2]), e, ops))
        return enif_make_badarg(env);
    size_t bytes = 0;
    for (unsigned i = 0; i < n; i++)
        bytes += ops[i].key.mv_size + ops[i].value.mv_size;
    op->write = &queued_batch_write;
    op->parts = n;
    op->bytes = bytes;
    return op_queue_general(env, e, std::move(op));
}
