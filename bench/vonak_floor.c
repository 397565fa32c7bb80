/* The floor of a direct read from Erlang: a NIF that does only what get/2
 * must do for LMDB, with nothing of vonak around it (no handles, no gates,
 * no cache of transactions per scheduler): renew one reset read-only
 * transaction, mdb_get, copy the value into a new binary, reset; and, as
 * the floor of ro_txn_get/3, the same get in a transaction held from
 * ro_begin/0 to ro_end/0. One environment, opened by open/1 and filled by
 * put/2 and commit/0 from one process, read from one process at a time.
 *
 * c_gets/3 and c_scan/1 run the C rows' loops on the same environment in
 * one NIF call each, timed in C, so that the benchmark can read with C in
 * the same rounds as with vonak and the floor: a chunk of keys per call,
 * short enough (a few hundred reads) to leave the scheduler at once. */
#define _POSIX_C_SOURCE 200809L
#include <erl_nif.h>
#include <lmdb.h>
#include <string.h>
#include <time.h>

static MDB_env* env;
static MDB_dbi dbi;
static MDB_txn* reader;  /* reset between gets, renewed while held */
static int held;         /* reader renewed by ro_begin/0 */
static MDB_cursor* cur;  /* c_scan/1's place in the held reader */
static MDB_txn* writer;  /* the load's transaction */
static ERL_NIF_TERM atom_ok, atom_not_found, atom_done;
static volatile unsigned char sink;

static ERL_NIF_TERM error(ErlNifEnv* e, int rc)
{
    return enif_make_tuple2(e, enif_make_atom(e, "error"), enif_make_string(e, mdb_strerror(rc), ERL_NIF_LATIN1));
}

static double now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

