// Databases: the record behind a database handle, the argument records of
// the queued gets and puts, the codes and answers every operation file
// shares, and the loops that begin a transaction or read directly.
#ifndef VONAK_DBI_H
#define VONAK_DBI_H

#include "vonak_env.h"

// A database of an environment. The LMDB handle stays open until the
// environment closes.
struct vonak_dbi {
    MDB_dbi dbi = 0;
    uint32_t gen = 0;      // the slot's generation at the open (vonak_lmdb.h)
    char* name = nullptr;  // enif_alloc'd copy; null for the unnamed database
    res_ref<vonak_env> env;
};

// Arguments of the queued gets. key describes a copy the op holds; the
// operation keeps dbi.
struct get_args {
    MDB_val key;
    vonak_dbi* dbi;
};

// True while the database is not deleted. Inside the gate as a reader, or
// in a write transaction of the environment (a delete holds the writer
// lock); the environment's lmdb must be set.
inline bool dbi_live(const vonak_dbi* d) { return dbi_current(d->env->lmdb, d->dbi, d->gen); }
inline ERL_NIF_TERM db_deleted_term(ErlNifEnv* env) { return make_error(env, ATOM_DB_DELETED); }

// The value of key in d, read in txn, where dbi_live may be asked: 0,
// db_deleted_code, the key's size error or mdb_get's code.
inline int dbi_get(MDB_txn* txn, const vonak_dbi* d, MDB_val* key, MDB_val* value)
{
    if (!dbi_live(d))
        return db_deleted_code;
    int rc = check_key(mdb_txn_env(txn), *key);
    return rc ? rc : mdb_get(txn, d->dbi, key, value);
}

// Begins txn with flags inside gate, for a handler on the worker or a
// direct call; when the map changed under the begin (lmdb_map_retry),
// begins once more. map_lost_code once the map is lost. The caller may
// hold the writer record and dbi_lock, no other mutex of the library, and
// no transaction.
int begin_in_gate(vonak_env* e, gate_use& gate, txn_guard& txn, unsigned int flags);

// A direct read on a normal scheduler copies values of at most
// dirty_read_bytes; a larger one is read again on a dirty I/O scheduler,
// since its pages may have to come from the disk and its copy alone takes
// tens of microseconds and more.
constexpr size_t dirty_read_bytes = 64 * 1024;

// A read that found it must run on a dirty I/O scheduler runs again there:
// fn(argv) once more, the same NIF's dirty entry.
inline ERL_NIF_TERM rerun_dirty(ErlNifEnv* env, const char* name, nif_fn fn, int argc, const ERL_NIF_TERM argv[])
{
    return enif_schedule_nif(env, name, ERL_NIF_DIRTY_JOB_IO_BOUND, fn, argc, argv);
}

// The dirty entry of a read written as read(env, argc, argv, dirty): the
// same read with dirty set, so that it reads whatever it finds.
template <ERL_NIF_TERM (*Read)(ErlNifEnv*, int, const ERL_NIF_TERM[], bool)>
ERL_NIF_TERM read_on_dirty(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return Read(env, argc, argv, true);
}

// rerun_dirty of such a read.
template <ERL_NIF_TERM (*Read)(ErlNifEnv*, int, const ERL_NIF_TERM[], bool)>
ERL_NIF_TERM rerun_dirty(ErlNifEnv* env, const char* name, int argc, const ERL_NIF_TERM argv[])
{
    return rerun_dirty(env, name, read_on_dirty<Read>, argc, argv);
}

// What a direct read is charged (charge_timeslice), estimated from what it
// did: read_ns for a read of its own, read_entry_ns for each entry of a
// batch, and the bytes copied at copy_bytes_per_ns.
constexpr uint64_t read_ns = 1000;
constexpr uint64_t read_entry_ns = 40;
constexpr uint64_t copy_bytes_per_ns = 8;
inline void charge_read(ErlNifEnv* env, uint64_t base_ns, size_t bytes)
{
    charge_timeslice(env, base_ns + bytes / copy_bytes_per_ns);
}

// A direct read of d on the calling thread, which use admitted: body
// (MDB_txn* -> term) runs in the thread's cached read-only transaction
// (read_txn), inside the pause gate as a reader, and its answer is
// returned; the transaction is reset after it. A map grown by another
// process is taken once, out of the gate.
template <typename Body>
ERL_NIF_TERM direct_read(ErlNifEnv* env, const env_use& use, vonak_dbi* d, Body body)
{
    vonak_lmdb* l = d->env->lmdb;
    gate_use gate(l, gate_kind::reader, use.tix());
    for (int attempt = 0; gate.ok(); attempt++) {
        int rc;
        {
            if (!dbi_live(d))
                return db_deleted_term(env);
            read_txn txn(&l->reader_cache, d->env->mdb_env, use.tix());
            rc = txn.begin();
            if (rc == 0)
                return body(txn.get());
        }
        if (attempt > 0 || !lmdb_map_retry(l, gate, rc, lmdb_map_seen(l), 0))
            return gate.ok() ? lmdb_error_term(env, rc) : code_term(env, map_lost_code);
    }
    return code_term(env, map_lost_code);
}

// Empties the database in txn and keeps it: a named one with mdb_drop, the
// unnamed one entry by entry, leaving the records of the named databases
// and of their encodings (which live in it) in place. Returns an LMDB code.
int empty_db(MDB_txn* txn, MDB_dbi dbi, bool named);

// Sets *kept when the entry under cur, a cursor of the unnamed database in
// a write transaction, is the record of a named database or of its
// encoding, which only the databases' own calls change (a delete of a
// database's record would fail the whole transaction); 0 or an LMDB code.
int unnamed_kept(MDB_cursor* cur, MDB_val* key, const MDB_val& value, bool dup_sort, bool* kept);

// The queued get of dbi with a copy of Key, keeping dbi and also extra when
// given (a transaction handle). Null when out of memory; Key must be a
// binary.
template <typename... Extra>
op_ptr op_make_get(ErlNifEnv* env, ERL_NIF_TERM ref, vonak_handler h, vonak_dbi* dbi, ERL_NIF_TERM key,
                   Extra*... extra)
{
    MDB_val k;
    inspect_bin(env, key, &k);
    auto b = op_make<get_args>(env, env_home(dbi->env.get()), ref, h, op_data_size(k.mv_size), dbi, extra...);
    if (!b || !op_copy_bin(b.op.get(), key, &k))
        return op_ptr();
    b.args->key = k;
    b.args->dbi = dbi;
    return std::move(b.op);
}

// A call (Ref, Dbi, Key) queued on the general queue as a get with handler
// h: Ref when queued, badarg for bad arguments, else the refusal.
ERL_NIF_TERM queue_general_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[], vonak_handler h);

#endif
