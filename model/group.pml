/* Group commit on the worker. Two clients queue writes (each may fail on its own), one of them
 * a read between its two writes, and groups hold at most G = 2 writes; a close requester races them. The worker takes the head of
 * the general queue and, when it is a write, the writes right behind it, up to G, under the
 * queue's mutex; it applies them in one transaction whose commit may fail, and only then
 * answers each; close_env answers what is left in the queue. Checked:
 *  - every operation accepted at its call is answered exactly once, none that was refused;
 *  - a write answered ok is committed; one that failed on its own or whose commit failed is not;
 *  - a read, when it runs, sees every write queued before it answered (and so committed, or
 *    failed and not applied) and none queued after it committed.
 * -DEARLY:   the writes are answered ok before the commit, which may then fail; spin must find
 *            an ok for a write that was never committed.
 * -DNOSTOP:  a read queued behind a write joins its group and runs inside the group's
 *            transaction before the commit; spin must find a read that ran before the writes
 *            queued ahead of it were committed.
 * -DREPLAY_ALL: the failed write stays in the transaction that is committed (it is not left
 *            out of the replay); spin must find it committed but answered with its error.
 */
#define NOPS 4
#define G 2
#define W 0
#define R 1

byte kind[NOPS];
bit lock_m; bit q_m;
byte state;                       /* 0 open, 1 closing, 2 closed */
chan q = [NOPS] of { byte };
byte seq[NOPS]; byte next_seq = 1;
bool accepted[NOPS]; byte answers[NOPS]; bool answered_ok[NOPS];
bool committed[NOPS]; bool failed[NOPS];
byte finished;

inline lock(m)   { atomic { m == 0 -> m = 1 } }
inline unlock(m) { m = 0 }

/* op_queue_general: lock is held from the state test to the end of the append */
inline enqueue(op) {
  lock(lock_m);
  if
  :: state == 0 -> lock(q_m); q!op; seq[op] = next_seq; next_seq++; accepted[op] = true; unlock(q_m)
  :: else -> skip
  fi;
  unlock(lock_m)
}

inline answer(op) { answers[op]++ }

proctype client_a() { enqueue(0); enqueue(1); enqueue(2); finished++ }   /* W0, R1, W2 */
proctype client_b() { enqueue(3); finished++ }                           /* W3 */

proctype requester() {
  lock(lock_m);
  if :: state == 0 -> state = 1 :: else -> skip fi;
  unlock(lock_m);
  finished++
}

/* A read as it runs: the writes queued before it are done, none queued after it is committed. */
inline check_read(r) {
  i = 0;
  do
  :: i < NOPS ->
     if
     :: kind[i] == W && accepted[i] && seq[i] < seq[r] -> assert(answers[i] == 1)
     :: kind[i] == W && accepted[i] && seq[i] > seq[r] -> assert(!committed[i])
     :: else -> skip
     fi;
     i++
  :: else -> break
  od
}

proctype worker() {
  byte group[G + 1]; byte n; byte i; byte j; byte op; byte head; bool commit_ok; bool again;
loop:
  lock(q_m);
  if
  :: len(q) > 0 ->
     q?op;
     n = 1; group[0] = op;
     if
     :: kind[op] == W ->
        do
        :: n < G && len(q) > 0 ->
           q?<head>;
#ifdef NOSTOP
           q?head; group[n] = head; n++
#else
           if
           :: kind[head] == W -> q?head; group[n] = head; n++
           :: else -> break
           fi
#endif
        :: else -> break
        od
     :: else -> skip
     fi;
     unlock(q_m);
     if
     :: kind[group[0]] == R -> check_read(group[0]); answer(group[0])
     :: else ->
        /* apply: each write may fail on its own; a failure that broke the transaction makes
           the worker apply the ones before it again, without it, in a new one */
        j = 0;
        do
        :: j < n -> if :: skip :: failed[group[j]] = true fi; j++
        :: else -> break
        od;
#ifdef EARLY
        j = 0;
        do
        :: j < n -> if :: !failed[group[j]] -> answered_ok[group[j]] = true; answer(group[j]) :: else -> skip fi; j++
        :: else -> break
        od;
#endif
        j = 0;
        do
        :: j < n && kind[group[j]] == R -> check_read(group[j]); j++
        :: j < n && kind[group[j]] == W -> j++
        :: else -> break
        od;
        if :: commit_ok = true :: commit_ok = false fi;
        j = 0;
        do
        :: j < n ->
           op = group[j];
           if
           :: kind[op] == R -> answer(op)
#ifdef REPLAY_ALL
           :: kind[op] == W && commit_ok -> committed[op] = true
#else
           :: kind[op] == W && !failed[op] && commit_ok -> committed[op] = true
#endif
           :: else -> skip
           fi;
           j++
        :: else -> break
        od;
        j = 0;
        do
        :: j < n ->
           op = group[j];
           if
           :: kind[op] == W && !answered_ok[op] ->
              if :: committed[op] -> answered_ok[op] = true :: else -> skip fi;
              answer(op)
           :: kind[op] == W && answered_ok[op] -> skip   /* answered before the commit (EARLY) */
           :: else -> skip
           fi;
           j++
        :: else -> break
        od
     fi;
     goto loop
  :: len(q) == 0 && state != 0 -> unlock(q_m); goto close_env
  :: len(q) == 0 && state == 0 -> unlock(q_m); (len(q) > 0 || state != 0); goto loop
  fi;
close_env:
  lock(lock_m);
  state = 2;
  lock(q_m);
  do
  :: q?op -> answer(op)
  :: empty(q) -> break
  od;
  unlock(q_m);
  unlock(lock_m)
}

init {
  kind[0] = W; kind[1] = R; kind[2] = W; kind[3] = W;
  atomic { run worker(); run client_a(); run client_b(); run requester() }
  (finished == 3 && state == 2 && lock_m == 0);
  byte k = 0;
  do
  :: k < NOPS ->
     if :: accepted[k] -> assert(answers[k] == 1) :: else -> assert(answers[k] == 0) fi;
     assert(!answered_ok[k] || committed[k]);
     assert(!failed[k] || !committed[k]);
     k++
  :: else -> break
  od
}
