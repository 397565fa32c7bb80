/* The drain gate (c_src/vonak_sync.h) in both its uses: the close gate of an
 * environment (closed for good, then drained) and the pause gate of a shared LMDB
 * environment (paused, drained, then running again, or closed for good when the map is
 * lost). Two calls run on two scheduler threads, each raising its own thread's count; a
 * pauser pauses and resumes; a closer closes. A drainer reads the counts one after the
 * other, under the gate's lock, and sleeps on its condition; every call that lowers its
 * count while the state is not open broadcasts under that lock. Checked:
 *  - no call is inside while a drainer does its work (the remap, or the end of LMDB);
 *  - a call admitted by an open gate was counted in every later drain;
 *  - no deadlock (no invalid end state): every call and drainer ends.
 * Variants that reopen a window, each of which spin must refute:
 *   -DTEST_FIRST  a call tests the state before it raises its count
 *   -DNOWAKE      a call that lowers its count during a drain does not wake the drainer
 * -DLOST: the pauser ends its pause with the gate closed for good (a map lost in a failed
 * resize), and the calls waiting out the pause give up.
 * A wait on the condition wakes on a broadcast only; a lost wake-up shows as a deadlock.
 */
#define OPEN   0
#define PAUSED 1
#define CLOSED 2

bit gate_m;
byte sleepers;       /* a bit per process asleep on the condition */
byte state;
byte slot[2];        /* the calls' counts, by thread */
bool draining;       /* a drainer is doing its work */
byte inside;         /* calls between admission and leaving */
byte finished;

inline lock(m)   { atomic { m == 0 -> m = 1 } }
inline unlock(m) { m = 0 }
inline cond_wait() {
  atomic { gate_m = 0; sleepers = sleepers | (1 << _pid) };
  (sleepers & (1 << _pid)) == 0;
  lock(gate_m)
}
inline broadcast() { sleepers = 0 }

inline leave(t) {
  slot[t]--;
#ifndef NOWAKE
  if
  :: state != OPEN -> lock(gate_m); broadcast(); unlock(gate_m)
  :: else -> skip
  fi
#endif
}

/* Under the lock: sleeps until every count is 0, reading them one after the other. */
inline drain_locked() {
  do
  :: busy = (slot[0] != 0); busy = busy || (slot[1] != 0);
     if :: busy -> cond_wait() :: else -> break fi
  od
}

proctype caller(byte t) {
  byte s;
  byte tries = 0;
  bool done = false;
  do
  :: done || tries == 2 -> break
  :: else ->
     tries++;
#ifdef TEST_FIRST
     s = state;
     if :: s == OPEN -> slot[t]++ :: else -> skip fi;
#else
     slot[t]++;
     s = state;
     if :: s != OPEN -> leave(t) :: else -> skip fi;
#endif
     if
     :: s == OPEN ->
        atomic { inside++; assert(!draining) };
        inside--;
        leave(t);
        done = true
     :: s == PAUSED ->
        /* waits the pause out, then tries again; gives up if the gate closed */
        lock(gate_m);
        do :: state == PAUSED -> cond_wait() :: else -> break od;
        s = state;
        unlock(gate_m);
        if :: s == CLOSED -> done = true :: else -> skip fi
     :: s == CLOSED -> done = true   /* refused: env_closed, or the map is lost */
     fi
  od;
  finished++
}

proctype pauser() {
  bool busy;
  byte found;
  lock(gate_m);
  do :: state == PAUSED -> cond_wait() :: else -> break od;
  found = state;
  if
  :: found == OPEN ->
     state = PAUSED;
     drain_locked();
     unlock(gate_m);
     atomic { draining = true; assert(inside == 0) };   /* the remap */
     draining = false;
     lock(gate_m);
#ifdef LOST
     state = CLOSED;
#else
     state = OPEN;
#endif
     broadcast();
     unlock(gate_m)
  :: else -> unlock(gate_m)
  fi;
  finished++
}

proctype closer() {
  bool busy;
  lock(gate_m);
  do :: state == PAUSED -> cond_wait() :: else -> break od;
  if
  :: state == OPEN ->
     state = CLOSED;
     broadcast();
     drain_locked();
     unlock(gate_m);
     atomic { draining = true; assert(inside == 0) };   /* the end of LMDB */
     draining = false
  :: else -> unlock(gate_m)
  fi;
  finished++
}

init {
  atomic { run caller(0); run caller(1); run pauser(); run closer() };
  finished == 4
}
