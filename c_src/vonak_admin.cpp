// Statistics, map and reader-table information, the summary of every open
// environment, reader checks and syncs.
#include "vonak_admin.h"
#include "vonak_iter.h"
#include "vonak_range.h"
#include "vonak_write.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

ERL_NIF_TERM make_uint64(ErlNifEnv* env, uint64_t n) { return enif_make_uint64(env, static_cast<ErlNifUInt64>(n)); }

// {ok, #{Key => Figure}} of N figures.
template <size_t N>
ERL_NIF_TERM figures_result(ErlNifEnv* env, const ERL_NIF_TERM (&keys)[N], const uint64_t (&figures)[N])
{
    ERL_NIF_TERM names[N], values[N];
    for (size_t i = 0; i < N; i++) {
        names[i] = keys[i];
        values[i] = make_uint64(env, figures[i]);
    }
    ERL_NIF_TERM map;
    enif_make_map_from_arrays(env, names, values, N, &map);
    return make_ok(env, map);
}

ERL_NIF_TERM stat_result(ErlNifEnv* env, const MDB_stat& st)
{
    return figures_result(env,
                          {ATOM_PAGE_SIZE, ATOM_DEPTH, ATOM_BRANCH_PAGES, ATOM_LEAF_PAGES, ATOM_OVERFLOW_PAGES,
                           ATOM_ENTRIES},
                          {st.ms_psize, st.ms_depth, st.ms_branch_pages, st.ms_leaf_pages, st.ms_overflow_pages,
                           st.ms_entries});
}

// The environment of an Env argument; null for a bad argument.
vonak_env* env_arg(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_env_handle* h;
    if (argc != 1 || !get_res(env, argv[0], &h))
        return nullptr;
    return h->env;
}

// The answer of call(e, use) for the Env argument, made with the close
// gate passed: badarg for a bad argument, {error, env_closed} once a close
// is requested.
template <typename Call>
ERL_NIF_TERM with_env(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[], Call call)
{
    vonak_env* e = env_arg(env, argc, argv);
    if (!e)
        return enif_make_badarg(env);
    env_use use(e);
    if (!use)
        return env_closed_term(env);
    return call(e, use);
}

// The same inside the pause gate as a reader: the map's figures are read.
template <typename Call>
ERL_NIF_TERM with_map(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[], Call call)
{
    return with_env(env, argc, argv, [&](vonak_env* e, const env_use& use) {
        gate_use gate(e->lmdb, gate_kind::reader, use.tix());
        return gate.ok() ? call(e) : code_term(env, map_lost_code);
    });
}

// A slot of the reader table, as LMDB lists it: the OS process and thread
// of its reader, and the transaction it reads (none when idle: LMDB keeps
// the slot of a reader between its transactions).
struct reader_slot {
    long long pid;
    unsigned long long thread;
    bool idle;
    unsigned long long txn_id;
};

// Reads one of mdb_reader_list's lines, "%10d %zx %zu" or "%10d %zx -";
// false for its header and for "(no active readers)".
bool parse_reader_line(const char* line, reader_slot* out)
{
    char txn[24];
    if (sscanf(line, "%lld %llx %23s", &out->pid, &out->thread, txn) != 3)
        return false;
    out->idle = strcmp(txn, "-") == 0;
    out->txn_id = out->idle ? 0 : strtoull(txn, nullptr, 10);
    return true;
}

// The slots of the reader table as maps, made in env, newest last once
// reversed.
struct reader_maps {
    ErlNifEnv* env;
    ERL_NIF_TERM list;
};

int collect_reader(const char* line, void* ctx)
{
    auto* acc = static_cast<reader_maps*>(ctx);
    reader_slot r;
    if (!parse_reader_line(line, &r))
        return 0;
    ErlNifEnv* env = acc->env;
    ERL_NIF_TERM keys[] = {ATOM_PID, ATOM_THREAD, ATOM_TXN_ID};
    ERL_NIF_TERM values[] = {enif_make_int64(env, r.pid), enif_make_uint64(env, r.thread),
                             r.idle ? ATOM_IDLE : enif_make_uint64(env, r.txn_id)};
    ERL_NIF_TERM map;
    enif_make_map_from_arrays(env, keys, values, 3, &map);
    acc->list = enif_make_list_cell(env, map, acc->list);
    return 0;
}

