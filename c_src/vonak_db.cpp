// Databases and single operations.
#include "vonak_db.h"

#include <cstring>

namespace {

constexpr atom_flag db_flags[] = {
    {&ATOM_REVERSEKEY, MDB_REVERSEKEY},
    {&ATOM_DUPSORT, MDB_DUPSORT},
    {&ATOM_REVERSEDUP, MDB_REVERSEDUP},
    {&ATOM_CREATE, MDB_CREATE},
};

// Argument record of a queued database open.
struct db_open_args {
    vonak_env* env;  // kept by the operation through its handle
    char name[4096];  // NUL-terminated; empty for the unnamed database
    unsigned int flags;
};

// Reads to LMDB on an environment opened read-only need a read-only
// transaction: LMDB refuses every write transaction there.
unsigned int read_txn_flags(const vonak_env* e) { return e->flags & MDB_RDONLY; }

bool parse_db_flags(ErlNifEnv* env, ERL_NIF_TERM list, unsigned int* flags)
{
    *flags = 0;
    return parse_options(env, list, db_flags, flags, [](ERL_NIF_TERM) { return false; });
}

// vonak_db_open_handler: on the worker, outside transaction mode.
MDB_txn* vonak_db_open_handler(MDB_txn*, vonak_op* op)
{
    auto* a = op_args<db_open_args>(op);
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
    // The record before dbi_lock (the lock order): on a read-only
    // environment no write transaction begins and it is not needed.
    writer_hold w;
    if (!read_txn_flags(a->env))
        w.take(a->env->lmdb, writer_hold::how::wait);
    MDB_dbi dbi;
    uint32_t gen = 0;
    int rc;
    {
        // The worker of another handle of the same file may open a database
        // too: one transaction at a time, from its beginning (which counts
        // the handles open so far: a read-only one begun before another's
        // open would hand out that one's slot again) to its end. A write
        // transaction's beginning waits for the writer lock under this
        // mutex; no holder of the writer lock waits for it, since every
        // other taker is here, before its own beginning (and the record,
        // taken before it, is held by no other of them). A delete holds it
        // too, so the slot's generation read here is the one of this open.
        vonak_lmdb* l = a->env->lmdb;
        mutex_guard g(l->dbi_lock);
        gate_use gate(l, gate_kind_of(read_txn_flags(a->env)));
        txn_guard txn;
        rc = begin_adopting(a->env, gate, txn, read_txn_flags(a->env));
        if (rc == 0)
            rc = mdb_dbi_open(txn.get(), name, a->flags, &dbi);
        // A failed commit discards a handle this transaction opened; a
        // handle opened before (the same name again) is shared by other Dbi
        // terms and must stay open, so it is not closed here.
        if (rc == 0)
            rc = txn.commit();
        txn.abort();
        if (rc == 0)
            gen = l->dbi_gen[dbi].load();
    }
    w.give();
    auto* h = rc == 0 ? alloc_res<vonak_dbi>() : nullptr;
    if (!h) {
        if (name)
            enif_free(name);
        op_reply(op, rc ? lmdb_error_term(menv, rc) : enomem_term(menv));
        return nullptr;
    }
    h->dbi = dbi;
    h->gen = gen;
    h->name = name;
    h->env.set(a->env);
    op_reply(op, make_ok(menv, make_handle(menv, h)));
    return nullptr;
}

struct db_delete_args {
    vonak_dbi* dbi;  // kept by the operation
};

// vonak_db_delete_handler: on the worker, outside transaction mode. The
// database's slot is closed with the gate paused, in a write transaction
// that holds the writer lock, so no call of any handle of the file is
// using it; the slot's generation moves on with it, and every Dbi of the
// old database answers db_deleted from then on.
MDB_txn* vonak_db_delete_handler(MDB_txn*, vonak_op* op)
{
    vonak_dbi* d = op_args<db_delete_args>(op)->dbi;
    vonak_env* e = d->env.get();
    vonak_lmdb* l = e->lmdb;
    int rc;
    {
        // The writer record first (the lock order): this delete holds the
        // writer lock while it pauses.
        writer_hold w(l);
        // Opens of databases wait until the slot is free or kept.
        mutex_guard g(l->dbi_lock);
        gate_use gate(l, gate_kind::writer);
        txn_guard txn;
        rc = txn.begin(e->mdb_env, 0);
        if (rc == 0 && !dbi_live(d))
            rc = db_deleted_code;
        // The contents go before the pause: freeing a large tree's pages
        // takes a while, and nothing needs to wait for it.
        if (rc == 0)
            rc = mdb_drop(txn.get(), d->dbi, 0);
        if (rc == 0) {
            gate_pause(l);
            // A copy's read transaction began unseen by the gate and reads
            // the slots' flags.
            rc = l->copies.load() != 0 ? lmdb_busy : mdb_drop(txn.get(), d->dbi, 1);
            if (rc == 0)
                l->dbi_gen[d->dbi].fetch_add(1);
            gate_resume(l);
        }
        if (rc == 0)
            rc = txn.commit();
    }
    op_reply(op, code_term(op->msg_env, rc));
    return nullptr;
}

// The queued put, on the worker in the transaction of its group.
int async_put_apply(MDB_txn* txn, vonak_op* op, unsigned* at)
{
    auto* a = op_args<put_args>(op);
    *at = 0;
    // In the group's write transaction: a delete of the database holds the
    // writer lock, so its generation cannot move under the put.
    return dbi_live(a->dbi) ? mdb_put(txn, a->dbi->dbi, &a->key, &a->value, 0) : db_deleted_code;
}

// mdb_put checks the sizes of key and value before it looks at the tree; a
// deleted database is found before LMDB is called.
bool async_put_untouched(const vonak_op*, int rc, unsigned) { return rc == MDB_BAD_VALSIZE || rc == db_deleted_code; }

ERL_NIF_TERM async_put_failure(vonak_op* op, int rc, unsigned) { return code_term(op->msg_env, rc); }

constexpr vonak_write_kind async_put_write = {async_put_apply, async_put_untouched, async_put_failure};

// vonak_async_get_handler: on the worker, in a write transaction of its own
// (a read-only one on an environment opened read-only), so that it is
// ordered with the queued writes before and after it.
MDB_txn* vonak_async_get_handler(MDB_txn*, vonak_op* op)
{
    auto* a = op_args<get_args>(op);
    unsigned int flags = read_txn_flags(a->dbi->env.get());
    writer_hold w;
    if (!flags)
        w.take(a->dbi->env->lmdb, writer_hold::how::wait);
    gate_use gate(a->dbi->env->lmdb, gate_kind_of(flags));
    txn_guard txn;
    MDB_val value{0, nullptr};
    int rc = begin_adopting(a->dbi->env.get(), gate, txn, flags);
    if (rc == 0 && !dbi_live(a->dbi)) {
        op_reply(op, db_deleted_term(op->msg_env));
        return nullptr;
    }
    if (rc == 0)
        rc = mdb_get(txn.get(), a->dbi->dbi, &a->key, &value);
    ERL_NIF_TERM result;
    if (read_result(op->msg_env, rc, value, &result)) {
        // The value was copied while the transaction was open.
        rc = txn.commit();
        if (rc)
            result = lmdb_error_term(op->msg_env, rc);
    }
    txn.abort();
    op_reply(op, result);
    return nullptr;
}

// The checks every direct call makes on its Dbi argument.
bool get_dbi(ErlNifEnv* env, ERL_NIF_TERM term, vonak_dbi** out) { return get_res(env, term, out); }

typedef ERL_NIF_TERM (*nif_fn)(ErlNifEnv*, int, const ERL_NIF_TERM[]);

// Where a direct write runs and where it goes on when it cannot run there:
// the NIF's name and its continuation on a dirty I/O scheduler.
struct write_route {
    write_site site;
    const char* name;
    nif_fn dirty;
};

// One direct write: a write transaction of its own around one LMDB call,
// on the calling scheduler when direct_writer allows it, otherwise moved to
// a dirty I/O scheduler (where it may wait for the writer lock and a sync).
// bytes is the write's size for that choice. call returns an LMDB code;
// special is the answer for special_code, a code that is an answer rather
// than an error (0 for none).
template <typename Call>
ERL_NIF_TERM direct_write(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[], const write_route& route,
                          vonak_dbi* d, size_t bytes, Call call, int special_code, ERL_NIF_TERM special)
{
    env_use use(d->env.get());
    if (!use)
        return env_closed_term(env);
    writer_hold w;
    if (!direct_writer(d->env.get(), bytes, route.site, &w))
        return reschedule_dirty(env, route.name, route.dirty, argc, argv);
    sched_charge charge(route.site);
    bool here = route.site == write_site::scheduler;
    int rc = write_grown(
        d->env.get(), [&](MDB_txn* txn) { return dbi_live(d) ? call(txn) : db_deleted_code; }, !here);
    w.give();
    charge.finish(env);
    // The map is grown on a dirty scheduler; nothing of this write was applied.
    if (here && needs_growth(d->env.get(), rc))
        return reschedule_dirty(env, route.name, route.dirty, argc, argv);
    if (rc == special_code && special_code != 0)
        return special;
    return code_term(env, rc);
}

ERL_NIF_TERM put_common(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[], unsigned int flags,
                        const write_route& route)
{
    vonak_dbi* d;
    MDB_val key, value;
    if (argc != 3 || !get_dbi(env, argv[0], &d) || !inspect_bin(env, argv[1], &key) || !inspect_bin(env, argv[2], &value))
        return enif_make_badarg(env);
    return direct_write(
        env, argc, argv, route, d, key.mv_size + value.mv_size,
        [&](MDB_txn* txn) { return mdb_put(txn, d->dbi, &key, &value, flags); },
        flags & MDB_NOOVERWRITE ? MDB_KEYEXIST : 0, ATOM_EXISTS);
}

ERL_NIF_TERM put_dirty(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return put_common(env, argc, argv, 0, {write_site::dirty, "put", nullptr});
}

ERL_NIF_TERM put_new_dirty(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return put_common(env, argc, argv, MDB_NOOVERWRITE, {write_site::dirty, "put_new", nullptr});
}

ERL_NIF_TERM delete_common(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[], const write_route& route)
{
    vonak_dbi* d;
    ErlNifBinary bin;
    if (argc != 2 || !get_dbi(env, argv[0], &d) || !enif_inspect_iolist_as_binary(env, argv[1], &bin))
        return enif_make_badarg(env);
    MDB_val key{bin.size, bin.data};
    return direct_write(
        env, argc, argv, route, d, bin.size, [&](MDB_txn* txn) { return mdb_del(txn, d->dbi, &key, nullptr); },
        MDB_NOTFOUND, ATOM_NOT_FOUND);
}

ERL_NIF_TERM delete_dirty(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return delete_common(env, argc, argv, {write_site::dirty, "delete", nullptr});
}

ERL_NIF_TERM delete_value_common(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[], const write_route& route)
{
    vonak_dbi* d;
    ErlNifBinary kbin, vbin;
    if (argc != 3 || !get_dbi(env, argv[0], &d) || !enif_inspect_iolist_as_binary(env, argv[1], &kbin) ||
        !enif_inspect_iolist_as_binary(env, argv[2], &vbin))
        return enif_make_badarg(env);
    MDB_val key{kbin.size, kbin.data};
    MDB_val value{vbin.size, vbin.data};
    return direct_write(
        env, argc, argv, route, d, kbin.size + vbin.size,
        [&](MDB_txn* txn) { return delete_value(txn, d->dbi, &key, &value); }, MDB_NOTFOUND, ATOM_NOT_FOUND);
}

ERL_NIF_TERM delete_value_dirty(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return delete_value_common(env, argc, argv, {write_site::dirty, "delete", nullptr});
}

ERL_NIF_TERM drop_dirty(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_dbi* d;
    if (argc != 1 || !get_dbi(env, argv[0], &d))
        return enif_make_badarg(env);
    return direct_write(
        env, argc, argv, {write_site::dirty, "drop", nullptr}, d, 0,
        [&](MDB_txn* txn) { return empty_db(txn, d); }, 0, ATOM_OK);
}

}  // namespace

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

    // The handle the worker makes refers to the environment: keep it alive
    // while queued.
    auto b = op_make<db_open_args>(env, argv[0], vonak_db_open_handler, h);
    if (!b)
        return enomem_term(env);
    b.args->env = h->env;
    memcpy(b.args->name, name.data, len);
    b.args->flags = flags;
    return op_queue_general(env, h->env, std::move(b.op));
}

