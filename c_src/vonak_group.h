// Group commit: the queued writes the worker finds waiting together are
// applied in one write transaction and committed once, then each is answered.
#ifndef VONAK_GROUP_H
#define VONAK_GROUP_H

#include "vonak_env.h"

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
constexpr unsigned group_gather_us = 100;

// True when waiting for more writes before a group is worth it: its commit
// syncs (300 us and more), and the last group had more than one write.
bool gather_worthwhile(const vonak_env* e);

// Waits, spinning on q's length without its mutex, until the writes of the
// last group but the one taken are queued again, for at most
// group_gather_us, or a close is requested. On the worker, no mutex held.
void gather_writes(vonak_env* e, const vonak_queue* q);

// Runs a group taken off the general queue (linked through next, in queue
// order) on the worker and answers every write in it exactly once: ok, its
// own failure, or the error of the commit that would have held it. Frees
// the operations. No mutex may be held.
void run_group(vonak_env* e, vonak_op* group);

#endif
