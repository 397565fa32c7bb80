// Change subscriptions: see vonak_subs.h.
#include "vonak_subs.h"

#include "vonak_sync.h"

#include <cstring>

std::atomic<int> subs_live{0};

namespace {

ErlNifResourceType* sub_res = nullptr;
ErlNifResourceType* block_res = nullptr;
// Made by the first instance's load, destroyed by the last unload: two
// instances loaded from one file share this unit's globals.
ErlNifMutex* subs_lock = nullptr;
int subs_instances = 0;

// A byte string bound of a range; null data with len 0 is the empty string.
struct bound {
    char* data = nullptr;
    size_t len = 0;
    bool set = false;
};

enum class sub_state : uint8_t { live, ended };

// A subscription: the object of a Sub term. The list holds a reference on
// it while it is live, each message block another.
struct vonak_sub {
    change_db db;
    uint64_t env_id;
    ErlNifPid pid;
    ErlNifMonitor mon;
    bool monitored;
    bool values;
    // The keys it hears of: from lo (unset: the first) up to hi, left out
    // (unset: the last). A prefix is the range of the keys that begin with it.
    bound lo;
    bound hi;
    // Messages sent and not yet let go of (vonak_subs.h).
    std::atomic<int> unread;
    // Under subs_lock.
    sub_state state;
    vonak_sub* next;
    vonak_sub** pprev;
};

vonak_sub* subs_list = nullptr;  // under subs_lock

// The bytes of one message: its keys and values are binaries of it, and
// its release counts the message read.
struct sub_block {
    vonak_sub* sub;
    size_t len;
    unsigned char data[1];
};

// One change noted, its bytes in the log's buffer.
struct change_rec {
    change_kind kind;
    MDB_dbi dbi;
    uint32_t gen;
    size_t key_off, key_len;
    size_t val_off, val_len;
    bool has_key, has_val;
};

// The changes of the write transaction running on this thread, of the
// transaction numbered serial (write_txn_serial). Plain data: a thread of
// the VM outlives the library.
struct change_log {
    uint64_t serial;
    const void* lmdb;
    change_rec* recs;
    unsigned n, cap;
    unsigned char* bytes;
    size_t len, bcap;
    bool failed;  // out of memory: the subscribers are told overflow
};

thread_local change_log tls_log;

void log_free(change_log* log)
{
    enif_free(log->recs);
    enif_free(log->bytes);
    *log = change_log{};
}

bool grow(void** p, size_t need, size_t* cap, size_t unit)
{
    if (need <= *cap)
        return true;
    size_t c = *cap ? *cap : 16;
    while (c < need)
        c *= 2;
    void* q = enif_realloc(*p, c * unit);
    if (!q)
        return false;
    *p = q;
    *cap = c;
    return true;
}

bool log_bytes(change_log* log, const MDB_val* v, size_t* off)
{
    *off = log->len;
    if (!grow(reinterpret_cast<void**>(&log->bytes), log->len + v->mv_size, &log->bcap, 1))
        return false;
    if (v->mv_size)
        memcpy(log->bytes + log->len, v->mv_data, v->mv_size);
    log->len += v->mv_size;
    return true;
}

int cmp(const unsigned char* a, size_t alen, const unsigned char* b, size_t blen)
{
    size_t n = alen < blen ? alen : blen;
    int c = n ? memcmp(a, b, n) : 0;
    return c ? c : (alen < blen ? -1 : alen > blen ? 1 : 0);
}

int cmp(const unsigned char* a, size_t alen, const bound& b)
{
    return cmp(a, alen, reinterpret_cast<const unsigned char*>(b.data), b.len);
}

// Whether the keys from a (unset: the first) up to b, left out (unset: the
// last), meet the subscription's.
bool meets(const vonak_sub* s, const unsigned char* a, size_t alen, bool has_a, const unsigned char* b, size_t blen,
           bool has_b)
{
    if (has_a && s->hi.set && cmp(a, alen, s->hi) >= 0)
        return false;
    if (has_b && s->lo.set && cmp(b, blen, s->lo) <= 0)
        return false;
    return true;
}

// The bound after every key that begins with p: p without its trailing
// 0xff bytes and its last byte raised; unset when there is none.
bool prefix_end(const MDB_val& p, bound* out)
{
    size_t n = p.mv_size;
    auto* d = static_cast<const unsigned char*>(p.mv_data);
    while (n && d[n - 1] == 0xff)
        n--;
    if (!n)
        return true;
    out->data = static_cast<char*>(enif_alloc(n));
    if (!out->data)
        return false;
    memcpy(out->data, d, n);
    out->data[n - 1] = static_cast<char>(d[n - 1] + 1);
    out->len = n;
    out->set = true;
    return true;
}

bool set_bound(bound* b, const MDB_val& v)
{
    b->data = static_cast<char*>(enif_alloc(v.mv_size ? v.mv_size : 1));
    if (!b->data)
        return false;
    if (v.mv_size)
        memcpy(b->data, v.mv_data, v.mv_size);
    b->len = v.mv_size;
    b->set = true;
    return true;
}

// The tighter of two bounds: the greater lower one (lower), or the smaller
// upper one.
void tighten(bound* b, bound* other, bool lower)
{
    if (!other->set)
        return;
    bool take = !b->set || (lower ? cmp(reinterpret_cast<unsigned char*>(other->data), other->len, *b) > 0
                                  : cmp(reinterpret_cast<unsigned char*>(other->data), other->len, *b) < 0);
    if (take) {
        enif_free(b->data);
        *b = *other;
    } else {
        enif_free(other->data);
    }
    *other = bound{};
}

// Whether change r of log is one s hears of, and the bytes it takes.
bool hears(const vonak_sub* s, const change_log& log, const change_rec& r, size_t* bytes)
{
    if (r.dbi != s->db.dbi || r.gen != s->db.gen)
        return false;
    const unsigned char* key = log.bytes + r.key_off;
    const unsigned char* val = log.bytes + r.val_off;
    bool in;
    switch (r.kind) {
    case change_kind::put:
    case change_kind::del:
        in = meets(s, key, r.key_len, true, nullptr, 0, false) && (!s->lo.set || cmp(key, r.key_len, s->lo) >= 0);
        break;
    case change_kind::delete_range:
        in = meets(s, key, r.key_len, r.has_key, val, r.val_len, r.has_val);
        break;
    case change_kind::delete_prefix: {
        MDB_val p{r.key_len, const_cast<unsigned char*>(key)};
        bound end;
        if (!prefix_end(p, &end))
            return true;  // told of it rather than missed
        in = meets(s, key, r.key_len, true, reinterpret_cast<unsigned char*>(end.data), end.len, end.set);
        enif_free(end.data);
        break;
    }
    default:
        in = true;
    }
    if (in)
        *bytes += r.key_len + (s->values || r.kind == change_kind::delete_range ? r.val_len : 0);
    return in;
}

// The entry of change r in a message whose bytes are bin, copied at *at.
ERL_NIF_TERM entry(ErlNifEnv* env, const vonak_sub* s, const change_log& log, const change_rec& r, sub_block* b,
                   ERL_NIF_TERM bin, size_t* at)
{
    auto piece = [&](size_t off, size_t len) {
        memcpy(b->data + *at, log.bytes + off, len);
        ERL_NIF_TERM t = enif_make_sub_binary(env, bin, *at, len);
        *at += len;
        return t;
    };
    switch (r.kind) {
    case change_kind::put:
    case change_kind::del: {
        ERL_NIF_TERM tag = r.kind == change_kind::put ? ATOM_PUT : ATOM_DELETE;
        ERL_NIF_TERM key = piece(r.key_off, r.key_len);
        if (s->values && r.has_val)
            return enif_make_tuple3(env, tag, key, piece(r.val_off, r.val_len));
        return enif_make_tuple2(env, tag, key);
    }
    case change_kind::delete_range: {
        ERL_NIF_TERM from = r.has_key ? piece(r.key_off, r.key_len) : ATOM_UNDEFINED;
        ERL_NIF_TERM to = r.has_val ? piece(r.val_off, r.val_len) : ATOM_UNDEFINED;
        return enif_make_tuple3(env, ATOM_DELETE_RANGE, from, to);
    }
    case change_kind::delete_prefix:
        return enif_make_tuple2(env, ATOM_DELETE_PREFIX, piece(r.key_off, r.key_len));
    case change_kind::drop:
        return ATOM_DROP;
    case change_kind::db_delete:
        return ATOM_DB_DELETE;
    }
    return ATOM_UNDEFINED;
}

// Takes s off the list, under subs_lock; the list's reference goes to the
// ended chain, released by end_all.
void end_locked(vonak_sub* s, vonak_sub** ended)
{
    s->state = sub_state::ended;
    *s->pprev = s->next;
    if (s->next)
        s->next->pprev = s->pprev;
    s->next = *ended;
    s->pprev = nullptr;
    *ended = s;
    subs_live.fetch_sub(1);
}

// With no mutex held: sends each ended subscription why (0: nothing),
// removes its monitor and releases the list's reference.
void end_all(ErlNifEnv* caller, vonak_sub* ended, ERL_NIF_TERM why)
{
    ErlNifEnv* msg_env = why ? enif_alloc_env() : nullptr;
    while (vonak_sub* s = ended) {
        ended = s->next;
        s->next = nullptr;
        if (msg_env) {
            enif_send(caller, &s->pid, msg_env,
                      enif_make_tuple3(msg_env, ATOM_VONAK_CHANGE, enif_make_resource(msg_env, s), why));
            enif_clear_env(msg_env);  // a send invalidates it
        }
        if (s->monitored)
            enif_demonitor_process(caller, s, &s->mon);
        enif_release_resource(s);
    }
    if (msg_env)
        enif_free_env(msg_env);
}

// One message of the changes of log that s hears of: count of them taking
// bytes. False when out of memory.
bool send_changes(ErlNifEnv* caller, ErlNifEnv* msg_env, vonak_sub* s, const change_log& log, unsigned count,
                  size_t bytes)
{
    auto* b = static_cast<sub_block*>(enif_alloc_resource(block_res, offsetof(sub_block, data) + (bytes ? bytes : 1)));
    if (!b)
        return false;
    b->sub = s;
    b->len = bytes;
    enif_keep_resource(s);
    s->unread.fetch_add(1);
    ERL_NIF_TERM bin = enif_make_resource_binary(msg_env, b, b->data, bytes);
    enif_release_resource(b);
    // Built in commit order: the entries first, then the list from its end.
    ERL_NIF_TERM* items = static_cast<ERL_NIF_TERM*>(enif_alloc(sizeof(ERL_NIF_TERM) * count));
    if (!items) {
        enif_clear_env(msg_env);
        return false;
    }
    size_t at = 0;
    unsigned k = 0;
    for (unsigned i = 0; i < log.n && k < count; i++) {
        size_t ignored = 0;
        if (hears(s, log, log.recs[i], &ignored))
            items[k++] = entry(msg_env, s, log, log.recs[i], b, bin, &at);
    }
    ERL_NIF_TERM list = enif_make_list_from_array(msg_env, items, k);
    enif_free(items);
    enif_send(caller, &s->pid, msg_env,
              enif_make_tuple3(msg_env, ATOM_VONAK_CHANGE, enif_make_resource(msg_env, s), list));
    enif_clear_env(msg_env);  // a send invalidates it
    return true;
}

void sub_dtor(ErlNifEnv*, void* obj)
{
    auto* s = static_cast<vonak_sub*>(obj);
    enif_free(s->lo.data);
    enif_free(s->hi.data);
    s->~vonak_sub();
}

void block_dtor(ErlNifEnv*, void* obj)
{
    auto* b = static_cast<sub_block*>(obj);
    b->sub->unread.fetch_sub(1);
    enif_release_resource(b->sub);
}

// The subscriber has exited: its subscription ends.
void sub_down(ErlNifEnv* env, void* obj, ErlNifPid*, ErlNifMonitor*)
{
    auto* s = static_cast<vonak_sub*>(obj);
    vonak_sub* ended = nullptr;
    {
        mutex_guard g(subs_lock);
        if (s->state == sub_state::live) {
            s->monitored = false;
            end_locked(s, &ended);
        }
    }
    end_all(env, ended, 0);
}

}  // namespace