// put(Dbi, Key, Value), directly: stores Value under Key. On the calling
// scheduler when direct_writer allows it, else on a dirty I/O one.
ERL_NIF_TERM vonak_put(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return put_common(env, argc, argv, 0, {write_site::scheduler, "put", put_dirty});
}

// put_new(Dbi, Key, Value), directly: stores only where Key is absent.
ERL_NIF_TERM vonak_put_new(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return put_common(env, argc, argv, MDB_NOOVERWRITE, {write_site::scheduler, "put_new", put_new_dirty});
}

// get(Dbi, Key), directly, in a read-only transaction of its own: the
// calling scheduler's cached one, renewed for the read and reset after it.
ERL_NIF_TERM vonak_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_dbi* d;
    MDB_val key;
    if (argc != 2 || !get_dbi(env, argv[0], &d) || !inspect_bin(env, argv[1], &key))
        return enif_make_badarg(env);
    env_use use(d->env.get());
    if (!use)
        return env_closed_term(env);
    return direct_read(env, d, [&](MDB_txn* txn) {
        MDB_val value{0, nullptr};
        ERL_NIF_TERM result;
        // The value is copied before the transaction is reset.
        read_result(env, mdb_get(txn, d->dbi, &key, &value), value, &result);
        return result;
    });
}

