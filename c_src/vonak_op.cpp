// Queued operations and their queues.
#include "vonak_op.h"

void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

op_ptr op_new(ErlNifEnv* env, ERL_NIF_TERM ref, vonak_handler handler)
{
    void* mem = enif_alloc(sizeof(vonak_op));
    if (!mem)
        return op_ptr();
    auto* op = new (mem) vonak_op();
    op->msg_env = enif_alloc_env();
    if (!op->msg_env) {
        enif_free(op);
        return op_ptr();
    }
    enif_self(env, &op->caller);
    op->ref = enif_make_copy(op->msg_env, ref);
    op->handler = handler;
    return op_ptr(op);
}

bool op_alloc_args(vonak_op* op, size_t size)
{
    op->args = enif_alloc(size);
    return op->args != nullptr;
}

void op_free(vonak_op* op)
{
    enif_free_env(op->msg_env);
    if (op->args)
        enif_free(op->args);
    for (void* obj : op->keep)
        if (obj)
            enif_release_resource(obj);
    enif_free(op);
}

bool op_copy_bin(vonak_op* op, ERL_NIF_TERM term, MDB_val* out)
{
    return inspect_bin(op->msg_env, enif_make_copy(op->msg_env, term), out);
}

void op_reply(vonak_op* op, ERL_NIF_TERM result)
{
    send_reply(op->msg_env, &op->caller, op->ref, result);
}

void op_list::clear()
{
    while (head_) {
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

void op_list::answer_all(ERL_NIF_TERM reason)
{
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
