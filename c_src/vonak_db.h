// Databases and single operations: database handles, direct reads and
// writes on the calling thread, and single reads and writes on the worker.
#ifndef VONAK_DB_H
#define VONAK_DB_H

#include "vonak_nif.h"

// A database of an environment. Holds a reference on the environment's
// handle; the LMDB handle stays open until the environment closes.
struct vonak_dbi {
    MDB_dbi dbi = 0;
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
ERL_NIF_TERM vonak_delete_value(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_drop(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_async_put(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_async_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
void vonak_dbi_dtor(ErlNifEnv* env, void* obj);

// Reads a key (and value) into the argument record of a queued get or put,
// copying the binaries into the operation; false if one is not a binary.
struct vonak_op;
bool op_get_args(vonak_op* op, vonak_dbi* dbi, ERL_NIF_TERM key);
bool op_put_args(vonak_op* op, vonak_dbi* dbi, ERL_NIF_TERM key, ERL_NIF_TERM value);

// Empties the database in txn and keeps it: a named one with mdb_drop, the
// unnamed one entry by entry, leaving the records of the named databases
// (which live in it) in place. Returns an LMDB code.
int empty_db(MDB_txn* txn, const vonak_dbi* d);

// Deletes the one pair key, value; MDB_NOTFOUND when the database does not
// hold it. Returns an LMDB code.
int delete_value(MDB_txn* txn, MDB_dbi dbi, MDB_val* key, MDB_val* value);

// The answer of a read, built in env: {ok, Value}, not_found or the error
// term. True only when the value was copied, so that the transaction may
// be ended.
bool read_result(ErlNifEnv* env, int rc, const MDB_val& value, ERL_NIF_TERM* out);

#endif
