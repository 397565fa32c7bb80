// Iterators and reads of many keys. A snapshot's iterator and the reads of
// many keys run on the calling scheduler, admitted by env_use and inside
// the pause gate, and charge their time; a value larger than
// dirty_read_bytes, or a read that could not be short, moves the call to a
// dirty I/O scheduler, where it runs again. A write transaction's iterator
// is read on the worker.
#include "vonak_iter.h"

#include <chrono>
#include <cstring>

ErlNifResourceType* vonak_iter_res;
ErlNifResourceType* vonak_txn_iter_res;

namespace {

// The bounds of a range, copied into memory of the iterator's own: false
// when out of memory.
bool own_bounds(range_spec* s, unsigned char** bounds)
{
    size_t n = range_bytes(*s);
    if (n == 0)
        return true;
    *bounds = static_cast<unsigned char*>(enif_alloc(n));
    if (!*bounds)
        return false;
    range_move(s, *bounds);
    return true;
}

int end_iter(env_child* c, bool)
{
    mdb_cursor_close(static_cast<vonak_iter*>(c->owner)->cursor);
    return 0;
}

void vonak_iter_dtor(ErlNifEnv*, void* obj);
void vonak_txn_iter_dtor(ErlNifEnv*, void* obj);

// --- a snapshot's iterator ---------------------------------------------------------

// The answer of call() for a read of iterator it (with_child).
template <typename Call>
ERL_NIF_TERM with_iter(ErlNifEnv* env, vonak_iter* it, Call call)
{
    return with_child(env, it->txn.get(), it->child, it->dbi, it->gen, call);
}

// {ok, Key, Value} from the entry {Key, Value} of a list in the iterator's
// read-ahead environment, copied into env; {encoded, Key, Value} when they
// are bytes the Erlang side decodes.
ERL_NIF_TERM copy_entry(ErlNifEnv* env, ERL_NIF_TERM entry, bool bytes)
{
    int arity;
    const ERL_NIF_TERM* kv;
    enif_get_tuple(env, enif_make_copy(env, entry), &arity, &kv);
    return enif_make_tuple3(env, bytes ? ATOM_ENCODED : ATOM_OK, kv[0], kv[1]);
}

// The answer of a list of entries read from a range with encoding enc:
// {ok, List}, or {encoded, List} when they are bytes to decode.
ERL_NIF_TERM list_answer(ErlNifEnv* env, ERL_NIF_TERM list, bool bytes)
{
    return enif_make_tuple2(env, bytes ? ATOM_ENCODED : ATOM_OK, list);
}

// Reads up to n entries of the range into env, as a list of {Key, Value}
// in *list; *big when the next entry's value must be read on a dirty
// scheduler (and nothing was read); *encoded when the list is of stored
// bytes of a database with an encoding (batch_terms). An error term, or 0.
ERL_NIF_TERM read_entries(ErlNifEnv* env, ErlNifEnv* into, vonak_iter* it, int n, bool dirty, bool* big,
                          ERL_NIF_TERM* list, bool* encoded)
{
    if (n > batch_max_entries)
        n = batch_max_entries;
    batch_items buf(static_cast<size_t>(n));
    if (!buf.get())
        return enomem_term(env);
    int count;
    size_t block, bytes;
    int rc = range_read(it->cursor, it->range, &it->pos, buf.get(), n, dirty, &count, &block, &bytes, big);
    if (rc)
        return lmdb_error_term(env, rc);
    if (*big)
        return 0;
    bool decoded;
    if (!batch_terms(into, buf.get(), count, block, it->range.enc, list, &decoded))
        return enomem_term(env);
    *encoded = !it->range.enc.plain() && !decoded;
    if (!dirty)
        charge_read(env, static_cast<uint64_t>(count) * (read_entry_ns + (decoded ? decode_entry_ns : 0)), bytes);
    return 0;
}

// iterator_next(It) and iterator_next(It, N) where dirty says. One entry
// comes from the entries read ahead, which are read anew in batches that
// grow (range_batch_size) once they are all answered; N entries are those
// read ahead, else up to N read at once.
ERL_NIF_TERM iterator_next_at(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[], bool dirty)
{
    vonak_iter* it;
    int n = 1;
    if ((argc != 1 && argc != 2) || !get_res(env, argv[0], &it) ||
        (argc == 2 && (!enif_get_int(env, argv[1], &n) || n < 1 || n > batch_max_moves)))
        return enif_make_badarg(env);
    bool big = false;
    ERL_NIF_TERM result = with_iter(env, it, [&]() -> ERL_NIF_TERM {
        ERL_NIF_TERM head, tail;
        bool ahead = it->ahead_list && !enif_is_empty_list(it->ahead, it->ahead_list);
        if (argc == 2 && ahead) {
            // The entries read ahead first, up to N of them.
            batch_array<ERL_NIF_TERM> entries(static_cast<size_t>(n));
            if (!entries.get())
                return enomem_term(env);
            unsigned count = 0;
            while (count < static_cast<unsigned>(n) && enif_get_list_cell(it->ahead, it->ahead_list, &head, &tail)) {
                entries.get()[count++] = enif_make_copy(env, head);
                it->ahead_list = tail;
            }
            return list_answer(env, enif_make_list_from_array(env, entries.get(), count), it->ahead_bytes);
        }
        if (argc == 2 || !ahead) {
            if (it->pos.at == range_at::done)
                return ATOM_DONE;
            ErlNifEnv* into = env;
            if (argc == 1) {
                if (!it->ahead && !(it->ahead = enif_alloc_env()))
                    return enomem_term(env);
                enif_clear_env(it->ahead);
                it->ahead_list = 0;
                into = it->ahead;
                n = range_batch_size(it->reads++);
            }
            ERL_NIF_TERM list;
            bool bytes = false;
            if (ERL_NIF_TERM failed = read_entries(env, into, it, n, dirty, &big, &list, &bytes))
                return failed;
            if (big)
                return ATOM_OK;
            if (enif_is_empty_list(into, list))
                return ATOM_DONE;
            if (argc == 2)
                return list_answer(env, list, bytes);
            it->ahead_list = list;
            it->ahead_bytes = bytes;
        }
        enif_get_list_cell(it->ahead, it->ahead_list, &head, &tail);
        it->ahead_list = tail;
        return copy_entry(env, head, it->ahead_bytes);
    });
    if (big)
        return rerun_dirty<iterator_next_at>(env, "iterator_next", argc, argv);
    return result;
}

// --- a write transaction's iterator (on the worker) ------------------------------------

struct txn_iter_open_args {
    vonak_txn* txn;  // kept by the operation, as dbi is
    vonak_dbi* dbi;
    range_spec range;  // its bounds in the operation's data area
};

struct txn_iter_next_args {
    vonak_txn_iter* it;  // kept by the operation, with its transaction
    int n;
};

MDB_txn* txn_iterator_handler(MDB_txn* txn, vonak_op* op)
{
    auto* a = op_args<txn_iter_open_args>(op);
    ErlNifEnv* menv = op->msg_env;
    if (!dbi_live(a->dbi)) {
        op_reply(op, db_deleted_term(menv));
        return txn;
    }
    auto* it = alloc_res<vonak_txn_iter>();
    if (!it) {
        op_reply(op, enomem_term(menv));
        return txn;
    }
    it->range = a->range;
    int rc = own_bounds(&it->range, &it->bounds) ? mdb_cursor_open(txn, a->dbi->dbi, &it->cursor) : ENOMEM;
    if (rc) {
        // Not yet tied to the transaction; its destructor frees the bounds.
        it->cursor = nullptr;
        enif_release_resource(it);
        op_reply(op, lmdb_error_term(menv, rc));
        return txn;
    }
    it->txn.set(a->txn);
    op_reply(op, make_ok(menv, make_handle(menv, it)));
    return txn;
}

MDB_txn* txn_iterator_next_handler(MDB_txn* txn, vonak_op* op)
{
    auto* a = op_args<txn_iter_next_args>(op);
    vonak_txn_iter* it = a->it;
    ErlNifEnv* menv = op->msg_env;
    if (!it->cursor) {
        op_reply(op, ATOM_DONE);
        return txn;
    }
    batch_items buf(static_cast<size_t>(a->n));
    if (!buf.get()) {
        op_reply(op, enomem_term(menv));
        return txn;
    }
    int count;
    size_t block, bytes;
    bool big;
    int rc = range_read(it->cursor, it->range, &it->pos, buf.get(), a->n, true, &count, &block, &bytes, &big);
    ERL_NIF_TERM list = 0;
    bool decoded = false;
    ERL_NIF_TERM result =
        rc           ? lmdb_error_term(menv, rc)
        : count == 0 ? ATOM_DONE
        : batch_terms(menv, buf.get(), count, block, it->range.enc, &list, &decoded)
            ? list_answer(menv, list, !it->range.enc.plain() && !decoded)
            : enomem_term(menv);
    // The entries are copied: the cursor may go.
    if (it->pos.at == range_at::done) {
        mdb_cursor_close(it->cursor);
        it->cursor = nullptr;
    }
    op_reply(op, result);
    return txn;
}

// --- many keys ---------------------------------------------------------------------

struct many_item {
    int rc;
    MDB_val value;
    size_t at;
};

// The n keys of the list as binaries; false for a list that is not one.
bool many_keys(ErlNifEnv* env, ERL_NIF_TERM keys, unsigned* n)
{
    if (!enif_get_list_length(env, keys, n))
        return false;
    ERL_NIF_TERM head;
    while (enif_get_list_cell(env, keys, &head, &keys))
        if (!enif_is_binary(env, head))
            return false;
    return true;
}

// The answer of get_many for the n keys of the list, read in txn on dbi:
// each key's answer as get/2 gives it. On a normal scheduler (not dirty), a
// value past dirty_read_bytes or more than batch_max_bytes in all sets *move
// instead: the call is made again on a dirty scheduler.
ERL_NIF_TERM read_many(ErlNifEnv* env, MDB_txn* txn, MDB_dbi dbi, ERL_NIF_TERM keys, unsigned n, bool dirty,
                       bool* move)
{
    batch_array<many_item> buf(n);
    many_item* items = buf.get();
    if (!items)
        return enomem_term(env);
    MDB_env* menv = mdb_txn_env(txn);
    size_t block = 0;
    size_t bytes = 0;
    ERL_NIF_TERM head;
    for (unsigned i = 0; enif_get_list_cell(env, keys, &head, &keys); i++) {
        MDB_val key;
        inspect_bin(env, head, &key);
        many_item& it = items[i];
        it.rc = check_key(menv, key);
        if (it.rc == 0)
            it.rc = mdb_get(txn, dbi, &key, &it.value);
        if (it.rc)
            continue;
        bytes += it.value.mv_size;
        if (!dirty && (it.value.mv_size > dirty_read_bytes || bytes > batch_max_bytes)) {
            *move = true;
            return ATOM_OK;
        }
        it.at = batch_place(it.value, &block);
    }
    ERL_NIF_TERM block_term = 0;
    if (block) {
        ErlNifBinary bin;
        if (!batch_block(env, block, &bin))
            return enomem_term(env);
        for (unsigned i = 0; i < n; i++)
            if (items[i].rc == 0 && items[i].value.mv_size > heap_bin_max)
                memcpy(bin.data + items[i].at, items[i].value.mv_data, items[i].value.mv_size);
        block_term = enif_make_binary(env, &bin);
    }
    ERL_NIF_TERM list = enif_make_list(env, 0);
    for (unsigned i = n; i-- > 0;) {
        const many_item& it = items[i];
        ERL_NIF_TERM answer = it.rc == 0              ? make_ok(env, batch_bin(env, it.value, it.at, block_term))
                              : it.rc == MDB_NOTFOUND ? ATOM_NOT_FOUND
                                                      : code_term(env, it.rc);
        list = enif_make_list_cell(env, answer, list);
    }
    return list;
}

// Charges the calling process for the time since t0, on a normal scheduler.
void charge_since(ErlNifEnv* env, std::chrono::steady_clock::time_point t0)
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    charge_timeslice(env, static_cast<uint64_t>(ns));
}