void subs_note_change(const change_db& db, change_kind kind, const MDB_val* key, const MDB_val* value)
{
    change_log& log = tls_log;
    if (log.serial != write_txn_serial || log.lmdb != db.lmdb) {
        // The log of a transaction that did not commit.
        log.n = 0;
        log.len = 0;
        log.failed = false;
        log.serial = write_txn_serial;
        log.lmdb = db.lmdb;
    }
    if (log.failed)
        return;
    size_t cap = log.cap;
    if (!grow(reinterpret_cast<void**>(&log.recs), log.n + 1, &cap, sizeof(change_rec))) {
        log.failed = true;
        return;
    }
    log.cap = static_cast<unsigned>(cap);
    change_rec& r = log.recs[log.n];
    r = change_rec{kind, db.dbi, db.gen, 0, 0, 0, 0, key != nullptr, value != nullptr};
    if ((key && !log_bytes(&log, key, &r.key_off)) || (value && !log_bytes(&log, value, &r.val_off))) {
        log.failed = true;
        return;
    }
    r.key_len = key ? key->mv_size : 0;
    r.val_len = value ? value->mv_size : 0;
    log.n++;
}

void subs_publish(ErlNifEnv* caller)
{
    change_log& log = tls_log;
    if (log.serial != write_txn_serial || (log.n == 0 && !log.failed)) {
        log_free(&log);
        return;
    }
    vonak_sub* ended = nullptr;
    ErlNifEnv* msg_env = enif_alloc_env();
    {
        mutex_guard g(subs_lock);
        vonak_sub* next;
        for (vonak_sub* s = subs_list; s; s = next) {
            next = s->next;
            if (s->db.lmdb != log.lmdb)
                continue;
            unsigned count = 0;
            size_t bytes = 0;
            for (unsigned i = 0; i < log.n; i++)
                count += hears(s, log, log.recs[i], &bytes);
            if (!count && !log.failed)
                continue;
            if (log.failed || !msg_env || s->unread.load() >= subs_max_unread ||
                !send_changes(caller, msg_env, s, log, count, bytes))
                end_locked(s, &ended);
        }
    }
    if (msg_env)
        enif_free_env(msg_env);
    end_all(caller, ended, ATOM_OVERFLOW);
    log_free(&log);
}

