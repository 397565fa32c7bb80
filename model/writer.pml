/* The writer record and direct writes on a normal scheduler. One normal scheduler runs the NIF
 * calls of two Erlang processes: a holder, which begins a write transaction on the worker and
 * keeps it across calls (its commit is one more NIF call, which needs the scheduler), and a
 * direct writer. The worker takes the writer record before LMDB's writer lock, for the held
 * transaction's whole life and for a queued single write; a second handle's worker opens a
 * database (the record, then dbi_lock, then LMDB's writer lock); another OS process takes
 * LMDB's writer lock briefly and needs no scheduler. The direct writer, on the scheduler, only
 * tries the record: with it, it runs there; without it, it gives the scheduler up and waits on
 * a dirty I/O scheduler. Checked:
 *  - no write on the normal scheduler begins while a transaction is held across calls;
 *  - no deadlock (no invalid end state): every call ends.
 * -DNORECORD: the direct writer runs on the scheduler without trying the record (and without
 *             the assertion above); spin must find the freeze as a deadlock: the writer blocked
 *             in LMDB's writer lock under the held transaction, whose owner waits for the
 *             scheduler the writer holds.
 */
bit sched;      /* the normal scheduler: taken by whoever runs a NIF call on it */
bit record;     /* the writer record (vonak_lmdb.h) */
bit wmutex;     /* LMDB's writer lock */
bit dbi_lock;
bool held;      /* a transaction held across calls is open */
bool begin_req; bool begun; bool commit_req; bool committed; bool put_req; bool put_done;
bool open_done; byte ends;

inline lock(m)   { atomic { m == 0 -> m = 1 } }
inline unlock(m) { m = 0 }

/* The holder: three NIF calls, each queues on the worker from the scheduler. */
proctype holder() {
  lock(sched); begin_req = true; unlock(sched);
  begun;
  lock(sched); commit_req = true; unlock(sched);
  committed;
  lock(sched); put_req = true; unlock(sched);
  put_done;
  ends++
}

proctype worker() {
  begin_req;
  lock(record); lock(wmutex); held = true; begun = true;
  commit_req;
  held = false; unlock(wmutex); unlock(record); committed = true;
  put_req;
  lock(record); lock(wmutex); unlock(wmutex); unlock(record); put_done = true;
  ends++
}

/* Another handle of the same file: its worker opens a database. */
proctype opener() {
  lock(record); lock(dbi_lock); lock(wmutex);
  unlock(wmutex); unlock(dbi_lock); unlock(record);
  open_done = true;
  ends++
}

proctype writer() {
  bool got;
  lock(sched);
#ifdef NORECORD
  got = true;
#else
  atomic { if :: record == 0 -> record = 1; got = true :: else -> got = false fi };
#endif
  if
  :: got ->
     /* on the scheduler: LMDB's writer lock is free or held briefly */
#ifndef NORECORD
     assert(!held);
#endif
     lock(wmutex); unlock(wmutex);
#ifndef NORECORD
     unlock(record);
#endif
     unlock(sched)
  :: else ->
     /* rescheduled on a dirty I/O scheduler, where it may wait */
     unlock(sched);
     lock(record); lock(wmutex); unlock(wmutex); unlock(record)
  fi;
  ends++
}

/* Another OS process: takes LMDB's writer lock briefly, needs nothing of this VM. */
proctype other() {
  lock(wmutex); unlock(wmutex);
  ends++
}

init {
  atomic { run holder(); run worker(); run opener(); run writer(); run other() };
  ends == 5
}
