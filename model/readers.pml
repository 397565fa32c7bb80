/* The direct reads' cache of read-only transactions, kept per scheduler thread on the shared
 * LMDB record (one MDB_env per file, shared by handles), against closing.
 * Racing here: two handles of one file, each with its gate (an atomic in-flight count tested
 * against its closing state) and its close; one scheduler thread that owns one cache entry and
 * makes direct reads through either handle, one call at a time; an evictor (a snapshot's begin
 * that found the reader table full, on another thread, admitted by handle 1's gate) that ends
 * the idle entry; and the last release of the record, which ends the entry and then closes the
 * MDB_env. Checked:
 *  - no LMDB call, no renew and no use of the cached transaction after mdb_env_close;
 *  - the cached transaction is used by one thread at a time, and never after it was ended;
 *  - no deadlock (no invalid end state).
 * Variants that reopen a window, each of which spin must refute:
 *   -DEND_PER_HANDLE  each handle's close ends the cached transaction (it belongs to the file,
 *                     and the other handle's reads may be using it)
 *   -DNOCAS           the evictor tests the entry's state and then claims it, in two steps
 */
#define H 2

bit reg_m;               /* the registry mutex */
byte users = H;          /* handles that hold the shared record */
bool env_open = true;    /* the MDB_env */

bit lock_m[H];
byte closing[H];         /* 0 open, 1 requested, 2 closed */
byte inflight[H];
bool idle_wait[H];

byte state;              /* the entry: 0 empty, 1 idle (reset), 2 busy */
bool txn;                /* the entry holds a transaction */
byte using;              /* threads inside the entry's transaction */
byte finished;

inline lock(m)   { atomic { m == 0 -> m = 1 } }
inline unlock(m) { m = 0 }
inline lmdb_call() { assert(env_open) }

inline gate_enter(h, admitted) {
  inflight[h]++;
  admitted = (closing[h] == 0);
  if :: !admitted -> gate_leave(h) :: else -> skip fi
}

inline gate_leave(h) {
  atomic { inflight[h]--; last = (inflight[h] == 0) };
  if
  :: last && closing[h] > 0 -> lock(lock_m[h]); idle_wait[h] = false; unlock(lock_m[h])
  :: else -> skip
  fi
}

/* Inside the cached transaction: a renew, the read and the reset, as separate steps. */
inline use_txn() {
  using++; assert(using == 1);
  assert(txn); lmdb_call();
  assert(txn); lmdb_call();
  using--
}

/* readers_close, then mdb_env_close: under the registry mutex, by the last release. */
inline end_cache() {
  assert(state != 2);
  if :: txn -> lmdb_call(); txn = false; state = 0 :: else -> skip fi
}

inline release(h) {
  lock(reg_m);
  users--;
  if
  :: users == 0 ->
#ifndef END_PER_HANDLE
     end_cache();
#endif
     env_open = false
  :: else -> skip
  fi;
  unlock(reg_m)
}

inline close_env(h) {
  lock(lock_m[h]);
  closing[h] = 2;
  do
  :: inflight[h] > 0 ->
     idle_wait[h] = true; unlock(lock_m[h]);
     if :: !idle_wait[h] -> skip :: true -> skip fi;
     lock(lock_m[h])
  :: else -> break
  od;
#ifdef END_PER_HANDLE
  end_cache();
#endif
  unlock(lock_m[h]);
  release(h)
}

proctype closer(byte h) {
  lock(lock_m[h]);
  if :: closing[h] == 0 -> closing[h] = 1 :: else -> skip fi;
  unlock(lock_m[h]);
  close_env(h);
  finished++
}

/* The scheduler thread that owns the entry: direct reads through either handle, in turn. */
proctype sched() {
  bool admitted, last, mine;
  byte h, round;
  for (round : 1 .. 3) {
    if :: h = 0 :: h = 1 fi;
    gate_enter(h, admitted);
    if
    :: admitted ->
       atomic { mine = (state == 1); if :: mine -> state = 2 :: else -> skip fi };  /* CAS */
       if
       :: mine -> use_txn(); state = 1
       :: !mine && state == 0 ->
          state = 2;                      /* only the owner moves an entry out of empty */
          lmdb_call(); txn = true;        /* a new transaction, within the budget */
          use_txn(); state = 1
       :: else -> lmdb_call()             /* ended under it just now: a transaction of its own */
       fi;
       gate_leave(h)
    :: else -> skip
    fi
  }
  finished++
}

/* A snapshot's begin on another thread that finds the reader table full. */
proctype evictor() {
  bool admitted, last, got;
  gate_enter(1, admitted);
  if
  :: admitted ->
#ifdef NOCAS
     got = (state == 1);
     if :: got -> state = 2 :: else -> skip fi;
#else
     atomic { got = (state == 1); if :: got -> state = 2 :: else -> skip fi };
#endif
     if
     :: got -> lmdb_call(); txn = false; state = 0
     :: else -> skip
     fi;
     lmdb_call();                         /* its own begin, tried again */
     gate_leave(1)
  :: else -> skip
  fi;
  finished++
}

init {
  atomic { run sched(); run evictor(); run closer(0); run closer(1) }
  finished == 4;
  assert(!env_open && !txn && users == 0)
}