// Counts the slots with a transaction.
int count_reader(const char* line, void* ctx)
{
    reader_slot r;
    if (parse_reader_line(line, &r) && !r.idle)
        ++*static_cast<unsigned*>(ctx);
    return 0;
}

// What env_list charges per environment: the figures, the reader table
// and a stat of the file.
constexpr uint64_t env_summary_ns = 5000;

// The summary of e that env_list shows, in env; false when e is closing or
// its map is lost.
bool env_summary(ErlNifEnv* env, vonak_env* e, ERL_NIF_TERM* out)
{
    env_use use(e);
    if (!use)
        return false;
    vonak_lmdb* l = e->lmdb;
    MDB_envinfo info;
    MDB_stat st;
    unsigned readers = 0;
    uint64_t file_size = 0;
    {
        gate_use gate(l, gate_kind::reader, use.tix());
        if (!gate.ok() || mdb_env_info(e->mdb_env, &info) != 0 || mdb_env_stat(e->mdb_env, &st) != 0)
            return false;
        mdb_reader_list(e->mdb_env, count_reader, &readers);
        mdb_filehandle_t fd;
        struct stat fs;
        if (mdb_env_get_fd(e->mdb_env, &fd) == 0 && fstat(fd, &fs) == 0)
            file_size = static_cast<uint64_t>(fs.st_size);
    }
    env_txn_view txn = env_txn_now(e);
    ERL_NIF_TERM write_txn = ATOM_NONE;
    if (txn.id) {
        int64_t held = (event_clock_ns() - txn.began_ns) / 1000000;
        ERL_NIF_TERM keys[] = {ATOM_PID, ATOM_TXN_ID, ATOM_HELD_MS};
        ERL_NIF_TERM values[] = {make_pid(env, txn.holder), make_uint64(env, txn.id),
                                 enif_make_int64(env, held > 0 ? held : 0)};
        enif_make_map_from_arrays(env, keys, values, 3, &write_txn);
    }
    ERL_NIF_TERM path;
    if (!make_bin(env, MDB_val{strlen(e->path), e->path}, &path))
        return false;
    ERL_NIF_TERM keys[] = {ATOM_ID,        ATOM_PATH,       ATOM_FLAGS,     ATOM_HANDLES,    ATOM_MAPSIZE,
                           ATOM_MAPSIZEMAX, ATOM_USED_BYTES, ATOM_FILE_SIZE, ATOM_READERS,    ATOM_MAXREADERS,
                           ATOM_QUEUE,     ATOM_TXN_QUEUE,  ATOM_WRITE_TXN, ATOM_TXN_WARN_MS};
    ERL_NIF_TERM values[] = {
        make_uint64(env, e->id),
        path,
        env_flags_term(env, e->flags),
        enif_make_int(env, l->users.load()),
        make_uint64(env, info.me_mapsize),
        e->map_size_max ? make_uint64(env, e->map_size_max) : ATOM_NONE,
        make_uint64(env, (static_cast<uint64_t>(info.me_last_pgno) + 1) * st.ms_psize),
        make_uint64(env, file_size),
        enif_make_uint(env, readers),
        enif_make_uint(env, info.me_maxreaders),
        enif_make_uint(env, e->op_queue.length.load()),
        enif_make_uint(env, e->txn_queue.length.load()),
        write_txn,
        e->txn_warn_ms ? make_uint64(env, e->txn_warn_ms) : ATOM_INFINITY,
    };
    return enif_make_map_from_arrays(env, keys, values, sizeof keys / sizeof keys[0], out);
}

}  // namespace

