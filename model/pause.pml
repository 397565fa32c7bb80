/* The pause gate of a shared LMDB environment: a resize and a delete that
 * pause it, racing a direct read, a direct write, a snapshot, and (-DCLOSE)
 * a close of the handle the direct read and the snapshot belong to. Checked:
 *  - the map is never remapped while a read is inside LMDB, a write
 *    transaction is open or a snapshot is held;
 *  - a database slot is never closed while a read is inside LMDB (the delete
 *    holds LMDB's writer lock, so no write transaction is open then);
 *  - a read that passed the gate after the delete never uses the old slot
 *    (its generation check refuses);
 *  - no deadlock (no invalid end state).
 * Variants that reopen a window, each of which spin must refute:
 *   -DTEST_FIRST     a gated call tests paused before it counts itself
 *   -DNOWRITERCHECK  a resize ignores the writers
 *   -DWRITERS_DRAINED writers are drained like readers (with the delete
 *                    holding the writer lock, a writer waiting for it is
 *                    never drained)
 *   -DNOWAKE         a reader that leaves during a pause does not wake the pauser:
 *                    a deadlock
 * -DADOPT: the direct write first takes a map grown by another process.
 * -DCLOSE runs a close of the handle in place of the direct write: it waits
 * for the handle's admitted calls (one of them maybe waiting out a pause)
 * and ends the snapshot without the gate.
 * A wait on gate_cond wakes on a broadcast only; -DSPURIOUS lets it return at
 * any time as well (a much larger state space).
 * The readers' count is the drain gate of gate.pml, which checks it with a
 * count per thread; here one count, every reader that leaves during a pause
 * waking the pauser.
 */

bit gate_m;           /* gate_lock */
byte sleepers;        /* bit per process asleep on gate_cond */
byte paused;
byte readers;         /* gated readers in flight */
byte writers;         /* writers counted (before their begin) */
byte snapshots;       /* snapshots held */
bit wlock;            /* LMDB's writer lock */
bool in_txn;          /* a write transaction is open */
byte reading;         /* reads inside LMDB */
bool remapping;
bool slot_closing;
byte gen;             /* generation of the deleted database's slot */
byte inflight;        /* the handle's direct calls between closing test and end */
byte closing;
byte finished;

inline lock(m)   { atomic { m == 0 -> m = 1 } }
inline unlock(m) { m = 0 }

/* enif_cond_wait on gate_cond: releases gate_m, wakes on a broadcast or
 * spuriously, and takes gate_m again. */
inline cond_wait() {
  atomic { gate_m = 0; sleepers = sleepers | (1 << me) };
#ifdef SPURIOUS
  if :: (sleepers & (1 << me)) == 0 -> skip :: true -> sleepers = sleepers & ~(1 << me) fi;
#else
  (sleepers & (1 << me)) == 0;
#endif
  lock(gate_m)
}
inline broadcast() { sleepers = 0 }

inline count_in()  { readers++ }
inline reader_leave() {
  readers--;
#ifndef NOWAKE
  if
  :: paused != 0 -> lock(gate_m); broadcast(); unlock(gate_m)
  :: else -> skip
  fi
#endif
}

inline reader_enter() {
  do
  ::
#ifdef TEST_FIRST
     if
     :: paused != 0 -> lock(gate_m); do :: paused != 0 -> cond_wait() :: else -> break od; unlock(gate_m)
     :: else -> count_in(); break
     fi
#else
     count_in();
     if
     :: paused == 0 -> break
     :: else ->
        reader_leave();
        lock(gate_m); do :: paused != 0 -> cond_wait() :: else -> break od; unlock(gate_m)
     fi
#endif
  od
}

inline writer_enter() {
  do
  ::
#ifdef WRITERS_DRAINED
     readers++;
#else
     writers++;
#endif
     if
     :: paused == 0 -> break
     :: else ->
#ifdef WRITERS_DRAINED
        reader_leave();
#else
        writers--;
#endif
        lock(gate_m); do :: paused != 0 -> cond_wait() :: else -> break od; unlock(gate_m)
     fi
  od
}

