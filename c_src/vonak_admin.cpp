// Statistics, map and reader-table information, reader checks and syncs.
#include "vonak_admin.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// The lines of the reader table, newest first, made in env.
struct line_list {
    ErlNifEnv* env;
    ERL_NIF_TERM lines;
};

// Collects one of LMDB's reader-table lines, without its newline.
int collect_line(const char* msg, void* ctx)
{
    auto* acc = static_cast<line_list*>(ctx);
    size_t len = strlen(msg);
    while (len && (msg[len - 1] == '\n'))
        len--;
    ERL_NIF_TERM line;
    unsigned char* buf = enif_make_new_binary(acc->env, len, &line);
    if (!buf)
        return -1;
    memcpy(buf, msg, len);
    acc->lines = enif_make_list_cell(acc->env, line, acc->lines);
    return 0;
}

// 0 when path is a directory with no entries, or the errno that says why not.
int empty_dir(const char* path)
{
    DIR* dir = opendir(path);
    if (!dir)
        return errno;
    int rc = 0;
    while (const dirent* d = readdir(dir)) {
        if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) {
            rc = ENOTEMPTY;
            break;
        }
    }
    closedir(dir);
    return rc;
}

// Removes the data file a failed copy to path made.
void remove_copy(const char* path, unsigned int env_flags)
{
    if (env_flags & MDB_NOSUBDIR) {
        unlink(path);
        return;
    }
    char file[max_path_bytes + sizeof "/data.mdb"];
    snprintf(file, sizeof file, "%s/data.mdb", path);
    unlink(file);
}

// The flags of a copy's option list: [] or [compact].
bool get_copy_flags(ErlNifEnv* env, ERL_NIF_TERM list, unsigned int* flags)
{
    ERL_NIF_TERM head;
    *flags = 0;
    while (enif_get_list_cell(env, list, &head, &list)) {
        if (!enif_is_identical(head, ATOM_COMPACT))
            return false;
        *flags |= MDB_CP_COMPACT;
    }
    return enif_is_empty_list(env, list);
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

// reader_list(Env), directly: {ok, [Line]}, LMDB's own lines for the reader
// table, as binaries.
ERL_NIF_TERM vonak_reader_list(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    return with_env(env, argc, argv, [&](vonak_env* e, const env_use&) {
        line_list acc{env, enif_make_list(env, 0)};
        if (mdb_reader_list(e->mdb_env, collect_line, &acc) < 0)
            return enomem_term(env);
        ERL_NIF_TERM lines;
        enif_make_reverse_list(env, acc.lines, &lines);
        return make_ok(env, lines);
    });
}

// env_sync(Env), on a dirty I/O scheduler: flushes the data written by
// commits of a no_sync or map_async environment to disk.
ERL_NIF_TERM vonak_env_sync(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    // With write_map the sync flushes the map itself.
    return with_map(env, argc, argv, [&](vonak_env* e) { return ok_or_error(env, mdb_env_sync(e->mdb_env, 1)); });
}

// nif_env_copy(Ref, Env, Path, Options), on a dirty I/O scheduler: copies
// the environment, as of one snapshot, into Path (an empty directory; with
// no_subdir a file that does not exist yet) while readers and writers go
// on, then answers {vonak, Ref, ok | Error}. The copy is a direct call: a
// close of the environment waits for it to end.
ERL_NIF_TERM vonak_env_copy(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    vonak_env_handle* h;
    char path[max_path_bytes];
    unsigned int flags;
    if (argc != 4 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &h) ||
        !get_path(env, argv[2], path, sizeof path) || !get_copy_flags(env, argv[3], &flags))
        return enif_make_badarg(env);
    vonak_env* e = h->env;
    ErlNifEnv* msg_env = enif_alloc_env();
    if (!msg_env)
        return enomem_term(env);
    ERL_NIF_TERM result;
    {
        env_use use(e);
        if (!use) {
            enif_free_env(msg_env);
            return env_closed_term(env);
        }
        // Counted as a copy while still counted in as a reader, so that a
        // pause sees one or the other; the copy's own read transaction may
        // last long, so it is never waited for, and a resize or a delete
        // meanwhile answers busy. A plain copy takes LMDB's writer lock only
        // while it writes the meta pages, and writers wait no longer: it
        // takes no writer record, and direct writes do not run on a
        // scheduler while a copy is counted (vonak_write.cpp).
        vonak_lmdb* l = e->lmdb;
        int rc = 0;
        for (int attempt = 0;; attempt++) {
            gate_use gate(l, gate_kind::reader, use.tix());
            if (!gate.ok()) {
                rc = map_lost_code;
                break;
            }
            l->copies.fetch_add(1);
            gate.leave();
            rc = e->flags & MDB_NOSUBDIR ? 0 : empty_dir(path);
            bool began = rc == 0;
            if (began)
                rc = mdb_env_copy2(e->mdb_env, path, flags);
            l->copies.fetch_sub(1);
            // LMDB creates the copy's file exclusively and leaves what it
            // wrote when it fails: no partial copy stays to pass for a
            // backup.
            if (began && rc != 0 && rc != EEXIST)
                remove_copy(path, e->flags);
            // Another process grew the map past this one: take its size
            // (the copy is no longer counted) and copy once more.
            if (rc != MDB_MAP_RESIZED || attempt > 0)
                break;
            if (!gate.enter(l) || !lmdb_map_retry(l, gate, rc, lmdb_map_seen(l), 0)) {
                if (!gate.ok())
                    rc = map_lost_code;
                break;
            }
        }
        result = code_term(msg_env, rc);
    }
    ErlNifPid self;
    enif_self(env, &self);
    send_reply(msg_env, &self, enif_make_copy(msg_env, argv[0]), result);
    enif_free_env(msg_env);
    return ATOM_OK;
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

// limits(), directly: #{max_dbs, max_map_size, max_readers, max_key_size,
// max_path}, the bounds this library and its LMDB hold an open and a key
// to.
ERL_NIF_TERM vonak_limits(ErlNifEnv* env, int, const ERL_NIF_TERM[])
{
    MDB_env* probe;
    uint64_t key = 0;
    if (mdb_env_create(&probe) == 0) {
        key = static_cast<uint64_t>(mdb_env_get_maxkeysize(probe));
        mdb_env_close(probe);
    }
    ERL_NIF_TERM result = figures_result(
        env, {ATOM_MAXDBS, ATOM_MAPSIZE, ATOM_MAXREADERS, ATOM_MAX_KEY_SIZE, ATOM_MAX_PATH},
        {max_dbs_limit, max_map_bytes, UINT32_MAX, key, max_path_bytes - 1});
    int arity;
    const ERL_NIF_TERM* ok_map;
    enif_get_tuple(env, result, &arity, &ok_map);
    return ok_map[1];
}
