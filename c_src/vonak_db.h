// Databases and single operations: database handles, direct reads and
// writes on the calling thread, and single reads and writes on the worker.
#ifndef VONAK_DB_H
#define VONAK_DB_H

#include "vonak_env.h"
#include "vonak_lmdb.h"
#include "vonak_nif.h"

// A database of an environment. Holds a reference on the environment's
// handle; the LMDB handle stays open until the environment closes.
struct vonak_dbi {
    MDB_dbi dbi = 0;
    uint32_t gen = 0;      // the slot's generation at the open (vonak_lmdb.h)
    char* name = nullptr;  // enif_alloc'd copy; null for the unnamed database
    vonak_env* env = nullptr;
};

// Arguments of the queued puts: the queued put, the transaction put and the
// read-modify-write put. key and value describe copies in the op's msg_env.
struct put_args {
    MDB_val key;
    MDB_val value;
    vonak_dbi* dbi;
};

// Arguments of the queued gets: the queued get, the transaction get and the
// read-modify-write get.
struct get_args {
    MDB_val key;
    vonak_dbi* dbi;
};

ERL_NIF_TERM vonak_db_open(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_put(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_put_new(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_delete(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_drop(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_async_put(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_async_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_db_delete(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
void vonak_dbi_dtor(ErlNifEnv* env, void* obj);

// Reads a key (and value) into the argument record of a queued get or put,
// copying the binaries into the operation; false if one is not a binary.
struct vonak_op;
bool op_get_args(vonak_op* op, vonak_dbi* dbi, ERL_NIF_TERM key);
bool op_put_args(vonak_op* op, vonak_dbi* dbi, ERL_NIF_TERM key, ERL_NIF_TERM value);

// True while the database is not deleted. Inside the gate as a reader, or
// in a write transaction of the environment (a delete holds the writer
// lock); e->lmdb must be set.
bool dbi_live(const vonak_dbi* d);
inline ERL_NIF_TERM db_deleted_term(ErlNifEnv* env) { return make_error(env, ATOM_DB_DELETED); }

// Begins a write transaction counted in the gate as a writer: both end
// together. The database's generation is tested once the writer lock is
// held; the begin fails with db_deleted_code then.
constexpr int db_deleted_code = -10;

// The error term of a code: db_deleted_code and lmdb_busy as their atoms,
// the others as __strerror_term makes them.
ERL_NIF_TERM code_term(ErlNifEnv* env, int rc);

// Runs body (MDB_txn* -> LMDB code) in a write transaction of its own,
// counted in the gate, and commits it. When the map is full and the
// environment grows by itself ({map_size_max, Bytes}), the map grows and
// body runs once more, in a new transaction; so it does when another
// process has grown the map past this one's. No transaction of the
// environment may be open on the calling thread.
template <typename Body>
int write_grown(vonak_env* e, Body body)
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
        if (attempt > 0)
            return rc;
        // Another process grew the map past this one: take its size.
        if (rc == MDB_MAP_RESIZED && lmdb_adopt_size(e->lmdb))
            continue;
        if (rc != MDB_MAP_FULL || e->map_size_max == 0 || !lmdb_grow(e->lmdb, seen, e->map_size_max))
            return rc;
    }
}

// Empties the database in txn and keeps it: a named one with mdb_drop, the
// unnamed one entry by entry, leaving the records of the named databases
// (which live in it) in place. Returns an LMDB code.
int empty_db(MDB_txn* txn, const vonak_dbi* d);

// The answer of a read, built in env: {ok, Value}, not_found or the error
// term. True only when the value was copied, so that the transaction may
// be ended.
bool read_result(ErlNifEnv* env, int rc, const MDB_val& value, ERL_NIF_TERM* out);

#endif
