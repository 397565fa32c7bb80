// LMDB environments of this VM, one MDB_env per file, shared by handles.
#include "vonak_lmdb.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The data file LMDB opens for path, as the environment's flags name it.
bool data_file_id(const char* path, unsigned int flags, dev_t* dev, ino_t* ino)
{
    char file[max_path_bytes + sizeof "/data.mdb"];
    if (flags & MDB_NOSUBDIR)
        snprintf(file, sizeof file, "%s", path);
    else
        snprintf(file, sizeof file, "%s/data.mdb", path);
    struct stat st;
    if (stat(file, &st) != 0)
        return false;
    *dev = st.st_dev;
    *ino = st.st_ino;
    return true;
}

// A descriptor of the lock file LMDB uses for path, or -1.
int open_lock_file(const char* path, unsigned int flags)
{
    char lock[max_path_bytes + sizeof "/lock.mdb"];
    int n = snprintf(lock, sizeof lock, (flags & MDB_NOSUBDIR) ? "%s-lock" : "%s/lock.mdb", path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof lock)
        return -1;
    return open(lock, O_RDONLY | O_CLOEXEC);
}

// Under the registry's lock.
vonak_lmdb* find(lmdb_registry* reg, dev_t dev, ino_t ino)
{
    for (vonak_lmdb* l = reg->lmdbs; l; l = l->next)
        if (l->dev == dev && l->ino == ino)
            return l;
    return nullptr;
}

bool compatible(const vonak_lmdb* l, const lmdb_options& o)
{
    return l->flags == o.flags && o.max_dbs <= l->max_dbs && o.max_readers <= l->max_readers &&
           (!o.map_size_given || o.map_size <= l->map_size);
}

// The MDB_env, if any, is closed already: closing lock_fd drops this
// process's locks on the file.
void free_record(vonak_lmdb* l)
{
    if (l->lock_fd >= 0)
        close(l->lock_fd);
    if (l->writer)
        enif_mutex_destroy(l->writer);
    if (l->dbi_lock)
        enif_mutex_destroy(l->dbi_lock);
    gate_free(&l->gate);
    if (l->dbi_gen)
        enif_free(l->dbi_gen);
    l->~vonak_lmdb();
    enif_free(l);
}

bool make_gate(vonak_lmdb* l, const thread_ids* ids, unsigned int max_dbs)
{
    bool gate = gate_init(&l->gate, ids, "vonak_gate");
    // LMDB's two own databases come first.
    l->dbi_slots = max_dbs + 2;
    l->dbi_gen = static_cast<std::atomic<uint32_t>*>(enif_alloc(sizeof(std::atomic<uint32_t>) * l->dbi_slots));
    if (l->dbi_gen)
        for (unsigned int i = 0; i < l->dbi_slots; i++)
            new (&l->dbi_gen[i]) std::atomic<uint32_t>(0);
    return gate && l->dbi_gen;
}

// The counts that forbid a new map: a transaction of this process is open.
bool holds_transactions(const vonak_lmdb* l)
{
    return l->writers.load() != 0 || l->snapshots.load() != 0 || l->copies.load() != 0;
}

// Paused. The map size and the pages in use of the last commit.
int map_figures(vonak_lmdb* l, uint64_t* size, uint64_t* in_use)
{
    MDB_envinfo info;
    MDB_stat st;
    int rc = mdb_env_info(l->mdb_env, &info);
    if (rc == 0)
        rc = mdb_env_stat(l->mdb_env, &st);
    if (rc)
        return rc;
    *size = info.me_mapsize;
    *in_use = (static_cast<uint64_t>(info.me_last_pgno) + 1) * st.ms_psize;
    return 0;
}

// Maps the file at bytes, paused, with no transaction held; 0 or the
// failure's code. What map_fits refuses leaves the old map; a failure of
// LMDB itself after that leaves it without one, *lost set.
int remap(vonak_lmdb* l, uint64_t old_size, uint64_t bytes, bool* lost)
{
    int rc = map_fits(l->mdb_env, bytes);
    if (rc == 0 && (rc = mdb_env_set_mapsize(l->mdb_env, static_cast<size_t>(bytes))) != 0)
        *lost = true;
    if (rc == 0 && (rc = reserve_map(l->mdb_env)) != 0 && bytes > old_size) {
        // A disk that cannot hold the new map keeps the old one.
        if (map_fits(l->mdb_env, old_size) != 0 || mdb_env_set_mapsize(l->mdb_env, static_cast<size_t>(old_size)) != 0)
            *lost = true;
    }
    MDB_envinfo info;
    if (!*lost && mdb_env_info(l->mdb_env, &info) == 0)
        l->map_size.store(info.me_mapsize);
    return rc;
}

