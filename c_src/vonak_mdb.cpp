// LMDB calls with a recovery step or a check of their own.
#include "vonak_mdb.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int begin_read_txn(MDB_env* env, MDB_txn** txn)
{
    int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, txn);
    if (rc != MDB_READERS_FULL)
        return rc;
    // A slot is freed only by its owner or by this check; a process that
    // was killed never frees its own.
    mdb_reader_check(env, nullptr);
    return mdb_txn_begin(env, nullptr, MDB_RDONLY, txn);
}

int make_dirs(const char* path, unsigned int mode, bool file)
{
    char dir[max_path_bytes];
    size_t n = strnlen(path, sizeof dir - 1);
    memcpy(dir, path, n);
    dir[n] = 0;
    if (file) {
        char* slash = strrchr(dir, '/');
        if (!slash)
            return 0;  // the working directory
        *slash = 0;
        n = static_cast<size_t>(slash - dir);
    }
    // Each prefix that ends before a slash, then the whole path.
    for (size_t i = 1; i <= n; i++) {
        if (i < n && dir[i] != '/')
            continue;
        char c = dir[i];
        dir[i] = 0;
        int rc = mkdir(dir, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
        dir[i] = c;
        if (rc && rc != EEXIST)
            return rc;
    }
    return 0;
}

int reserve_map(MDB_env* env)
{
    unsigned int flags = 0;
    int rc = mdb_env_get_flags(env, &flags);
    if (rc || !(flags & MDB_WRITEMAP))
        return rc;
    MDB_envinfo info;
    mdb_filehandle_t fd;
    rc = mdb_env_info(env, &info);
    if (rc == 0)
        rc = mdb_env_get_fd(env, &fd);
    if (rc)
        return rc;
    // LMDB has set the file's length to the map size with ftruncate, which
    // leaves it sparse. It truncates again only when it maps anew (the next
    // open, a change of the map size), to the new map size: the blocks of
    // the map in use stay allocated.
    do
        rc = posix_fallocate(fd, 0, static_cast<off_t>(info.me_mapsize));
    while (rc == EINTR);
    return rc;
}

int reserve_lock_file(MDB_env* env, const char* path, unsigned int flags)
{
    char lock[max_path_bytes + sizeof "/lock.mdb"];
    int n = snprintf(lock, sizeof lock, (flags & MDB_NOSUBDIR) ? "%s-lock" : "%s/lock.mdb", path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof lock)
        return 0;
    int fd = open(lock, O_RDWR | O_CREAT | O_CLOEXEC, 0664);
    if (fd < 0)
        return 0;
    // LMDB sizes the file to a 64-byte slot per reader after a header of a
    // few slots; this covers it, or the length another process gave it. The
    // length is left alone (KEEP_SIZE): LMDB reads it to tell a new lock
    // file from one in use, and sets it itself.
    unsigned int readers = 0;
    mdb_env_get_maxreaders(env, &readers);
    off_t len = (static_cast<off_t>(readers) + 16) * 64 + 4096;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > len)
        len = st.st_size;
    int rc;
    do
        rc = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, len) == 0 ? 0 : errno;
    while (rc == EINTR);
    close(fd);
    // A file system without fallocate is left to LMDB as before.
    return rc == ENOSPC || rc == EDQUOT ? rc : 0;
}

namespace {

// LMDB's data file begins with two meta pages; each is a page header of
// 16 bytes, then the meta record: a magic number, the format's version,
// the fixed map's address, the map size, the two core databases (48 bytes
// each), the last page and the transaction id. The newer transaction's is
// the one in force.
constexpr size_t page_header_bytes = 16;
constexpr uint32_t meta_magic = 0xBEEFC0DE;
struct meta_record {
    uint32_t magic;
    uint32_t version;
    uint64_t address;
    uint64_t map_size;
    unsigned char dbs[2 * 48];
    uint64_t last_page;
    uint64_t txn_id;
};

int read_meta(int fd, off_t at, meta_record* m)
{
    ssize_t n;
    do
        n = pread(fd, m, sizeof *m, at + static_cast<off_t>(page_header_bytes));
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno;
    return static_cast<size_t>(n) == sizeof *m && m->magic == meta_magic ? 0 : MDB_INVALID;
}

}  // namespace

