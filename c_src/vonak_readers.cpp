// Per-scheduler read-only transactions for direct reads.
#include "vonak_readers.h"

#include <cstdint>

// The thread's value under the key: null before its first call, 1 for
// none, index + 2 otherwise.
int thread_index(reader_ids* ids)
{
    auto v = reinterpret_cast<intptr_t>(enif_tsd_get(ids->key));
    if (v)
        return static_cast<int>(v - 2);
    int idx = -1;
    if (enif_thread_type() == ERL_NIF_THR_NORMAL_SCHEDULER) {
        idx = ids->next.fetch_add(1);
        if (idx >= ids->limit)
            idx = -1;
    }
    enif_tsd_set(ids->key, reinterpret_cast<void*>(static_cast<intptr_t>(idx + 2)));
    return idx;
}

namespace {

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
    en.state.store(reader_state::empty);
}

}  // namespace

reader_ids* reader_ids_create()
{
    void* mem = enif_alloc(sizeof(reader_ids));
    if (!mem)
        return nullptr;
    auto* ids = new (mem) reader_ids();
    if (enif_tsd_key_create(const_cast<char*>("vonak_readers"), &ids->key) != 0) {
        ids->~reader_ids();
        enif_free(ids);
        return nullptr;
    }
    ErlNifSysInfo info;
    enif_system_info(&info, sizeof info);
    ids->limit = info.scheduler_threads;
    return ids;
}

void reader_ids_destroy(reader_ids* ids)
{
    enif_tsd_key_destroy(ids->key);
    ids->~reader_ids();
    enif_free(ids);
}

namespace {

// n default-made elements, each on its own cache line (T is aligned to
// one), in one allocation; *mem is what to free. Null when out of memory.
template <typename T>
T* aligned_array(int n, void** mem)
{
    *mem = enif_alloc(sizeof(T) * (n + 1));
    if (!*mem)
        return nullptr;
    auto base = reinterpret_cast<uintptr_t>(*mem);
    auto* a = reinterpret_cast<T*>((base + alignof(T) - 1) & ~static_cast<uintptr_t>(alignof(T) - 1));
    for (int i = 0; i < n; i++)
        new (&a[i]) T();
    return a;
}

}  // namespace

bool thread_counts_init(thread_counts* c, reader_ids* ids)
{
    int n = ids->limit + 1;
    c->slots = aligned_array<gate_count>(n, &c->mem);
    if (!c->slots)
        return false;
    c->n = n;
    c->ids = ids;
    return true;
}

void thread_counts_free(thread_counts* c)
{
    if (c->mem)
        enif_free(c->mem);
    c->mem = nullptr;
    c->slots = nullptr;
    c->n = 0;
}

gate_count& thread_count(thread_counts* c)
{
    int idx = thread_index(c->ids);
    return c->slots[idx >= 0 && idx < c->n - 1 ? idx : c->n - 1];
}

bool thread_counts_busy(const thread_counts* c)
{
    for (int i = 0; i < c->n; i++)
        if (c->slots[i].n.load() != 0)
            return true;
    return false;
}

bool readers_init(vonak_readers* r, reader_ids* ids, unsigned int max_readers)
{
    int count = ids->limit;
    r->entries = aligned_array<reader_entry>(count, &r->mem);
    if (!r->entries)
        return false;
    r->count = count;
    r->budget = static_cast<int>(max_readers / 2) < count ? static_cast<int>(max_readers / 2) : count;
    r->ids = ids;
    return true;
}

void readers_close(vonak_readers* r)
{
    for (int i = 0; i < r->count; i++) {
        reader_entry& en = r->entries[i];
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
    int idx = thread_index(r_->ids);
    if (idx >= 0 && idx < r_->count) {
        reader_entry& en = r_->entries[idx];
        reader_state s = en.state.load();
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
            en.state.store(reader_state::busy);
            int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &en.txn);
            if (rc == 0) {
                entry_ = &en;
                txn_ = en.txn;
                return 0;
            }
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
        mdb_txn_reset(txn_);
        entry_->state.store(reader_state::idle);
    } else if (txn_) {
        mdb_txn_abort(txn_);
    }
}
