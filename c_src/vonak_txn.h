// Write transactions held open on the worker, the cursor-operation terms,
// cursors inside write transactions, and read-modify-write.
#ifndef VONAK_TXN_H
#define VONAK_TXN_H

#include "vonak_nif.h"

// The caller's token for the write transaction open on the worker, matched
// by id; the MDB_txn itself never leaves the worker. Holds a reference on
// the environment's handle.
struct vonak_txn {
    uint64_t id = 0;  // never 0 once made
    vonak_env* env = nullptr;
};

// A cursor of a write transaction. LMDB owns the cursor and frees it when
// the transaction ends; it is used on the worker only, while its
// transaction is the open one. Holds a reference on its transaction handle.
struct vonak_cur {
    MDB_cursor* cursor = nullptr;
    vonak_txn* txn = nullptr;
    int active = 0;  // 1 once made; 0 once the destructor ran
    bool lost = false;  // on the worker: the last move found nothing (cursor_settle)
};

// The LMDB cursor operation named by an Erlang term; MDB_FIRST for a term it
// does not know. For {set, Key} and {set_range, Key} it points key at a copy
// of Key made in env, and for {get_both, Key, Value} and
// {get_both_range, Key, Value} key and value at copies; what a term does not
// carry is left as it is.
MDB_cursor_op to_mdb_cursor_op(ErlNifEnv* env, ERL_NIF_TERM term, MDB_val* key, MDB_val* value);

// Moves the cursor and reads the entry where it lands, the key included:
// LMDB leaves the key unset for MDB_FIRST_DUP and MDB_LAST_DUP. (For
// MDB_GET_BOTH and MDB_GET_BOTH_RANGE it leaves the key pointing at the one
// asked for, which is the key found, and points the value at the stored one.)
int cursor_move(MDB_cursor* cursor, MDB_val* key, MDB_val* value, MDB_cursor_op op);

// Reads a cursor position into {ok, Key, Value}; false when out of memory.
bool make_pair(ErlNifEnv* env, const MDB_val& key, const MDB_val& value, ERL_NIF_TERM* out);

// Reads the entry a count or a delete acts on: the one get_current reads,
// which LMDB also settles the cursor on (after a delete, the entry that
// followed). MDB_NOTFOUND when lost, the last move having found nothing:
// LMDB leaves such a cursor on some entry near where it looked, and would
// count or delete that one.
int cursor_settle(MDB_cursor* cursor, bool lost, MDB_val* key, MDB_val* value);

// Counts the values of the key under the cursor, settled as above.
int cursor_count(MDB_cursor* cursor, bool lost, size_t* count);

// The answer of a count: {ok, N}, not_found or the error term.
ERL_NIF_TERM count_result(ErlNifEnv* env, int rc, size_t count);

ERL_NIF_TERM vonak_txn_begin(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_txn_put(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_txn_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_txn_commit(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_txn_abort(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_txn_cursor_open(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_txn_cursor_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_txn_cursor_put(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_txn_cursor_count(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_txn_cursor_delete(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_update_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_update_put(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
void vonak_txn_dtor(ErlNifEnv* env, void* obj);
void vonak_cur_dtor(ErlNifEnv* env, void* obj);

#endif