// get_many(Dbi, Keys) where dirty says.
ERL_NIF_TERM get_many_at(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[], bool dirty)
{
    vonak_dbi* d;
    unsigned n;
    if (argc != 2 || !get_res(env, argv[0], &d) || !many_keys(env, argv[1], &n))
        return enif_make_badarg(env);
    bool move = !dirty && n > many_fast_keys;
    ERL_NIF_TERM result = ATOM_OK;
    auto t0 = std::chrono::steady_clock::now();
    if (!move) {
        env_use use(d->env.get());
        if (!use)
            return env_closed_term(env);
        result = direct_read(env, use, d, [&](MDB_txn* txn) { return read_many(env, txn, d->dbi, argv[1], n, dirty, &move); });
    }
    if (move)
        return rerun_dirty<get_many_at>(env, "get_many", argc, argv);
    if (!dirty)
        charge_since(env, t0);
    return result;
}

// ro_txn_get_many(RoTxn, Dbi, Keys) where dirty says.
ERL_NIF_TERM ro_txn_get_many_at(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[], bool dirty)
{
    vonak_ro_txn* t;
    vonak_dbi* d;
    unsigned n;
    if (argc != 3 || !get_res(env, argv[0], &t) || !get_res(env, argv[1], &d) || !many_keys(env, argv[2], &n))
        return enif_make_badarg(env);
    bool move = !dirty && n > many_fast_keys;
    ERL_NIF_TERM result = ATOM_OK;
    auto t0 = std::chrono::steady_clock::now();
    if (!move)
        result = with_snapshot(env, t, d, [&] { return read_many(env, t->txn, d->dbi, argv[2], n, dirty, &move); });
    if (move)
        return rerun_dirty<ro_txn_get_many_at>(env, "ro_txn_get_many", argc, argv);
    if (!dirty)
        charge_since(env, t0);
    return result;
}

}  // namespace