ERL_NIF_TERM subs_add(ErlNifEnv* env, const subs_spec& spec)
{
    void* mem = enif_alloc_resource(sub_res, sizeof(vonak_sub));
    if (!mem)
        return 0;
    auto* s = new (mem) vonak_sub();
    s->db = spec.db;
    s->env_id = spec.env_id;
    s->values = spec.values;
    s->monitored = false;
    s->state = sub_state::ended;
    s->next = nullptr;
    s->pprev = nullptr;
    bool ok = true;
    if (spec.start)
        ok = set_bound(&s->lo, *spec.start);
    if (ok && spec.stop)
        ok = set_bound(&s->hi, *spec.stop);
    if (ok && spec.prefix) {
        bound lo, hi;
        ok = set_bound(&lo, *spec.prefix) && prefix_end(*spec.prefix, &hi);
        tighten(&s->lo, &lo, true);
        tighten(&s->hi, &hi, false);
        enif_free(lo.data);
        enif_free(hi.data);
    }
    enif_self(env, &s->pid);
    ERL_NIF_TERM term = enif_make_resource(env, s);
    enif_release_resource(s);
    if (!ok)
        return enomem_term(env);
    {
        mutex_guard g(subs_lock);
        // A process that is gone already gets an ended subscription.
        if (enif_monitor_process(env, s, &s->pid, &s->mon) != 0)
            return make_ok(env, term);
        s->monitored = true;
        s->state = sub_state::live;
        enif_keep_resource(s);
        s->next = subs_list;
        s->pprev = &subs_list;
        if (subs_list)
            subs_list->pprev = &s->next;
        subs_list = s;
        subs_live.fetch_add(1);
    }
    return make_ok(env, term);
}

