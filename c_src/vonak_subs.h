// Change subscriptions: processes told of the committed changes of a
// database, or of a range or prefix of its keys.
//
// A write transaction notes each change it makes (subs_note) on the thread
// that runs it, in a log of that thread: every write transaction begins,
// runs and commits on one thread (a scheduler for a direct write, the
// environment's worker otherwise), and write_txn_serial (vonak_mdb.h) tells
// the log of one transaction from that of the one before, which may have
// aborted. Once a commit has succeeded, before the writer record is given
// back, subs_committed sends each subscriber whose range a change touched
// one message, {vonak_change, Sub, Changes}, in commit order: the writer
// record orders the commits of a file, and the sends of one commit are
// made before the next can begin.
//
// The bound: a subscriber has at most subs_max_unread messages unread. A
// message counts as unread while the subscriber holds its keys and values
// (binaries of one block per message, whose release counts it read), so a
// process that reads its mailbox and lets go of what it read never reaches
// it; the commit that would pass it sends {vonak_change, Sub, overflow}
// instead and ends the subscription. A commit never waits for a
// subscriber.
//
// With no subscription in the VM, a write costs one load of subs_live at
// its commit and one in each call that applies its parts (apply_parts),
// besides write_txn_serial's increment at its begin. A subscription made
// while a transaction is under way hears the changes it makes from then
// on.
//
// Locking: subs_lock guards the list of subscriptions and each one's
// state. A leaf: taken inside the writer record by subs_committed and
// alone elsewhere; nothing is taken inside it, no resource is released
// under it (the ends collect what they release and release it after), and
// the sends made under it never wait. Model: model/subs.pml.
#ifndef VONAK_SUBS_H
#define VONAK_SUBS_H

#include "vonak_mdb.h"
#include "vonak_terms.h"

#include <atomic>

// Unread messages past which a subscriber is dropped with overflow.
constexpr int subs_max_unread = 10000;

// Subscriptions in the VM; read without lock by every commit.
extern std::atomic<int> subs_live;

// What a change did.
enum class change_kind : uint8_t {
    put,           // key (and value)
    del,           // key
    delete_range,  // keys from key up to value, left out
    delete_prefix, // keys that begin with key
    drop,          // every key of the database
    db_delete,     // the database itself
};

// Where a change was made: the LMDB environment (an opaque key), and the
// database's slot and generation.
struct change_db {
    const void* lmdb;
    MDB_dbi dbi;
    uint32_t gen;
};

// Notes a change of the write transaction running on this thread. The
// bytes are copied. Only while subs_live.
void subs_note_change(const change_db& db, change_kind kind, const MDB_val* key, const MDB_val* value);

inline void subs_note(const change_db& db, change_kind kind, const MDB_val* key = nullptr, const MDB_val* value = nullptr)
{
    if (subs_live.load(std::memory_order_relaxed))
        subs_note_change(db, kind, key, value);
}

// The write transaction of this thread has committed: its changes are sent.
// caller: the calling process's env on a scheduler thread, null on a
// thread of the library. With the writer record held.
void subs_publish(ErlNifEnv* caller);

inline void subs_committed(ErlNifEnv* caller)
{
    if (subs_live.load(std::memory_order_relaxed))
        subs_publish(caller);
}

// A subscription of the calling process to db, from environment handle
// env_id, admitted by its close gate (env_use): the close ends the
// handle's subscriptions once the gate has drained, so none made before
// outlives it. start and stop (stop left out) bound the keys, prefix is
// what they begin with; each may be null. Answers {ok, Sub} (an ended Sub
// for a process that is gone already) or the error term of ENOMEM.
struct subs_spec {
    change_db db;
    uint64_t env_id;
    const MDB_val* start;
    const MDB_val* stop;
    const MDB_val* prefix;
    bool values;
};
ERL_NIF_TERM subs_add(ErlNifEnv* env, const subs_spec& spec);

// Ends the subscriptions made through environment handle env_id: each is
// sent {vonak_change, Sub, closed}. With no mutex held; caller as above.
void subs_end_env(ErlNifEnv* caller, uint64_t env_id);

// Forgets the change noted last: a cursor delete noted before it ran, which
// then failed.
void subs_forget_last();

// The log of this thread's transactions, freed (a thread that ends).
void subs_thread_end();

// Load (and upgrade) and unload of each instance of the library: the
// resource types, and the lock, made by the first and destroyed by the last.
bool subs_init(ErlNifEnv* env, ErlNifResourceFlags flags);
void subs_fini();

ERL_NIF_TERM vonak_unsubscribe(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

#endif
