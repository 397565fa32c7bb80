// Module frame: the entry the VM loads, the function table, atoms, resource
// types, load/upgrade/unload, error terms and replies.
#include "vonak_nif.h"

#include "vonak_admin.h"
#include "vonak_batch.h"
#include "vonak_db.h"
#include "vonak_env.h"
#include "vonak_lmdb.h"
#include "vonak_readers.h"
#include "vonak_ro_txn.h"
#include "vonak_txn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// --- error terms and replies ----------------------------------------------

namespace {

struct code_atom {
    int code;
    const ERL_NIF_TERM* atom;
};

// LMDB codes with an atom of their own; every other code takes the VM's
// errno name (which, for the LMDB codes left out, is its name for unknown codes).
const code_atom lmdb_atoms[] = {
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

}  // namespace

ERL_NIF_TERM __strerror_term(ErlNifEnv* env, int code)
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

// --- function table -------------------------------------------------------

// The direct writes wait for LMDB's writer lock, which an open write
// transaction holds until its owner, an Erlang process, ends it. On a normal
// scheduler that wait stalls the processes queued behind it, the owner among
// them, and the VM's thread progress: they run on dirty I/O schedulers.
static ErlNifFunc nif_funcs[] = {
    {"nif_env_open", 3, vonak_env_open, 0},
    {"env_close", 1, vonak_env_close, 0},
    {"nif_env_close_by_name", 1, vonak_env_close_by_name, 0},
    {"env_close_all", 0, vonak_env_close_all, 0},
    {"nif_db_open", 4, vonak_db_open, 0},
    {"put", 3, vonak_put, ERL_NIF_DIRTY_JOB_IO_BOUND},
    {"put_new", 3, vonak_put_new, ERL_NIF_DIRTY_JOB_IO_BOUND},
    {"get", 2, vonak_get, 0},
    {"delete", 2, vonak_delete, ERL_NIF_DIRTY_JOB_IO_BOUND},
    {"drop", 1, vonak_drop, ERL_NIF_DIRTY_JOB_IO_BOUND},
    {"nif_async_put", 4, vonak_async_put, 0},
    {"nif_async_get", 3, vonak_async_get, 0},
    {"nif_update_put", 5, vonak_update_put, 0},
    {"nif_update_get", 3, vonak_update_get, 0},
    {"ro_txn_begin", 1, vonak_ro_txn_begin, 0},
    {"ro_txn_get", 3, vonak_ro_txn_get, 0},
    {"ro_txn_commit", 1, vonak_ro_txn_commit, 0},
    {"ro_txn_abort", 1, vonak_ro_txn_abort, 0},
    {"ro_txn_cursor_open", 2, vonak_ro_txn_cursor_open, 0},
    {"ro_txn_cursor_close", 1, vonak_ro_txn_cursor_close, 0},
    {"ro_txn_cursor_get", 2, vonak_ro_txn_cursor_get, 0},
    {"ro_txn_cursor_next_n", 3, vonak_ro_txn_cursor_next_n, 0},
    {"nif_txn_begin", 2, vonak_txn_begin, 0},
    {"nif_txn_put", 5, vonak_txn_put, 0},
    {"nif_txn_get", 4, vonak_txn_get, 0},
    {"nif_txn_commit", 2, vonak_txn_commit, 0},
    {"nif_txn_abort", 2, vonak_txn_abort, 0},
    {"nif_txn_cursor_open", 3, vonak_txn_cursor_open, 0},
    {"nif_txn_cursor_get", 3, vonak_txn_cursor_get, 0},
    {"nif_txn_cursor_put", 4, vonak_txn_cursor_put, 0},
    {"write", 2, vonak_write, ERL_NIF_DIRTY_JOB_IO_BOUND},
    {"env_sync", 1, vonak_env_sync, ERL_NIF_DIRTY_JOB_IO_BOUND},
    {"env_info", 1, vonak_env_info, 0},
    {"env_stat", 1, vonak_env_stat, 0},
    {"db_stat", 1, vonak_db_stat, 0},
    {"reader_check", 1, vonak_reader_check, ERL_NIF_DIRTY_JOB_IO_BOUND},
    {"reader_list", 1, vonak_reader_list, 0},
    {"nif_env_copy", 4, vonak_env_copy, ERL_NIF_DIRTY_JOB_IO_BOUND},
};

// --- load, upgrade, unload ------------------------------------------------

// Atoms and resource types live in globals of this library; a new instance
// loaded from another copy of the file has its own, so upgrade makes them too.
static void make_atoms_and_types(ErlNifEnv* env)
{
#define VONAK_MAKE_ATOM(name, text) name = enif_make_atom(env, text);
#define VONAK_MAKE_UNKEPT(text) enif_make_atom(env, text);
    VONAK_ATOMS(VONAK_MAKE_ATOM, VONAK_MAKE_UNKEPT)
#undef VONAK_MAKE_ATOM
#undef VONAK_MAKE_UNKEPT

    const auto flags = static_cast<ErlNifResourceFlags>(ERL_NIF_RT_CREATE | ERL_NIF_RT_TAKEOVER);
    vonak_env_res = enif_open_resource_type(env, nullptr, "vonak_env_res", vonak_env_dtor, flags, nullptr);
    vonak_dbi_res = enif_open_resource_type(env, nullptr, "vonak_dbi_res", vonak_dbi_dtor, flags, nullptr);
    vonak_txn_res = enif_open_resource_type(env, nullptr, "vonak_txn_res", vonak_txn_dtor, flags, nullptr);
    vonak_cur_res = enif_open_resource_type(env, nullptr, "vonak_cur_res", vonak_cur_dtor, flags, nullptr);
    vonak_ro_txn_res = enif_open_resource_type(env, nullptr, "vonak_ro_txn_res", vonak_ro_txn_dtor, flags, nullptr);
    vonak_ro_cur_res = enif_open_resource_type(env, nullptr, "vonak_ro_cur_res", vonak_ro_cur_dtor, flags, nullptr);
}

static bool types_opened()
{
    return vonak_env_res && vonak_dbi_res && vonak_txn_res && vonak_cur_res && vonak_ro_txn_res && vonak_ro_cur_res;
}

static int vonak_load(ErlNifEnv* env, void** priv_data, ERL_NIF_TERM)
{
    auto* priv = static_cast<vonak_priv*>(enif_alloc(sizeof(vonak_priv)));
    if (!priv)
        return ENOMEM;
    memset(priv, 0, sizeof *priv);
    priv->env_lock = enif_mutex_create(const_cast<char*>("env_lock"));
    priv->workers_cond = enif_cond_create(const_cast<char*>("vonak_workers"));
    bool shared = lmdb_init(priv);
    bool readers = reader_ids_init(priv);
    if (!priv->env_lock || !priv->workers_cond || !shared || !readers) {
        if (priv->env_lock)
            enif_mutex_destroy(priv->env_lock);
        if (priv->workers_cond)
            enif_cond_destroy(priv->workers_cond);
        lmdb_fini(priv);
        reader_ids_fini(priv);
        enif_free(priv);
        return ENOMEM;
    }
    make_atoms_and_types(env);
    // A handle of a type that could not be made would be a null pointer
    // behind every enif_get_resource; refuse the library instead.
    if (!types_opened()) {
        enif_mutex_destroy(priv->env_lock);
        enif_cond_destroy(priv->workers_cond);
        lmdb_fini(priv);
        reader_ids_fini(priv);
        enif_free(priv);
        return ENOMEM;
    }
    priv->instances = 1;
    *priv_data = priv;
    return 0;
}

// The new instance shares the old one's record: the environments stay open
// and both the old code and the new reach the same registry.
static int vonak_upgrade(ErlNifEnv* env, void** priv_data, void** old_priv_data, ERL_NIF_TERM)
{
    make_atoms_and_types(env);
    auto* priv = static_cast<vonak_priv*>(*old_priv_data);
    if (!types_opened() || !priv)
        return ENOMEM;
    {
        mutex_guard g(priv->env_lock);
        priv->instances++;
    }
    *priv_data = priv;
    return 0;
}

static void vonak_unload(ErlNifEnv*, void* priv_data)
{
    auto* priv = static_cast<vonak_priv*>(priv_data);
    {
        mutex_guard g(priv->env_lock);
        if (--priv->instances > 0)
            return;
    }
    close_all_and_wait(priv);
    // Every worker has ended, and each released its LMDB environment.
    lmdb_fini(priv);
    reader_ids_fini(priv);
    enif_mutex_destroy(priv->env_lock);
    enif_cond_destroy(priv->workers_cond);
    enif_free(priv);
}

static ErlNifEntry nif_entry = {
    2,
    11,
    "vonak",
    sizeof(nif_funcs) / sizeof(nif_funcs[0]),
    nif_funcs,
    vonak_load,
    nullptr,
    vonak_upgrade,
    vonak_unload,
    "beam.vanilla",
    1,  // ERL_NIF_DIRTY_NIF_OPTION
    0,
    nullptr,
};

extern "C" __attribute__((visibility("default"))) ErlNifEntry* nif_init(void)
{
    return &nif_entry;
}