// Takes the pause for a change of the map; false once the map is lost.
bool pause(vonak_lmdb* l) { return gate_pause(&l->gate, map_state::paused) == map_state::running; }

void resume(vonak_lmdb* l, bool lost) { gate_set(&l->gate, lost ? map_state::unmapped : map_state::running); }

// Growth after MDB_MAP_FULL: doubles the map, up to max, unless it has
// grown since seen. True when a retry may succeed.
bool grow(vonak_lmdb* l, uint64_t seen, uint64_t max)
{
    if (!pause(l))
        return false;
    uint64_t size = 0, in_use = 0;
    bool retry = false, lost = false;
    if (!holds_transactions(l) && map_figures(l, &size, &in_use) == 0) {
        if (size > seen)
            retry = true;  // grown by another writer since the failure
        else if (size < max)
            retry = remap(l, size, size > max / 2 ? max : size * 2, &lost) == 0;
    }
    resume(l, lost);
    return retry;
}

// Takes the size another process gave the file (LMDB answered
// MDB_MAP_RESIZED): the one in its meta page, as LMDB takes it, raised to
// the pages in use. True when a retry may succeed.
bool adopt(vonak_lmdb* l)
{
    if (!pause(l))
        return false;
    uint64_t size = 0, in_use = 0, target = 0;
    bool retry = false, lost = false;
    if (!holds_transactions(l) && map_figures(l, &size, &in_use) == 0 &&
        file_map_size(l->mdb_env, &target) == 0)
        retry = remap(l, size, target > in_use ? target : in_use, &lost) == 0;
    resume(l, lost);
    return retry;
}

// Opens a new MDB_env; under the registry's lock.
int open_new(lmdb_registry* reg, const char* path, const lmdb_options& o, vonak_lmdb** out)
{
    void* mem = enif_alloc(sizeof(vonak_lmdb));
    if (!mem)
        return ENOMEM;
    auto* l = new (mem) vonak_lmdb();
    l->dbi_lock = enif_mutex_create(const_cast<char*>("vonak_dbi_open"));
    l->writer = enif_mutex_create(const_cast<char*>("vonak_writer"));
    int rc = l->dbi_lock && l->writer && make_gate(l, reg->ids, o.max_dbs) ? mdb_env_create(&l->mdb_env) : ENOMEM;
    if (rc == 0)
        rc = mdb_env_set_mapsize(l->mdb_env, static_cast<size_t>(o.map_size));
    if (rc == 0)
        rc = mdb_env_set_maxdbs(l->mdb_env, o.max_dbs);
    if (rc == 0 && o.max_readers)
        rc = mdb_env_set_maxreaders(l->mdb_env, o.max_readers);
    if (rc == 0)
        rc = reserve_lock_file(l->mdb_env, path, o.flags);
    if (rc == 0)
        rc = mdb_env_open(l->mdb_env, path, o.flags, 0664);
    if (rc == 0)
        rc = reserve_map(l->mdb_env);
    // The identity registered is that of the file LMDB has open.
    mdb_filehandle_t fd;
    struct stat st;
    if (rc == 0)
        rc = mdb_env_get_fd(l->mdb_env, &fd);
    if (rc == 0 && fstat(fd, &st) != 0)
        rc = errno;
    MDB_envinfo info;
    if (rc == 0)
        rc = mdb_env_info(l->mdb_env, &info);
    if (rc == 0)
        rc = mdb_env_get_maxreaders(l->mdb_env, &l->max_readers);
    if (rc == 0 && !readers_init(&l->reader_cache, reg->ids, l->max_readers))
        rc = ENOMEM;
    if (rc != 0) {
        readers_close(&l->reader_cache);
        if (l->mdb_env)
            mdb_env_close(l->mdb_env);
        free_record(l);
        return rc;
    }
    // Without it the fast path of direct writes is never taken.
    l->lock_fd = open_lock_file(path, o.flags);
    l->dev = st.st_dev;
    l->ino = st.st_ino;
    l->flags = o.flags;
    l->max_dbs = o.max_dbs;
    l->map_size = info.me_mapsize;
    l->users = 1;
    l->registry = reg;
    l->next = reg->lmdbs;
    reg->lmdbs = l;
    *out = l;
    return 0;
}

}  // namespace

bool lmdb_init(lmdb_registry* reg)
{
    reg->lmdbs = nullptr;
    reg->lock = enif_mutex_create(const_cast<char*>("vonak_lmdb"));
    reg->ids = thread_ids_create();
    return reg->lock != nullptr && reg->ids != nullptr;
}

