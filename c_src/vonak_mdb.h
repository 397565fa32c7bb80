// LMDB calls with a recovery step or a check of their own, and the guard of
// an LMDB transaction. Below the terms: it speaks LMDB codes only.
#ifndef VONAK_MDB_H
#define VONAK_MDB_H

#include <lmdb.h>

#include <cstddef>
#include <cstdint>

// The bounds of what an open may ask LMDB for. The Erlang side's table of
// options checks the same ones (limits/0 tells them).
//
// The largest map size asked for: a file cannot be larger (off_t), and
// LMDB truncates the file to the map's size with write_map.
constexpr uint64_t max_map_bytes = INT64_MAX;

// The largest max_dbs LMDB can honour. LMDB adds its two own databases to
// max_dbs in an unsigned int (4294967294 and up wrap, and the first
// transaction then writes past its arrays), and sizes its transaction
// records in an int: mdb_env_open allocates 136 + (max_dbs + 2) * 61 bytes
// for the write transaction (48-byte MDB_db, a cursor pointer, an unsigned
// and a flag byte per database, on 64-bit), mdb_txn_begin 136 + (max_dbs +
// 2) * 49 for each read-only one. Past 35,204,645 that int overflows, to a
// refused allocation or, worse, one too small. 2^25 stays under INT_MAX with
// about 100 MB to spare.
constexpr unsigned int max_dbs_limit = 1u << 25;

// The longest path, and database name, with their NUL.
constexpr size_t max_path_bytes = 4096;

// The unnamed database's slot: LMDB keeps its free list in slot 0 and the
// unnamed database in slot 1, which mdb_dbi_open answers for a null name.
constexpr MDB_dbi main_dbi = 1;

// The mode create_dir gives the directories it makes unless told another,
// and the largest it takes: the permission bits (src/vonak_limits.hrl holds
// the same bound for the strict check).
constexpr unsigned int default_dir_mode = 0700;
constexpr unsigned int max_dir_mode = 0777;

// Makes the directory path and those missing above it, each with mode (less
// the process's umask, as mkdir does); with file set, path names a file
// and the directory it lies in is made. 0, or the errno of the mkdir that
// failed; a directory there already is none.
int make_dirs(const char* path, unsigned int mode, bool file);

// Begins a read-only transaction. When the reader table is full, the slots
// that processes which died (a VM killed with SIGKILL) left taken are
// cleared and the begin is tried once more.
int begin_read_txn(MDB_env* env, MDB_txn** txn);

// With write_map, allocates the data file's blocks for the whole map, so
// that a write through the map never meets a page the file system cannot
// back (SIGBUS): a disk too small fails here, with its errno (ENOSPC).
// Nothing to do without write_map. Called wherever the map size is set: the
// open, and any later change of the map size.
int reserve_map(MDB_env* env);

// Before the open: allocates the blocks of the lock file, which LMDB makes
// sparse and then writes through a map, so that an open on a full disk
// fails with ENOSPC instead of a SIGBUS. path and flags are those of the
// open; other failures are left for LMDB to report. Only for a file that no
// environment of this VM has open: closing any descriptor of a file drops
// every fcntl lock the process holds on it, LMDB's included.
int reserve_lock_file(MDB_env* env, const char* path, unsigned int flags);

// The map size recorded in the data file's newer meta page: what LMDB
// takes when told to adopt the size another process gave the file.
int file_map_size(MDB_env* env, uint64_t* bytes);

// 0 when LMDB can map the open environment's file at bytes, or the errno
// of the map or of the file's new length that would fail. LMDB unmaps the
// old map before it makes the new one and cannot map again after a
// failure, so a change of the map size is tried here first, beside the old
// map: what fails here leaves everything as it was. With write_map the file
// is given the new length (LMDB would give it the same).
int map_fits(MDB_env* env, uint64_t bytes);

// 0 for a key LMDB can store (1 to mdb_env_get_maxkeysize bytes), else
// MDB_BAD_VALSIZE: a read or a delete of a key no write could store
// answers what the write answers.
int check_key(MDB_env* env, const MDB_val& key);

// Write transactions begun on this thread: tells the changes one noted
// from those of the one before it (vonak_subs.h).
inline thread_local uint64_t write_txn_serial = 0;

// An LMDB transaction that is aborted unless it was committed or handed on.
class txn_guard {
public:
    txn_guard() = default;
    ~txn_guard()
    {
        if (txn_)
            mdb_txn_abort(txn_);
    }
    txn_guard(const txn_guard&) = delete;
    txn_guard& operator=(const txn_guard&) = delete;

    int begin(MDB_env* env, unsigned int flags)
    {
        if (flags & MDB_RDONLY)
            return begin_read_txn(env, &txn_);
        write_txn_serial++;
        return mdb_txn_begin(env, nullptr, flags, &txn_);
    }
    MDB_txn* get() const { return txn_; }
    // mdb_txn_commit ends the transaction whatever its outcome.
    int commit() { return mdb_txn_commit(release()); }
    void abort()
    {
        if (txn_)
            mdb_txn_abort(release());
    }
    MDB_txn* release()
    {
        MDB_txn* t = txn_;
        txn_ = nullptr;
        return t;
    }

private:
    MDB_txn* txn_ = nullptr;
};

