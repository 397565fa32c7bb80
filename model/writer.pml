/* The writer record and direct writes. One normal scheduler and one dirty I/O scheduler
 * run the NIF calls of two Erlang processes: a holder, which begins a write transaction on
 * the worker and keeps it across calls (before its commit, one more NIF call, it loads code,
 * which needs the dirty I/O scheduler), and a direct writer. The worker takes the writer
 * record before LMDB's writer lock, for the held transaction's whole life and for each
 * queued write; a second handle's worker opens a database (the record, then dbi_lock, then
 * LMDB's writer lock); another OS process takes LMDB's writer lock briefly and needs no
 * scheduler. The direct writer, on the normal scheduler, only tries the record: with it, it
 * writes there; without it, it hands the write to the worker and waits for the reply in a
 * receive, holding no scheduler. Checked:
 *  - no write on a scheduler begins while a transaction is held across calls;
 *  - no deadlock (no invalid end state): every call ends.
 * Variants that must fail, each as a freeze spin finds as a deadlock:
 *   -DNORECORD   the direct writer writes on the normal scheduler without trying the record:
 *                blocked in LMDB's writer lock under the held transaction, whose owner waits
 *                for the scheduler the writer holds;
 *   -DDIRTYWAIT  without the record, the direct writer waits for it on the dirty I/O
 *                scheduler: the holder's code load waits for that scheduler, and the writer
 *                for the holder's commit.
 */
bit sched;      /* the normal scheduler: taken by whoever runs a NIF call on it */
bit dirty;      /* the dirty I/O scheduler */
bit record;     /* the writer record (vonak_lmdb.h) */
bit wmutex;     /* LMDB's writer lock */
bit dbi_lock;
bool held;      /* a transaction held across calls is open */
bool begin_req; bool begun; bool commit_req; bool committed;
bool put_req; bool put_done;       /* the direct writer's write, handed to the worker */
bool decided;                      /* the direct writer wrote, or queued */
byte ends;

inline lock(m)   { atomic { m == 0 -> m = 1 } }
inline unlock(m) { m = 0 }

/* The holder: NIF calls that queue on the worker from the normal scheduler, and a code load
 * on the dirty I/O scheduler before the commit. */
proctype holder() {
  lock(sched); begin_req = true; unlock(sched);
  begun;
  lock(dirty); unlock(dirty);
  lock(sched); commit_req = true; unlock(sched);
  committed;
  ends++
}

/* The worker serves the held transaction, then the writes queued behind it. */
proctype worker() {
  begin_req;
  lock(record); lock(wmutex); held = true; begun = true;
  commit_req;
  held = false; unlock(wmutex); unlock(record); committed = true;
  decided;
  if
  :: put_req -> lock(record); lock(wmutex); unlock(wmutex); unlock(record); put_done = true
  :: else -> skip
  fi;
  ends++
}

/* Another handle of the same file: its worker opens a database. */
proctype opener() {
  lock(record); lock(dbi_lock); lock(wmutex);
  unlock(wmutex); unlock(dbi_lock); unlock(record);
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
     unlock(sched);
     decided = true
  :: else ->
     unlock(sched);
#ifdef DIRTYWAIT
     lock(dirty); lock(record); lock(wmutex); unlock(wmutex); unlock(record); unlock(dirty);
     decided = true
#else
     /* queued for the worker; the reply comes in a receive */
     atomic { put_req = true; decided = true };
     put_done
#endif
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