bool iter_open_types(ErlNifEnv* env, ErlNifResourceFlags flags)
{
    vonak_iter_res = enif_open_resource_type(env, nullptr, "vonak_iter_res", vonak_iter_dtor, flags, nullptr);
    vonak_txn_iter_res =
        enif_open_resource_type(env, nullptr, "vonak_txn_iter_res", vonak_txn_iter_dtor, flags, nullptr);
    return vonak_iter_res && vonak_txn_iter_res;
}

// --- NIFs ---------------------------------------------------------------------------------

// nif_iterator(RoTxn, Dbi, Options): {ok, It} over the range Options name
// (parse_range), a cursor opened in the snapshot; or an error.
ERL_NIF_TERM vonak_iterator(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_ro_txn* t;
    vonak_dbi* d;
    range_spec range;
    if (argc != 3 || !get_res(env, argv[0], &t) || !get_res(env, argv[1], &d) || t->env->id != d->env->id ||
        !parse_range(env, argv[2], &range))
        return enif_make_badarg(env);
    auto* it = alloc_res<vonak_iter>();
    if (!it)
        return enomem_term(env);
    it->range = range;
    if (!own_bounds(&it->range, &it->bounds)) {
        enif_release_resource(it);
        return enomem_term(env);
    }
    return open_child_cursor(env, t, d, it, end_iter);
}

