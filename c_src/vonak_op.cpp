// Queued operations and their queues.
#include "vonak_op.h"

#include <cstddef>
#include <cstring>

namespace {

// The size rounded up to the alignment of anything an argument record holds.
size_t aligned(size_t n) { return (n + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1); }

}  // namespace

// On failure the parts that were made stay in the store. ref_store_free skips null members, so it
// can clear up after a partial start.
bool ref_store_init(ref_store* s, const char* name)
{
    s->lock = enif_mutex_create(const_cast<char*>(name));
    // The counts have no initialiser in the struct, so they must be set before keep_ref raises
    // one.
    s->held[0] = 0;
    s->held[1] = 0;
    s->envs[0] = enif_alloc_env();
    s->envs[1] = enif_alloc_env();
    return s->lock && s->envs[0] && s->envs[1];
}

void ref_store_free(ref_store* s)
{
    for (ErlNifEnv*& e : s->envs) {
        if (e)
            enif_free_env(e);
        e = nullptr;
    }
    if (s->lock)
        enif_mutex_destroy(s->lock);
    s->lock = nullptr;
}

namespace {

// Copies Ref into the store's current environment for op.
void keep_ref(ref_store* s, ERL_NIF_TERM ref, vonak_op* op)
{
    mutex_guard g(s->lock);
    int i = s->current;
    op->refs = s;
    // current may change while the operation is queued, so it records which environment holds its
    // Ref.
    op->ref_env = i;
    op->ref = enif_make_copy(s->envs[i], ref);
    s->held[i].fetch_add(1);
    // The 4096th copy into environment 0 makes 1 current if 1 holds nothing. If 1 still holds
    // refs, 0 stays current and each later copy tests again.
    if (++s->copied[i] >= ref_store_turn && s->held[1 - i].load() == 0)
        s->current = 1 - i;
}

void let_go_ref(vonak_op* op)
{
    ref_store* s = op->refs;
    int i = op->ref_env;
    // fetch_sub returns the count before the decrement, so 1 means this was the last ref held.
    // Otherwise there is nothing to clear and the lock is not taken.
    if (s->held[i].fetch_sub(1) != 1)
        return;
    // A copy may have come in since: the count is raised under lock.
    mutex_guard g(s->lock);
    if (s->held[i].load() == 0) {
        enif_clear_env(s->envs[i]);
        s->copied[i] = 0;
    }
}

}  // namespace

op_ptr op_new(ErlNifEnv* env, const op_home& home, ERL_NIF_TERM ref, vonak_handler handler, size_t args_size,
              size_t data_size)
{
    // Both sizes are rounded up so that the argument records and the data area start aligned. With
    // an alignment of 16, an args_size of 20 takes 32 bytes.
    size_t head = aligned(sizeof(vonak_op));
    size_t args = aligned(args_size);
    if (data_size > SIZE_MAX / 2)
        return op_ptr();
    void* mem = enif_alloc(head + args + data_size);
    if (!mem)
        return op_ptr();
    op_ptr op(new (mem) vonak_op());
    keep_ref(home.refs, ref, op.get());
    op->msg_env = home.reply_env;
    auto* bytes = static_cast<unsigned char*>(mem);
    op->args = bytes + head;
    op->data = bytes + head + args;
    op->data_end = op->data + data_size;
    enif_self(env, &op->caller);
    op->handler = handler;
    return op;
}

void op_free(vonak_op* op)
{
    // refs is set by keep_ref, so an operation that never got its Ref has none to let go.
    if (op->refs)
        let_go_ref(op);
    if (op->hold_env)
        enif_free_env(op->hold_env);
    for (void* obj : op->keep)
        if (obj)
            enif_release_resource(obj);
    enif_free(op);
}

