// Database handles, single reads and the delete of a database.
#include "vonak_db.h"

#include "vonak_encoding.h"
#include "vonak_subs.h"

#include <cstdio>
#include <cstring>

namespace {

// The flags of a database open, by name: every one but create is stored
// with the database by LMDB (stored_mask), and an open of an existing
// database must ask for the ones it has.
constexpr atom_flag db_flags[] = {
    {&ATOM_REVERSEKEY, MDB_REVERSEKEY}, {&ATOM_DUPSORT, MDB_DUPSORT},       {&ATOM_INTEGERKEY, MDB_INTEGERKEY},
    {&ATOM_DUPFIXED, MDB_DUPFIXED},     {&ATOM_INTEGERDUP, MDB_INTEGERDUP}, {&ATOM_REVERSEDUP, MDB_REVERSEDUP},
    {&ATOM_CREATE, MDB_CREATE},
};

constexpr unsigned int all_flags(const atom_flag* rows, size_t n) { return n ? rows->flag | all_flags(rows + 1, n - 1) : 0; }
constexpr unsigned int stored_mask = all_flags(db_flags, sizeof db_flags / sizeof db_flags[0]) & ~MDB_CREATE;

// Argument record of a queued database open.
struct db_open_args {
    vonak_env* env;  // kept by the operation through its handle
    char name[max_path_bytes];  // NUL-terminated; empty for the unnamed database
    unsigned int flags;
    db_encoding enc;  // of a named database
};

// Reads to LMDB on an environment opened read-only need a read-only
// transaction: LMDB refuses every write transaction there.
unsigned int read_txn_flags(const vonak_env* e) { return e->flags & MDB_RDONLY; }

// The flags, and the encoding pairs (vonak_encoding.h).
bool parse_db_flags(ErlNifEnv* env, ERL_NIF_TERM list, unsigned int* flags, db_encoding* enc)
{
    *flags = 0;
    return parse_options(env, list, db_flags, flags,
                         [&](ERL_NIF_TERM head) { return parse_encoding(env, head, enc) == 1; });
}

// "dup_sort, reverse_key" for the stored flags, "none" for none.
void flag_names(unsigned int flags, char* buf, size_t size, ErlNifEnv* env)
{
    size_t at = 0;
    buf[0] = 0;
    for (const atom_flag& row : db_flags) {
        if (!(flags & row.flag & stored_mask))
            continue;
        char name[32];
        enif_get_atom(env, *row.atom, name, sizeof name, ERL_NIF_LATIN1);
        int n = snprintf(buf + at, size - at, "%s%s", at ? ", " : "", name);
        if (n < 0 || static_cast<size_t>(n) >= size - at)
            break;
        at += static_cast<size_t>(n);
    }
    if (at == 0)
        snprintf(buf, size, "none");
}

// {error, {incompatible, Text}} for an open that asked for other flags
// than the database has; unnamed tells why the unnamed one keeps its own.
ERL_NIF_TERM flags_differ_term(ErlNifEnv* env, unsigned int stored, unsigned int asked, bool unnamed)
{
    char s[128], a[128], text[512];
    flag_names(stored, s, sizeof s, env);
    flag_names(asked, a, sizeof a, env);
    snprintf(text, sizeof text, "%sthe database has the flags [%s], the open asked for [%s]",
             unnamed ? "the unnamed database holds the records of the named ones, so its key order and "
                       "duplicates cannot change: "
                     : "",
             s, a);
    ERL_NIF_TERM t = enif_make_string(env, text, ERL_NIF_LATIN1);
    return make_error(env, enif_make_tuple2(env, ATOM_INCOMPATIBLE, t));
}

// Opens the database name (null for the unnamed one) in txn with flags,
// keeping the flags it has: an existing database must be asked for with
// the flags it was made with, and the unnamed one of an environment with
// named databases never takes a flag that changes its order or its
// duplicates (it holds their records). Sets *stored when they differ, and
// *created when the open made the database.
int open_in(MDB_txn* txn, const char* name, unsigned int flags, unsigned int max_dbs, MDB_dbi* dbi,
            unsigned int* stored, bool* created)
{
    *created = false;
    unsigned int asked = flags & stored_mask;
    int rc;
    if (!name) {
        MDB_stat st;
        rc = mdb_dbi_flags(txn, main_dbi, stored);
        if (rc == 0)
            rc = mdb_stat(txn, main_dbi, &st);
        if (rc)
            return rc;
        // LMDB adds flags to the unnamed database and never takes one off:
        // an empty one of an environment without named databases may take
        // more.
        bool may_add = max_dbs == 0 && st.ms_entries == 0;
        if (asked != *stored && !(may_add && (*stored & ~asked) == 0))
            return flags_differ_code;
        return mdb_dbi_open(txn, nullptr, flags, dbi);
    }
    rc = mdb_dbi_open(txn, name, flags & ~MDB_CREATE, dbi);
    if (rc == MDB_NOTFOUND && (flags & MDB_CREATE)) {
        rc = mdb_dbi_open(txn, name, flags, dbi);
        *created = rc == 0;
        return rc;
    }
    if (rc == 0)
        rc = mdb_dbi_flags(txn, *dbi, stored);
    if (rc == 0 && (*stored & stored_mask) != asked)
        rc = flags_differ_code;
    return rc;
}

// vonak_db_open_handler: on the worker, outside transaction mode.
MDB_txn* vonak_db_open_handler(MDB_txn*, vonak_op* op)
{
    auto* a = op_args<db_open_args>(op);
    ErlNifEnv* menv = op->msg_env;
    vonak_env* e = a->env;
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
    if (!read_txn_flags(e))
        w.take(e->lmdb, writer_hold::how::wait);
    MDB_dbi dbi = 0;
    uint32_t gen = 0;
    unsigned int stored = 0;
    db_encoding stored_enc;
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
        vonak_lmdb* l = e->lmdb;
        mutex_guard g(l->dbi_lock);
        gate_use gate(l, gate_kind_of(read_txn_flags(e)), -1);
        txn_guard txn;
        rc = begin_in_gate(e, gate, txn, read_txn_flags(e));
        bool created = false;
        if (rc == 0)
            rc = open_in(txn.get(), name, a->flags, l->max_dbs, &dbi, &stored, &created);
        if (rc == 0 && name)
            rc = encoding_settle(txn.get(), name, created, a->enc, &stored_enc);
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
        ERL_NIF_TERM error = rc == flags_differ_code     ? flags_differ_term(menv, stored, a->flags & stored_mask, !len)
                             : rc == encoding_differs_code ? encoding_differs_term(menv, stored_enc, a->enc)
                             : rc                        ? code_term(menv, rc)
                                                         : enomem_term(menv);
        op_reply(op, error);
        return nullptr;
    }
    h->dbi = dbi;
    h->gen = gen;
    h->name = name;
    h->env.set(e);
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
        gate_use gate(l, gate_kind::writer, -1);
        txn_guard txn;
        rc = begin_in_gate(e, gate, txn, 0);
        if (rc == 0 && !dbi_live(d))
            rc = db_deleted_code;
        // The contents go before the pause: freeing a large tree's pages
        // takes a while, and nothing needs to wait for it.
        if (rc == 0)
            rc = mdb_drop(txn.get(), d->dbi, 0);
        // Its encoding goes with it, in the same transaction (vonak_encoding.h).
        if (rc == 0)
            rc = encoding_remove(txn.get(), d->name);
        if (rc == 0)
            subs_note(change_db{l, d->dbi, d->gen}, change_kind::db_delete);
        if (rc == 0) {
            lmdb_pause(l);
            // A copy's read transaction began unseen by the gate and reads
            // the slots' flags.
            rc = l->copies.load() != 0 ? lmdb_busy : mdb_drop(txn.get(), d->dbi, 1);
            if (rc == 0)
                l->dbi_gen[d->dbi].store(l->dbi_deletes.fetch_add(1) + 1);
            lmdb_resume(l);
        }
        if (rc == 0 && (rc = txn.commit()) == 0)
            subs_committed(nullptr);
    }
    op_reply(op, code_term(op->msg_env, rc));
    return nullptr;
}

