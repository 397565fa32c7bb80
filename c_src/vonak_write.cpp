// Writes: the parser, the apply, the answers, the direct route and the
// queued kind. A bad argument raises badarg before anything is applied or
// queued; a batch counts only if every part succeeded.
#include "vonak_write.h"

#include "vonak_subs.h"

#include <chrono>
#include <cstring>

namespace {

// Codes of the write parts that never leave this file: a range delete that
// gave up on a normal scheduler, and a put_if that found another value.
constexpr int range_too_long = -64;
constexpr int value_mismatch = -65;

constexpr atom_flag put_flags[] = {
    {&ATOM_APPEND, MDB_APPEND},
    {&ATOM_APPEND_DUP, MDB_APPENDDUP},
    {&ATOM_NO_DUP_DATA, MDB_NODUPDATA},
};

bool get_put_flags(ErlNifEnv* env, ERL_NIF_TERM list, unsigned int* flags)
{
    ERL_NIF_TERM head;
    while (enif_get_list_cell(env, list, &head, &list))
        if (!flag_of(head, put_flags, flags))
            return false;
    return enif_is_empty_list(env, list);
}

// A part of kind on d, with no key and value yet.
write_part part_on(const vonak_dbi* d, part_kind kind, unsigned int flags)
{
    write_part p{};
    p.kind = kind;
    p.named = d->name != nullptr;
    p.flags = flags;
    p.dbi = d->dbi;
    p.gen = d->gen;
    return p;
}

// Points v at a binary term, and keeps the term for the copy.
bool get_bin(ErlNifEnv* env, ERL_NIF_TERM term, MDB_val* v, ERL_NIF_TERM* keep)
{
    *keep = term;
    return inspect_bin(env, term, v);
}

// Reads one element of a batch; false for anything that is not a write on
// a database of e.
bool parse_part(ErlNifEnv* env, ERL_NIF_TERM term, const vonak_env* e, write_part* p)
{
    int arity;
    const ERL_NIF_TERM* t;
    vonak_dbi* d;
    if (!enif_get_tuple(env, term, &arity, &t) || arity < 2 || !get_res(env, t[1], &d) || d->env.get() != e)
        return false;
    ERL_NIF_TERM tag = t[0];
    if (enif_is_identical(tag, ATOM_PUT) && (arity == 4 || arity == 5)) {
        *p = part_on(d, part_kind::put, 0);
        return get_bin(env, t[2], &p->key, &p->key_term) && get_bin(env, t[3], &p->value, &p->value_term) &&
               (arity == 4 || get_put_flags(env, t[4], &p->flags));
    }
    if (enif_is_identical(tag, ATOM_PUT_NEW) && arity == 4) {
        *p = part_on(d, part_kind::put_new, MDB_NOOVERWRITE);
        return get_bin(env, t[2], &p->key, &p->key_term) && get_bin(env, t[3], &p->value, &p->value_term);
    }
    if (enif_is_identical(tag, ATOM_DELETE) && arity == 3) {
        *p = part_on(d, part_kind::del, 0);
        return get_bin(env, t[2], &p->key, &p->key_term);
    }
    if (enif_is_identical(tag, ATOM_DELETE) && arity == 4) {
        *p = part_on(d, part_kind::del_value, 0);
        return get_bin(env, t[2], &p->key, &p->key_term) && get_bin(env, t[3], &p->value, &p->value_term);
    }
    if (enif_is_identical(tag, ATOM_DROP) && arity == 2) {
        *p = part_on(d, part_kind::drop, 0);
        return true;
    }
    return false;
}

// LMDB's refusal for the single-value updates in a dup_sort database,
// where a key holds several values; 0 elsewhere.
int refuse_dups(MDB_txn* txn, MDB_dbi dbi)
{
    unsigned int flags = 0;
    int rc = mdb_dbi_flags(txn, dbi, &flags);
    return rc ? rc : (flags & MDB_DUPSORT) ? MDB_INCOMPATIBLE : 0;
}

// The value of key, copied into out->found when it is there: 0, or
// MDB_NOTFOUND (out->found 0), or an LMDB code. The copy is taken before
// any write of the transaction can move the page it lies in.
int find_value(MDB_txn* txn, const write_part& p, MDB_val* key, write_out* out, MDB_val* found)
{
    out->found = 0;
    int rc = check_key(mdb_txn_env(txn), *key);
    if (rc == 0)
        rc = refuse_dups(txn, p.dbi);
    if (rc == 0)
        rc = mdb_get(txn, p.dbi, key, found);
    if (rc == 0 && !make_bin(out->env, *found, &out->found))
        rc = ENOMEM;
    return rc;
}

bool same_bytes(const MDB_val& a, const MDB_val& b)
{
    return a.mv_size == b.mv_size && (a.mv_size == 0 || memcmp(a.mv_data, b.mv_data, a.mv_size) == 0);
}

// A range delete: from the first key at least p.key up to p.value, left
// out (del_range), or the keys that begin with p.key (del_prefix); in the
// unnamed database the records of the named databases and of their
// encodings stay. out->count: the entries deleted, every value of a
// dup_sort key counted.
int delete_keys(MDB_txn* txn, const write_part& p, write_out* out)
{
    unsigned int flags = 0;
    int rc = mdb_dbi_flags(txn, p.dbi, &flags);
    if (rc)
        return rc;
    // Byte bounds cannot order an integer_key database's native integers
    // (range_next in vonak_range.h says why).
    if (flags & MDB_INTEGERKEY)
        return MDB_INCOMPATIBLE;
    bool dups = flags & MDB_DUPSORT;
    bool prefix = p.kind == part_kind::del_prefix;
    MDB_cursor* cur;
    rc = mdb_cursor_open(txn, p.dbi, &cur);
    if (rc)
        return rc;
    MDB_val key = p.key;
    MDB_val value;
    out->count = 0;
    rc = mdb_cursor_get(cur, &key, &value, key.mv_size ? MDB_SET_RANGE : MDB_FIRST);
    while (rc == 0) {
        bool inside = prefix ? key.mv_size >= p.key.mv_size && memcmp(key.mv_data, p.key.mv_data, p.key.mv_size) == 0
                             : mdb_cmp(txn, p.dbi, &key, &p.value) < 0;
        if (!inside)
            break;
        bool kept = false;
        if (!p.named)
            rc = unnamed_kept(cur, &key, value, dups, &kept);
        if (rc)
            break;
        if (kept) {
            rc = mdb_cursor_get(cur, &key, &value, MDB_NEXT_NODUP);
            continue;
        }
        size_t n = 1;
        if (dups)
            rc = mdb_cursor_count(cur, &n);
        if (rc)
            break;
        if (out->direct && out->count + n > direct_range_entries) {
            rc = range_too_long;
            break;
        }
        // After a delete the cursor stands on the entry that followed,
        // which MDB_NEXT then reads.
        rc = mdb_cursor_del(cur, dups ? MDB_NODUPDATA : 0);
        if (rc == 0) {
            out->count += n;
            rc = mdb_cursor_get(cur, &key, &value, MDB_NEXT);
        }
    }
    mdb_cursor_close(cur);
    return rc == MDB_NOTFOUND ? 0 : rc;
}

// Applies one part; 0, or the LMDB code of its failure.
int apply_part(MDB_txn* txn, const write_part& p, write_out* out)
{
    MDB_val key = p.key;
    MDB_val value = p.value;
    MDB_val found;
    int rc;
    if (p.kind >= part_kind::replace && !out)
        return EINVAL;
    switch (p.kind) {
    case part_kind::put:
    case part_kind::put_new:
        return mdb_put(txn, p.dbi, &key, &value, p.flags);
    case part_kind::del: {
        int rc = check_key(mdb_txn_env(txn), key);
        return rc ? rc : mdb_del(txn, p.dbi, &key, nullptr);
    }
    case part_kind::del_value: {
        int rc = check_key(mdb_txn_env(txn), key);
        return rc ? rc : delete_value(txn, p.dbi, &key, &value);
    }
    case part_kind::drop:
        return empty_db(txn, p.dbi, p.named);
    case part_kind::replace:
        rc = find_value(txn, p, &key, out, &found);
        return rc && rc != MDB_NOTFOUND ? rc : mdb_put(txn, p.dbi, &key, &value, 0);
    case part_kind::pop:
        rc = find_value(txn, p, &key, out, &found);
        return rc ? rc : mdb_del(txn, p.dbi, &key, nullptr);
    case part_kind::put_if:
        rc = find_value(txn, p, &key, out, &found);
        if (rc == 0 && !same_bytes(found, p.expected))
            rc = value_mismatch;
        return rc ? rc : mdb_put(txn, p.dbi, &key, &value, 0);
    case part_kind::del_range:
    case part_kind::del_prefix:
        return delete_keys(txn, p, out);
    }
    return EINVAL;
}

bool is_delete(part_kind k) { return k == part_kind::del || k == part_kind::del_value; }

// Tells the subscriptions what part p changed (vonak_subs.h); a range
// delete that found nothing changed nothing.
void note_part(const vonak_lmdb* l, const write_part& p, const write_out* out)
{
    change_db db{l, p.dbi, p.gen};
    switch (p.kind) {
    case part_kind::put:
    case part_kind::put_new:
    case part_kind::replace:
    case part_kind::put_if:
        return subs_note(db, change_kind::put, &p.key, &p.value);
    case part_kind::del:
    case part_kind::pop:
        return subs_note(db, change_kind::del, &p.key);
    case part_kind::del_value:
        return subs_note(db, change_kind::del, &p.key, &p.value);
    case part_kind::drop:
        return subs_note(db, change_kind::drop);
    case part_kind::del_range:
        if (out && out->count)
            subs_note(db, change_kind::delete_range, &p.key, &p.value);
        return;
    case part_kind::del_prefix:
        if (out && out->count)
            subs_note(db, change_kind::delete_prefix, &p.key);
        return;
    }
}

// The parts that answer what they found: their own answers (write_answer).
bool is_reading(part_kind k) { return k >= part_kind::replace; }

// Whether the failure rc of the part at left the transaction exactly as it
// was before the write. Only a first part can fail with nothing of the
// write applied: a deleted database is found before LMDB is called, key
// sizes are checked (by LMDB for a put, here for a delete) before anything
// is looked at, and LMDB refuses a put_new of a key that is there, or an
// append out of order, before it touches a page; no_dup_data and
// append_dup are refused after the key's page is touched. A delete alone
// that finds nothing changed nothing.
bool part_untouched(write_shape shape, const write_part& p, int rc, unsigned at)
{
    if (at != 0)
        return false;
    if (rc == db_deleted_code || rc == MDB_BAD_VALSIZE)
        return true;
    if (shape == write_shape::single && rc == MDB_NOTFOUND && is_delete(p.kind))
        return true;
    // The reading parts find what refuses them before they write.
    if (is_reading(p.kind) && (rc == MDB_NOTFOUND || rc == value_mismatch || rc == MDB_INCOMPATIBLE))
        return true;
    return rc == MDB_KEYEXIST && (p.kind == part_kind::put || p.kind == part_kind::put_new) &&
           !(p.flags & (MDB_NODUPDATA | MDB_APPENDDUP));
}

// The Reason of {error, {N, Reason}}.
ERL_NIF_TERM failure_reason(ErlNifEnv* env, const write_part& p, int rc)
{
    if (rc == MDB_KEYEXIST && p.kind == part_kind::put_new)
        return ATOM_EXISTS;
    int arity;
    const ERL_NIF_TERM* err;
    enif_get_tuple(env, code_term(env, rc), &arity, &err);
    return err[1];
}

// The size of a queued write's argument record with n parts.
size_t args_size(unsigned n) { return offsetof(write_args, parts) + sizeof(write_part) * (n ? n : 1); }

// The bytes op_copy_bin puts in the data area for a value of a part: one
// that came from an iolist (no term) always goes there.
size_t val_data_size(const MDB_val& v, ERL_NIF_TERM term) { return term ? op_data_size(v.mv_size) : v.mv_size; }

size_t data_size(const write_part* parts, unsigned n)
{
    size_t bytes = 0;
    for (unsigned i = 0; i < n; i++) {
        const write_part& p = parts[i];
        bytes += val_data_size(p.key, p.key_term) + val_data_size(p.value, p.value_term) +
                 val_data_size(p.expected, p.expected_term);
    }
    return bytes;
}

// The bytes of a part's keys and values.
size_t part_bytes(const write_part& p) { return p.key.mv_size + p.value.mv_size + p.expected.mv_size; }

bool copy_val(vonak_op* op, ERL_NIF_TERM term, MDB_val* v)
{
    if (!v->mv_data)
        return true;
    if (term)
        return op_copy_bin(op, term, v);
    memcpy(op->data, v->mv_data, v->mv_size);
    v->mv_data = op->data;
    op->data += v->mv_size;
    return true;
}

// --- the queued kind, in the worker's groups -------------------------------------

int queued_apply(MDB_txn* txn, vonak_op* op, unsigned* at)
{
    auto* a = op_args<write_args>(op);
    return apply_parts(a->lmdb, txn, a->parts, a->n, a->shape, at, &a->out);
}

bool queued_untouched(const vonak_op* op, int rc, unsigned at)
{
    const auto* a = static_cast<const write_args*>(op->args);
    return part_untouched(a->shape, a->parts[at], rc, at);
}

ERL_NIF_TERM queued_answer(vonak_op* op, int rc)
{
    auto* a = op_args<write_args>(op);
    // What a reading part found is in the operation's hold_env.
    write_out out = a->out;
    if (out.found)
        out.found = enif_make_copy(op->msg_env, out.found);
    if (op->state == write_state::failed)
        return write_answer(op->msg_env, a->shape, a->parts, op->rc, op->at, true, &out);
    return write_answer(op->msg_env, a->shape, a->parts, rc, 0, false, &out);
}

constexpr vonak_write_kind queued_write = {queued_apply, queued_untouched, queued_answer};

// --- the direct route -------------------------------------------------------------

// A commit that may block its thread for a millisecond or more: one that
// syncs, or one through a writable map, whose first store to each page of
// the file faults into the file system (block allocation, journal waits:
// 4 ms measured under the stress suite with map_async).
bool commit_may_block(unsigned int flags) { return !(flags & MDB_NOSYNC) || (flags & MDB_WRITEMAP); }

// True, with the writer record in w, when a direct write of these parts may
// run on the calling scheduler: a write that cannot take long there (a
// commit that does not block, at most fast_write_bytes and
// fast_write_parts, no drop), no copy counted (a plain copy takes LMDB's
// writer lock for a moment without the record), the record free (only
// tried), and no other OS process with the file open, whose writer could
// hold LMDB's lock. The copies and the other processes are tested with the
// record held: a copy that begins or a process that opens the file after
// the test can still make the begin wait, for as long as a copy writes
// two pages or that one write transaction lasts.
bool write_here(vonak_env* e, const write_part* parts, unsigned n, writer_hold* w)
{
    if (commit_may_block(e->flags) || n > fast_write_parts)
        return false;
    size_t bytes = 0;
    for (unsigned i = 0; i < n; i++) {
        if (parts[i].kind == part_kind::drop)
            return false;
        bytes += part_bytes(parts[i]);
    }
    if (bytes > fast_write_bytes || !w->take(e->lmdb, writer_hold::how::attempt))
        return false;
    if (e->lmdb->copies.load() == 0 && lmdb_alone(e->lmdb))
        return true;
    w->give();
    return false;
}

// Queues the write for the worker, on the general queue where it may share
// its commit: ok when it is queued, else the refusal.
ERL_NIF_TERM queue_write(ErlNifEnv* env, ERL_NIF_TERM ref, vonak_env* e, write_shape shape, const write_part* parts,
                         unsigned n)
{
    op_ptr op = write_op(env, ref, e, shape, parts, n, nullptr);
    if (!op)
        return enomem_term(env);
    return op_queue_general(env, e, std::move(op));
}

// A direct write handed to the worker: Ref (the call's first argument)
// when it is queued, else the refusal.
ERL_NIF_TERM hand_to_worker(ErlNifEnv* env, ERL_NIF_TERM ref, vonak_env* e, write_shape shape, const write_part* parts,
                            unsigned n)
{
    ErlNifPid self;
    if (enif_self(env, &self) && env_self_waits(e, self, true))
        return make_error(env, ATOM_DEADLOCK);
    ERL_NIF_TERM result = queue_write(env, ref, e, shape, parts, n);
    return enif_is_identical(result, ATOM_OK) ? ref : result;
}

// A direct write of the n parts on e: on the calling scheduler when
// write_here allows it, in a write transaction of its own, and answered at
// once; otherwise queued for the worker, and answered Ref.
ERL_NIF_TERM direct_write(ErlNifEnv* env, ERL_NIF_TERM ref, vonak_env* e, write_shape shape, const write_part* parts,
                          unsigned n)
{
    if (n == 0)
        return ATOM_OK;
    int rc;
    int op_rc = 0;
    unsigned at = 0;
    write_out out;
    out.env = env;
    out.direct = true;
    {
        env_use use(e);
        if (!use)
            return env_closed_term(env);
        commit_event event(e, ATOM_DIRECT, event_out::scheduler(env));
        writer_hold w;
        if (!write_here(e, parts, n, &w))
            return hand_to_worker(env, ref, e, shape, parts, n);
        event.start();
        auto t0 = std::chrono::steady_clock::now();
        {
            gate_use gate(e->lmdb, gate_kind::writer, use.tix());
            txn_guard txn;
            rc = gate.ok() ? txn.begin(e->mdb_env, 0) : map_lost_code;
            if (rc == 0)
                rc = op_rc = apply_parts(e->lmdb, txn.get(), parts, n, shape, &at, &out);
            if (rc == 0 && (rc = txn.commit()) == 0)
                subs_committed(env);
        }
        w.give();
        event.writes = rc == 0;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
        charge_timeslice(env, static_cast<uint64_t>(ns));
    }
    // The map changes on the worker, and a long range delete runs there;
    // nothing of this write was applied.
    if (rc == MDB_MAP_RESIZED || (rc == MDB_MAP_FULL && e->map_size_max != 0) || rc == range_too_long)
        return hand_to_worker(env, ref, e, shape, parts, n);
    return write_answer(env, shape, parts, rc, at, rc != 0 && rc == op_rc, &out);
}

// (Ref, Env, Ops) read as a batch on Env and given to run(env, Ref, e,
// batch, parts, n); badarg for a list that is not a batch, before anything
// is applied or queued.
template <typename Run>
ERL_NIF_TERM batch_call(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[], Run run)
{
    vonak_env_handle* h;
    if (argc != 3 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &h))
        return enif_make_badarg(env);
    write_list parts;
    ERL_NIF_TERM refused;
    if (!parts.read(env, argv[2], h->env, &refused))
        return refused;
    return run(env, argv[0], h->env, write_shape::batch, parts.get(), parts.size());
}

}  // namespace