// delete(Dbi, Key), directly; Key may be an iolist. Runs where put does.
ERL_NIF_TERM vonak_delete(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return delete_common(env, argc, argv, {write_site::scheduler, "delete", delete_dirty});
}

// delete(Dbi, Key, Value), directly: deletes one value of Key; Key and
// Value may be iolists. Runs where put does.
ERL_NIF_TERM vonak_delete_value(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return delete_value_common(env, argc, argv, {write_site::scheduler, "delete", delete_value_dirty});
}

// drop(Dbi), directly: deletes every entry and keeps the database. Always on
// a dirty I/O scheduler: its time grows with the database.
ERL_NIF_TERM vonak_drop(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_dbi* d;
    if (argc != 1 || !get_dbi(env, argv[0], &d))
        return enif_make_badarg(env);
    return reschedule_dirty(env, "drop", drop_dirty, argc, argv);
}

// nif_async_put(Ref, Dbi, Key, Value), on a scheduler: queued as a write
// that may share its commit; answered ok or the error term once committed.
ERL_NIF_TERM vonak_async_put(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_dbi* d;
    if (argc != 4 || !enif_is_ref(env, argv[0]) || !get_dbi(env, argv[1], &d) || !enif_is_binary(env, argv[2]) ||
        !enif_is_binary(env, argv[3]))
        return enif_make_badarg(env);
    op_ptr op = op_make_put(env, argv[0], nullptr, d, argv[2], argv[3]);
    if (!op)
        return enomem_term(env);
    auto* a = op_args<put_args>(op.get());
    op->write = &async_put_write;
    op->parts = 1;
    op->bytes = a->key.mv_size + a->value.mv_size;
    return op_queue_general(env, d->env.get(), std::move(op));
}

