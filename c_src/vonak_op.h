// Queued operations: the record, its one owner, the typed builder, and the
// queue a worker waits on.
#ifndef VONAK_OP_H
#define VONAK_OP_H

#include "vonak_terms.h"

#include <atomic>
#include <chrono>
#include <type_traits>
#include <utility>

struct vonak_op;

// Runs on the worker with no mutex held. Sends exactly one reply and returns
// the write transaction that stays open on the worker, or null. A handler
// that begins a write transaction takes the LMDB environment's writer
// record first (vonak_lmdb.h); one that returns its transaction open keeps
// the record, and the worker gives it when that transaction ends.
typedef MDB_txn* (*vonak_handler)(MDB_txn* txn, vonak_op* op);

// A queued write that may share its commit with the writes queued beside it
// (vonak_group.h); it has no handler. apply writes it in txn and returns 0
// or the LMDB code of its failure, with *at the 0-based position of the
// part that failed; untouched tells whether that failure left the
// transaction exactly as it was before the write (usable, and holding
// nothing of it); failure builds the answer of that failure in the op's
// msg_env. None of them replies.
struct vonak_write_kind {
    int (*apply)(MDB_txn* txn, vonak_op* op, unsigned* at);
    bool (*untouched)(const vonak_op* op, int rc, unsigned at);
    ERL_NIF_TERM (*failure)(vonak_op* op, int rc, unsigned at);
};

// Where a write of a group stands in the group's current transaction.
enum class write_state { pending, applied, failed };

// The most resource references one operation keeps (a transaction handle
// and a database, say); op_make refuses more at compile time.
constexpr int op_max_keep = 2;

// A queued operation. msg_env holds the copies of Ref and of the input
// binaries, and later the reply; args is its argument record; keep the
// references it holds until it is freed. Only op_ptr frees it.
struct vonak_op {
    uint64_t txn_id = 0;  // transaction queue: id of its transaction
    ErlNifEnv* msg_env = nullptr;
    ErlNifPid caller;
    ERL_NIF_TERM ref = 0;
    void* args = nullptr;
    vonak_handler handler = nullptr;
    vonak_op* next = nullptr;
    void* keep[op_max_keep] = {};
    // A write that may be grouped: its kind, its parts and bytes (what a
    // group counts against its bounds), and its outcome in the group. Only
    // the worker touches the last three, once the op is queued.
    const vonak_write_kind* write = nullptr;
    unsigned parts = 0;
    size_t bytes = 0;
    write_state state = write_state::pending;
    int rc = 0;
    unsigned at = 0;
};

// Frees the operation and what it owns. Releasing a reference may run a
// destructor, so no mutex may be held.
void op_free(vonak_op* op);

// The one owner of an operation: move-only, and frees it when it goes.
class op_ptr {
public:
    op_ptr() = default;
    explicit op_ptr(vonak_op* op) : op_(op) {}
    ~op_ptr()
    {
        if (op_)
            op_free(op_);
    }
    op_ptr(op_ptr&& o) noexcept : op_(o.release()) {}
    op_ptr& operator=(op_ptr&& o) noexcept
    {
        reset(o.release());
        return *this;
    }
    op_ptr(const op_ptr&) = delete;
    op_ptr& operator=(const op_ptr&) = delete;

    vonak_op* get() const { return op_; }
    vonak_op* operator->() const { return op_; }
    explicit operator bool() const { return op_ != nullptr; }
    vonak_op* release()
    {
        vonak_op* op = op_;
        op_ = nullptr;
        return op;
    }
    void reset(vonak_op* op = nullptr)
    {
        if (op_)
            op_free(op_);
        op_ = op;
    }

private:
    vonak_op* op_ = nullptr;
};

// An operation with its argument record of type A, as op_make builds it.
// False (and both null) when out of memory.
template <typename A>
struct op_build {
    op_ptr op;
    A* args = nullptr;
    explicit operator bool() const { return args != nullptr; }
};

// Argument record of operations that need none.
struct no_args {};

// The operation record with msg_env, the caller and a copy of Ref; null when
// out of memory.
op_ptr op_new(ErlNifEnv* env, ERL_NIF_TERM ref, vonak_handler handler);
// Gives the operation memory for an argument record; false when out of memory.
bool op_alloc_args(vonak_op* op, size_t size);

// Makes an operation for the caller of env in one step: the record, a copy
// of Ref, an array of n argument records A (at least one, value-initialised)
// and a reference on each of keep, held until the operation is freed. Either
// all of it or nothing.
template <typename A, typename... Keep>
op_build<A> op_make_array(ErlNifEnv* env, ERL_NIF_TERM ref, vonak_handler handler, size_t n, Keep*... keep)
{
    static_assert(sizeof...(Keep) <= op_max_keep, "an operation keeps at most op_max_keep references");
    static_assert(std::is_trivially_destructible<A>::value, "argument records are freed without a destructor");
    op_build<A> b;
    n = n ? n : 1;
    op_ptr op = op_new(env, ref, handler);
    if (!op || n > SIZE_MAX / sizeof(A) || !op_alloc_args(op.get(), sizeof(A) * n))
        return b;
    b.args = static_cast<A*>(op->args);
    for (size_t i = 0; i < n; i++)
        new (&b.args[i]) A();
    void* objs[] = {keep..., nullptr};
    for (size_t i = 0; i < sizeof...(Keep); i++) {
        enif_keep_resource(objs[i]);
        op->keep[i] = objs[i];
    }
    b.op = std::move(op);
    return b;
}

