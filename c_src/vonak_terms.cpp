// Atoms, resource types, error terms, binaries, replies, paths and the
// cursor-operation terms.
#include "vonak_terms.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#define VONAK_DEFINE_ATOM(name, text) ERL_NIF_TERM name;
#define VONAK_NO_ATOM(text)
VONAK_ATOMS(VONAK_DEFINE_ATOM, VONAK_NO_ATOM)
#undef VONAK_DEFINE_ATOM
#undef VONAK_NO_ATOM

ErlNifResourceType* vonak_env_res;
ErlNifResourceType* vonak_dbi_res;
ErlNifResourceType* vonak_txn_res;
ErlNifResourceType* vonak_cur_res;
ErlNifResourceType* vonak_ro_txn_res;
ErlNifResourceType* vonak_ro_cur_res;

void make_atoms(ErlNifEnv* env)
{
#define VONAK_MAKE_ATOM(name, text) name = enif_make_atom(env, text);
#define VONAK_MAKE_UNKEPT(text) enif_make_atom(env, text);
    VONAK_ATOMS(VONAK_MAKE_ATOM, VONAK_MAKE_UNKEPT)
#undef VONAK_MAKE_ATOM
#undef VONAK_MAKE_UNKEPT
}

namespace {

struct code_atom {
    int code;
    const ERL_NIF_TERM* atom;
};

// LMDB codes with an atom of their own; every other code takes the VM's
// errno name (which, for the LMDB codes left out, is its name for unknown codes).
constexpr code_atom lmdb_atoms[] = {
    {MDB_KEYEXIST, &ATOM_KEYEXIST},
    {MDB_NOTFOUND, &ATOM_NOT_FOUND},
    {MDB_CORRUPTED, &ATOM_CORRUPTED},
    {MDB_PANIC, &ATOM_PANIC},
    {MDB_VERSION_MISMATCH, &ATOM_VERSION_MISMATCH},
    {MDB_MAP_FULL, &ATOM_MAP_FULL},
    {MDB_DBS_FULL, &ATOM_DBS_FULL},
    {MDB_READERS_FULL, &ATOM_READERS_FULL},
    {MDB_TLS_FULL, &ATOM_TLS_FULL},
    {MDB_TXN_FULL, &ATOM_TXN_FULL},
    {MDB_CURSOR_FULL, &ATOM_CURSOR_FULL},
    {MDB_PAGE_FULL, &ATOM_PAGE_FULL},
    {MDB_MAP_RESIZED, &ATOM_MAP_RESIZED},
    {MDB_INCOMPATIBLE, &ATOM_INCOMPATIBLE},
    {MDB_BAD_RSLOT, &ATOM_BAD_RSLOT},
};

// The cursor operations named by a bare atom.
constexpr atom_flag cursor_ops[] = {
    {&ATOM_NEXT, MDB_NEXT},
    {&ATOM_PREV, MDB_PREV},
    {&ATOM_FIRST, MDB_FIRST},
    {&ATOM_FIRST_DUP, MDB_FIRST_DUP},
    {&ATOM_GET_BOTH, MDB_GET_BOTH},
    {&ATOM_GET_BOTH_RANGE, MDB_GET_BOTH_RANGE},
    {&ATOM_GET_CURRENT, MDB_GET_CURRENT},
    {&ATOM_LAST, MDB_LAST},
    {&ATOM_LAST_DUP, MDB_LAST_DUP},
    {&ATOM_NEXT_DUP, MDB_NEXT_DUP},
    {&ATOM_NEXT_NODUP, MDB_NEXT_NODUP},
    {&ATOM_PREV_DUP, MDB_PREV_DUP},
    {&ATOM_PREV_NODUP, MDB_PREV_NODUP},
};

// Describes a copy, made in env, of a binary term; false if it is not one.
bool copy_bin(ErlNifEnv* env, ERL_NIF_TERM term, MDB_val* out)
{
    return enif_is_binary(env, term) && inspect_bin(env, enif_make_copy(env, term), out);
}

}  // namespace

ERL_NIF_TERM lmdb_error_term(ErlNifEnv* env, int code)
{
    ERL_NIF_TERM atom = 0;
    for (const code_atom& row : lmdb_atoms) {
        if (row.code == code) {
            atom = *row.atom;
            break;
        }
    }
    if (!atom)
        atom = enif_make_atom(env, erl_errno_id(code));
    ERL_NIF_TERM text = enif_make_string(env, mdb_strerror(code), ERL_NIF_LATIN1);
    return make_error(env, enif_make_tuple2(env, atom, text));
}

bool make_bin(ErlNifEnv* env, const MDB_val& v, ERL_NIF_TERM* out)
{
    unsigned char* buf = enif_make_new_binary(env, v.mv_size, out);
    if (!buf)
        return false;
    if (v.mv_size)
        memcpy(buf, v.mv_data, v.mv_size);
    return true;
}

bool inspect_bin(ErlNifEnv* env, ERL_NIF_TERM term, MDB_val* out)
{
    ErlNifBinary bin;
    if (!enif_inspect_binary(env, term, &bin))
        return false;
    out->mv_size = bin.size;
    out->mv_data = bin.data;
    return true;
}

