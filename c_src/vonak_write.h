// Writes. Every put, delete and drop, alone or in a batch, direct, queued
// or inside a held transaction, is a list of parts (write_part): read by
// one parser, applied by one function and answered by one rule. A direct
// write takes one route (write_here); a queued one is one kind of
// operation in the worker's groups (vonak_group.h).
//
// Direct writes and the writer. A direct write runs on the calling
// scheduler only when it cannot take long there, and otherwise hands its
// write to the environment's worker: the NIF answers Ref, and the caller
// waits for {vonak, Ref, Result} in a receive, where it can be killed or
// time out and nothing is parked. No scheduler thread, normal or dirty,
// ever waits for the writer (vonak_lmdb.h): a transaction held across
// calls, or another OS process's writer, stalls only the calls that need
// the writer, never the VM (model/writer.pml).
#ifndef VONAK_WRITE_H
#define VONAK_WRITE_H

#include "vonak_dbi.h"

// The largest direct write that may run on a normal scheduler: key and
// value bytes of its parts, and their count. Past them the copying and the
// pages the commit writes may take a good part of a millisecond.
constexpr size_t fast_write_bytes = 64 * 1024;
constexpr unsigned fast_write_parts = 64;

// The most entries a range delete deletes on a normal scheduler; one with
// more gives up there, its transaction aborted, and runs on the worker.
// 512 entries of 100-byte values took 100 us (150 us at most) with their
// commit, rebalancing included, and an abort of as many no more.
constexpr uint64_t direct_range_entries = 512;

// The kinds of a part. The last five are single writes that also answer
// what they found (write_out): replace puts and answers the value it
// replaced, pop deletes and answers the value, put_if puts only over the
// value it expects (else answers the value there), del_range deletes the
// keys from key up to value (left out), del_prefix those that begin with
// key, and both answer the entries deleted.
enum class part_kind : uint8_t { put, put_new, del, del_value, drop, replace, pop, put_if, del_range, del_prefix };

// One write. The database is copied in as its slot, the slot's generation
// and whether it is the unnamed one, so that a queued write holds no
// reference on the Dbi: only on the environment. key, value and expected
// (put_if's) point into the call's binaries (key_term, value_term and
// expected_term; 0 for an iolist's bytes) until write_op copies them into
// the operation.
struct write_part {
    part_kind kind;
    bool named;
    unsigned int flags;  // mdb_put flags of a put
    MDB_dbi dbi;
    uint32_t gen;
    MDB_val key;
    MDB_val value;
    MDB_val expected;
    ERL_NIF_TERM key_term;
    ERL_NIF_TERM value_term;
    ERL_NIF_TERM expected_term;
};

// What a part of the last five kinds found, for its answer: the value (a
// binary made in env; 0 for none) and the entries a range delete deleted.
// direct: the part runs on a normal scheduler, where a range delete of
// more than direct_range_entries entries gives up (the write then goes to
// the worker).
struct write_out {
    ErlNifEnv* env = nullptr;
    ERL_NIF_TERM found = 0;
    uint64_t count = 0;
    bool direct = false;
};

// How a write is answered: alone, as put/3, put_new/3, delete/2,3 and
// drop/1 answer (ok, exists, not_found or the error term), or as a batch,
// as write/2 does (ok, or {error, {N, Reason}} for the part N that failed,
// 1-based). Deleting what is not there fails only alone, with not_found.
enum class write_shape : uint8_t { single, batch };

// The argument record of a queued write: its shape and its parts, on the
// LMDB environment whose slots they name.
struct write_args {
    vonak_lmdb* lmdb;
    write_shape shape;
    unsigned n;
    write_out out;  // found in the operation's hold_env, for the worker's answer
    write_part parts[1];  // n of them
};

// Reads the n elements of the batch list into parts; false for a list that
// is not a batch on e (an element of another form, a Dbi of another
// environment, a key or value that is not a binary).
bool parse_writes(ErlNifEnv* env, ERL_NIF_TERM list, const vonak_env* e, write_part* parts);

// One part of kind on the Dbi term dbi with the binary terms key and value
// (0 for a part without them); false for a bad argument.
bool read_part(ErlNifEnv* env, part_kind kind, ERL_NIF_TERM dbi, ERL_NIF_TERM key, ERL_NIF_TERM value, vonak_dbi** d,
               write_part* p);

// The parts of a batch list, read for a call and freed with it.
class write_list {
public:
    write_list() = default;
    ~write_list();
    write_list(const write_list&) = delete;
    write_list& operator=(const write_list&) = delete;
    // True when list is a batch on e; else *refused is badarg (a list that
    // is not one) or the error term of ENOMEM.
    bool read(ErlNifEnv* env, ERL_NIF_TERM list, const vonak_env* e, ERL_NIF_TERM* refused);
    const write_part* get() const { return parts_; }
    unsigned size() const { return n_; }

private:
    write_part* parts_ = nullptr;
    unsigned n_ = 0;
};

// A queued write of the n parts on e's worker, copied into the operation:
// an operation with handler (null for one of a group), keeping e and also
// extra when given (a transaction handle). Null when out of memory.
op_ptr write_op(ErlNifEnv* env, ERL_NIF_TERM ref, vonak_env* e, write_shape shape, const write_part* parts, unsigned n,
                vonak_handler handler, void* extra = nullptr);

// Applies the n parts in txn, a write transaction of l, in order: 0, or
// the code of the first that failed, with *at its position. Each tests its
// database's generation, which cannot move in a write transaction: a
// delete holds the writer lock. A part of the last five kinds needs out.
int apply_parts(const vonak_lmdb* l, MDB_txn* txn, const write_part* parts, unsigned n, write_shape shape,
                unsigned* at, write_out* out = nullptr);

// The answer of a write, built in env: of the part at that failed with rc
// when own is set, else of the transaction's outcome rc; with what out
// holds (its found in env) for a part of the last five kinds.
ERL_NIF_TERM write_answer(ErlNifEnv* env, write_shape shape, const write_part* parts, int rc, unsigned at, bool own,
                          const write_out* out = nullptr);

ERL_NIF_TERM vonak_put(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_put_new(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_delete(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_drop(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_write(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_async_put(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_async_write(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_replace(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_pop(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_put_if(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_delete_range(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

#endif