bool read_part(ErlNifEnv* env, part_kind kind, ERL_NIF_TERM dbi, ERL_NIF_TERM key, ERL_NIF_TERM value, vonak_dbi** d,
               write_part* p)
{
    if (!get_res(env, dbi, d))
        return false;
    *p = part_on(*d, kind, kind == part_kind::put_new ? MDB_NOOVERWRITE : 0);
    return (!key || get_bin(env, key, &p->key, &p->key_term)) && (!value || get_bin(env, value, &p->value, &p->value_term));
}

write_list::~write_list()
{
    if (parts_)
        enif_free(parts_);
}

bool write_list::read(ErlNifEnv* env, ERL_NIF_TERM list, const vonak_env* e, ERL_NIF_TERM* refused)
{
    if (!enif_get_list_length(env, list, &n_)) {
        *refused = enif_make_badarg(env);
        return false;
    }
    parts_ = static_cast<write_part*>(enif_alloc(sizeof(write_part) * (n_ ? n_ : 1)));
    if (!parts_) {
        *refused = enomem_term(env);
        return false;
    }
    if (parse_writes(env, list, e, parts_))
        return true;
    *refused = enif_make_badarg(env);
    return false;
}

bool parse_writes(ErlNifEnv* env, ERL_NIF_TERM list, const vonak_env* e, write_part* parts)
{
    ERL_NIF_TERM head;
    for (unsigned i = 0; enif_get_list_cell(env, list, &head, &list); i++)
        if (!parse_part(env, head, e, &parts[i]))
            return false;
    return true;
}