// The same with one argument record A: the usual operation.
template <typename A, typename... Keep>
op_build<A> op_make(ErlNifEnv* env, ERL_NIF_TERM ref, vonak_handler handler, Keep*... keep)
{
    return op_make_array<A>(env, ref, handler, 1, keep...);
}

// The argument record of an operation built by op_make<A>.
template <typename A>
inline A* op_args(vonak_op* op)
{
    return static_cast<A*>(op->args);
}

// Copies a binary into the operation and describes the copy; false if the
// term is not a binary.
bool op_copy_bin(vonak_op* op, ERL_NIF_TERM term, MDB_val* out);

// Answers the operation: {vonak, Ref, Result}, Result built in msg_env.
void op_reply(vonak_op* op, ERL_NIF_TERM result);

// --- lists and queues -----------------------------------------------------------

// A list of operations taken off a queue, owned as a whole.
class op_list {
public:
    op_list() = default;
    explicit op_list(vonak_op* head) : head_(head) {}
    ~op_list() { clear(); }
    op_list(op_list&& o) noexcept : head_(o.head_), tail_(o.tail_)
    {
        o.head_ = nullptr;
        o.tail_ = nullptr;
    }
    op_list& operator=(op_list&& o) noexcept
    {
        clear();
        head_ = o.head_;
        tail_ = o.tail_;
        o.head_ = nullptr;
        o.tail_ = nullptr;
        return *this;
    }
    op_list(const op_list&) = delete;
    op_list& operator=(const op_list&) = delete;

    // Answers each {error, Reason} and frees it. No mutex may be held.
    void answer_all(ERL_NIF_TERM reason);

    // Appends op; the list owns it from here.
    void push_back(op_ptr op);
    // The first operation, the others following through next; still owned
    // by the list.
    vonak_op* front() const { return head_; }
    // Takes the first operation off the list.
    op_ptr pop_front();

private:
    void clear();
    vonak_op* head_ = nullptr;
    vonak_op* tail_ = nullptr;  // the last operation once push_back has run; else unknown
};

// A FIFO with its mutex and the condition variable its worker sleeps on.
// head, tail: under mutex. length: written under mutex, read by the
// worker's spin without it.
struct vonak_queue {
    ErlNifMutex* mutex = nullptr;
    ErlNifCond* cond = nullptr;
    vonak_op* head = nullptr;
    vonak_op** tail = &head;  // the link the next append stores into
    std::atomic<unsigned> length{0};
};

// Makes the queue's mutex and condition variable (name labels them for the
// VM's lock checker); false when out of memory, with nothing left to destroy.
bool queue_create(vonak_queue* q, char* name);
// Destroys them; the queue must be empty and nobody may use it any more.
void queue_destroy(vonak_queue* q);

// Appends and wakes the worker, both under the queue's mutex.
void queue_push(vonak_queue* q, op_ptr op);
// Wakes the worker so that it looks at its stop condition again; the caller
// changed that condition before.
void queue_wake(vonak_queue* q);
// Empties the queue into a list.
op_list queue_take_all(vonak_queue* q);
// The head of the queue, taken off; the caller holds the queue's mutex.
op_ptr queue_take_locked(vonak_queue* q);

void cpu_relax();

// How long a worker spins on an empty queue before it sleeps. A caller that
// issues one operation at a time is back with its next call soon after its
// reply: measured from the reply to the next append, 2 us at the median,
// 4.5 us at the 90th percentile and 13-18 us at the 99th on a machine shared
// with other builds. A worker that sleeps costs 25-75 us to wake there. 50 us
// covers all but the gaps where the caller itself was preempted, and costs
// at most 50 us of one core after each burst of work.
constexpr std::chrono::microseconds queue_spin_window{50};

// Which a worker's wait looks at first when both hold: an operation in the
// queue, or its stop condition.
enum class wait_order { queue_first, stop_first };

// The worker's wait for its next operation: the head of the queue, or null
// once stop() holds (order says which wins when both do). Spins for
// queue_spin_window, then sleeps on the condition variable. stop() and the
// queue are tested again under the mutex right before each sleep; since
// every append and every change of what stop() reads signals under that
// mutex, no wake-up falls between the test and the sleep.
template <typename Stop>
op_ptr queue_wait(vonak_queue* q, wait_order order, Stop stop)
{
    auto deadline = std::chrono::steady_clock::now() + queue_spin_window;
    for (unsigned i = 1; q->length.load(std::memory_order_acquire) == 0 && !stop(); i++) {
        if (i % 32 == 0 && std::chrono::steady_clock::now() >= deadline)
            break;
        cpu_relax();
    }
    mutex_guard g(q->mutex);
    for (;;) {
        if (order == wait_order::stop_first && stop())
            return op_ptr();
        if (op_ptr op = queue_take_locked(q))
            return op;
        if (stop())
            return op_ptr();
        g.wait(q->cond);
    }
}

#endif
