// Databases and single operations.
#include "vonak_db.h"

#include "vonak_env.h"
#include "vonak_lmdb.h"

#include <cstring>

namespace {

struct db_flag {
    const ERL_NIF_TERM* atom;
    unsigned int flag;
};

const db_flag db_flags[] = {
    {&ATOM_REVERSEKEY, MDB_REVERSEKEY},
    {&ATOM_DUPSORT, MDB_DUPSORT},
    {&ATOM_REVERSEDUP, MDB_REVERSEDUP},
    {&ATOM_CREATE, MDB_CREATE},
};

// Argument record of a queued database open.
struct db_open_args {
    vonak_env* env;
    char name[4096];  // NUL-terminated; empty for the unnamed database
    unsigned int flags;
};

// Reads to LMDB on an environment opened read-only need a read-only
// transaction: LMDB refuses every write transaction there.
unsigned int read_txn_flags(const vonak_env* e) { return e->flags & MDB_RDONLY; }

bool parse_db_flags(ErlNifEnv* env, ERL_NIF_TERM list, unsigned int* flags)
{
    ERL_NIF_TERM head;
    *flags = 0;
    while (enif_get_list_cell(env, list, &head, &list)) {
        if (!enif_is_atom(env, head))
            return false;
        for (const db_flag& f : db_flags)
            if (enif_is_identical(head, *f.atom))
                *flags |= f.flag;
    }
    return true;
}

// vonak_db_open_handler: on the worker, outside transaction mode.
MDB_txn* vonak_db_open_handler(MDB_txn*, vonak_op* op)
{
    auto* a = static_cast<db_open_args*>(op->args);
    ErlNifEnv* menv = op->msg_env;
    size_t len = strlen(a->name);
    char* name = nullptr;
    if (len) {
        name = static_cast<char*>(enif_alloc(len + 1));
        if (!name) {
            op_reply(op, enomem_term(menv));
            return nullptr;
        }
        memcpy(name, a->name, len + 1);
    }
    txn_guard txn;
    MDB_dbi dbi;
    int rc;
    {
        // The worker of another handle of the same file may open a database
        // too: one transaction at a time, from its beginning (which counts
        // the handles open so far: a read-only one begun before another's
        // open would hand out that one's slot again) to its end. A write
        // transaction's beginning waits for the writer lock under this
        // mutex; no holder of the writer lock waits for it, since every
        // other taker is here, before its own beginning.
        mutex_guard g(a->env->lmdb->dbi_lock);
        rc = txn.begin(a->env->mdb_env, read_txn_flags(a->env));
        if (rc == 0)
            rc = mdb_dbi_open(txn.get(), name, a->flags, &dbi);
        // A failed commit discards a handle this transaction opened; a
        // handle opened before (the same name again) is shared by other Dbi
        // terms and must stay open, so it is not closed here.
        if (rc == 0)
            rc = txn.commit();
        txn.abort();
    }
    auto* h = rc == 0 ? alloc_res<vonak_dbi>() : nullptr;
    if (!h) {
        if (name)
            enif_free(name);
        op_reply(op, rc ? __strerror_term(menv, rc) : enomem_term(menv));
        return nullptr;
    }
    h->dbi = dbi;
    h->name = name;
    h->env = a->env;
    env_keep(a->env);
    op_reply(op, make_ok(menv, make_handle(menv, h)));
    return nullptr;
}

// vonak_async_put_handler: on the worker, a write transaction of its own.
MDB_txn* vonak_async_put_handler(MDB_txn*, vonak_op* op)
{
    auto* a = static_cast<put_args*>(op->args);
    txn_guard txn;
    int rc = txn.begin(a->dbi->env->mdb_env, 0);
    if (rc == 0)
        rc = mdb_put(txn.get(), a->dbi->dbi, &a->key, &a->value, 0);
    if (rc == 0)
        rc = txn.commit();
    txn.abort();
    op_reply(op, rc ? __strerror_term(op->msg_env, rc) : ATOM_OK);
    return nullptr;
}

// vonak_async_get_handler: on the worker, in a write transaction of its own
// (a read-only one on an environment opened read-only), so that it is
// ordered with the queued writes before and after it.
MDB_txn* vonak_async_get_handler(MDB_txn*, vonak_op* op)
{
    auto* a = static_cast<get_args*>(op->args);
    txn_guard txn;
    MDB_val value{0, nullptr};
    int rc = txn.begin(a->dbi->env->mdb_env, read_txn_flags(a->dbi->env));
    if (rc == 0)
        rc = mdb_get(txn.get(), a->dbi->dbi, &a->key, &value);
    ERL_NIF_TERM result;
    if (read_result(op->msg_env, rc, value, &result)) {
        // The value was copied while the transaction was open.
        rc = txn.commit();
        if (rc)
            result = __strerror_term(op->msg_env, rc);
    }
    txn.abort();
    op_reply(op, result);
    return nullptr;
}

// The checks every direct call makes on its Dbi argument.
bool get_dbi(ErlNifEnv* env, ERL_NIF_TERM term, vonak_dbi** out) { return get_res(env, term, out); }

bool inspect(ErlNifEnv* env, ERL_NIF_TERM term, MDB_val* out)
{
    ErlNifBinary bin;
    if (!enif_inspect_binary(env, term, &bin))
        return false;
    out->mv_size = bin.size;
    out->mv_data = bin.data;
    return true;
}

// One direct write: a write transaction of its own around one LMDB call,
// on a dirty I/O scheduler (it may wait for the writer lock and a sync).
// call returns an LMDB code; special is the answer for special_code, a code
// that is an answer rather than an error (0 for none).
template <typename Call>
ERL_NIF_TERM direct_write(ErlNifEnv* env, vonak_dbi* d, Call call, int special_code, ERL_NIF_TERM special)
{
    env_use use(d->env);
    if (!use)
        return env_closed_term(env);
    int rc;
    {
        txn_guard txn;
        rc = txn.begin(d->env->mdb_env, 0);
        if (rc == 0)
            rc = call(txn.get());
        if (rc == 0)
            rc = txn.commit();
    }
    if (rc == special_code && special_code != 0)
        return special;
    return rc ? __strerror_term(env, rc) : ATOM_OK;
}

ERL_NIF_TERM put_common(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[], unsigned int flags)
{
    vonak_dbi* d;
    MDB_val key, value;
    if (argc != 3 || !get_dbi(env, argv[0], &d) || !inspect(env, argv[1], &key) || !inspect(env, argv[2], &value))
        return enif_make_badarg(env);
    return direct_write(
        env, d, [&](MDB_txn* txn) { return mdb_put(txn, d->dbi, &key, &value, flags); },
        flags & MDB_NOOVERWRITE ? MDB_KEYEXIST : 0, ATOM_EXISTS);
}

// The size of a named database's record in the unnamed database: LMDB's
// MDB_db, a 4-byte pad, 2-byte flags and depth, and five page numbers or
// counts of a size_t each (48 bytes on 64-bit).
constexpr size_t db_record_size = 8 + 5 * sizeof(size_t);

// Sets *named when the entry under the cursor of the unnamed database is the
// record of a named database (a node LMDB flags F_SUBDATA, which its API
// does not show); returns 0 or an LMDB code. Only a value of db_record_size
// bytes can be one. LMDB answers MDB_INCOMPATIBLE to a rewrite of such a
// record in place and leaves the transaction and the cursor as they were,
// where a refused delete would mark the whole transaction failed. A plain
// entry is rewritten with its own bytes, from a copy (its value lies in the
// page the rewrite writes to). In a dup_sort database a key with several
// values is never a record.
int probe_db_record(MDB_cursor* cur, MDB_val* key, const MDB_val& value, bool dup_sort, bool* named)
{
    *named = false;
    if (value.mv_size != db_record_size)
        return 0;
    if (dup_sort) {
        size_t count = 0;
        int rc = mdb_cursor_count(cur, &count);
        if (rc || count > 1)
            return rc;
    }
    unsigned char copy[db_record_size];
    memcpy(copy, value.mv_data, sizeof copy);
    MDB_val same{sizeof copy, copy};
    int rc = mdb_cursor_put(cur, key, &same, MDB_CURRENT);
    if (rc == MDB_INCOMPATIBLE) {
        *named = true;
        return 0;
    }
    return rc;
}

// Deletes every plain entry of the unnamed database and keeps the records of
// the named databases, which mdb_drop would delete with their databases'
// contents left unreachable. After a delete the cursor stands on the entry
// that followed, which MDB_NEXT then reads; MDB_NODUPDATA deletes every
// value of a dup_sort key at once.
int empty_unnamed(MDB_txn* txn, MDB_dbi dbi)
{
    unsigned int flags = 0;
    int rc = mdb_dbi_flags(txn, dbi, &flags);
    if (rc)
        return rc;
    bool dup_sort = flags & MDB_DUPSORT;
    MDB_cursor* cur;
    rc = mdb_cursor_open(txn, dbi, &cur);
    if (rc)
        return rc;
    MDB_val key, value;
    rc = mdb_cursor_get(cur, &key, &value, MDB_FIRST);
    while (rc == 0) {
        bool named;
        rc = probe_db_record(cur, &key, value, dup_sort, &named);
        if (rc)
            break;
        if (named) {
            rc = mdb_cursor_get(cur, &key, &value, MDB_NEXT_NODUP);
            continue;
        }
        rc = mdb_cursor_del(cur, dup_sort ? MDB_NODUPDATA : 0);
        if (rc == 0)
            rc = mdb_cursor_get(cur, &key, &value, MDB_NEXT);
    }
    mdb_cursor_close(cur);
    return rc == MDB_NOTFOUND ? 0 : rc;
}

}  // namespace