op_ptr write_op(ErlNifEnv* env, ERL_NIF_TERM ref, vonak_env* e, write_shape shape, const write_part* parts, unsigned n,
                vonak_handler handler, void* extra)
{
    size_t data = data_size(parts, n);
    op_ptr op = op_new(env, env_home(e), ref, handler, args_size(n), data);
    if (!op)
        return op;
    auto* a = op_args<write_args>(op.get());
    a->lmdb = e->lmdb;
    a->shape = shape;
    a->n = n;
    a->out = write_out();
    size_t bytes = 0;
    for (unsigned i = 0; i < n; i++) {
        write_part& p = a->parts[i];
        p = parts[i];
        if (!copy_val(op.get(), p.key_term, &p.key) || !copy_val(op.get(), p.value_term, &p.value) ||
            !copy_val(op.get(), p.expected_term, &p.expected))
            return op_ptr();
        p.key_term = p.value_term = p.expected_term = 0;
        bytes += part_bytes(p);
        // What a reading part finds lives in the operation until its answer.
        if (is_reading(p.kind) && !op->hold_env && !(op->hold_env = enif_alloc_env()))
            return op_ptr();
    }
    a->out.env = op->hold_env;
    // The environment's handle keeps the slots the parts name open.
    enif_keep_resource(e->handle);
    op->keep[0] = e->handle;
    if (extra) {
        enif_keep_resource(extra);
        op->keep[1] = extra;
    }
    if (!handler) {
        op->write = &queued_write;
        op->parts = n;
        op->bytes = bytes;
    }
    return op;
}

