// Write transactions held open on the worker, cursors inside them, and
// read-modify-write.
#ifndef VONAK_TXN_H
#define VONAK_TXN_H

#include "vonak_dbi.h"

// The caller's token for the write transaction open on the worker, matched
// by id; the MDB_txn itself never leaves the worker.
struct vonak_txn {
    uint64_t id = 0;  // never 0 once made
    res_ref<vonak_env> env;
};

// A cursor of a write transaction. LMDB owns the cursor and frees it when
// the transaction ends; it is used on the worker only, while its
// transaction is the open one.
struct vonak_cur {
    MDB_cursor* cursor = nullptr;
    res_ref<vonak_txn> txn;
    cursor_pos pos;  // on the worker: where its next move starts
};

ERL_NIF_TERM vonak_txn_begin(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_txn_put(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_txn_write(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_txn_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_txn_delete(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_txn_commit(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_txn_abort(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_txn_cursor_open(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_txn_cursor_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_txn_cursor_put(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_txn_cursor_count(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_txn_cursor_delete(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_update_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_update_put(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_txn_adopt(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_self_waits(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_map_grow(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_txn_full(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
void vonak_txn_dtor(ErlNifEnv* env, void* obj);
void vonak_cur_dtor(ErlNifEnv* env, void* obj);

#endif