inline writer_leave() {
#ifdef WRITERS_DRAINED
  reader_leave()
#else
  writers--
#endif
}

inline pause() {
  lock(gate_m);
  do :: paused != 0 -> cond_wait() :: else -> break od;
  paused = 1;
  do :: readers != 0 -> cond_wait() :: else -> break od;
  unlock(gate_m)
}

inline resume() { lock(gate_m); paused = 0; broadcast(); unlock(gate_m) }

/* A direct read on the handle: admitted by the close gate, then the pause
 * gate; checks the Dbi's generation, then reads. */
proctype reader(byte me) {
  byte seen = gen;    /* the Dbi was opened before */
  inflight++;
  if
  :: closing == 0 ->
     reader_enter();
     if
     :: gen == seen ->
        atomic { reading++; assert(!remapping && !slot_closing); reading-- }
     :: else -> skip   /* db_deleted */
     fi;
     reader_leave()
  :: else -> skip
  fi;
  inflight--;
  finished++
}

/* A direct write: counted, then LMDB's begin waits for the writer lock.
 * -DADOPT: its first begin finds the map grown by another process; it
 * leaves the gate, pauses to take the new size (refused while a writer or a
 * snapshot is counted), and enters again before it begins once more. */
proctype writer(byte me) {
  bool busy;
  writer_enter();
#ifdef ADOPT
  writer_leave();
  pause();
  if
  :: writers == 0 && snapshots == 0 ->
     remapping = true;
     assert(reading == 0 && !in_txn && snapshots == 0);
     remapping = false
  :: else -> skip
  fi;
  resume();
  writer_enter();
#endif
  lock(wlock);
  atomic { in_txn = true; assert(!remapping); in_txn = false };
  unlock(wlock);
  writer_leave();
  finished++
}

/* A snapshot of the handle, begun inside the gate; ended by its owner or
 * by the handle's close, whichever comes first, without the gate. */
bool snap_open;
bit snap_m;
proctype snapshot(byte me) {
  inflight++;
  if
  :: closing == 0 ->
     reader_enter();
     lock(snap_m); snap_open = true; snapshots++; unlock(snap_m);
     reader_leave()
  :: else -> skip
  fi;
  inflight--;
  lock(snap_m);
  if :: snap_open -> snap_open = false; snapshots-- :: else -> skip fi;
  unlock(snap_m);
  finished++
}

proctype closer() {
  closing = 1;
  inflight == 0;       /* close_env waits for the admitted direct calls */
  lock(snap_m);
  if :: snap_open -> snap_open = false; snapshots-- :: else -> skip fi;
  unlock(snap_m);
  finished++
}

/* env_set_map_size on another handle's worker. */
proctype resizer(byte me) {
  bool busy;
  pause();
#ifdef NOWRITERCHECK
  if
  :: snapshots == 0 ->
#else
  if
  :: writers == 0 && snapshots == 0 ->
#endif
     remapping = true;
     assert(reading == 0 && !in_txn && snapshots == 0);
     remapping = false
  :: else -> skip      /* busy */
  fi;
  resume();
  finished++
}

/* db_delete on another handle's worker: a writer that holds the writer
 * lock, empties the database, and pauses only to close the slot. */
proctype deleter(byte me) {
  bool busy;
  writer_enter();
  lock(wlock);
  pause();
  slot_closing = true;
  assert(reading == 0);
  gen++;
  slot_closing = false;
  resume();
  unlock(wlock);
  writer_leave();
  finished++
}

init {
  atomic {
    run reader(0); run snapshot(2); run resizer(3); run deleter(4);
#ifdef CLOSE
    run closer()
#else
    run writer(1)
#endif
  }
  finished == 5
}