int apply_parts(const vonak_lmdb* l, MDB_txn* txn, const write_part* parts, unsigned n, write_shape shape,
                unsigned* at, write_out* out)
{
    bool noting = subs_live.load(std::memory_order_relaxed);
    for (unsigned i = 0; i < n; i++) {
        const write_part& p = parts[i];
        int rc = dbi_current(l, p.dbi, p.gen) ? apply_part(txn, p, out) : db_deleted_code;
        bool changed = rc == 0;
        if (rc == MDB_NOTFOUND && shape == write_shape::batch && is_delete(p.kind))
            rc = 0;
        if (rc) {
            *at = i;
            return rc;
        }
        if (changed && noting)
            note_part(l, p, out);
    }
    return 0;
}

ERL_NIF_TERM write_answer(ErlNifEnv* env, write_shape shape, const write_part* parts, int rc, unsigned at, bool own,
                          const write_out* out)
{
    // The reading parts are single writes (an empty batch has no part).
    if (shape == write_shape::single && is_reading(parts[0].kind) && out) {
        const write_part& p = parts[0];
        if (rc == 0) {
            switch (p.kind) {
            case part_kind::replace:
            case part_kind::pop:
                return out->found ? make_ok(env, out->found) : ATOM_NOT_FOUND;
            case part_kind::del_range:
            case part_kind::del_prefix:
                return make_ok(env, enif_make_uint64(env, out->count));
            default:
                return ATOM_OK;
            }
        }
        if (own && rc == MDB_NOTFOUND)
            return ATOM_NOT_FOUND;
        if (own && rc == value_mismatch)
            return enif_make_tuple2(env, ATOM_MISMATCH, out->found);
        return code_term(env, rc);
    }
    if (!own || rc == 0)
        return code_term(env, rc);
    const write_part& p = parts[at];
    if (shape == write_shape::batch)
        return make_error(env, enif_make_tuple2(env, enif_make_uint(env, at + 1), failure_reason(env, p, rc)));
    if (rc == MDB_KEYEXIST && p.kind == part_kind::put_new)
        return ATOM_EXISTS;
    if (rc == MDB_NOTFOUND && is_delete(p.kind))
        return ATOM_NOT_FOUND;
    return code_term(env, rc);
}