// --- shared ---------------------------------------------------------------------

int empty_db(MDB_txn* txn, const vonak_dbi* d)
{
    // The unnamed database also holds the records of the named ones.
    return d->name ? mdb_drop(txn, d->dbi, 0) : empty_unnamed(txn, d->dbi);
}

bool read_result(ErlNifEnv* env, int rc, const MDB_val& value, ERL_NIF_TERM* out)
{
    ERL_NIF_TERM bin;
    if (rc == MDB_NOTFOUND)
        *out = ATOM_NOT_FOUND;
    else if (rc)
        *out = __strerror_term(env, rc);
    else if (!make_bin(env, value, &bin))
        *out = enomem_term(env);
    else {
        *out = make_ok(env, bin);
        return true;
    }
    return false;
}

bool op_get_args(vonak_op* op, vonak_dbi* dbi, ERL_NIF_TERM key)
{
    auto* a = op_args<get_args>(op);
    if (!a || !op_copy_bin(op, key, &a->key))
        return false;
    a->dbi = dbi;
    op_keep(op, dbi);
    return true;
}

bool op_put_args(vonak_op* op, vonak_dbi* dbi, ERL_NIF_TERM key, ERL_NIF_TERM value)
{
    auto* a = op_args<put_args>(op);
    if (!a || !op_copy_bin(op, key, &a->key) || !op_copy_bin(op, value, &a->value))
        return false;
    a->dbi = dbi;
    op_keep(op, dbi);
    return true;
}

