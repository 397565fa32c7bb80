// Group commit: the queued writes the worker finds waiting together are
// applied in one write transaction and committed once, then each is
// answered. Below the environments: it sees only the queue and LMDB's
// environment.
#ifndef VONAK_GROUP_H
#define VONAK_GROUP_H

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

// How long the worker waits, before a synced commit, for the writers of the
// last group to queue their next writes: see gather_writes. 64 processes
// writing one put at a time with default durability: 46,000 puts/s without
// the wait, 55,000-66,000 with 100 us, no better with 200 or 400 us.
constexpr std::chrono::microseconds group_gather_window{100};

// The group that first, just taken off the head of q, begins: first and the
// writes right behind it, in queue order, while they fit the bounds. The
// first operation that is not a write ends the group, so that it runs after
// the group's commit. With grouping off, first alone. Takes q's mutex.
op_list queue_take_group(vonak_queue* q, op_ptr first, bool grouping);

// True when waiting for more writes before a group is worth it: commits of
// an environment with these LMDB flags sync (300 us and more), and the last
// group had more than one write.
bool gather_worthwhile(unsigned int flags, unsigned last_group);

// Waits, spinning on q's length without its mutex, until want writes are
// queued, for at most group_gather_window, or until stop() holds. Writers
// that were answered together come back within tens of microseconds; a sync
// costs ten times that, so a short wait multiplies what each sync carries.
template <typename Stop>
void gather_writes(const vonak_queue* q, unsigned want, Stop stop)
{
    auto deadline = std::chrono::steady_clock::now() + group_gather_window;
    for (unsigned i = 1; q->length.load(std::memory_order_acquire) < want && !stop(); i++) {
        if (i % 32 == 0 && std::chrono::steady_clock::now() >= deadline)
            return;
        cpu_relax();
    }
}

// Runs a group on the worker in write transactions of env and answers every
// write in it exactly once: ok, its own failure, or the error of the commit
// (or the begin) that would have held it. Returns how many writes it held.
// No mutex may be held.
unsigned run_group(MDB_env* env, op_list group);

#endif