// --- NIFs -------------------------------------------------------------------------
//
// The direct ones (nif_put/4, nif_put_new/4, nif_delete/3,4, nif_drop/2,
// nif_write/3) answer their result when they ran on the calling scheduler,
// and Ref when they handed the write to the worker, which then replies
// {vonak, Ref, Result}; the queued ones (nif_async_put/4,
// nif_async_write/3) always queue and answer ok. All of them run on the
// calling scheduler, and none waits for anything.

// nif_put(Ref, Dbi, Key, Value): stores Value under Key.
ERL_NIF_TERM vonak_put(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_dbi* d;
    write_part p;
    if (argc != 4 || !enif_is_ref(env, argv[0]) || !read_part(env, part_kind::put, argv[1], argv[2], argv[3], &d, &p))
        return enif_make_badarg(env);
    return direct_write(env, argv[0], d->env.get(), write_shape::single, &p, 1);
}

// nif_put_new(Ref, Dbi, Key, Value): stores Value only where Key is absent.
ERL_NIF_TERM vonak_put_new(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_dbi* d;
    write_part p;
    if (argc != 4 || !enif_is_ref(env, argv[0]) ||
        !read_part(env, part_kind::put_new, argv[1], argv[2], argv[3], &d, &p))
        return enif_make_badarg(env);
    return direct_write(env, argv[0], d->env.get(), write_shape::single, &p, 1);
}

