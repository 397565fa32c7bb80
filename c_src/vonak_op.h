// Queued operations: the record, its one owner, the typed builder, and the
// queue a worker waits on.
#ifndef VONAK_OP_H
#define VONAK_OP_H

#include "vonak_sync.h"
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
// nothing of it); answer builds the op's answer in its msg_env: of its own
// failure when its state is failed, else of rc, the outcome of the
// transaction that held it. None of them replies.
struct vonak_write_kind {
    int (*apply)(MDB_txn* txn, vonak_op* op, unsigned* at);
    bool (*untouched)(const vonak_op* op, int rc, unsigned at);
    ERL_NIF_TERM (*answer)(vonak_op* op, int rc);
};

// Where a write of a group stands in the group's current transaction.
enum class write_state { pending, applied, failed };

// The most resource references one operation keeps (a transaction handle
// and a database, say); op_make refuses more at compile time.
constexpr int op_max_keep = 2;

// The Refs of queued calls, kept from the call to its answer: copies in
// message environments that the calls of one environment share, so that a
// queued call holds a few words instead of an environment of its own (a
// process record and a heap fragment of 1.6 KB, a page for every two or
// three calls in flight). Two environments take turns. A call copies its
// Ref into the current one under lock; the worker copies it out again for
// the answer without the lock, which is safe because an environment only
// grows while refs in it are held: it is cleared, under lock, when the last
// one it holds is let go (op_free), which takes the lock only then and
// tests the count again under it. The current one gives way to the other
// once it has taken ref_store_turn refs and the other is empty, so that
// neither grows for good under a steady load. lock is a leaf.
//
// What it relies on: terms already in a process-independent environment
// stay valid and readable while another thread copies more terms into it.
// ERTS does so (a copy only adds a heap fragment to the environment), but
// the NIF API does not promise it. Measured against the two forms that
// need no such promise, 16 processes each making 20,000 async_put calls in
// turn, five runs of each (load average 3 to 5): this store 1.2 to 1.8 us
// a call; the worker's copy under lock as well 2.0 to 3.2 us (the worker
// then contends with every call for the lock, answer by answer); an
// environment of each call's own 1.8 to 3.2 us. So the store stays, until
// a cheaper form that needs nothing unpromised is found.
constexpr unsigned ref_store_turn = 4096;

struct ref_store {
    ErlNifMutex* lock = nullptr;
    ErlNifEnv* envs[2] = {};
    int current = 0;                 // under lock
    std::atomic<unsigned> held[2];   // refs of each not let go yet: raised under lock
    unsigned copied[2] = {};         // refs copied into each since it was cleared; under lock
};

bool ref_store_init(ref_store* s, const char* name);
void ref_store_free(ref_store* s);

// A queued operation, in one allocation with its argument records and a
// data area for copies of small binaries; hold_env, made only when needed,
// holds the copies of larger ones, and refs its Ref. Its answer is built in
// msg_env, the worker's reply environment, which only the worker uses, and
// sent from there (op_reply). args is its argument record; keep the
// references it holds until it is freed. Only op_ptr frees it.
struct vonak_op {
    uint64_t txn_id = 0;  // transaction queue: id of its transaction
    ErlNifEnv* msg_env = nullptr;
    ErlNifEnv* hold_env = nullptr;
    ref_store* refs = nullptr;
    int ref_env = 0;  // which of refs' environments holds ref
    ERL_NIF_TERM ref = 0;
    ErlNifPid caller;
    void* args = nullptr;
    vonak_handler handler = nullptr;
    vonak_op* next = nullptr;
    void* keep[op_max_keep] = {};
    unsigned char* data = nullptr;  // the data area's next free byte
    unsigned char* data_end = nullptr;
    // A write that may be grouped: its kind, its parts and bytes (what a
    // group counts against its bounds), and its outcome in the group. Only
    // the worker touches the last three, once the op is queued. An
    // operation of a held transaction whose handler committed it is marked
    // applied.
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

// Binaries up to this size are copied into the operation's data area;
// larger ones are kept by reference, a copy of the term in hold_env, which
// costs the same whatever their size.
constexpr size_t op_copy_max = 4096;

// Where a queued call is answered from: the worker's reply environment,
// and the store of its Ref.
struct op_home {
    ErlNifEnv* reply_env;
    ref_store* refs;
};

// The operation record with an argument area of args_size bytes and a data
// area of data_size, answered from home, with the caller and Ref; null
// when out of memory.
op_ptr op_new(ErlNifEnv* env, const op_home& home, ERL_NIF_TERM ref, vonak_handler handler, size_t args_size,
              size_t data_size);

// Makes an operation for the caller of env in one step: the record, a copy
// of Ref, an array of n argument records A (at least one, value-initialised),
// a data area of data_size bytes for op_copy_bin, and a reference on each
// of keep, held until the operation is freed. Either all of it or nothing.
template <typename A, typename... Keep>
op_build<A> op_make_array(ErlNifEnv* env, const op_home& home, ERL_NIF_TERM ref, vonak_handler handler, size_t n,
                          size_t data_size, Keep*... keep)
{
    static_assert(sizeof...(Keep) <= op_max_keep, "an operation keeps at most op_max_keep references");
    static_assert(std::is_trivially_destructible<A>::value, "argument records are freed without a destructor");
    op_build<A> b;
    n = n ? n : 1;
    if (n > (SIZE_MAX / 2) / sizeof(A))
        return b;
    op_ptr op = op_new(env, home, ref, handler, sizeof(A) * n, data_size);
    if (!op)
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
op_build<A> op_make(ErlNifEnv* env, const op_home& home, ERL_NIF_TERM ref, vonak_handler handler, size_t data_size,
                    Keep*... keep)
{
    return op_make_array<A>(env, home, ref, handler, 1, data_size, keep...);
}

// The bytes op_copy_bin puts in the data area for a binary of size bytes.
inline size_t op_data_size(size_t bytes) { return bytes <= op_copy_max ? bytes : 0; }

// The argument record of an operation built by op_make<A>.
template <typename A>
inline A* op_args(vonak_op* op)
{
    return static_cast<A*>(op->args);
}

// Copies the binary v describes (a binary term of the call, term) into the
// operation, and points v at the copy: into the data area when it is small
// and fits (the caller sized the area with op_data_size), else as a copy of
// the term in hold_env. False when out of memory.
bool op_copy_bin(vonak_op* op, ERL_NIF_TERM term, MDB_val* v);

// Answers the operation: {vonak, Ref, Result}, Result built in msg_env,
// which is then cleared for the next answer. On the worker only.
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
    // Answers each with the error term of code (code_term) and frees it.
    void answer_all_code(int code);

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