void lmdb_fini(lmdb_registry* reg)
{
    if (reg->lock)
        enif_mutex_destroy(reg->lock);
    reg->lock = nullptr;
    if (reg->ids)
        thread_ids_destroy(reg->ids);
    reg->ids = nullptr;
}

int lmdb_acquire(lmdb_registry* reg, const char* path, const lmdb_options& opts, vonak_lmdb** out,
                 lmdb_options* open_as)
{
    mutex_guard g(reg->lock);
    dev_t dev;
    ino_t ino;
    // A file that cannot be looked up is not open here: every registered
    // record names a file that exists while it is open.
    if (vonak_lmdb* l = data_file_id(path, opts.flags, &dev, &ino) ? find(reg, dev, ino) : nullptr) {
        if (!compatible(l, opts)) {
            *open_as = lmdb_options{l->flags, l->map_size.load(), true, l->max_dbs, l->max_readers};
            return lmdb_conflict;
        }
        l->users++;
        *out = l;
        return 0;
    }
    return open_new(reg, path, opts, out);
}

void lmdb_release(vonak_lmdb* l)
{
    lmdb_registry* reg = l->registry;
    mutex_guard g(reg->lock);
    if (--l->users > 0)
        return;
    for (vonak_lmdb** link = &reg->lmdbs; *link; link = &(*link)->next) {
        if (*link == l) {
            *link = l->next;
            break;
        }
    }
    // Still under the registry's lock: a new open of this file waits until the locks
    // this copy drops are dropped. Every handle's gate has drained, so no
    // cached reader is in use.
    readers_close(&l->reader_cache);
    mdb_env_close(l->mdb_env);
    free_record(l);
}

bool lmdb_alone(const vonak_lmdb* l)
{
    if (l->lock_fd < 0)
        return false;
    struct flock q = {};
    q.l_type = F_WRLCK;
    q.l_whence = SEEK_SET;
    q.l_start = 0;
    q.l_len = 1;
    return fcntl(l->lock_fd, F_GETLK, &q) == 0 && q.l_type == F_UNLCK;
}

bool gate_use::enter(vonak_lmdb* l)
{
    for (;;) {
        map_state s;
        if (kind_ == gate_kind::reader) {
            s = gate_try_enter(&l->gate, tix_);
        } else {
            // Writers are counted, never drained: a pauser only looks.
            l->writers.fetch_add(1);
            s = l->gate.state.load();
            if (s != map_state::running)
                l->writers.fetch_sub(1);
        }
        if (s == map_state::running) {
            l_ = l;
            return true;
        }
        if (s == map_state::unmapped || gate_wait_out(&l->gate, map_state::paused) == map_state::unmapped) {
            l_ = nullptr;
            return false;
        }
    }
}

void gate_use::leave()
{
    gate_leave(l_, kind_, tix_);
    l_ = nullptr;
}

void gate_leave(vonak_lmdb* l, gate_kind kind, int tix)
{
    if (kind == gate_kind::writer)
        l->writers.fetch_sub(1);
    else
        gate_leave(&l->gate, tix);
}

void lmdb_pause(vonak_lmdb* l)
{
    // A delete pauses with its own write transaction counted: no change
    // of the map runs meanwhile, so the map cannot be lost under it.
    gate_pause(&l->gate, map_state::paused);
}

void lmdb_resume(vonak_lmdb* l) { resume(l, false); }

int lmdb_set_map_size(vonak_lmdb* l, uint64_t bytes, uint64_t* in_use)
{
    if (!pause(l))
        return map_lost_code;
    uint64_t size = 0;
    int rc = holds_transactions(l) ? lmdb_busy : map_figures(l, &size, in_use);
    // LMDB would keep the pages in use by growing the size it was given
    // back; a call that asked for less is told so instead.
    if (rc == 0 && bytes < *in_use)
        rc = lmdb_too_small;
    bool lost = false;
    if (rc == 0)
        rc = remap(l, size, bytes, &lost);
    resume(l, lost);
    return lost ? map_lost_code : rc;
}

bool lmdb_map_retry(vonak_lmdb* l, gate_use& gate, int rc, uint64_t seen, uint64_t max)
{
    if (rc != MDB_MAP_RESIZED && !(rc == MDB_MAP_FULL && max != 0))
        return false;
    gate.leave();
    bool retry = rc == MDB_MAP_RESIZED ? adopt(l) : grow(l, seen, max);
    return gate.enter(l) && retry;
}
