/* The worker's waits: a bounded spin, then a sleep on the queue's condition variable, in the
 * general loop and in transaction mode. A client queues a begin on the general queue, a put on
 * the transaction queue once the begin is answered, and then lets go of its transaction handle
 * (the destructor clears active_txn and signals the transaction queue); a close requester races
 * it (it signals both queues), and a last queued call must be served once the transaction has
 * ended. Waits have no spurious wake-ups here, so that a lost signal
 * shows as a deadlock. Checked:
 *  - every operation accepted at its call is answered exactly once;
 *  - nobody locks or signals a queue after close_env destroyed it;
 *  - no deadlock (no invalid end state): the worker always wakes for an append, a close request
 *    and the end of the open transaction's handle, however the spin window ended.
 * By default the close comes once the client is done; -DRACE lets it race the client.
 * -DNORECHECK: once the spin saw nothing, the worker sleeps without testing the queue and its
 *              stop condition again under the queue's mutex; spin must find the lost wake-up
 *              (an append or the handle's end signalled while the worker was not yet asleep).
 * -DNODROPSIGNAL: the handle's destructor clears active_txn without signalling the transaction
 *              queue; spin must find the worker asleep in transaction mode for ever.
 */
#define BEGIN 0
#define PUT 1
#define GET 2

bit lock_m; bit opq_m; bit tq_m;
bool opq_sleeping; bool tq_sleeping;   /* the worker waits on that queue's condition variable */
byte opq_len; byte tq_len;
bool qdestroyed;
byte state;                            /* 0 open, 1 closing, 2 closed */
byte active_txn;                       /* 0 none, 1 the client's transaction */
bool accepted[3]; byte answers[3];
bool begin_ok; bool begin_done;
bool worker_done; byte finished;

inline lock(m)   { atomic { m == 0 -> m = 1 } }
inline unlock(m) { m = 0 }
inline lock_q(m) { assert(!qdestroyed); lock(m) }
/* enif_cond_signal under the queue's mutex: wakes the worker only if it is asleep already */
inline signal(s) { assert(!qdestroyed); s = false }
/* enif_cond_wait: releases the mutex and sleeps in one step; takes the mutex again once woken */
inline sleep_on(m, s) { atomic { m = 0; s = true }; !s; lock(m) }

proctype client() {
  lock(lock_m);
  if
  :: state == 0 -> accepted[BEGIN] = true; lock_q(opq_m); opq_len++; signal(opq_sleeping); unlock(opq_m)
  :: else -> skip
  fi;
  unlock(lock_m);
  if :: !accepted[BEGIN] -> goto done :: else -> skip fi;
  begin_done;
  if :: !begin_ok -> goto done :: else -> skip fi;
  lock(lock_m);
  if
  :: state == 0 && active_txn == 1 -> accepted[PUT] = true; lock_q(tq_m); tq_len++; signal(tq_sleeping); unlock(tq_m)
  :: else -> skip
  fi;
  unlock(lock_m);
  /* the put keeps the handle alive until it is answered; then the handle goes */
  (!accepted[PUT] || answers[PUT] > 0);
  lock(lock_m);
  if
  :: active_txn == 1 ->
     active_txn = 0;
#ifndef NODROPSIGNAL
     if :: state != 2 -> lock_q(tq_m); signal(tq_sleeping); unlock(tq_m) :: else -> skip fi
#endif
  :: else -> skip
  fi;
  unlock(lock_m);
  /* a queued call after the transaction: answered once the worker has left transaction mode */
  lock(lock_m);
  if
  :: state == 0 -> accepted[GET] = true; lock_q(opq_m); opq_len++; signal(opq_sleeping); unlock(opq_m)
  :: else -> skip
  fi;
  unlock(lock_m);
  (!accepted[GET] || answers[GET] > 0);
done:
  finished++
}

proctype requester() {
#ifndef RACE
  finished == 1;                                   /* the client is done: nothing else wakes a lost sleeper */
#endif
  lock(lock_m);
  if
  :: state == 0 ->
     state = 1;
     lock_q(opq_m); signal(opq_sleeping); unlock(opq_m);
     lock_q(tq_m); signal(tq_sleeping); unlock(tq_m);
     unlock(lock_m);
     worker_done                                   /* join */
  :: else -> unlock(lock_m)
  fi;
  finished++
}

proctype worker() {
  bool seen, begun; byte op;
general:
  /* queue_wait(op_queue, queue_first, closing): the spin ends having seen work or a close, or
     at the end of its window having seen neither */
  if
  :: opq_len > 0 || state != 0 -> seen = true
  :: else -> seen = false
  fi;
  lock(opq_m);
#ifdef NORECHECK
  if :: !seen -> sleep_on(opq_m, opq_sleeping) :: else -> skip fi;
#endif
  do
  :: opq_len > 0 -> opq_len--; break
  :: opq_len == 0 && state != 0 -> unlock(opq_m); goto exit_seq
  :: opq_len == 0 && state == 0 -> sleep_on(opq_m, opq_sleeping)
  od;
  unlock(opq_m);
  if :: begun -> answers[GET]++; goto general :: else -> begun = true fi;
  /* the begin handler: the transaction's id is published before the reply */
  lock(lock_m); active_txn = 1; unlock(lock_m);
  begin_ok = true; answers[BEGIN]++; begin_done = true;
txn_mode:
  /* queue_wait(txn_queue, stop_first, closing or the handle gone) */
  if
  :: tq_len > 0 || state != 0 || active_txn == 0 -> seen = true
  :: else -> seen = false
  fi;
  lock(tq_m);
#ifdef NORECHECK
  if :: !seen -> sleep_on(tq_m, tq_sleeping) :: else -> skip fi;
#endif
  do
  :: state != 0 || active_txn == 0 -> unlock(tq_m); goto txn_end
  :: else ->
     if
     :: tq_len > 0 -> tq_len--; unlock(tq_m); answers[PUT]++; goto txn_mode
     :: else -> sleep_on(tq_m, tq_sleeping)
     fi
  od;
txn_end:
  /* mdb_txn_abort, then either exit or end_txn_mode */
  if :: state != 0 -> goto exit_seq :: else -> skip fi;
  lock(lock_m); active_txn = 0;
  lock_q(tq_m); op = tq_len; tq_len = 0; unlock(tq_m);
  unlock(lock_m);
  answers[PUT] = answers[PUT] + op;
  goto general;
exit_seq:
  /* close_env */
  lock(lock_m);
  state = 2;
  lock_q(opq_m); op = opq_len; opq_len = 0; unlock(opq_m);
  if
  :: op > 0 && !begun -> answers[BEGIN]++; begin_done = true; op--
  :: else -> skip
  fi;
  answers[GET] = answers[GET] + op;
  lock_q(tq_m); op = tq_len; tq_len = 0; unlock(tq_m);
  answers[PUT] = answers[PUT] + op;
  qdestroyed = true;
  unlock(lock_m);
  worker_done = true
}

init {
  atomic { run worker(); run client(); run requester() }
  (finished == 2 && worker_done);
  assert(!accepted[BEGIN] || answers[BEGIN] == 1);
  assert(!accepted[PUT] || answers[PUT] == 1);
  assert(!accepted[GET] || answers[GET] == 1);
  assert(answers[BEGIN] <= 1 && answers[PUT] <= 1 && answers[GET] <= 1)
}
