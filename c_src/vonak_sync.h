// Threads and their synchronisation: the mutex guard, the index of each
// scheduler thread, counts kept per thread, and the drain gate built on
// them. Includes no other header of the library.
#ifndef VONAK_SYNC_H
#define VONAK_SYNC_H

#include <erl_nif.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

// Holding of an ErlNifMutex for a scope. unlock() and lock() let go and take
// it again inside the scope; wait() is enif_cond_wait on it. Every mutex of
// the library is taken through this type.
class mutex_guard {
public:
    explicit mutex_guard(ErlNifMutex* m) : m_(m) { lock(); }
    ~mutex_guard()
    {
        if (held_)
            enif_mutex_unlock(m_);
    }
    mutex_guard(const mutex_guard&) = delete;
    mutex_guard& operator=(const mutex_guard&) = delete;

    void lock()
    {
        enif_mutex_lock(m_);
        held_ = true;
    }
    void unlock()
    {
        held_ = false;
        enif_mutex_unlock(m_);
    }
    void wait(ErlNifCond* c) { enif_cond_wait(c, m_); }

private:
    ErlNifMutex* m_;
    bool held_ = false;
};

// A pause for a spinning thread.
void cpu_relax();

// The cache line that counts and caches per thread are aligned to.
constexpr size_t cache_line = 64;

// --- thread indexes -------------------------------------------------------------

// The indexes of the normal scheduler threads, shared by every instance of
// the library through the module's private data: a thread has one index
// whichever instance it runs.
struct thread_ids {
    ErlNifTSDKey key;
    std::atomic<int> next{0};
    int limit = 0;  // the VM's normal scheduler threads
};

// Null when out of memory.
thread_ids* thread_ids_create();
void thread_ids_destroy(thread_ids* ids);

// The calling thread's index, 0 to limit - 1, or -1 for a thread other
// than a normal scheduler (those share what they use). One look-up of
// thread-specific data; a call that needs it several times asks once.
int thread_index(thread_ids* ids);

// n default-made elements, each on a cache line of its own (T is aligned to
// one), in one allocation; *mem is what to free. Null when out of memory.
template <typename T>
T* aligned_array(int n, void** mem)
{
    static_assert(alignof(T) == cache_line, "one element per cache line");
    *mem = enif_alloc(sizeof(T) * (n + 1));
    if (!*mem)
        return nullptr;
    auto base = reinterpret_cast<uintptr_t>(*mem);
    auto* a = reinterpret_cast<T*>((base + alignof(T) - 1) & ~static_cast<uintptr_t>(alignof(T) - 1));
    for (int i = 0; i < n; i++)
        new (&a[i]) T();
    return a;
}

// --- counts per thread --------------------------------------------------------------

struct alignas(cache_line) thread_count {
    std::atomic<int> n{0};
};

// Counts of calls in flight, one per normal scheduler thread and one that
// every other thread shares, so that calls on different schedulers raise
// and lower them without sharing a cache line.
struct thread_counts {
    thread_count* slots = nullptr;  // n of them, aligned in mem
    int n = 0;
    void* mem = nullptr;
};

bool thread_counts_init(thread_counts* c, const thread_ids* ids);
void thread_counts_free(thread_counts* c);
// The count of the thread of index tix (thread_index).
inline thread_count& count_of(thread_counts* c, int tix)
{
    return c->slots[tix >= 0 && tix < c->n - 1 ? tix : c->n - 1];
}
bool thread_counts_busy(const thread_counts* c);

// --- the drain gate -----------------------------------------------------------------
//
// A gate that calls pass and a drainer empties: the close of an
// environment waits out its direct calls, and the pause of a shared LMDB
// environment waits out every call that reads its map. The rule, for both
// uses (model/gate.pml):
//   - A call raises its thread's count, then tests the state; it is in
//     only when the state is open (0). One that finds it otherwise lowers
//     its count again, and the user decides what it answers or waits for.
//   - A drainer sets the state, then waits until every count is 0.
//     Both orders are sequentially consistent, so a call that found the
//     gate open is counted in the drainer's sum.
//   - While the state is not open, every call that lowers its count
//     broadcasts on cond under lock, which the drainer sums the counts
//     under; the drainer sums them again.
// lock is a leaf: nothing is taken inside it, and it is taken with any
// lock of the library held but none inside it. The state's other values
// belong to the user (State{} is open); who may change it, and under what,
// is the user's rule.
template <typename State>
struct drain_gate {
    thread_counts counts;
    std::atomic<State> state{State{}};
    ErlNifMutex* lock = nullptr;
    ErlNifCond* cond = nullptr;  // with lock: the counts emptied, or the state changed
};

template <typename State>
bool gate_init(drain_gate<State>* g, const thread_ids* ids, const char* name)
{
    g->lock = enif_mutex_create(const_cast<char*>(name));
    g->cond = enif_cond_create(const_cast<char*>(name));
    return g->lock && g->cond && thread_counts_init(&g->counts, ids);
}

template <typename State>
void gate_free(drain_gate<State>* g)
{
    if (g->cond)
        enif_cond_destroy(g->cond);
    if (g->lock)
        enif_mutex_destroy(g->lock);
    g->cond = nullptr;
    g->lock = nullptr;
    thread_counts_free(&g->counts);
}

// Counts the call of thread tix out; while the state is not open, wakes
// the drainer.
template <typename State>
void gate_leave(drain_gate<State>* g, int tix)
{
    count_of(&g->counts, tix).n.fetch_sub(1);
    if (g->state.load() != State{}) {
        mutex_guard m(g->lock);
        enif_cond_broadcast(g->cond);
    }
}

// Counts the call of thread tix in and answers the state it found: open,
// and the call is in; anything else, and it is counted out again.
template <typename State>
State gate_try_enter(drain_gate<State>* g, int tix)
{
    count_of(&g->counts, tix).n.fetch_add(1);
    State s = g->state.load();
    if (s != State{})
        gate_leave(g, tix);
    return s;
}

// Waits until no call is in. The state is not open. The caller holds no
// count of its own in the gate.
template <typename State>
void gate_drain(drain_gate<State>* g)
{
    mutex_guard m(g->lock);
    while (thread_counts_busy(&g->counts))
        m.wait(g->cond);
}

// Sets the state under lock and wakes whoever waits on cond for it.
template <typename State>
void gate_set(drain_gate<State>* g, State s)
{
    mutex_guard m(g->lock);
    g->state.store(s);
    enif_cond_broadcast(g->cond);
}

// A pause: waits while another pauser holds the state at s; then, if the
// state is open, sets it to s and drains. Answers the state found: open
// when the pause is taken (gate_set(g, State{}) ends it), any other value
// when it is not.
template <typename State>
State gate_pause(drain_gate<State>* g, State s)
{
    mutex_guard m(g->lock);
    State found;
    while ((found = g->state.load()) == s)
        m.wait(g->cond);
    if (found != State{})
        return found;
    g->state.store(s);
    while (thread_counts_busy(&g->counts))
        m.wait(g->cond);
    return found;
}

// For a call that found the state paused: waits until it is no longer
// paused, and answers what it is then.
template <typename State>
State gate_wait_out(drain_gate<State>* g, State paused)
{
    mutex_guard m(g->lock);
    State s;
    while ((s = g->state.load()) == paused)
        m.wait(g->cond);
    return s;
}

#endif