/* As bench/vonak_bench_c.c: a read copies the value out. */
static void use_value(const MDB_val* v)
{
    unsigned char copy[256];
    size_t n = v->mv_size < sizeof copy ? v->mv_size : sizeof copy;
    memcpy(copy, v->mv_data, n);
    sink ^= copy[0];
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

static ERL_NIF_TERM found(ErlNifEnv* e, const MDB_val* value)
{
    ERL_NIF_TERM bin;
    memcpy(enif_make_new_binary(e, value->mv_size, &bin), value->mv_data, value->mv_size);
    return enif_make_tuple2(e, atom_ok, bin);
}

static ERL_NIF_TERM floor_get(ErlNifEnv* e, int argc, const ERL_NIF_TERM argv[])
{
    ErlNifBinary k;
    (void)argc;
    if (!reader || held || !enif_inspect_binary(e, argv[0], &k))
        return enif_make_badarg(e);
    MDB_val key = {k.size, k.data}, value;
    int rc = mdb_txn_renew(reader);
    if (!rc) rc = mdb_get(reader, dbi, &key, &value);
    if (rc) {
        mdb_txn_reset(reader);
        return rc == MDB_NOTFOUND ? atom_not_found : error(e, rc);
    }
    ERL_NIF_TERM result = found(e, &value);
    mdb_txn_reset(reader);
    return result;
}

static ERL_NIF_TERM floor_ro_begin(ErlNifEnv* e, int argc, const ERL_NIF_TERM argv[])
{
    (void)argc; (void)argv;
    if (!reader || held)
        return enif_make_badarg(e);
    int rc = mdb_txn_renew(reader);
    if (rc)
        return error(e, rc);
    held = 1;
    return atom_ok;
}

static ERL_NIF_TERM floor_ro_get(ErlNifEnv* e, int argc, const ERL_NIF_TERM argv[])
{
    ErlNifBinary k;
    (void)argc;
    if (!held || !enif_inspect_binary(e, argv[0], &k))
        return enif_make_badarg(e);
    MDB_val key = {k.size, k.data}, value;
    int rc = mdb_get(reader, dbi, &key, &value);
    if (rc)
        return rc == MDB_NOTFOUND ? atom_not_found : error(e, rc);
    return found(e, &value);
}

static ERL_NIF_TERM floor_ro_end(ErlNifEnv* e, int argc, const ERL_NIF_TERM argv[])
{
    (void)argc; (void)argv;
    if (!held)
        return enif_make_badarg(e);
    if (cur) mdb_cursor_close(cur);
    cur = NULL;
    mdb_txn_reset(reader);
    held = 0;
    return atom_ok;
}

/* A chunk's time charged to the calling process, a timeslice taken as 1 ms,
 * so that a pass of many chunks is scheduled out as other code is. */
static void charge(ErlNifEnv* e, double ns)
{
    double percent = ns / 1e4;
    enif_consume_timeslice(e, percent < 1 ? 1 : percent > 100 ? 100 : (int)percent);
}

/* c_gets(Keys, KeyLen, Held): reads each key packed in Keys (KeyLen bytes
 * each) as C's reset_renew_per_get does, or, with Held true, in the reader
 * ro_begin/0 renewed, as held_ro_txn_get does; answers the loop's ns. */
static ERL_NIF_TERM floor_c_gets(ErlNifEnv* e, int argc, const ERL_NIF_TERM argv[])
{
    ErlNifBinary keys;
    unsigned len;
    char h[8];
    (void)argc;
    if (!reader || !enif_inspect_binary(e, argv[0], &keys) || !enif_get_uint(e, argv[1], &len) || len == 0 ||
        keys.size % len || enif_get_atom(e, argv[2], h, sizeof h, ERL_NIF_LATIN1) <= 0)
        return enif_make_badarg(e);
    int want_held = strcmp(h, "true") == 0;
    if (want_held != held)
        return enif_make_badarg(e);
    MDB_val k = {len, NULL}, v;
    int rc = 0;
    double t0 = now_ns();
    for (size_t at = 0; at < keys.size && !rc; at += len) {
        k.mv_data = keys.data + at;
        if (!held && (rc = mdb_txn_renew(reader)))
            break;
        rc = mdb_get(reader, dbi, &k, &v);
        if (!rc)
            use_value(&v);
        if (!held)
            mdb_txn_reset(reader);
    }
    double ns = now_ns() - t0;
    charge(e, ns);
    return rc ? error(e, rc) : enif_make_double(e, ns);
}

/* c_scan(Max): up to Max further steps of a cursor over the held reader,
 * from the first entry on the first call, each copying key and value, as
 * C's cursor_scan does; answers {Ns, Steps}, or done past the last entry. */
static ERL_NIF_TERM floor_c_scan(ErlNifEnv* e, int argc, const ERL_NIF_TERM argv[])
{
    unsigned max, steps = 0;
    (void)argc;
    if (!held || !enif_get_uint(e, argv[0], &max))
        return enif_make_badarg(e);
    MDB_val k, v;
    MDB_cursor_op op = MDB_NEXT;
    int rc = 0;
    if (!cur) {
        rc = mdb_cursor_open(reader, dbi, &cur);
        op = MDB_FIRST;
    }
    if (rc)
        return error(e, rc);
    double t0 = now_ns();
    while (steps < max && (rc = mdb_cursor_get(cur, &k, &v, op)) == 0) {
        use_value(&k);
        use_value(&v);
        steps++;
        op = MDB_NEXT;
    }
    double ns = now_ns() - t0;
    charge(e, ns);
    if (rc && rc != MDB_NOTFOUND)
        return error(e, rc);
    if (steps == 0)
        return atom_done;
    return enif_make_tuple2(e, enif_make_double(e, ns), enif_make_uint(e, steps));
}

static ERL_NIF_TERM floor_close(ErlNifEnv* e, int argc, const ERL_NIF_TERM argv[])
{
    (void)e; (void)argc; (void)argv;
    if (cur) mdb_cursor_close(cur);
    if (writer) mdb_txn_abort(writer);
    if (reader) mdb_txn_abort(reader);
    if (env) mdb_env_close(env);
    cur = NULL;
    writer = reader = NULL;
    held = 0;
    env = NULL;
    return atom_ok;
}

static ErlNifFunc funcs[] = {
    {"open", 1, floor_open, 0}, {"put", 2, floor_put, 0}, {"commit", 0, floor_commit, 0},
    {"get", 1, floor_get, 0}, {"ro_begin", 0, floor_ro_begin, 0}, {"ro_get", 1, floor_ro_get, 0},
    {"ro_end", 0, floor_ro_end, 0}, {"c_gets", 3, floor_c_gets, 0}, {"c_scan", 1, floor_c_scan, 0},
    {"close", 0, floor_close, 0},
};

/* Atoms made once, as the library does, so the loop pays no atom lookups. */
static int load(ErlNifEnv* e, void** priv, ERL_NIF_TERM info)
{
    (void)priv; (void)info;
    atom_ok = enif_make_atom(e, "ok");
    atom_not_found = enif_make_atom(e, "not_found");
    atom_done = enif_make_atom(e, "done");
    return 0;
}

ERL_NIF_INIT(vonak_floor, funcs, load, NULL, NULL, NULL)
