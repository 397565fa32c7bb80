// Databases: the record behind a database handle, the argument records of
// the queued gets and puts, and what the operation files do to a database
// as a whole.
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

// Arguments of the queued puts (the queued put, the transaction put, the
// read-modify-write put) and gets. key and value describe copies in the
// op's msg_env; the operation keeps dbi.
struct put_args {
    MDB_val key;
    MDB_val value;
    vonak_dbi* dbi;
};

struct get_args {
    MDB_val key;
    vonak_dbi* dbi;
};

// True while the database is not deleted. Inside the gate as a reader, or
// in a write transaction of the environment (a delete holds the writer
// lock); the environment's lmdb must be set.
inline bool dbi_live(const vonak_dbi* d) { return dbi_current(d->env->lmdb, d->dbi, d->gen); }
inline ERL_NIF_TERM db_deleted_term(ErlNifEnv* env) { return make_error(env, ATOM_DB_DELETED); }

// The code of a use of a deleted database: neither an LMDB code nor an
// errno value.
constexpr int db_deleted_code = -10;

// The error term of a code: db_deleted_code and lmdb_busy as their atoms,
// the others as lmdb_error_term makes them; ok for 0.
ERL_NIF_TERM code_term(ErlNifEnv* env, int rc);

// Runs body (MDB_txn* -> LMDB code) in a write transaction of its own,
// counted in the gate, and commits it. When the map is full and the
// environment grows by itself ({map_size_max, Bytes}), the map grows and
// body runs once more, in a new transaction; so it does when another
// process has grown the map past this one's. No transaction of the
// environment may be open on the calling thread.
// With grow false the first answer is returned as it is: a write on a
// normal scheduler does not resize the map there (needs_growth tells it to
// go on dirty).
template <typename Body>
int write_grown(vonak_env* e, Body body, bool grow = true)
{
    for (int attempt = 0;; attempt++) {
        uint64_t seen;
        int rc;
        {
            gate_use gate(e->lmdb, gate_kind::writer);
            txn_guard txn;
            rc = txn.begin(e->mdb_env, 0);
            if (rc == 0)
                rc = body(txn.get());
            if (rc == 0)
                rc = txn.commit();
            // The map cannot change while this writer is counted.
            seen = e->lmdb->map_size.load();
        }
        if (attempt > 0 || !grow)
            return rc;
        // Another process grew the map past this one: take its size.
        if (rc == MDB_MAP_RESIZED && lmdb_adopt_size(e->lmdb))
            continue;
        if (rc != MDB_MAP_FULL || e->map_size_max == 0 || !lmdb_grow(e->lmdb, seen, e->map_size_max))
            return rc;
    }
}

// Begins txn with flags, counted in gate. When another process has grown
// the map past this one's (MDB_MAP_RESIZED), leaves the gate, takes the new
// size and begins once more. The caller may hold the writer record and
// dbi_lock, no other mutex of the library, and no transaction.
inline int begin_adopting(vonak_env* e, gate_use& gate, txn_guard& txn, unsigned int flags)
{
    int rc = txn.begin(e->mdb_env, flags);
    if (rc != MDB_MAP_RESIZED)
        return rc;
    gate.leave();
    bool adopted = lmdb_adopt_size(e->lmdb);
    gate.enter(e->lmdb);
    return adopted ? txn.begin(e->mdb_env, flags) : rc;
}

// A direct read of d: body(MDB_txn*) -> term runs in the calling thread's
// cached read-only transaction (read_txn), inside the gate as a reader, and
// its answer is returned; the transaction is reset after it. A map grown
// by another process is taken once, out of the gate. The caller holds
// env_use.
template <typename Body>
ERL_NIF_TERM direct_read(ErlNifEnv* env, vonak_dbi* d, Body body)
{
    for (int attempt = 0;; attempt++) {
        int rc;
        {
            gate_use gate(d->env->lmdb, gate_kind::reader);
            if (!dbi_live(d))
                return db_deleted_term(env);
            read_txn txn(&d->env->lmdb->reader_cache, d->env->mdb_env);
            rc = txn.begin();
            if (rc == 0)
                return body(txn.get());
        }
        if (rc != MDB_MAP_RESIZED || attempt > 0 || !lmdb_adopt_size(d->env->lmdb))
            return lmdb_error_term(env, rc);
    }
}

// True when a write that failed with rc would grow the map (or adopt the
// size another process gave it) and try again.
inline bool needs_growth(const vonak_env* e, int rc)
{
    return rc == MDB_MAP_RESIZED || (rc == MDB_MAP_FULL && e->map_size_max != 0);
}

// Empties the database in txn and keeps it: a named one with mdb_drop, the
// unnamed one entry by entry, leaving the records of the named databases
// (which live in it) in place. Returns an LMDB code.
int empty_db(MDB_txn* txn, const vonak_dbi* d);

// Deletes the one pair key, value; MDB_NOTFOUND when the database does not
// hold it. Returns an LMDB code.
int delete_value(MDB_txn* txn, MDB_dbi dbi, MDB_val* key, MDB_val* value);

// The queued get or put of dbi with a copy of Key (and Value), keeping dbi
// and also extra when given (a transaction handle). Null when out of memory;
// Key and Value must be binaries.
template <typename... Extra>
op_ptr op_make_get(ErlNifEnv* env, ERL_NIF_TERM ref, vonak_handler h, vonak_dbi* dbi, ERL_NIF_TERM key,
                   Extra*... extra)
{
    auto b = op_make<get_args>(env, ref, h, dbi, extra...);
    if (!b || !op_copy_bin(b.op.get(), key, &b.args->key))
        return op_ptr();
    b.args->dbi = dbi;
    return std::move(b.op);
}

template <typename... Extra>
op_ptr op_make_put(ErlNifEnv* env, ERL_NIF_TERM ref, vonak_handler h, vonak_dbi* dbi, ERL_NIF_TERM key,
                   ERL_NIF_TERM value, Extra*... extra)
{
    auto b = op_make<put_args>(env, ref, h, dbi, extra...);
    if (!b || !op_copy_bin(b.op.get(), key, &b.args->key) || !op_copy_bin(b.op.get(), value, &b.args->value))
        return op_ptr();
    b.args->dbi = dbi;
    return std::move(b.op);
}

#endif
