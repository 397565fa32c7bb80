// Per-scheduler read-only transactions for direct reads.
#include "vonak_readers.h"


namespace {

// Counts the slot before its transaction exists, so that threads claiming at once cannot pass the
// budget together. A failed exchange reloads n, and the loop checks it against the budget again.
bool claim_slot(vonak_readers* r)
{
    int n = r->held.load();
    while (n < r->budget)
        if (r->held.compare_exchange_weak(n, n + 1))
            return true;
    return false;
}

// Ends the transaction of an entry its caller made busy.
void end_entry(vonak_readers* r, reader_entry& en)
{
    mdb_txn_abort(en.txn);
    en.txn = nullptr;
    r->held.fetch_sub(1);
    // Stored last: once the entry reads empty, its owner may claim it and write txn.
    en.state.store(reader_state::empty);
}

}  // namespace

bool readers_init(vonak_readers* r, const thread_ids* ids, unsigned int max_readers)
{
    int count = ids->limit;
    r->entries = aligned_array<reader_entry>(count, &r->mem);
    if (!r->entries)
        return false;
    r->count = count;
    // The smaller of half the table and one per entry: 126 slots and 8 entries give 8, 10 slots
    // give 5. With 0 or 1 slots the budget is 0 and nothing is cached.
    r->budget = static_cast<int>(max_readers / 2) < count ? static_cast<int>(max_readers / 2) : count;
    return true;
}

void readers_close(vonak_readers* r)
{
    for (int i = 0; i < r->count; i++) {
        reader_entry& en = r->entries[i];
        // An idle entry's transaction is reset, not ended, so it still has to be aborted here.
        if (en.txn)
            mdb_txn_abort(en.txn);
        en.~reader_entry();
    }
    if (r->mem)
        enif_free(r->mem);
    r->mem = nullptr;
    r->entries = nullptr;
    r->count = 0;
}

int readers_evict(vonak_readers* r)
{
    int ended = 0;
    for (int i = 0; i < r->count && r->held.load() > 0; i++) {
        reader_entry& en = r->entries[i];
        reader_state s = reader_state::idle;
        // Passes over empty entries and those in use; winning the exchange keeps the owner off the
        // transaction while it is aborted.
        if (en.state.compare_exchange_strong(s, reader_state::busy)) {
            end_entry(r, en);
            ended++;
        }
    }
    return ended;
}

int reader_begin(vonak_readers* r, MDB_env* env, MDB_txn** out)
{
    int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, out);
    if (rc == MDB_READERS_FULL && readers_evict(r) > 0)
        rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, out);
    // Then the slots of dead processes.
    return rc == MDB_READERS_FULL ? begin_read_txn(env, out) : rc;
}

int read_txn::begin()
{
    if (tix_ >= 0 && tix_ < r_->count) {
        reader_entry& en = r_->entries[tix_];
        reader_state s = en.state.load();
        // A lost exchange leaves the evictor's state in s: empty lets the next branch refill the
        // entry, busy falls through to an uncached transaction.
        if (s == reader_state::idle && en.state.compare_exchange_strong(s, reader_state::busy)) {
            int rc = mdb_txn_renew(en.txn);
            if (rc) {
                end_entry(r_, en);
                return rc;
            }
            entry_ = &en;
            txn_ = en.txn;
            return 0;
        }
        // Empty, or ended by an evictor just now: a new one within the
        // budget, else a transaction of this read's own.
        if (s == reader_state::empty && claim_slot(r_)) {
            // A plain store is enough, since evictors only take idle entries.
            en.state.store(reader_state::busy);
            int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &en.txn);
            if (rc == 0) {
                entry_ = &en;
                txn_ = en.txn;
                return 0;
            }
            // Undoes the claim, then falls through to reader_begin, which can evict when the table
            // is full.
            en.txn = nullptr;
            r_->held.fetch_sub(1);
            en.state.store(reader_state::empty);
        }
    }
    return reader_begin(r_, env_, &txn_);
}

read_txn::~read_txn()
{
    if (entry_) {
        // Reset before the entry turns idle, because from then on an evictor may abort the
        // transaction.
        mdb_txn_reset(txn_);
        entry_->state.store(reader_state::idle);
    } else if (txn_) {
        mdb_txn_abort(txn_);
    }
}