// nif_iterator_next(It): {ok, Key, Value} of the next entry of the range,
// or done; nif_iterator_next(It, N): {ok, [{Key, Value}]} of up to N (1 to
// 10,000) entries, never empty, or done. Either answers the closed-handle
// terms of a cursor ({error, cur_closed} once closed) or an error term.
ERL_NIF_TERM vonak_iterator_next(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return iterator_next_at(env, argc, argv, false);
}

// nif_iterator_close(It): ok, also for an iterator closed already.
ERL_NIF_TERM vonak_iterator_close(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_iter* it;
    if (argc != 1 || !get_res(env, argv[0], &it))
        return enif_make_badarg(env);
    vonak_ro_txn* t = it->txn.get();
    mutex_guard g(t->lock);
    env_use use(t->env.get());
    if (!use)
        return env_closed_term(env);
    env_end_child(t->env.get(), &it->child, false);
    if (it->ahead)
        enif_clear_env(it->ahead);
    it->ahead_list = 0;
    return ATOM_OK;
}

// nif_txn_iterator(Ref, Txn, Dbi, Options): queued in the transaction;
// answered {ok, TxnIt} or the error term.
ERL_NIF_TERM vonak_txn_iterator(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_txn* t;
    vonak_dbi* d;
    range_spec range;
    if (argc != 4 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &t) || !get_res(env, argv[2], &d) ||
        !parse_range(env, argv[3], &range))
        return enif_make_badarg(env);
    vonak_env* e = t->env.get();
    auto b = op_make<txn_iter_open_args>(env, env_home(e), argv[0], txn_iterator_handler, range_bytes(range), t, d);
    if (!b)
        return enomem_term(env);
    range_move(&range, b.op->data);
    b.op->data += range_bytes(range);
    b.args->txn = t;
    b.args->dbi = d;
    b.args->range = range;
    return op_queue_txn(env, e, std::move(b.op), t->id, d->env->id != e->id);
}