// --- NIFs -------------------------------------------------------------------

// nif_db_open(Ref, Env, Name, Flags), on a scheduler: queues the open; the
// worker answers {ok, Dbi} or the error term.
ERL_NIF_TERM vonak_db_open(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_env_handle* h;
    ErlNifBinary name;
    unsigned int flags;
    if (argc != 4 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &h) ||
        !enif_inspect_binary(env, argv[2], &name) || !enif_is_list(env, argv[3]) ||
        !parse_db_flags(env, argv[3], &flags))
        return enif_make_badarg(env);
    // LMDB names are C strings: a name with a zero byte would open the
    // database named by its bytes before the zero (the unnamed one for a
    // leading zero), so it is refused. It must fit the buffer with its NUL.
    size_t len = name.size;
    if (memchr(name.data, 0, len) || len >= sizeof(db_open_args::name))
        return enif_make_badarg(env);

    vonak_env* e = h->env;
    vonak_op* op = op_new(env, argv[0], vonak_db_open_handler);
    auto* a = op ? op_args<db_open_args>(op) : nullptr;
    if (!a) {
        if (op)
            op_free(op);
        return enomem_term(env);
    }
    a->env = e;
    memcpy(a->name, name.data, len);
    a->flags = flags;
    // The handle the worker makes refers to e: keep e alive while queued.
    op_keep(op, e->handle);
    return op_queue_general(env, e, op);
}