bool op_copy_bin(vonak_op* op, ERL_NIF_TERM term, MDB_val* v)
{
    // A binary of 4096 bytes can go into the data area, one of 4097 cannot. The second test sends
    // a small binary to hold_env when the area has too little room left.
    if (v->mv_size <= op_copy_max && v->mv_size <= static_cast<size_t>(op->data_end - op->data)) {
        if (v->mv_size)
            memcpy(op->data, v->mv_data, v->mv_size);
        v->mv_data = op->data;
        op->data += v->mv_size;
        return true;
    }
    // The first binary that needs hold_env makes it; later ones of the same operation share it
    // until op_free.
    if (!op->hold_env && !(op->hold_env = enif_alloc_env()))
        return false;
    return inspect_bin(op->hold_env, enif_make_copy(op->hold_env, term), v);
}

void op_reply(vonak_op* op, ERL_NIF_TERM result)
{
    // The Ref is copied out of the shared store because a message must be built in one
    // environment. Clearing msg_env afterwards invalidates result, and the operation itself stays
    // with its owner.
    send_reply(op->msg_env, &op->caller, enif_make_copy(op->msg_env, op->ref), result);
    enif_clear_env(op->msg_env);
}

void op_list::clear()
{
    while (head_) {
        // The link is read before op_free frees the record that holds it.
        vonak_op* next = head_->next;
        op_free(head_);
        head_ = next;
    }
    tail_ = nullptr;
}

void op_list::push_back(op_ptr op)
{
    vonak_op* p = op.release();
    p->next = nullptr;
    if (!head_) {
        head_ = p;
    } else {
        // A list made from a bare head does not know its tail. The first append walks to it, and
        // later ones go straight there.
        if (!tail_)
            for (tail_ = head_; tail_->next; tail_ = tail_->next) {
            }
        tail_->next = p;
    }
    tail_ = p;
}

op_ptr op_list::pop_front()
{
    vonak_op* p = head_;
    if (p) {
        head_ = p->next;
        p->next = nullptr;
        if (!head_)
            tail_ = nullptr;
    }
    return op_ptr(p);
}

void op_list::answer_all_code(int code)
{
    while (head_) {
        op_ptr op(head_);
        head_ = op->next;
        op_reply(op.get(), code_term(op->msg_env, code));
    }
    tail_ = nullptr;
}

void op_list::answer_all(ERL_NIF_TERM reason)
{
    // reason is used again after op_reply has cleared msg_env, so it must be a term that outlives
    // the clearing, as an atom does.
    while (head_) {
        op_ptr op(head_);
        head_ = op->next;
        op_reply(op.get(), make_error(op->msg_env, reason));
    }
    tail_ = nullptr;
}

bool queue_create(vonak_queue* q, char* name)
{
    q->mutex = enif_mutex_create(name);
    q->cond = enif_cond_create(name);
    if (q->mutex && q->cond)
        return true;
    // queue_destroy accepts a queue of which only one part was made.
    queue_destroy(q);
    return false;
}

void queue_destroy(vonak_queue* q)
{
    if (q->cond)
        enif_cond_destroy(q->cond);
    if (q->mutex)
        enif_mutex_destroy(q->mutex);
    q->cond = nullptr;
    q->mutex = nullptr;
}

void queue_push(vonak_queue* q, op_ptr op)
{
    vonak_op* p = op.release();
    p->next = nullptr;
    mutex_guard g(q->mutex);
    *q->tail = p;
    // tail points at a link, not at an operation, so an empty queue needs no case of its own: the
    // store above then writes head.
    q->tail = &p->next;
    q->length.fetch_add(1, std::memory_order_release);
    enif_cond_signal(q->cond);
}

void queue_wake(vonak_queue* q)
{
    mutex_guard g(q->mutex);
    enif_cond_signal(q->cond);
}

op_list queue_take_all(vonak_queue* q)
{
    mutex_guard g(q->mutex);
    vonak_op* all = q->head;
    q->head = nullptr;
    // Without this the next push would write into an operation that has left the queue.
    // queue_take_locked resets tail for the same reason when it takes the last one.
    q->tail = &q->head;
    q->length.store(0, std::memory_order_relaxed);
    return op_list(all);
}

op_ptr queue_take_locked(vonak_queue* q)
{
    vonak_op* op = q->head;
    if (!op)
        return op_ptr();
    q->head = op->next;
    if (!q->head)
        q->tail = &q->head;
    q->length.fetch_sub(1, std::memory_order_relaxed);
    return op_ptr(op);
}
