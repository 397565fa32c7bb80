// Group commit: the queued writes the worker finds waiting together are
// applied in one write transaction and committed once, then each is
// answered. Below the environments: it sees only the queue and LMDB's
// environment.
#ifndef VONAK_GROUP_H
#define VONAK_GROUP_H

#include "vonak_mdb.h"
#include "vonak_op.h"

// The bounds of a group, so that the writer lock is never held long and the
// reads and transactions queued behind a run of writes get their turn: at
// most group_max_parts puts and deletes, and group_max_bytes of keys and
// values. A write larger than either still runs, as a group of its own.
// Measured with 8 processes keeping 256 overwrites each in flight on 100,000
// keys (no_sync): 172,000, 176,000 and 196,000 puts/s with bounds of 256,
// 1024 and 4096 (the last never filled), within the machine's noise, while
// a group of 1024 already holds the writer lock for about 5 ms.
constexpr unsigned group_max_parts = 1024;
constexpr size_t group_max_bytes = 4u << 20;

// How long the worker waits at most, before a synced commit, for more
// writes, and how long a pause in their arrival ends the wait: see
// gather_writes. 64 processes each writing 20 puts one at a time with
// default durability shared a commit 34 at a time with no wait or with a
// wait for the last group's size (the writers settle into two turns), 41-49
// with a pause of 10 us, 45-53 with 20 us and 47-53 with 40 us (at best 64).
constexpr std::chrono::microseconds group_gather_window{200};
constexpr std::chrono::microseconds group_gather_quiet{20};

// The group that first, just taken off the head of q, begins: first and the
// writes right behind it, in queue order, while they fit the bounds. The
// first operation that is not a write ends the group, so that it runs after
// the group's commit. With grouping off, first alone. Takes q's mutex.
op_list queue_take_group(vonak_queue* q, op_ptr first, bool grouping);

// True when waiting for more writes before a group is worth it: commits of
// an environment with these LMDB flags sync (300 us and more), and the last
// group had more than one write.
bool gather_worthwhile(unsigned int flags, unsigned last_group);

// Waits, spinning on q's length without its mutex, while writes keep
// arriving: until none has come for group_gather_quiet, at most
// group_gather_window, or until stop() holds. Writers answered together come
// back within tens of microseconds, and a sync costs ten times that, so a
// short wait multiplies what each sync carries. Waiting for a pause rather
// than for the last group's size lets writers that took turns in two
// groups (one queued while the other was being committed) join in one.
template <typename Stop>
void gather_writes(const vonak_queue* q, Stop stop)
{
    auto now = std::chrono::steady_clock::now();
    auto deadline = now + group_gather_window;
    auto quiet_until = now + group_gather_quiet;
    unsigned seen = q->length.load(std::memory_order_acquire);
    while (!stop()) {
        for (int i = 0; i < 32; i++)
            cpu_relax();
        now = std::chrono::steady_clock::now();
        unsigned n = q->length.load(std::memory_order_acquire);
        if (n != seen) {
            seen = n;
            quiet_until = now + group_gather_quiet;
        }
        if (now >= quiet_until || now >= deadline)
            return;
    }
}

// How a group recovers when one of its transactions fails with rc: at its
// begin (MDB_MAP_RESIZED: another process grew the map), at a write that
// met a full map, or at its commit. recover(ctx, rc, &stop) runs with no
// transaction of the group open and answers 0 when the same writes may be
// tried once more (the map changed), or the code to answer them with; with
// *stop set no LMDB call may follow, and every write left is answered with
// that code. A null recover leaves the map as it is.
struct group_recovery {
    int (*recover)(void* ctx, int rc, bool* stop);
    void* ctx;
};

// Runs a group on the worker in write transactions of env and answers every
// write in it exactly once: ok, its own failure, or the error of the commit
// (or the begin) that would have held it. A transaction that meets a full
// map (at a write or at its commit) is aborted, recovery asked once, and the
// same writes tried again. Returns how many writes it held. No mutex may be
// held.
unsigned run_group(MDB_env* env, op_list group, const group_recovery& recovery);

#endif