// nif_delete(Ref, Dbi, Key) deletes Key; nif_delete(Ref, Dbi, Key, Value)
// the one pair. Key and Value may be iolists.
ERL_NIF_TERM vonak_delete(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_dbi* d;
    write_part p;
    ErlNifBinary kbin, vbin;
    if ((argc != 3 && argc != 4) || !enif_is_ref(env, argv[0]) ||
        !read_part(env, argc == 3 ? part_kind::del : part_kind::del_value, argv[1], 0, 0, &d, &p) ||
        !enif_inspect_iolist_as_binary(env, argv[2], &kbin) ||
        (argc == 4 && !enif_inspect_iolist_as_binary(env, argv[3], &vbin)))
        return enif_make_badarg(env);
    p.key = MDB_val{kbin.size, kbin.data};
    if (argc == 4)
        p.value = MDB_val{vbin.size, vbin.data};
    return direct_write(env, argv[0], d->env.get(), write_shape::single, &p, 1);
}

// nif_drop(Ref, Dbi): deletes every entry and keeps the database. Always on
// the worker: its time grows with the database.
ERL_NIF_TERM vonak_drop(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_dbi* d;
    write_part p;
    if (argc != 2 || !enif_is_ref(env, argv[0]) || !read_part(env, part_kind::drop, argv[1], 0, 0, &d, &p))
        return enif_make_badarg(env);
    return direct_write(env, argv[0], d->env.get(), write_shape::single, &p, 1);
}

