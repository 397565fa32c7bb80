// Events, sent to the vonak_events process: see vonak_events.h.
#include "vonak_events.h"

#include <cstring>

namespace {

// An event under way: the listener found, and the env to make it in.
struct event_msg {
    event_out out;
    // Set only by listener(), so post() and send() may run only after it has returned true.
    ErlNifPid to;
    ErlNifEnv* env;
    // The terms are built in msg_env when there is one, else in the caller's env.
    explicit event_msg(const event_out& o) : out(o), env(o.msg_env ? o.msg_env : o.caller) {}
    // False when vonak_events does not run: then nothing is made for nobody.
    bool listener() { return enif_whereis_pid(out.caller, ATOM_VONAK_EVENTS, &to) != 0; }
    // Sends msg; a message environment is cleared.
    void post(ERL_NIF_TERM msg)
    {
        // With a null msg_env the send copies msg out of the caller's env. The result is ignored:
        // if the process exits after the lookup, the event is dropped.
        enif_send(out.caller, &to, out.msg_env, msg);
        // A successful send leaves the terms of msg_env invalid, and a failed one leaves them in
        // place; clearing makes the env ready for reuse either way.
        if (out.msg_env)
            enif_clear_env(out.msg_env);
    }
    // Sends {vonak_event, Kind, Items...}.
    template <size_t N>
    void send(ERL_NIF_TERM kind, const ERL_NIF_TERM (&items)[N])
    {
        // The tuple is flat: the five items of a commit give seven elements.
        ERL_NIF_TERM all[N + 2] = {ATOM_VONAK_EVENT, kind};
        for (size_t i = 0; i < N; i++)
            all[i + 2] = items[i];
        post(enif_make_tuple_from_array(env, all, N + 2));
    }
    ERL_NIF_TERM text(const char* s)
    {
        size_t len = strlen(s);
        // Stays the answer when the binary cannot be allocated, so the event still goes out
        // without its text.
        ERL_NIF_TERM bin = ATOM_NONE;
        if (unsigned char* buf = enif_make_new_binary(env, len, &bin))
            memcpy(buf, s, len);
        return bin;
    }
    ERL_NIF_TERM u64(uint64_t n) { return enif_make_uint64(env, static_cast<ErlNifUInt64>(n)); }
    ERL_NIF_TERM i64(int64_t n) { return enif_make_int64(env, static_cast<ErlNifSInt64>(n)); }
};

}  // namespace

void event_commit(const event_out& out, const event_env& who, ERL_NIF_TERM source, int64_t duration_ns,
                  unsigned writes)
{
    event_msg m(out);
    // source goes into the tuple uncopied, so it must be an atom or a term of m.env.
    if (m.listener())
        m.send(ATOM_COMMIT, {m.text(who.path), m.u64(who.id), source, m.i64(duration_ns), m.u64(writes)});
}

void event_map_grow(const event_out& out, const event_env& who, uint64_t from, uint64_t to, uint64_t max)
{
    event_msg m(out);
    if (m.listener())
        m.send(ATOM_GROW, {m.text(who.path), m.u64(who.id), m.u64(from), m.u64(to), m.u64(max)});
}

void event_copy_stop(const event_out& out, const event_env& who, const char* dest, bool compact, uint64_t bytes,
                     int64_t duration_ns, int rc)
{
    event_msg m(out);
    if (m.listener())
        m.send(ATOM_COPY, {m.text(who.path), m.u64(who.id), m.text(dest), compact ? ATOM_TRUE : ATOM_FALSE,
                           m.u64(bytes), m.i64(duration_ns), code_term(m.env, rc)});
}

void event_txn_long(const event_out& out, const event_env& who, const ErlNifPid& holder, uint64_t txn_id,
                    int64_t held_ns, uint64_t warn_ms)
{
    event_msg m(out);
    if (m.listener())
        m.send(ATOM_TXN_LONG, {m.text(who.path), m.u64(who.id), make_pid(m.env, holder), m.u64(txn_id),
                               m.i64(held_ns), m.u64(warn_ms)});
}

void event_watch(const event_out& out)
{
    event_msg m(out);
    // Posted directly, since send() cannot deduce N from an empty list.
    if (m.listener())
        m.post(enif_make_tuple2(m.env, ATOM_VONAK_EVENT, ATOM_WATCH));
}