// nif_async_get(Ref, Dbi, Key), on a scheduler: queued; answered
// {ok, Value}, not_found or the error term.
ERL_NIF_TERM vonak_async_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_dbi* d;
    if (argc != 3 || !enif_is_ref(env, argv[0]) || !get_dbi(env, argv[1], &d) || !enif_is_binary(env, argv[2]))
        return enif_make_badarg(env);
    op_ptr op = op_make_get(env, argv[0], vonak_async_get_handler, d, argv[2]);
    if (!op)
        return enomem_term(env);
    return op_queue_general(env, d->env.get(), std::move(op));
}

// nif_db_delete(Ref, Dbi), on a scheduler: queues the delete of a named
// database; answered ok, {error, db_deleted}, {error, busy} or the error
// term. badarg for the unnamed database, which holds the others.
ERL_NIF_TERM vonak_db_delete(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_dbi* d;
    if (argc != 2 || !enif_is_ref(env, argv[0]) || !get_dbi(env, argv[1], &d) || !d->name)
        return enif_make_badarg(env);
    auto b = op_make<db_delete_args>(env, argv[0], vonak_db_delete_handler, d);
    if (!b)
        return enomem_term(env);
    b.args->dbi = d;
    return op_queue_general(env, d->env.get(), std::move(b.op));
}

// Runs on whatever thread drops the last reference; takes no lock.
void vonak_dbi_dtor(ErlNifEnv*, void* obj)
{
    auto* d = static_cast<vonak_dbi*>(obj);
    if (d->name)
        enif_free(d->name);
    d->~vonak_dbi();
}
