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
