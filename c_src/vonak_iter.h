// Batched reads above single ones: iterators over a range of a database in
// a snapshot (read directly) or in a write transaction (read on the
// worker), and the read of many keys in one snapshot.
#ifndef VONAK_ITER_H
#define VONAK_ITER_H

#include "vonak_ro_txn.h"
#include "vonak_txn.h"

// A call of get_many reads at most many_fast_keys keys, and copies at most
// batch_max_bytes, on a normal scheduler; a longer one runs on a dirty I/O
// scheduler. A key read at random took 0.2-0.4 us in a database whose pages
// were in the cache and up to 1.1 us in one of 100,000 entries just
// written (a binary search per page of the path, each page a cache miss),
// so 256 keys stay under about 0.3 ms.
constexpr unsigned many_fast_keys = 256;

// An iterator over a range in a snapshot: a cursor of the snapshot, the
// range, and the entries read ahead for iterator_next/1. A child of the
// environment as the snapshot's cursors are (env_child), used under the
// snapshot's lock by any process, on the calling scheduler.
struct vonak_iter {
    env_child child;  // live while cursor is open
    MDB_cursor* cursor = nullptr;
    res_ref<vonak_ro_txn> txn;
    MDB_dbi dbi = 0;   // its database's slot and generation: an iterator
    uint32_t gen = 0;  // of a deleted database refuses
    unsigned char* bounds = nullptr;  // the range's bounds (enif_alloc'd)
    range_spec range;
    // Under txn->lock:
    range_pos pos;
    ErlNifEnv* ahead = nullptr;   // the entries read ahead, made at the first read ahead
    ERL_NIF_TERM ahead_list = 0;  // a list in ahead; 0 when nothing is read ahead
    unsigned reads = 0;           // reads ahead so far, which size the next (range_batch_size)
    bool ahead_bytes = false;     // the entries read ahead are stored bytes to decode (batch_terms)
};

// An iterator over a range in a write transaction: a cursor of the
// transaction, which LMDB frees with it, used only on the worker while
// that transaction is the open one (as vonak_cur). The cursor is closed as
// soon as the range has ended.
struct vonak_txn_iter {
    MDB_cursor* cursor = nullptr;  // null once closed
    res_ref<vonak_txn> txn;
    unsigned char* bounds = nullptr;
    range_spec range;
    range_pos pos;  // the worker's
};

extern ErlNifResourceType* vonak_iter_res;
extern ErlNifResourceType* vonak_txn_iter_res;
template <> struct res_type<vonak_iter> { static ErlNifResourceType* get() { return vonak_iter_res; } };
template <> struct res_type<vonak_txn_iter> { static ErlNifResourceType* get() { return vonak_txn_iter_res; } };

// Opens (or, at an upgrade, takes over) the resource types of this unit;
// false when one could not be made.
bool iter_open_types(ErlNifEnv* env, ErlNifResourceFlags flags);

ERL_NIF_TERM vonak_iterator(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_iterator_next(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_iterator_close(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_txn_iterator(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_txn_iterator_next(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_get_many(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_ro_txn_get_many(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

#endif