void subs_end_env(ErlNifEnv* caller, uint64_t env_id)
{
    if (!subs_lock)
        return;
    vonak_sub* ended = nullptr;
    {
        mutex_guard g(subs_lock);
        vonak_sub* next;
        for (vonak_sub* s = subs_list; s; s = next) {
            next = s->next;
            if (s->env_id == env_id)
                end_locked(s, &ended);
        }
    }
    end_all(caller, ended, ATOM_CLOSED);
}

void subs_forget_last()
{
    change_log& log = tls_log;
    if (log.serial == write_txn_serial && log.n)
        log.n--;
}

void subs_thread_end() { log_free(&tls_log); }

bool subs_init(ErlNifEnv* env, ErlNifResourceFlags flags)
{
    ErlNifResourceTypeInit init = {};
    init.dtor = sub_dtor;
    init.down = sub_down;
    sub_res = enif_open_resource_type_x(env, "vonak_sub_res", &init, flags, nullptr);
    block_res = enif_open_resource_type(env, nullptr, "vonak_sub_block_res", block_dtor, flags, nullptr);
    if (!subs_lock)
        subs_lock = enif_mutex_create(const_cast<char*>("vonak_subs"));
    subs_instances++;
    return sub_res && block_res && subs_lock;
}

void subs_fini()
{
    if (--subs_instances > 0 || !subs_lock)
        return;
    enif_mutex_destroy(subs_lock);
    subs_lock = nullptr;
}

// unsubscribe(Sub), directly: ends the subscription; ok whether it was
// live or not.
ERL_NIF_TERM vonak_unsubscribe(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    void* obj;
    if (argc != 1 || !enif_get_resource(env, argv[0], sub_res, &obj))
        return enif_make_badarg(env);
    auto* s = static_cast<vonak_sub*>(obj);
    vonak_sub* ended = nullptr;
    {
        mutex_guard g(subs_lock);
        if (s->state == sub_state::live)
            end_locked(s, &ended);
    }
    end_all(env, ended, 0);
    return ATOM_OK;
}
