// Read-only transactions and their cursors, used directly on the calling
// scheduler thread.
#ifndef VONAK_RO_TXN_H
#define VONAK_RO_TXN_H

#include "vonak_dbi.h"

#include <atomic>

// A read-only snapshot held across calls. Any process may use it; lock
// serialises the calls on it and on its cursors, since LMDB forbids using
// one transaction from two threads at once (and a commit racing a read
// would free the transaction under it).
struct vonak_ro_txn {
    MDB_txn* txn = nullptr;
    res_ref<vonak_env> env;
    std::atomic<bool> active{false};  // while txn is live
    ErlNifMutex* lock = nullptr;
    // The environment's list of live snapshots, under its lock: close_env
    // ends those still open before mdb_env_close.
    vonak_ro_txn** pprev = nullptr;
    vonak_ro_txn* next = nullptr;
};

// A cursor of a read-only transaction; LMDB needs it closed explicitly,
// before or after its transaction ends.
struct vonak_ro_cur {
    MDB_cursor* cursor = nullptr;
    res_ref<vonak_ro_txn> txn;
    std::atomic<bool> active{false};  // while cursor is open
    MDB_dbi dbi = 0;   // its database's slot and generation: a cursor of a
    uint32_t gen = 0;  // deleted database refuses
    bool lost = false;  // under txn->lock: the last move found nothing (cursor_settle)
    // The environment's list of open cursors, as for snapshots.
    vonak_ro_cur** pprev = nullptr;
    vonak_ro_cur* next = nullptr;
};

// Registers with the environment unit what it must end before it closes
// LMDB; at load and upgrade.
void ro_txn_register();

ERL_NIF_TERM vonak_ro_txn_begin(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_ro_txn_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_ro_txn_commit(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_ro_txn_abort(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_ro_txn_cursor_open(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_ro_txn_cursor_close(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_ro_txn_cursor_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_ro_txn_cursor_next_n(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_ro_txn_cursor_count(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
void vonak_ro_txn_dtor(ErlNifEnv* env, void* obj);
void vonak_ro_cur_dtor(ErlNifEnv* env, void* obj);

#endif