int file_map_size(MDB_env* env, uint64_t* bytes)
{
    mdb_filehandle_t fd;
    MDB_stat st;
    int rc = mdb_env_get_fd(env, &fd);
    if (rc == 0)
        rc = mdb_env_stat(env, &st);
    meta_record m0, m1;
    if (rc == 0)
        rc = read_meta(fd, 0, &m0);
    if (rc == 0)
        rc = read_meta(fd, static_cast<off_t>(st.ms_psize), &m1);
    if (rc == 0)
        *bytes = m1.txn_id > m0.txn_id ? m1.map_size : m0.map_size;
    return rc;
}

int map_fits(MDB_env* env, uint64_t bytes)
{
    if (bytes == 0 || bytes > max_map_bytes)
        return EINVAL;
    unsigned int flags = 0;
    mdb_filehandle_t fd;
    MDB_envinfo info;
    int rc = mdb_env_get_flags(env, &flags);
    if (rc == 0)
        rc = mdb_env_get_fd(env, &fd);
    if (rc == 0)
        rc = mdb_env_info(env, &info);
    if (rc)
        return rc;
    auto len = static_cast<size_t>(bytes);
    if (flags & MDB_FIXEDMAP) {
        // The new map must lie where the old one does: what it adds past
        // the old one must be free address space.
        if (bytes <= info.me_mapsize)
            return 0;
        char* end = static_cast<char*>(info.me_mapaddr) + info.me_mapsize;
        size_t more = len - info.me_mapsize;
        void* p = mmap(end, more, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == MAP_FAILED)
            return errno == EEXIST ? EBUSY : errno;
        munmap(p, more);
        if (p != end)
            return EBUSY;
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    bool longer = (flags & MDB_WRITEMAP) && static_cast<uint64_t>(st.st_size) < bytes;
    if (longer && ftruncate(fd, static_cast<off_t>(bytes)) != 0)
        return errno;
    void* p = mmap(nullptr, len, (flags & MDB_WRITEMAP) ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
        munmap(p, len);
        return 0;
    }
    rc = errno;
    if (longer && ftruncate(fd, st.st_size) != 0) {
        // The file keeps the longer length, which LMDB's next truncate sets
        // again; nothing is lost.
    }
    return rc;
}

int check_key(MDB_env* env, const MDB_val& key)
{
    return key.mv_size == 0 || key.mv_size > static_cast<size_t>(mdb_env_get_maxkeysize(env)) ? MDB_BAD_VALSIZE : 0;
}

MDB_cursor_op first_move(MDB_cursor* cursor, MDB_cursor_op op)
{
    if (op != MDB_PREV && op != MDB_PREV_DUP && op != MDB_PREV_NODUP)
        return op;
    MDB_val key, value;
    return mdb_cursor_get(cursor, &key, &value, MDB_GET_CURRENT) == EINVAL ? MDB_LAST : op;
}

int cursor_move(MDB_cursor* cursor, MDB_val* key, MDB_val* value, MDB_cursor_op op)
{
    op = first_move(cursor, op);
    int rc = mdb_cursor_get(cursor, key, value, op);
    if (rc == 0 && (op == MDB_FIRST_DUP || op == MDB_LAST_DUP))
        rc = mdb_cursor_get(cursor, key, value, MDB_GET_CURRENT);
    return rc;
}

namespace {

bool places(MDB_cursor_op op)
{
    switch (op) {
    case MDB_FIRST:
    case MDB_LAST:
    case MDB_SET:
    case MDB_SET_KEY:
    case MDB_SET_RANGE:
    case MDB_GET_BOTH:
    case MDB_GET_BOTH_RANGE:
        return true;
    default:
        return false;
    }
}

bool forward(MDB_cursor_op op) { return op == MDB_NEXT || op == MDB_NEXT_NODUP; }
bool backward(MDB_cursor_op op) { return op == MDB_PREV || op == MDB_PREV_NODUP; }

bool dup_sort(MDB_cursor* cursor)
{
    unsigned int flags = 0;
    return mdb_dbi_flags(mdb_cursor_txn(cursor), mdb_cursor_dbi(cursor), &flags) == 0 && (flags & MDB_DUPSORT);
}

MDB_val kept_key(const cursor_pos& pos) { return MDB_val{pos.key_size, const_cast<unsigned char*>(pos.entry)}; }
MDB_val kept_value(const cursor_pos& pos)
{
    return MDB_val{pos.value_size, const_cast<unsigned char*>(pos.entry + pos.key_size)};
}
bool same_key(const MDB_val& a, const MDB_val& b)
{
    return a.mv_size == b.mv_size && (a.mv_size == 0 || memcmp(a.mv_data, b.mv_data, a.mv_size) == 0);
}

// Keeps the entry the cursor now stands on, or has just deleted; a value
// too long to keep is one of a database without dup_sort, where the key
// alone finds the entry.
void keep_entry(cursor_pos* pos, const MDB_val& key, const MDB_val& value)
{
    pos->kept = key.mv_size <= max_key_bytes;
    if (!pos->kept)
        return;
    memcpy(pos->entry, key.mv_data, key.mv_size);
    pos->key_size = key.mv_size;
    pos->value_kept = value.mv_size <= max_key_bytes;
    pos->value_size = pos->value_kept ? value.mv_size : 0;
    if (pos->value_size)
        memcpy(pos->entry + key.mv_size, value.mv_data, pos->value_size);
}

// The first entry after the kept one, which is gone (its whole key when
// whole): LMDB's cursor is placed anew on it.
int seek_after(MDB_cursor* cursor, const cursor_pos& pos, bool whole, MDB_val* key, MDB_val* value)
{
    MDB_val k = kept_key(pos);
    int rc = MDB_NOTFOUND;
    if (!whole) {
        *key = k;
        *value = kept_value(pos);
        rc = mdb_cursor_get(cursor, key, value, MDB_GET_BOTH_RANGE);
        if (rc != MDB_NOTFOUND)
            return rc;
    }
    *key = k;
    rc = mdb_cursor_get(cursor, key, value, MDB_SET_RANGE);
    if (rc == 0 && same_key(*key, k))
        rc = mdb_cursor_get(cursor, key, value, MDB_NEXT_NODUP);
    return rc;
}

// The key a marked cursor stands on, found through counter: the value after
// the one deleted, or the key after, when the deleted value was its key's
// last; MDB_NOTFOUND past the key's last remaining value, where LMDB's own
// cursor reads nothing.
int seek_marked(MDB_cursor* counter, const cursor_pos& pos, MDB_val* key, MDB_val* value)
{
    MDB_val k = kept_key(pos);
    *key = k;
    *value = kept_value(pos);
    int rc = mdb_cursor_get(counter, key, value, MDB_GET_BOTH_RANGE);
    if (rc != MDB_NOTFOUND)
        return rc;
    *key = k;
    rc = mdb_cursor_get(counter, key, value, MDB_SET_RANGE);
    if (rc == 0 && same_key(*key, k))
        rc = MDB_NOTFOUND;
    return rc;
}

// The answer of a move within one key for a cursor on no key: LMDB's
// refusal of such a move in a database without dup_sort, else not_found.
int within_no_key(MDB_cursor* cursor, MDB_cursor_op op)
{
    if (!dup_sort(cursor) && (op == MDB_FIRST_DUP || op == MDB_LAST_DUP))
        return MDB_INCOMPATIBLE;
    return MDB_NOTFOUND;
}

int move_nowhere(MDB_cursor* cursor, cursor_pos* pos, MDB_val* key, MDB_val* value, MDB_cursor_op op)
{
    if (!forward(op) && !backward(op))
        return within_no_key(cursor, op);
    int rc = cursor_move(cursor, key, value, forward(op) ? MDB_FIRST : MDB_LAST);
    if (rc == 0)
        pos->state = cursor_state::placed;
    return rc;
}

// A move of a cursor whose entry is gone (dropped: its whole key), sought
// from the kept entry; LMDB's cursor is never stepped from where it stood.
int move_after(MDB_cursor* cursor, cursor_pos* pos, MDB_val* key, MDB_val* value, MDB_cursor_op op)
{
    bool dups = dup_sort(cursor);
    bool whole = pos->state == cursor_state::dropped || !dups;
    MDB_val k = kept_key(*pos);
    int rc;
    switch (op) {
    case MDB_NEXT:
    case MDB_GET_CURRENT:
        rc = seek_after(cursor, *pos, whole, key, value);
        if (op == MDB_GET_CURRENT)
            return rc;  // still after the entry: the next step reads this one again
        break;
    case MDB_NEXT_NODUP:
        rc = seek_after(cursor, *pos, true, key, value);
        break;
    case MDB_NEXT_DUP:
        if (whole)
            return within_no_key(cursor, op);
        rc = seek_after(cursor, *pos, false, key, value);
        if (rc == 0 && !same_key(*key, k))
            return MDB_NOTFOUND;
        break;
    case MDB_PREV:
    case MDB_PREV_DUP:
    case MDB_PREV_NODUP:
        if (op == MDB_PREV_DUP && whole)
            return within_no_key(cursor, op);
        rc = seek_after(cursor, *pos, whole || op == MDB_PREV_NODUP, key, value);
        if (rc == 0)
            rc = mdb_cursor_get(cursor, key, value, op == MDB_PREV_NODUP ? MDB_PREV_NODUP : MDB_PREV);
        else if (rc == MDB_NOTFOUND)
            rc = cursor_move(cursor, key, value, MDB_LAST);
        if (rc == 0 && op == MDB_PREV_NODUP && same_key(*key, k))
            rc = mdb_cursor_get(cursor, key, value, MDB_PREV_NODUP);
        if (rc == 0 && op == MDB_PREV_DUP && !same_key(*key, k))
            return MDB_NOTFOUND;
        break;
    case MDB_FIRST_DUP:
    case MDB_LAST_DUP:
        if (whole)
            return within_no_key(cursor, op);
        *key = k;
        rc = mdb_cursor_get(cursor, key, value, MDB_SET);
        if (rc == 0)
            rc = cursor_move(cursor, key, value, op);
        break;
    default:
        return MDB_NOTFOUND;
    }
    if (rc == 0)
        pos->state = cursor_state::placed;
    return rc;
}

// A write cursor after another call of its transaction: a write through
// another cursor or the transaction itself may have deleted or moved the
// entry under it, and LMDB's fix-ups of the other cursors of a write leave
// states that a step cannot take (a sub-cursor never set up). The cursor is
// placed again on its entry, or stands after it when the entry is gone;
// one that stands nowhere, or was never moved, is as it was.
void resync(MDB_cursor* cursor, cursor_pos* pos)
{
    if (!pos->calls || *pos->calls == pos->seen)
        return;
    switch (pos->state) {
    case cursor_state::placed:
    case cursor_state::past: {
        if (!pos->kept)
            return;
        MDB_val key = kept_key(*pos), value = kept_value(*pos);
        bool by_value = pos->value_kept && dup_sort(cursor);
        int rc = mdb_cursor_get(cursor, &key, &value, by_value ? MDB_GET_BOTH : MDB_SET);
        if (rc)
            pos->state = cursor_state::gone;
        return;
    }
    case cursor_state::marked:
        pos->state = cursor_state::gone;
        return;
    case cursor_state::nowhere:
    case cursor_state::gone:
    case cursor_state::dropped:
        return;
    }
}

// The cursor's call is done: its state is what the next one starts from.
void seen(cursor_pos* pos)
{
    if (pos->calls)
        pos->seen = *pos->calls + 1;
}

int settle(MDB_cursor* cursor, cursor_pos* pos, MDB_val* key, MDB_val* value)
{
    switch (pos->state) {
    case cursor_state::placed:
    case cursor_state::marked:
        return mdb_cursor_get(cursor, key, value, MDB_GET_CURRENT);
    case cursor_state::gone:
    case cursor_state::dropped:
        return move_after(cursor, pos, key, value, MDB_GET_CURRENT);
    case cursor_state::past:
    case cursor_state::nowhere:
        break;
    }
    return MDB_NOTFOUND;
}

int move(MDB_cursor* cursor, cursor_pos* pos, MDB_val* key, MDB_val* value, MDB_cursor_op op)
{
    // LMDB refuses a search it cannot make (MDB_INCOMPATIBLE, EINVAL)
    // before moving: its position stands, but the search did not land, so
    // there is nothing to count or delete. Any other failure may have moved
    // the cursor part way.
    if (places(op)) {
        int rc = cursor_move(cursor, key, value, op);
        if (rc == 0)
            pos->state = cursor_state::placed;
        else if (rc != MDB_INCOMPATIBLE && rc != EINVAL)
            pos->state = cursor_state::nowhere;
        else if (pos->state == cursor_state::placed || pos->state == cursor_state::marked)
            pos->state = cursor_state::past;
        return rc;
    }
    switch (pos->state) {
    case cursor_state::nowhere:
        return move_nowhere(cursor, pos, key, value, op);
    case cursor_state::gone:
    case cursor_state::dropped:
        return move_after(cursor, pos, key, value, op);
    case cursor_state::past:
    case cursor_state::placed:
    case cursor_state::marked:
        break;
    }
    int rc = cursor_move(cursor, key, value, op);
    if (rc == 0)
        pos->state = cursor_state::placed;
    else if (rc == MDB_NOTFOUND && op != MDB_GET_CURRENT)
        pos->state = cursor_state::past;
    return rc;
}

}  // namespace

int guarded_move(MDB_cursor* cursor, cursor_pos* pos, MDB_val* key, MDB_val* value, MDB_cursor_op op)
{
    resync(cursor, pos);
    int rc = move(cursor, pos, key, value, op);
    if (rc == 0 && pos->calls && pos->state == cursor_state::placed)
        keep_entry(pos, *key, *value);
    seen(pos);
    return rc;
}

void cursor_placed(MDB_cursor* cursor, cursor_pos* pos)
{
    pos->state = cursor_state::placed;
    MDB_val key, value;
    if (pos->calls && mdb_cursor_get(cursor, &key, &value, MDB_GET_CURRENT) == 0)
        keep_entry(pos, key, value);
    else
        pos->kept = false;
    seen(pos);
}

int cursor_count(MDB_cursor* cursor, cursor_pos* pos, size_t* count)
{
    // A database without dup_sort answers LMDB's refusal whatever the
    // position, a cursor that stands nowhere included; the flags are read
    // without touching the cursor.
    MDB_txn* txn = mdb_cursor_txn(cursor);
    MDB_dbi dbi = mdb_cursor_dbi(cursor);
    if (!dup_sort(cursor))
        return MDB_INCOMPATIBLE;
    MDB_cursor* counter = nullptr;
    int rc = mdb_cursor_open(txn, dbi, &counter);
    if (rc)
        return rc;
    resync(cursor, pos);
    MDB_val key, value;
    if (pos->state == cursor_state::marked)
        rc = seek_marked(counter, *pos, &key, &value);
    else if ((rc = settle(cursor, pos, &key, &value)) == 0)
        rc = mdb_cursor_get(counter, &key, &value, MDB_GET_BOTH);
    if (rc == 0)
        rc = mdb_cursor_count(counter, count);
    mdb_cursor_close(counter);
    seen(pos);
    return rc;
}

int cursor_delete(MDB_cursor* cursor, cursor_pos* pos, unsigned int flags)
{
    resync(cursor, pos);
    MDB_val key, value;
    int rc = settle(cursor, pos, &key, &value);
    if (rc == 0) {
        // The entry is kept before LMDB frees its page. A key too long to
        // keep (none LMDB stores) leaves the cursor standing nowhere.
        keep_entry(pos, key, value);
        rc = mdb_cursor_del(cursor, flags);
        if (rc == 0)
            pos->state = !pos->kept                ? cursor_state::nowhere
                         : (flags & MDB_NODUPDATA) ? cursor_state::dropped
                                                   : cursor_state::marked;
    }
    seen(pos);
    return rc;
}

int delete_value(MDB_txn* txn, MDB_dbi dbi, MDB_val* key, MDB_val* value)
{
    unsigned int flags = 0;
    int rc = mdb_dbi_flags(txn, dbi, &flags);
    if (rc)
        return rc;
    if (flags & MDB_DUPSORT)
        return mdb_del(txn, dbi, key, value);
    // Outside dup_sort LMDB ignores the value and would delete whatever the
    // key holds: the key goes only when it holds this very value.
    MDB_val stored;
    rc = mdb_get(txn, dbi, key, &stored);
    if (rc)
        return rc;
    if (stored.mv_size != value->mv_size ||
        (value->mv_size && memcmp(stored.mv_data, value->mv_data, value->mv_size) != 0))
        return MDB_NOTFOUND;
    return mdb_del(txn, dbi, key, nullptr);
}