// nif_write(Ref, Env, Ops): the batch in one write transaction, all or
// nothing; badarg for a list that is not a batch, before anything is
// applied.
ERL_NIF_TERM vonak_write(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return batch_call(env, argc, argv, direct_write);
}

// nif_replace(Ref, Dbi, Key, Value): stores Value under Key and answers
// {ok, Old} or not_found for what was there. LMDB's incompatible error term
// in a dup_sort database.
ERL_NIF_TERM vonak_replace(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_dbi* d;
    write_part p;
    if (argc != 4 || !enif_is_ref(env, argv[0]) ||
        !read_part(env, part_kind::replace, argv[1], argv[2], argv[3], &d, &p))
        return enif_make_badarg(env);
    return direct_write(env, argv[0], d->env.get(), write_shape::single, &p, 1);
}

// nif_pop(Ref, Dbi, Key): deletes Key and answers {ok, Value}, or
// not_found. Incompatible in a dup_sort database.
ERL_NIF_TERM vonak_pop(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_dbi* d;
    write_part p;
    if (argc != 3 || !enif_is_ref(env, argv[0]) || !read_part(env, part_kind::pop, argv[1], argv[2], 0, &d, &p))
        return enif_make_badarg(env);
    return direct_write(env, argv[0], d->env.get(), write_shape::single, &p, 1);
}

