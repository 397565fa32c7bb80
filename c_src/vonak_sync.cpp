// Thread indexes and counts per thread.
#include "vonak_sync.h"

// Gives each normal scheduler thread a lasting index and keeps call counts in one slot per index,
// plus a last slot for all other threads. thread_ids_create comes first, because
// thread_counts_init sizes its array from the limit read there. The drain gate then polls the
// slots through thread_counts_busy.
void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

thread_ids* thread_ids_create()
{
    void* mem = enif_alloc(sizeof(thread_ids));
    if (!mem)
        return nullptr;
    auto* ids = new (mem) thread_ids();
    if (enif_tsd_key_create(const_cast<char*>("vonak_threads"), &ids->key) != 0) {
        ids->~thread_ids();
        enif_free(ids);
        return nullptr;
    }
    ErlNifSysInfo info;
    enif_system_info(&info, sizeof info);
    ids->limit = info.scheduler_threads;
    return ids;
}

void thread_ids_destroy(thread_ids* ids)
{
    enif_tsd_key_destroy(ids->key);
    ids->~thread_ids();
    enif_free(ids);
}

// The thread's value under the key: null before its first call, 1 for
// none, index + 2 otherwise.
int thread_index(thread_ids* ids)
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

bool thread_counts_init(thread_counts* c, const thread_ids* ids)
{
    // With 8 schedulers this makes 9 slots: 0 to 7 by index, and slot 8 for index -1.
    int n = ids->limit + 1;
    c->slots = aligned_array<thread_count>(n, &c->mem);
    if (!c->slots)
        return false;
    c->n = n;
    return true;
}

void thread_counts_free(thread_counts* c)
{
    // mem is the allocation itself; slots is rounded up inside it and must not be freed.
    if (c->mem)
        enif_free(c->mem);
    c->mem = nullptr;
    c->slots = nullptr;
    c->n = 0;
}

// Reads the slots one by one, not as a snapshot, so a false answer stays meaningful only once the
// gate's state turns new calls away.
bool thread_counts_busy(const thread_counts* c)
{
    for (int i = 0; i < c->n; i++)
        if (c->slots[i].n.load() != 0)
            return true;
    return false;
}