// --- cursors and values ---------------------------------------------------------

// The move to make for op: MDB_LAST for a backward move of a cursor that
// is not positioned. LMDB 0.9 starts such a move at the last entry but then
// reads the node after the page's last one, which in a dup_sort database
// can send it into a sub-database that is not set up; in other databases
// it lands on the last entry, as MDB_LAST does.
MDB_cursor_op first_move(MDB_cursor* cursor, MDB_cursor_op op);

// Moves the cursor (first_move) and reads the entry where it lands, the key
// included: LMDB leaves the key unset for MDB_FIRST_DUP and MDB_LAST_DUP.
// (For MDB_GET_BOTH and MDB_GET_BOTH_RANGE it leaves the key pointing at
// the one asked for, which is the key found, and points the value at the
// stored one.) For cursors whose every move is one of a walk that seeks
// anew after each miss (vonak_range.h); a cursor moved by its caller's
// terms moves through guarded_move.
int cursor_move(MDB_cursor* cursor, MDB_val* key, MDB_val* value, MDB_cursor_op op);

// Where a cursor moved by its caller stands, for its next move. LMDB's own
// position is handed a step only where LMDB keeps it sound: after a search
// that found nothing LMDB leaves the cursor initialised on the node where
// the key would go, and in a dup_sort database that node's values were
// never set up (the sub-cursor still describes another key, or memory never
// written), so a step from there reads a stale sub-database; after a delete
// of a key with all its values a backward step reads values that are gone;
// after a write through another cursor of the transaction LMDB's fix-up of
// this one can leave the same states; and any read of the entry under a
// cursor clears LMDB's mark of a delete under it, so a count that read it
// would make the next step pass over the entry after. One rule for every
// kind of cursor and the batched steps:
//   placed:  on the entry its last move read (or new): every move is LMDB's;
//   past:    its last step found nothing: moves are LMDB's from where that
//            step stopped, but a count and a delete answer not_found;
//   nowhere: its last search found nothing: it stands on no entry, as a new
//            cursor does (next and next_nodup read the first entry, prev and
//            prev_nodup the last); the moves within one key, get_current, a
//            count and a delete answer not_found;
//   gone:    its entry was deleted, through it or by another call of the
//            transaction: each move seeks from that entry (next reads the
//            entry that followed it, prev the one before it, next_dup and
//            prev_dup stay within its key; get_current, a count and a delete
//            act on the entry that followed). LMDB's own mark of a delete
//            under a cursor is cleared by any read of it and, after some
//            sequences of deletes and puts, leaves a sub-cursor that a step
//            cannot take, so it is never relied on;
//   dropped: it deleted its key with all its values: as gone, from after
//            that key (the moves within one key answer not_found).
// The searches, first and last place the cursor anew from any state. A
// write cursor keeps a copy of its entry, and after any other call of its
// transaction is placed again on it (gone when it is no longer there).
enum class cursor_state : unsigned char { placed, past, nowhere, gone, dropped };

// The longest key LMDB 0.9 stores (MDB_MAXKEYSIZE as Debian builds it),
// which is also the longest value of a dup_sort database.
constexpr size_t max_key_bytes = 511;

struct cursor_pos {
    cursor_state state = cursor_state::placed;
    // The entry the state speaks of (placed and past: the one under the
    // cursor, on a write cursor only; the others: the one deleted). A value
    // too long to keep is one of a database without dup_sort.
    bool kept = false;
    bool value_kept = false;
    size_t key_size = 0;
    size_t value_size = 0;
    unsigned char entry[2 * max_key_bytes];
    // A write cursor's: the count of calls its transaction has served
    // (vonak_env), and its value when this cursor's next call is the one
    // after its last.
    const uint64_t* calls = nullptr;
    uint64_t seen = 0;
};

// One move of a caller's cursor from where it stands (cursor_pos), the key
// included as cursor_move reads it; updates pos.
int guarded_move(MDB_cursor* cursor, cursor_pos* pos, MDB_val* key, MDB_val* value, MDB_cursor_op op);

// A put through the cursor placed it on the entry put.
void cursor_placed(MDB_cursor* cursor, cursor_pos* pos);

// Counts the values of the key under the cursor (the entry get_current
// reads; after a delete, the entry that followed), without
// moving it: the count is read through a cursor of its own, placed anew on
// the entry, since LMDB counts the values as the cursor last read them
// (before writes through other cursors of the transaction) and placing the
// caller's cursor again would clear LMDB's mark of a value just deleted
// under it, so that its next step would pass over the value after.
int cursor_count(MDB_cursor* cursor, cursor_pos* pos, size_t* count);

// Deletes the entry under the cursor (the one a count counts) with LMDB's flags,
// and records where that leaves the cursor.
int cursor_delete(MDB_cursor* cursor, cursor_pos* pos, unsigned int flags);

// Deletes the one pair key, value; MDB_NOTFOUND when the database does not
// hold it. Returns an LMDB code.
int delete_value(MDB_txn* txn, MDB_dbi dbi, MDB_val* key, MDB_val* value);

#endif