// nif_put_if(Ref, Dbi, Key, Expected, New): stores New only where Key holds
// exactly Expected, under the writer lock; answers ok, {mismatch, Current}
// or not_found. Incompatible in a dup_sort database.
ERL_NIF_TERM vonak_put_if(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_dbi* d;
    write_part p;
    if (argc != 5 || !enif_is_ref(env, argv[0]) ||
        !read_part(env, part_kind::put_if, argv[1], argv[2], argv[4], &d, &p) ||
        !get_bin(env, argv[3], &p.expected, &p.expected_term))
        return enif_make_badarg(env);
    return direct_write(env, argv[0], d->env.get(), write_shape::single, &p, 1);
}

// nif_delete_range(Ref, Dbi, Start, Stop) deletes the keys from Start up to
// Stop (left out), nif_delete_range(Ref, Dbi, {prefix, Prefix}) those that
// begin with Prefix; all or nothing, answered {ok, Count}. On a normal
// scheduler only while it deletes at most direct_range_entries entries.
ERL_NIF_TERM vonak_delete_range(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_dbi* d;
    write_part p;
    int arity = 0;
    const ERL_NIF_TERM* t = nullptr;
    if (argc != 3 && argc != 4)
        return enif_make_badarg(env);
    bool ok = enif_is_ref(env, argv[0]);
    if (ok && argc == 4)
        ok = read_part(env, part_kind::del_range, argv[1], argv[2], argv[3], &d, &p);
    else if (ok)
        ok = enif_get_tuple(env, argv[2], &arity, &t) && arity == 2 && enif_is_identical(t[0], ATOM_PREFIX) &&
             read_part(env, part_kind::del_prefix, argv[1], t[1], 0, &d, &p);
    if (!ok)
        return enif_make_badarg(env);
    return direct_write(env, argv[0], d->env.get(), write_shape::single, &p, 1);
}

// nif_async_put(Ref, Dbi, Key, Value): queued as a write that may share its
// commit; answered ok or the error term once committed.
ERL_NIF_TERM vonak_async_put(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_dbi* d;
    write_part p;
    if (argc != 4 || !enif_is_ref(env, argv[0]) || !read_part(env, part_kind::put, argv[1], argv[2], argv[3], &d, &p))
        return enif_make_badarg(env);
    return queue_write(env, argv[0], d->env.get(), write_shape::single, &p, 1);
}

// nif_async_write(Ref, Env, Ops): checks the whole list and queues the
// batch as one write on the general queue, where it may share a commit with
// the writes queued beside it (and is never split).
ERL_NIF_TERM vonak_async_write(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return batch_call(env, argc, argv, queue_write);
}