// nif_txn_iterator_next(Ref, TxnIt, N): queued in the iterator's
// transaction; answered {ok, [{Key, Value}]} of up to N (1 to 10,000)
// entries, never empty, done, or the error term. The entries are read in
// the transaction as it is then, its own writes included.
ERL_NIF_TERM vonak_txn_iterator_next(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_txn_iter* it;
    int n;
    if (argc != 3 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &it) || !enif_get_int(env, argv[2], &n) ||
        n < 1 || n > batch_max_moves)
        return enif_make_badarg(env);
    vonak_txn* t = it->txn.get();
    auto b = op_make<txn_iter_next_args>(env, env_home(t->env.get()), argv[0], txn_iterator_next_handler, 0, t, it);
    if (!b)
        return enomem_term(env);
    b.args->it = it;
    b.args->n = n > batch_max_entries ? batch_max_entries : n;
    return op_queue_txn(env, t->env.get(), std::move(b.op), t->id);
}

// nif_get_many(Dbi, Keys): the answer of get/2 for each key, in order, read
// in one snapshot (the scheduler's cached transaction, or one of a dirty
// scheduler's own).
ERL_NIF_TERM vonak_get_many(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return get_many_at(env, argc, argv, false);
}

// nif_ro_txn_get_many(RoTxn, Dbi, Keys): the answer of ro_txn_get/3 for
// each key, in order.
ERL_NIF_TERM vonak_ro_txn_get_many(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return ro_txn_get_many_at(env, argc, argv, false);
}

namespace {

// Any thread; before its snapshot's destructor, which it holds a reference
// on. Under the snapshot's lock, as a cursor's.
void vonak_iter_dtor(ErlNifEnv*, void* obj)
{
    auto* it = static_cast<vonak_iter*>(obj);
    if (vonak_ro_txn* t = it->txn.get()) {
        mutex_guard g(t->lock);
        env_end_child(t->env.get(), &it->child, false);
    }
    if (it->ahead)
        enif_free_env(it->ahead);
    if (it->bounds)
        enif_free(it->bounds);
    it->~vonak_iter();
}

// Any thread. The cursor belongs to its transaction and is not closed here.
void vonak_txn_iter_dtor(ErlNifEnv*, void* obj)
{
    auto* it = static_cast<vonak_txn_iter*>(obj);
    if (it->bounds)
        enif_free(it->bounds);
    it->~vonak_txn_iter();
}

}  // namespace