// vonak_async_get_handler: on the worker, in a read-only transaction of its
// own. The queue's order gives it the queued writes before it, each
// committed before the worker takes the next operation, and none after it;
// it takes no writer, so a writer of another handle of the file does not
// hold the worker up.
MDB_txn* vonak_async_get_handler(MDB_txn*, vonak_op* op)
{
    auto* a = op_args<get_args>(op);
    vonak_env* e = a->dbi->env.get();
    gate_use gate(e->lmdb, gate_kind::reader, -1);
    txn_guard txn;
    MDB_val value{0, nullptr};
    int rc = begin_in_gate(e, gate, txn, MDB_RDONLY);
    if (rc == 0)
        rc = dbi_get(txn.get(), a->dbi, &a->key, &value);
    ERL_NIF_TERM result;
    // The value is copied while the transaction is open.
    read_result(op->msg_env, rc, value, &result);
    txn.abort();
    op_reply(op, result);
    return nullptr;
}

// get(Dbi, Key) where site says: on a normal scheduler a value larger than
// dirty_read_bytes sends the read to a dirty I/O scheduler, where it runs
// again.
ERL_NIF_TERM get_at(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[], bool dirty)
{
    vonak_dbi* d;
    MDB_val key;
    if (argc != 2 || !get_res(env, argv[0], &d) || !inspect_bin(env, argv[1], &key))
        return enif_make_badarg(env);
    bool big = false;
    size_t copied = 0;
    ERL_NIF_TERM result;
    {
        env_use use(d->env.get());
        if (!use)
            return env_closed_term(env);
        result = direct_read(env, use, d, [&](MDB_txn* txn) {
            MDB_val value{0, nullptr};
            int rc = check_key(d->env->mdb_env, key);
            if (rc)
                return code_term(env, rc);
            rc = mdb_get(txn, d->dbi, &key, &value);
            if (rc == 0 && !dirty && value.mv_size > dirty_read_bytes) {
                big = true;
                return ATOM_OK;
            }
            ERL_NIF_TERM r;
            // The value is copied before the transaction is reset.
            if (read_result(env, rc, value, &r))
                copied = value.mv_size;
            return r;
        });
    }
    if (big)
        return rerun_dirty<get_at>(env, "get", argc, argv);
    if (!dirty)
        charge_read(env, read_ns, copied);
    return result;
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
    db_encoding enc;
    if (argc != 4 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &h) ||
        !enif_inspect_binary(env, argv[2], &name) || !enif_is_list(env, argv[3]) ||
        !parse_db_flags(env, argv[3], &flags, &enc))
        return enif_make_badarg(env);
    // The unnamed database holds the named ones' records: its keys are
    // their names, binaries.
    if (name.size == 0 && !enc.plain())
        return enif_make_badarg(env);
    // LMDB names are C strings: a name with a zero byte would open the
    // database named by its bytes before the zero (the unnamed one for a
    // leading zero), so it is refused. It must fit the buffer with its NUL.
    size_t len = name.size;
    if (memchr(name.data, 0, len) || len >= sizeof(db_open_args::name))
        return enif_make_badarg(env);

    // The handle the worker makes refers to the environment: keep it alive
    // while queued.
    auto b = op_make<db_open_args>(env, env_home(h->env), argv[0], vonak_db_open_handler, 0, h);
    if (!b)
        return enomem_term(env);
    b.args->env = h->env;
    memcpy(b.args->name, name.data, len);
    b.args->flags = flags;
    b.args->enc = enc;
    return op_queue_general(env, h->env, std::move(b.op));
}