bool read_result(ErlNifEnv* env, int rc, const MDB_val& value, ERL_NIF_TERM* out)
{
    ERL_NIF_TERM bin;
    if (rc == MDB_NOTFOUND)
        *out = ATOM_NOT_FOUND;
    else if (rc)
        *out = lmdb_error_term(env, rc);
    else if (!make_bin(env, value, &bin))
        *out = enomem_term(env);
    else {
        *out = make_ok(env, bin);
        return true;
    }
    return false;
}

ERL_NIF_TERM cursor_result(ErlNifEnv* env, int rc, const MDB_val& key, const MDB_val& value)
{
    if (rc == MDB_NOTFOUND)
        return ATOM_NOT_FOUND;
    if (rc)
        return lmdb_error_term(env, rc);
    ERL_NIF_TERM k, v;
    if (!make_bin(env, key, &k) || !make_bin(env, value, &v))
        return enomem_term(env);
    return enif_make_tuple3(env, ATOM_OK, k, v);
}

MDB_cursor_op to_mdb_cursor_op(ErlNifEnv* env, ERL_NIF_TERM term, MDB_val* key, MDB_val* value)
{
    for (const atom_flag& row : cursor_ops)
        if (enif_is_identical(term, *row.atom))
            return static_cast<MDB_cursor_op>(row.flag);
    int arity;
    const ERL_NIF_TERM* tuple;
    if (!enif_get_tuple(env, term, &arity, &tuple))
        return MDB_FIRST;
    if (arity == 2) {
        MDB_cursor_op op = enif_is_identical(tuple[0], ATOM_SET)         ? MDB_SET
                           : enif_is_identical(tuple[0], ATOM_SET_RANGE) ? MDB_SET_RANGE
                                                                         : MDB_FIRST;
        return op != MDB_FIRST && copy_bin(env, tuple[1], key) ? op : MDB_FIRST;
    }
    if (arity == 3) {
        MDB_cursor_op op = enif_is_identical(tuple[0], ATOM_GET_BOTH)         ? MDB_GET_BOTH
                           : enif_is_identical(tuple[0], ATOM_GET_BOTH_RANGE) ? MDB_GET_BOTH_RANGE
                                                                              : MDB_FIRST;
        MDB_val k, v;
        if (op == MDB_FIRST || !copy_bin(env, tuple[1], &k) || !copy_bin(env, tuple[2], &v))
            return MDB_FIRST;
        *key = k;
        *value = v;
        return op;
    }
    return MDB_FIRST;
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

int cursor_settle(MDB_cursor* cursor, bool lost, MDB_val* key, MDB_val* value)
{
    return lost ? MDB_NOTFOUND : mdb_cursor_get(cursor, key, value, MDB_GET_CURRENT);
}

int cursor_count(MDB_cursor* cursor, bool lost, size_t* count)
{
    // A database without dup_sort answers LMDB's refusal whatever the
    // position, a lost cursor included; the flags are read without touching
    // the cursor.
    unsigned int flags = 0;
    int rc = mdb_dbi_flags(mdb_cursor_txn(cursor), mdb_cursor_dbi(cursor), &flags);
    if (rc == 0 && !(flags & MDB_DUPSORT))
        rc = MDB_INCOMPATIBLE;
    MDB_val key, value;
    if (rc == 0)
        rc = cursor_settle(cursor, lost, &key, &value);
    // LMDB counts the values as the cursor last read them, before writes
    // through other cursors of the transaction: read them again.
    if (rc == 0)
        rc = mdb_cursor_get(cursor, &key, &value, MDB_GET_BOTH);
    if (rc == 0)
        rc = mdb_cursor_count(cursor, count);
    return rc;
}

ERL_NIF_TERM count_result(ErlNifEnv* env, int rc, size_t count)
{
    if (rc == MDB_NOTFOUND)
        return ATOM_NOT_FOUND;
    if (rc)
        return lmdb_error_term(env, rc);
    return make_ok(env, enif_make_uint64(env, count));
}

void send_reply(ErlNifEnv* msg_env, const ErlNifPid* caller, ERL_NIF_TERM ref, ERL_NIF_TERM result)
{
    ErlNifPid to = *caller;
    enif_send(nullptr, &to, msg_env, enif_make_tuple3(msg_env, ATOM_VONAK, ref, result));
}

bool get_path(ErlNifEnv* env, ERL_NIF_TERM term, char* buf, size_t size)
{
    // A positive result counts the terminating NUL; anything shorter than
    // strlen + 1 means the list held a NUL character of its own. An empty
    // path is refused too: LMDB would take it as the file system's root.
    int n = enif_get_string(env, term, buf, static_cast<unsigned>(size), ERL_NIF_LATIN1);
    return n > 1 && strlen(buf) + 1 == static_cast<size_t>(n);
}

// --- LMDB calls with a recovery step -------------------------------------------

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
    char lock[4096 + sizeof "/lock.mdb"];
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
