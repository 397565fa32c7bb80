// Events: the messages the library sends to the process registered as
// vonak_events (src/vonak_events.erl), which hands them to logger and to
// telemetry. Native threads cannot call Erlang, so each event is one
// message, {vonak_event, Kind, ...}, sent to that process when it runs and
// dropped when it does not. Commits are frequent, so their events are sent
// only while the process asks for them (the flag in the module's private
// data, env_commit_events in vonak_env.h): with events off a commit costs
// one load of that flag. The others are rare and sent whenever the process
// runs. The Erlang side documents the events it makes of them.
//
// Durations are in nanoseconds of the steady clock; the process converts
// them to the VM's native unit. Includes only the terms.
#ifndef VONAK_EVENTS_H
#define VONAK_EVENTS_H

#include "vonak_terms.h"

#include <chrono>

// The environment an event is about.
struct event_env {
    const char* path;
    uint64_t id;
};

// Where an event is made and sent from. On a scheduler thread, normal or
// dirty: in the calling process's env, and copied by the send. On a thread
// of the library: in a message environment of that thread with no live
// term in it (a worker's reply environment between replies), which the
// send clears.
struct event_out {
    ErlNifEnv* caller;   // null on a thread of the library
    ErlNifEnv* msg_env;  // null on a scheduler thread
    static event_out scheduler(ErlNifEnv* env) { return event_out{env, nullptr}; }
    static event_out thread(ErlNifEnv* msg_env) { return event_out{nullptr, msg_env}; }
};

// Nanoseconds on the steady clock, the clock of every event's duration.
inline int64_t event_clock_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A commit of source (group, direct or txn) that held the writer for
// duration_ns and answered writes calls.
void event_commit(const event_out& out, const event_env& who, ERL_NIF_TERM source, int64_t duration_ns,
                  unsigned writes);

// The map grew by itself, from from to to bytes, under a map_size_max of max.
void event_map_grow(const event_out& out, const event_env& who, uint64_t from, uint64_t to, uint64_t max);

// A copy into dest ended with rc (0: ok), having written bytes in duration_ns.
void event_copy_stop(const event_out& out, const event_env& who, const char* dest, bool compact, uint64_t bytes,
                     int64_t duration_ns, int rc);

// A write transaction of holder, id txn_id, ended after held_ns, longer than
// the environment's txn_warn_ms of warn_ms.
void event_txn_long(const event_out& out, const event_env& who, const ErlNifPid& holder, uint64_t txn_id,
                    int64_t held_ns, uint64_t warn_ms);

// An environment with a txn_warn_ms opened: the process watches the
// transactions held open from now on.
void event_watch(const event_out& out);

#endif
