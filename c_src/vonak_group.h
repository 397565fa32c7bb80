// Group commit: the queued writes the worker finds waiting together are
// applied in one write transaction and committed once, then each is answered.
#ifndef VONAK_GROUP_H
#define VONAK_GROUP_H

#include "vonak_env.h"

// The bounds of a group, so that the writer lock is never held long and the
// reads and transactions queued behind a run of writes get their turn: at
// most group_max_parts puts and deletes, and group_max_bytes of keys and
// values. A write larger than either still runs, as a group of its own.
constexpr unsigned group_max_parts = 1024;
constexpr size_t group_max_bytes = 4u << 20;

// Runs a group taken off the general queue (linked through next, in queue
// order) on the worker and answers every write in it exactly once: ok, its
// own failure, or the error of the commit that would have held it. Frees
// the operations. No mutex may be held.
void run_group(vonak_env* e, vonak_op* group);

#endif