// put(Dbi, Key, Value), directly: stores Value under Key.
ERL_NIF_TERM vonak_put(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return put_common(env, argc, argv, 0);
}

// put_new(Dbi, Key, Value), directly: stores only where Key is absent.
ERL_NIF_TERM vonak_put_new(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return put_common(env, argc, argv, MDB_NOOVERWRITE);
}

// get(Dbi, Key), directly, in a read-only transaction of its own: the
// calling scheduler's cached one, renewed for the read and reset after it.
ERL_NIF_TERM vonak_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_dbi* d;
    MDB_val key;
    if (argc != 2 || !get_dbi(env, argv[0], &d) || !inspect(env, argv[1], &key))
        return enif_make_badarg(env);
    env_use use(d->env);
    if (!use)
        return env_closed_term(env);
    read_txn txn(&d->env->lmdb->readers, d->env->mdb_env);
    int rc = txn.begin();
    if (rc)
        return __strerror_term(env, rc);
    MDB_val value{0, nullptr};
    ERL_NIF_TERM result;
    // The value is copied before the transaction is reset.
    read_result(env, mdb_get(txn.get(), d->dbi, &key, &value), value, &result);
    return result;
}

// delete(Dbi, Key), directly; Key may be an iolist.
ERL_NIF_TERM vonak_delete(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_dbi* d;
    ErlNifBinary bin;
    if (argc != 2 || !get_dbi(env, argv[0], &d) || !enif_inspect_iolist_as_binary(env, argv[1], &bin))
        return enif_make_badarg(env);
    MDB_val key{bin.size, bin.data};
    return direct_write(
        env, d, [&](MDB_txn* txn) { return mdb_del(txn, d->dbi, &key, nullptr); }, MDB_NOTFOUND, ATOM_NOT_FOUND);
}

// drop(Dbi), directly: deletes every entry and keeps the database; of the
// unnamed database, every entry but the named databases' records.
ERL_NIF_TERM vonak_drop(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_dbi* d;
    if (argc != 1 || !get_dbi(env, argv[0], &d))
        return enif_make_badarg(env);
    return direct_write(env, d, [&](MDB_txn* txn) { return empty_db(txn, d); }, 0, ATOM_OK);
}

// nif_async_put(Ref, Dbi, Key, Value), on a scheduler: queued; answered
// ok or the error term.
ERL_NIF_TERM vonak_async_put(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_dbi* d;
    if (argc != 4 || !enif_is_ref(env, argv[0]) || !get_dbi(env, argv[1], &d) || !enif_is_binary(env, argv[2]) ||
        !enif_is_binary(env, argv[3]))
        return enif_make_badarg(env);
    vonak_op* op = op_new(env, argv[0], vonak_async_put_handler);
    if (!op)
        return enomem_term(env);
    if (!op_put_args(op, d, argv[2], argv[3])) {
        op_free(op);
        return enomem_term(env);
    }
    return op_queue_general(env, d->env, op);
}

// nif_async_get(Ref, Dbi, Key), on a scheduler: queued; answered
// {ok, Value}, not_found or the error term.
ERL_NIF_TERM vonak_async_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_dbi* d;
    if (argc != 3 || !enif_is_ref(env, argv[0]) || !get_dbi(env, argv[1], &d) || !enif_is_binary(env, argv[2]))
        return enif_make_badarg(env);
    vonak_op* op = op_new(env, argv[0], vonak_async_get_handler);
    if (!op)
        return enomem_term(env);
    if (!op_get_args(op, d, argv[2])) {
        op_free(op);
        return enomem_term(env);
    }
    return op_queue_general(env, d->env, op);
}

// Runs on whatever thread drops the last reference; takes no lock.
void vonak_dbi_dtor(ErlNifEnv*, void* obj)
{
    auto* d = static_cast<vonak_dbi*>(obj);
    if (d->name)
        enif_free(d->name);
    if (d->env)
        env_release(d->env);
}