// get(Dbi, Key), directly, in a read-only transaction of its own: the
// calling scheduler's cached one, renewed for the read and reset after it.
ERL_NIF_TERM vonak_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]) { return get_at(env, argc, argv, false); }

// nif_async_get(Ref, Dbi, Key), on a scheduler: queued; answered
// {ok, Value}, not_found or the error term.
ERL_NIF_TERM vonak_async_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return queue_general_get(env, argc, argv, vonak_async_get_handler);
}

// nif_db_delete(Ref, Dbi), on a scheduler: queues the delete of a named
// database; answered ok, {error, db_deleted}, {error, busy} or the error
// term. badarg for the unnamed database, which holds the others.
ERL_NIF_TERM vonak_db_delete(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_dbi* d;
    if (argc != 2 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &d) || !d->name)
        return enif_make_badarg(env);
    auto b = op_make<db_delete_args>(env, env_home(d->env.get()), argv[0], vonak_db_delete_handler, 0, d);
    if (!b)
        return enomem_term(env);
    b.args->dbi = d;
    return op_queue_general(env, d->env.get(), std::move(b.op));
}

// nif_subscribe(Dbi, Start, Stop, Prefix, Values), directly: the calling
// process subscribes to the changes of Dbi's database (vonak_subs.h), from
// Start up to Stop (left out), of the keys that begin with Prefix, each a
// binary or undefined; with the new values when Values is true. Answers
// {ok, Sub}, {error, env_closed} or {error, db_deleted}.
ERL_NIF_TERM vonak_subscribe(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_dbi* d;
    MDB_val bounds[3];
    const MDB_val* given[3] = {};
    if (argc != 5 || !get_res(env, argv[0], &d))
        return enif_make_badarg(env);
    for (int i = 0; i < 3; i++) {
        ErlNifBinary bin;
        if (enif_inspect_binary(env, argv[i + 1], &bin)) {
            bounds[i] = MDB_val{bin.size, bin.data};
            given[i] = &bounds[i];
        } else if (!enif_is_identical(argv[i + 1], ATOM_UNDEFINED)) {
            return enif_make_badarg(env);
        }
    }
    vonak_env* e = d->env.get();
    env_use use(e);
    if (!use)
        return env_closed_term(env);
    if (!dbi_current(e->lmdb, d->dbi, d->gen))
        return db_deleted_term(env);
    subs_spec spec{change_db{e->lmdb, d->dbi, d->gen}, e->id, given[0], given[1], given[2],
                   enif_is_identical(argv[4], ATOM_TRUE) != 0};
    return subs_add(env, spec);
}

// Runs on whatever thread drops the last reference; takes no lock.
void vonak_dbi_dtor(ErlNifEnv*, void* obj)
{
    auto* d = static_cast<vonak_dbi*>(obj);
    if (d->name)
        enif_free(d->name);
    d->~vonak_dbi();
}
