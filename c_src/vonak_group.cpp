// Group commit on the worker.
//
// A group is applied in one write transaction. A write that fails on its own
// must leave the others applied and must not be half-applied itself. Some
// failures leave the transaction exactly as it was (the write kind says
// which: a first part that fails LMDB's size checks, or a put_new or an
// append refused before LMDB touches a page): that write is only marked
// failed. Any other failure may have applied part of the write, touched
// pages or broken the transaction (MDB_MAP_FULL marks it failed): the
// transaction is aborted and the writes before the failed one are applied
// again in a new one, which then ends with that write. Nested transactions
// would avoid the replay but cost every write a child transaction (a 2 MB
// dirty list each: 1.3 to 3.3 us more per put in groups of 64 to 4096,
// measured), and LMDB refuses them on an environment opened with
// MDB_WRITEMAP; a replay costs only when a write fails, and at most once
// per failed write.
#include "vonak_group.h"

#include "vonak_subs.h"

namespace {

// Applies the writes from first up to end (null: the whole list) in one
// transaction, skipping those that failed already; returns the end of the
// writes the transaction holds. On a failure that leaves the transaction
// unusable, or part of the write in it, returns at once with *again set:
// the caller aborts and applies the writes before the failed one again.
// With may_grow, a write that finds the map full is not marked: *full is
// set too, and the caller may grow the map and try the same writes again.
vonak_op* apply_writes(MDB_txn* txn, vonak_op* first, vonak_op* end, bool may_grow, bool* again, bool* full)
{
    *again = false;
    *full = false;
    for (vonak_op* op = first; op != end; op = op->next) {
        if (op->state == write_state::failed)
            continue;
        unsigned at = 0;
        int rc = op->write->apply(txn, op, &at);
        if (rc == 0) {
            op->state = write_state::applied;
            continue;
        }
        if (rc == MDB_MAP_FULL && may_grow) {
            *again = true;
            *full = true;
            return end;
        }
        op->state = write_state::failed;
        op->rc = rc;
        op->at = at;
        if (!op->write->untouched(op, rc, at)) {
            *again = true;
            return op->next;
        }
    }
    return end;
}

// Answers the writes at the front of group up to end and frees them: a
// write that failed on its own with its failure, any other with ok, or with
// the error of rc when the transaction that held it did not commit. Those
// answered ok raise *committed.
void answer_writes(op_list* group, const vonak_op* end, int rc, unsigned* committed)
{
    while (group->front() != end) {
        op_ptr op = group->pop_front();
        *committed += rc == 0 && op->state != write_state::failed;
        op_reply(op.get(), op->write->answer(op.get(), rc));
    }
}

}  // namespace

op_list queue_take_group(vonak_queue* q, op_ptr first, bool grouping)
{
    op_list group;
    unsigned parts = first->parts;
    size_t bytes = first->bytes;
    group.push_back(std::move(first));
    if (!grouping)
        return group;
    mutex_guard g(q->mutex);
    while (vonak_op* op = q->head) {
        if (!op->write || parts + op->parts > group_max_parts || bytes + op->bytes > group_max_bytes)
            break;
        parts += op->parts;
        bytes += op->bytes;
        group.push_back(queue_take_locked(q));
    }
    return group;
}

bool gather_worthwhile(unsigned int flags, unsigned last_group)
{
    bool synced = !(flags & MDB_NOSYNC) && !((flags & MDB_WRITEMAP) && (flags & MDB_MAPASYNC));
    return synced && last_group > 1;
}

unsigned run_group(MDB_env* env, op_list group, const group_recovery& recovery, unsigned* committed)
{
    unsigned count = 0;
    for (vonak_op* op = group.front(); op; op = op->next)
        count++;
    bool stop = false;
    while (vonak_op* first = group.front()) {
        vonak_op* end = nullptr;
        int rc = 0;
        // Recovery is asked at most once for each transaction of the group.
        bool may_recover = recovery.recover != nullptr;
        while (!stop) {
            txn_guard txn;
            rc = txn.begin(env, 0);
            bool full = false;
            if (rc == 0) {
                bool again;
                vonak_op* held = apply_writes(txn.get(), first, end, may_recover, &again, &full);
                if (full) {
                    txn.abort();
                    rc = MDB_MAP_FULL;
                } else {
                    end = held;
                    if (again) {
                        txn.abort();
                        continue;
                    }
                    if ((rc = txn.commit()) == 0)
                        subs_committed(nullptr);
                    if (rc != MDB_MAP_FULL)
                        break;
                }
            }
            if (!may_recover)
                break;
            may_recover = false;
            int answer = recovery.recover(recovery.ctx, rc, &stop);
            if (stop)
                rc = answer;
            // A write that met the full map is tried once more, grown or
            // not: without growth it fails on its own and the writes
            // before it commit.
            else if (answer == 0 || full)
                continue;
            break;
        }
        // A transaction that did not begin holds none of them: each write not
        // failed on its own is answered with that error; so is every write
        // left once the group stops.
        answer_writes(&group, stop ? nullptr : end, rc, committed);
    }
    return count;
}
