/* One LMDB environment (MDB_env) per file, shared by the handles that open it in one VM.
 * Each handle has its own worker, its own gate for direct calls (an atomic in-flight count
 * tested against its closing state) and its own close; the shared record counts its users,
 * and a mutex of the registry serialises every open and close of an MDB_env.
 * Racing here: handle 0 (open from the start) and handle 1 (opened while 0 runs), each with a
 * worker (which also stands for the close requests) and a direct call, and handle 2, a later open of the same file that
 * races the last close. Checked:
 *  - no LMDB call runs on an MDB_env after it is closed;
 *  - never two MDB_env open for one file at once (closing one would drop the other's locks);
 *  - no deadlock (no invalid end state).
 * Variants that reopen a window, each of which spin must refute:
 *   -DCLOSE_OUTSIDE  the last release unregisters under the mutex, but closes after unlocking it
 *   -DNOCOUNT        every handle's close closes the MDB_env, not only the last one's
 */
#define H 3

bit reg_m;                /* the registry mutex */
byte reg_copy;            /* the registered MDB_env of the file (its number), 0 for none */
byte users;               /* handles that hold the registered record */
byte made;                /* MDB_env opened so far */
bool copy_open[H + 1];    /* by number: is that MDB_env open */
byte live;                /* MDB_env of the file open at once */
byte mine[H];             /* the MDB_env each handle holds */

bit lock_m[H];            /* each handle's `lock` */
byte closing[H];          /* 0 open, 1 requested, 2 closed */
byte inflight[H];         /* direct calls between the gate and their end */
bool idle_wait[H];        /* close_env waits for inflight == 0 */
byte finished;

inline lock(m)   { atomic { m == 0 -> m = 1 } }
inline unlock(m) { m = 0 }
inline lmdb_call(h) { assert(copy_open[mine[h]]) }

/* Before opening, the file is looked up (stat); the record found is shared. */
inline acquire(h) {
  lock(reg_m);
  if
  :: reg_copy != 0 -> users++; mine[h] = reg_copy
  :: else ->
     made++; copy_open[made] = true; live++;
     assert(live <= 1);
     reg_copy = made; users = 1; mine[h] = made
  fi;
  unlock(reg_m)
}

inline close_copy(c) { assert(copy_open[c]); copy_open[c] = false; live-- }

inline release(h) {
  lock(reg_m);
#ifdef NOCOUNT
  if :: copy_open[mine[h]] -> close_copy(mine[h]) :: else -> skip fi;
  reg_copy = 0;
  unlock(reg_m)
#else
  users--;
  if
  :: users == 0 ->
     reg_copy = 0;
#ifdef CLOSE_OUTSIDE
     unlock(reg_m);
     close_copy(mine[h])
#else
     close_copy(mine[h]);
     unlock(reg_m)
#endif
  :: else -> unlock(reg_m)
  fi
#endif
}

/* close_env of one handle: no direct call of its own in flight, its snapshots ended, then the
 * shared record released (with no lock of the handle held). */
inline close_env(h) {
  lock(lock_m[h]);
  closing[h] = 2;
  do
  :: inflight[h] > 0 ->
     idle_wait[h] = true; unlock(lock_m[h]);           /* enif_cond_wait releases `lock` */
     if :: !idle_wait[h] -> skip :: true -> skip fi;   /* woken, or a spurious return */
     lock(lock_m[h])
  :: else -> break
  od;
  lmdb_call(h);           /* the handle's snapshots and cursors are ended */
  unlock(lock_m[h]);
  release(h)
}

proctype worker(byte h) {
  lmdb_call(h);           /* a queued operation, or a write transaction */
  /* the close is requested (env_close, by name, env_close_all, the destructor) and noticed */
  lock(lock_m[h]);
  if :: closing[h] == 0 -> closing[h] = 1 :: else -> skip fi;
  unlock(lock_m[h]);
  close_env(h);
  finished++
}

/* The gate of env_use: increment before the test of closing. */
proctype direct(byte h) {
  bool last;
  inflight[h]++;
  if
  :: closing[h] > 0 -> skip
  :: else -> lmdb_call(h)
  fi;
  atomic { inflight[h]--; last = (inflight[h] == 0) };
  if
  :: last && closing[h] > 0 -> lock(lock_m[h]); idle_wait[h] = false; unlock(lock_m[h])
  :: else -> skip
  fi;
  finished++
}

/* Handle 1: opened while handle 0 is in use; its worker and direct call start once the open
 * has answered. */
proctype second() {
  acquire(1);
  atomic { run worker(1); run direct(1) }
  finished++
}

/* Handle 2: a later open of the same file, racing the last close of the other two. */
proctype reopen() {
  acquire(2);
  lmdb_call(2);
  release(2);
  finished++
}

init {
  acquire(0);
  atomic {
    run worker(0); run direct(0);
    run second(); run reopen()
  }
  finished == 6;
  assert(live == 0 && reg_copy == 0)
}
