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
// again in a new one, which then ends with that write. Nested transactions would avoid the replay but
// cost every write a child transaction (a 2 MB dirty list each: 1.3 to 3.3
// us more per put in groups of 64 to 4096, measured), and LMDB refuses them
// on an environment opened with MDB_WRITEMAP; a replay costs only when a
// write fails, and at most once per failed write.
#include "vonak_group.h"

#include <chrono>

namespace {

// Applies the writes from first up to end (null: the whole list) in one
// transaction, skipping those that failed already; returns the end of the
// writes the transaction holds. On a failure that leaves the transaction
// unusable, or part of the write in it, returns with the transaction
// aborted and *again set.
vonak_op* apply_writes(MDB_txn* txn, vonak_op* first, vonak_op* end, bool* again)
{
    *again = false;
    for (vonak_op* op = first; op != end; op = op->next) {
        if (op->state == write_state::failed)
            continue;
        unsigned at = 0;
        int rc = op->write->apply(txn, op, &at);
        if (rc == 0) {
            op->state = write_state::applied;
            continue;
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

// Answers the writes from first up to end and frees them: an applied write
// with ok, or with the commit's error (commit_rc) if it failed; a failed
// write with its own failure.
void answer_writes(vonak_op* first, vonak_op* end, int commit_rc)
{
    while (first != end) {
        vonak_op* next = first->next;
        ERL_NIF_TERM result;
        if (first->state == write_state::failed)
            result = first->write->failure(first, first->rc, first->at);
        else if (commit_rc)
            result = __strerror_term(first->msg_env, commit_rc);
        else
            result = ATOM_OK;
        op_reply(first, result);
        op_free(first);
        first = next;
    }
}

}  // namespace

bool gather_worthwhile(const vonak_env* e)
{
    bool synced = !(e->flags & MDB_NOSYNC) && !((e->flags & MDB_WRITEMAP) && (e->flags & MDB_MAPASYNC));
    return synced && e->last_group > 1;
}

void gather_writes(vonak_env* e, const vonak_queue* q)
{
    // Writers that were answered together come back within tens of
    // microseconds; a sync costs ten times that, so a short wait for them
    // multiplies what each sync carries.
    unsigned want = e->last_group - 1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(group_gather_us);
    for (unsigned i = 1; q->length.load(std::memory_order_acquire) < want && e->closing.load() == 0; i++) {
        if (i % 32 == 0 && std::chrono::steady_clock::now() >= deadline)
            return;
        cpu_relax();
    }
}

void run_group(vonak_env* e, vonak_op* group)
{
    unsigned count = 0;
    for (vonak_op* op = group; op; op = op->next)
        count++;
    e->last_group = count;
    vonak_op* first = group;
    while (first) {
        vonak_op* end = nullptr;
        int rc;
        for (;;) {
            txn_guard txn;
            rc = txn.begin(e->mdb_env, 0);
            if (rc)
                break;
            bool again;
            end = apply_writes(txn.get(), first, end, &again);
            if (again) {
                txn.abort();
                continue;
            }
            rc = txn.commit();
            break;
        }
        // A transaction that did not begin holds none of them: each write not
        // yet failed on its own is answered with that error.
        answer_writes(first, end, rc);
        first = end;
    }
}
