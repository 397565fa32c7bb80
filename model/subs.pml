/* Change subscriptions (c_src/vonak_subs.h): one subscription of one
 * environment handle. A subscribe call is admitted by the handle's close
 * gate (one count here; gate.pml checks the gate) and links the
 * subscription under subs_lock; a committer sends it a message under
 * subs_lock, or ends it with overflow once its unread messages reach the
 * bound; the subscriber unsubscribes; its process exits (the monitor's
 * down callback); the handle closes: state closed, the gate drained, then
 * the handle's subscriptions ended under subs_lock.
 *
 * Checked: the subscription is ended at most once (the list's reference
 * released once), no message is sent after unsubscribe returned or after
 * it ended, and once the close and the subscribe have both finished no
 * subscription of the closed handle is left live (nothing leaked).
 *
 * -DNOGATE: subscribe tests the state and links without being counted in
 * the gate, so the close can end the handle's subscriptions between the
 * two; -DSEND_OUTSIDE: the committer reads the subscription's state under
 * subs_lock but sends after letting it go. Each must fail. */

#define MAXUNREAD 2

bit subs_lock = 0;
bit closed = 0;
byte inflight = 0;

bit live = 0;
byte ended = 0;          /* ends of the subscription: at most one */
bit unsubscribed = 0;    /* unsubscribe has returned */
byte unread = 0;
bit sub_done = 0;
bit close_done = 0;

inline lock() { atomic { subs_lock == 0 -> subs_lock = 1 } }
inline unlock() { subs_lock = 0 }

/* Under subs_lock. */
inline end_sub() {
    if
    :: live -> live = 0; ended++
    :: else -> skip
    fi
}

inline send() {
    assert(!unsubscribed);
    assert(ended == 0);
    unread++
}

proctype subscribe() {
#ifdef NOGATE
    if
    :: closed -> skip
    :: else -> lock(); live = 1; unlock()
    fi;
#else
    inflight++;
    if
    :: closed -> skip
    :: else -> lock(); live = 1; unlock()
    fi;
    inflight--;
#endif
    sub_done = 1
}

proctype commit() {
    byte n = 0;
    do
    :: n < 3 ->
        lock();
        if
        :: live && unread >= MAXUNREAD -> end_sub(); unlock()
        :: live && unread < MAXUNREAD ->
#ifdef SEND_OUTSIDE
            unlock(); send()
#else
            send(); unlock()
#endif
        :: else -> unlock()
        fi;
        n++
    :: else -> break
    od
}

/* The subscriber reads a message now and then. */
proctype reader() {
    do
    :: atomic { unread > 0 -> unread-- }
    :: break
    od
}

/* Only the answer of subscribe gives the Sub to unsubscribe. */
proctype unsubscribe() {
    sub_done;
    lock(); end_sub(); unlock();
    unsubscribed = 1
}

/* The monitor is made with the link. */
proctype down() {
    sub_done;
    lock(); end_sub(); unlock()
}

proctype close() {
    closed = 1;
    inflight == 0;
    lock(); end_sub(); unlock();
    close_done = 1
}

init {
    atomic {
        run subscribe(); run commit(); run reader(); run close();
        if
        :: run unsubscribe()
        :: run down()
        :: skip
        fi
    }
}

/* Once the close and the subscribe are over, nothing of the handle is live. */
active proctype leak() {
end_leak:
    atomic { sub_done && close_done -> assert(!live) }
}

/* At most one end. */
active proctype once() {
end_once:
    atomic { ended > 1 -> assert(false) }
}