// env_info(Env), directly: {ok, #{map_size, last_page, last_txn_id,
// max_readers, num_readers, page_size, max_dbs, used_bytes}}; used_bytes
// are the pages up to the last one in use.
ERL_NIF_TERM vonak_env_info(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return with_map(env, argc, argv, [&](vonak_env* e) {
        MDB_envinfo info;
        MDB_stat st;
        int rc = mdb_env_info(e->mdb_env, &info);
        if (rc == 0)
            rc = mdb_env_stat(e->mdb_env, &st);
        if (rc)
            return lmdb_error_term(env, rc);
        return figures_result(env,
                              {ATOM_MAPSIZE, ATOM_LAST_PAGE, ATOM_LAST_TXN_ID, ATOM_MAXREADERS, ATOM_NUM_READERS,
                               ATOM_PAGE_SIZE, ATOM_MAXDBS, ATOM_USED_BYTES},
                              {info.me_mapsize, info.me_last_pgno, info.me_last_txnid, info.me_maxreaders,
                               info.me_numreaders, st.ms_psize, e->lmdb->max_dbs,
                               (static_cast<uint64_t>(info.me_last_pgno) + 1) * st.ms_psize});
    });
}

// env_stat(Env), directly: the statistics of the unnamed database's tree.
ERL_NIF_TERM vonak_env_stat(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return with_map(env, argc, argv, [&](vonak_env* e) {
        MDB_stat st;
        int rc = mdb_env_stat(e->mdb_env, &st);
        return rc ? lmdb_error_term(env, rc) : stat_result(env, st);
    });
}

// db_stat(Dbi), directly, in a read-only transaction of its own (the
// scheduler's cached one): the database's statistics as of the last commit.
ERL_NIF_TERM vonak_db_stat(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_dbi* d;
    if (argc != 1 || !get_res(env, argv[0], &d))
        return enif_make_badarg(env);
    env_use use(d->env.get());
    if (!use)
        return env_closed_term(env);
    return direct_read(env, use, d, [&](MDB_txn* txn) {
        MDB_stat st;
        int rc = mdb_stat(txn, d->dbi, &st);
        return rc ? lmdb_error_term(env, rc) : stat_result(env, st);
    });
}

// reader_check(Env), on a dirty I/O scheduler (it probes the lock of every
// reader's process): {ok, Cleared}, the slots of dead processes freed.
ERL_NIF_TERM vonak_reader_check(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return with_env(env, argc, argv, [&](vonak_env* e, const env_use&) {
        int dead = 0;
        int rc = mdb_reader_check(e->mdb_env, &dead);
        return rc ? lmdb_error_term(env, rc) : make_ok(env, enif_make_int(env, dead));
    });
}

// reader_list(Env), directly: {ok, [#{pid, thread, txn_id}]}, the slots of
// the reader table in use by any process, in table order; txn_id is idle
// for a slot whose reader has no transaction open.
ERL_NIF_TERM vonak_reader_list(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return with_env(env, argc, argv, [&](vonak_env* e, const env_use&) {
        reader_maps acc{env, enif_make_list(env, 0)};
        mdb_reader_list(e->mdb_env, collect_reader, &acc);
        ERL_NIF_TERM slots;
        enif_make_reverse_list(env, acc.list, &slots);
        return make_ok(env, slots);
    });
}

// env_sync(Env), on a dirty I/O scheduler: flushes the data written by
// commits of a no_sync or map_async environment to disk.
ERL_NIF_TERM vonak_env_sync(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    // With write_map the sync flushes the map itself.
    return with_map(env, argc, argv, [&](vonak_env* e) { return ok_or_error(env, mdb_env_sync(e->mdb_env, 1)); });
}

namespace {

struct map_size_args {
    vonak_env* env;  // kept by the operation through its handle
    uint64_t bytes;
};

// vonak_env_set_map_size_handler: on the worker, between operations, so
// this handle has no write transaction open; those of other handles of the
// file, and every snapshot and copy, make it answer busy.
MDB_txn* vonak_env_set_map_size_handler(MDB_txn*, vonak_op* op)
{
    auto* a = op_args<map_size_args>(op);
    ErlNifEnv* menv = op->msg_env;
    uint64_t in_use = 0;
    int rc = lmdb_set_map_size(a->env->lmdb, a->bytes, &in_use);
    ERL_NIF_TERM result;
    if (rc == lmdb_too_small) {
        char text[96];
        snprintf(text, sizeof text, "below the %llu bytes in use", static_cast<unsigned long long>(in_use));
        result = make_error(menv, enif_make_tuple2(menv, ATOM_TOO_SMALL, enif_make_string(menv, text, ERL_NIF_LATIN1)));
    } else {
        result = code_term(menv, rc);
    }
    op_reply(op, result);
    return nullptr;
}

}  // namespace

