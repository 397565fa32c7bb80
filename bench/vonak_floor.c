/* The floor of a direct read from Erlang: a NIF that does only what get/2
 * must do for LMDB, with nothing of vonak around it (no handles, no gates,
 * no cache of transactions per scheduler): renew one reset read-only
 * transaction, mdb_get, copy the value into a new binary, reset. One
 * environment, opened by open/1 and filled by put/2 and commit/0 from one
 * process; the benchmark's get loop then runs on one scheduler. */
#include <erl_nif.h>
#include <lmdb.h>
#include <string.h>

static MDB_env* env;
static MDB_dbi dbi;
static MDB_txn* reader;  /* reset between gets */
static MDB_txn* writer;  /* the load's transaction */
static ERL_NIF_TERM atom_ok, atom_not_found;

static ERL_NIF_TERM error(ErlNifEnv* e, int rc)
{
    return enif_make_tuple2(e, enif_make_atom(e, "error"), enif_make_string(e, mdb_strerror(rc), ERL_NIF_LATIN1));
}

static ERL_NIF_TERM floor_open(ErlNifEnv* e, int argc, const ERL_NIF_TERM argv[])
{
    char path[4096];
    (void)argc;
    if (env || enif_get_string(e, argv[0], path, sizeof path, ERL_NIF_LATIN1) <= 0)
        return enif_make_badarg(e);
    int rc = mdb_env_create(&env);
    if (!rc) rc = mdb_env_set_mapsize(env, (size_t)1 << 32);
    if (!rc) rc = mdb_env_open(env, path, MDB_NOSYNC | MDB_NOTLS, 0664);
    if (!rc) rc = mdb_txn_begin(env, NULL, 0, &writer);
    if (!rc) rc = mdb_dbi_open(writer, NULL, 0, &dbi);
    return rc ? error(e, rc) : atom_ok;
}

static ERL_NIF_TERM floor_put(ErlNifEnv* e, int argc, const ERL_NIF_TERM argv[])
{
    ErlNifBinary k, v;
    (void)argc;
    if (!writer || !enif_inspect_binary(e, argv[0], &k) || !enif_inspect_binary(e, argv[1], &v))
        return enif_make_badarg(e);
    MDB_val key = {k.size, k.data}, value = {v.size, v.data};
    int rc = mdb_put(writer, dbi, &key, &value, 0);
    return rc ? error(e, rc) : atom_ok;
}

static ERL_NIF_TERM floor_commit(ErlNifEnv* e, int argc, const ERL_NIF_TERM argv[])
{
    (void)argc; (void)argv;
    if (!writer)
        return enif_make_badarg(e);
    int rc = mdb_txn_commit(writer);
    writer = NULL;
    if (!rc) rc = mdb_txn_begin(env, NULL, MDB_RDONLY, &reader);
    if (!rc) mdb_txn_reset(reader);
    return rc ? error(e, rc) : atom_ok;
}

static ERL_NIF_TERM floor_get(ErlNifEnv* e, int argc, const ERL_NIF_TERM argv[])
{
    ErlNifBinary k;
    ERL_NIF_TERM bin;
    (void)argc;
    if (!reader || !enif_inspect_binary(e, argv[0], &k))
        return enif_make_badarg(e);
    MDB_val key = {k.size, k.data}, value;
    int rc = mdb_txn_renew(reader);
    if (!rc) rc = mdb_get(reader, dbi, &key, &value);
    if (rc) {
        mdb_txn_reset(reader);
        return rc == MDB_NOTFOUND ? atom_not_found : error(e, rc);
    }
    memcpy(enif_make_new_binary(e, value.mv_size, &bin), value.mv_data, value.mv_size);
    mdb_txn_reset(reader);
    return enif_make_tuple2(e, atom_ok, bin);
}

static ERL_NIF_TERM floor_close(ErlNifEnv* e, int argc, const ERL_NIF_TERM argv[])
{
    (void)e; (void)argc; (void)argv;
    if (writer) mdb_txn_abort(writer);
    if (reader) mdb_txn_abort(reader);
    if (env) mdb_env_close(env);
    writer = reader = NULL;
    env = NULL;
    return atom_ok;
}

static ErlNifFunc funcs[] = {
    {"open", 1, floor_open, 0}, {"put", 2, floor_put, 0}, {"commit", 0, floor_commit, 0},
    {"get", 1, floor_get, 0}, {"close", 0, floor_close, 0},
};

/* Atoms made once, as the library does, so the loop pays no atom lookups. */
static int load(ErlNifEnv* e, void** priv, ERL_NIF_TERM info)
{
    (void)priv; (void)info;
    atom_ok = enif_make_atom(e, "ok");
    atom_not_found = enif_make_atom(e, "not_found");
    return 0;
}

ERL_NIF_INIT(vonak_floor, funcs, load, NULL, NULL, NULL)