// nif_env_set_map_size(Ref, Env, Bytes), on a scheduler: queues the change
// of the map size; answered ok, {error, busy}, {error, {too_small, Text}}
// or the error term.
ERL_NIF_TERM vonak_env_set_map_size(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_env_handle* h;
    ErlNifUInt64 bytes;
    if (argc != 3 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &h) ||
        !enif_get_uint64(env, argv[2], &bytes) || bytes == 0 || bytes > max_map_bytes)
        return enif_make_badarg(env);
    auto b = op_make<map_size_args>(env, env_home(h->env), argv[0], vonak_env_set_map_size_handler, 0, h);
    if (!b)
        return enomem_term(env);
    b.args->env = h->env;
    b.args->bytes = bytes;
    return op_queue_general(env, h->env, std::move(b.op));
}

// limits(), directly: the bounds this library and its LMDB hold an open,
// a key and the calls to, each by the name src/vonak_limits.hrl gives it
// (a test holds the two together).
ERL_NIF_TERM vonak_limits(ErlNifEnv* env, int, const ERL_NIF_TERM[])
{
    MDB_env* probe;
    uint64_t key = 0;
    if (mdb_env_create(&probe) == 0) {
        key = static_cast<uint64_t>(mdb_env_get_maxkeysize(probe));
        mdb_env_close(probe);
    }
    ERL_NIF_TERM result = figures_result(
        env,
        {ATOM_MAXDBS, ATOM_MAPSIZE, ATOM_MAXREADERS, ATOM_MAX_KEY_SIZE, ATOM_MAX_PATH, ATOM_MAX_DIR_MODE,
         ATOM_MAX_BATCH_MOVES, ATOM_BATCH_MAX_ENTRIES, ATOM_BATCH_MAX_BYTES, ATOM_READ_AHEAD_FIRST,
         ATOM_READ_AHEAD_MOST, ATOM_FAST_WRITE_BYTES, ATOM_FAST_WRITE_PARTS, ATOM_DIRECT_RANGE_ENTRIES,
         ATOM_DIRTY_READ_BYTES, ATOM_GET_MANY_FAST_KEYS},
        {max_dbs_limit, max_map_bytes, UINT32_MAX, key, max_path_bytes - 1, max_dir_mode, batch_max_moves,
         batch_max_entries, batch_max_bytes, read_ahead_first, read_ahead_most, fast_write_bytes,
         fast_write_parts, direct_range_entries, dirty_read_bytes, many_fast_keys});
    int arity;
    const ERL_NIF_TERM* ok_map;
    enif_get_tuple(env, result, &arity, &ok_map);
    return ok_map[1];
}

// env_list(), directly: [#{id, path, ...}], a summary of every open
// environment of the VM, oldest first (see vonak:env_list/0); one that is
// closing, or whose map is lost, is left out.
ERL_NIF_TERM vonak_env_list(ErlNifEnv* env, int, const ERL_NIF_TERM[])
{
    env_roll roll(static_cast<vonak_priv*>(enif_priv_data(env)));
    ERL_NIF_TERM list = enif_make_list(env, 0);
    for (size_t i = roll.size(); i-- > 0;) {
        ERL_NIF_TERM summary;
        if (env_summary(env, roll[i], &summary))
            list = enif_make_list_cell(env, summary, list);
    }
    charge_timeslice(env, env_summary_ns * roll.size());
    return list;
}

// commit_events(Bool), directly: turns the commit events on or off
// (vonak_events.h); the vonak_events process calls it.
ERL_NIF_TERM vonak_commit_events(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    if (argc != 1 || !(enif_is_identical(argv[0], ATOM_TRUE) || enif_is_identical(argv[0], ATOM_FALSE)))
        return enif_make_badarg(env);
    static_cast<vonak_priv*>(enif_priv_data(env))->commit_events.store(enif_is_identical(argv[0], ATOM_TRUE));
    return ATOM_OK;
}
