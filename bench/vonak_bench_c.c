/* The raw-C baseline: the same LMDB calls the library makes on each of its
 * paths, with no VM in between, on the same workload as the Erlang driver.
 * Prints one Erlang term per row (file:consult reads them):
 *   {c, Row, Mode, Keys, Ops, [NsPerOp, ...]}.
 * Usage: vonak_bench_c BASE_DIR REPS SYNC_CAP NO_SYNC_CAP MODES N... [-r ROUNDS]
 * MODES is sync, no_sync or both; the caps bound the number of
 * transaction-per-put operations timed with and without no_sync;
 * ROUNDS > 0 adds the condition-variable ping-pong and the spinning hand-off;
 * -T THREADS (before -t) sets the largest thread count, -t N adds reads from
 * 1, 2, 4, 8 and THREADS threads at once on N keys, printed as
 *   {c_conc, Row, Threads, Keys, [OpsPerSecond, ...]}.
 */
#define _GNU_SOURCE
#include <lmdb.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define KEY_LEN 16
#define VAL_LEN 100
#define MAP_SIZE (1UL << 30)
#define STRIDE 7919 /* prime, so i*STRIDE mod 10^k visits every key once */
#define MAX_REPS 32
#define MAX_THREADS 256
#define BATCH 1000       /* puts per transaction of the batched row */
#define MAX_BATCHES 20

#if defined(__x86_64__) || defined(__i386__)
#define cpu_relax() __builtin_ia32_pause()
#else
#define cpu_relax() ((void)0)
#endif

static volatile unsigned char sink;

static void check(int rc, const char* what)
{
    if (rc) {
        fprintf(stderr, "%s: %s\n", what, mdb_strerror(rc));
        exit(1);
    }
}

static double now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

static void make_key(char* buf, unsigned long i)
{
    char tmp[32];
    snprintf(tmp, sizeof tmp, "%016lu", i % 10000000000000000UL);
    memcpy(buf, tmp, KEY_LEN);
}

/* The value for key i: the Erlang driver builds the same bytes. */
static void make_value(unsigned char* buf, unsigned long i)
{
    for (int j = 0; j < VAL_LEN; j++)
        buf[j] = (unsigned char)((i + j) & 0xff);
}

/* A read copies the value out, as the library does into a new binary. */
static void use_value(const MDB_val* v)
{
    unsigned char copy[VAL_LEN * 2];
    size_t n = v->mv_size < sizeof copy ? v->mv_size : sizeof copy;
    memcpy(copy, v->mv_data, n);
    sink ^= copy[0];
}

struct row {
    const char* name;
    double ns[MAX_REPS];
    unsigned long ops;
};

enum {
    R_PUT_ONE_TXN, R_FIRST_PASS, R_RO_TXN_PER_GET, R_HELD_RO_TXN_GET, R_RESET_RENEW_PER_GET,
    R_WRITE_TXN_PER_GET, R_CURSOR_SCAN, R_TXN_PER_PUT, R_GET_PUT_PER_TXN,
    R_BATCH_ONE_TXN, R_COUNT
};

static const char* row_names[R_COUNT] = {
    "all_puts_one_txn", "reset_renew_per_get_first_pass", "ro_txn_per_get", "held_ro_txn_get", "reset_renew_per_get",
    "write_txn_per_get", "cursor_scan", "txn_per_put", "get_put_per_write_txn",
    "batch_1000_one_txn",
};

static MDB_env* open_env(const char* dir, int no_sync)
{
    MDB_env* env;
    check(mdb_env_create(&env), "mdb_env_create");
    check(mdb_env_set_mapsize(env, MAP_SIZE), "mdb_env_set_mapsize");
    check(mdb_env_set_maxdbs(env, 0), "mdb_env_set_maxdbs");
    check(mdb_env_open(env, dir, MDB_NOTLS | (no_sync ? MDB_NOSYNC : 0), 0664), "mdb_env_open");
    return env;
}

static void remove_env_dir(const char* dir)
{
    char path[4200];
    snprintf(path, sizeof path, "%s/data.mdb", dir);
    unlink(path);
    snprintf(path, sizeof path, "%s/lock.mdb", dir);
    unlink(path);
    rmdir(dir);
}

/* A reader kept reset between gets and renewed for each: no reader-slot
 * claim under LMDB's mutex, as a per-thread cache of readers would do. */
static void reset_renew_gets(MDB_env* env, MDB_dbi dbi, const char* keys, const unsigned long* order,
                             unsigned long n, struct row* row, int rep)
{
    MDB_txn* txn;
    MDB_val k, v;
    k.mv_size = KEY_LEN;
    double t0 = now_ns();
    check(mdb_txn_begin(env, NULL, MDB_RDONLY, &txn), "begin ro");
    mdb_txn_reset(txn);
    for (unsigned long i = 0; i < n; i++) {
        k.mv_data = (void*)(keys + order[i] * KEY_LEN);
        check(mdb_txn_renew(txn), "mdb_txn_renew");
        check(mdb_get(txn, dbi, &k, &v), "mdb_get");
        use_value(&v);
        mdb_txn_reset(txn);
    }
    mdb_txn_abort(txn);
    row->ns[rep] = (now_ns() - t0) / n;
    row->ops = n;
}

static void run_rep(const char* base, unsigned long n, int no_sync, unsigned long write_cap,
                    struct row* rows, int rep)
{
    char dir[4096];
    snprintf(dir, sizeof dir, "%s/vonak-bench-c-XXXXXX", base);
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        exit(1);
    }
    MDB_env* env = open_env(dir, no_sync);
    MDB_txn* txn;
    MDB_dbi dbi;
    check(mdb_txn_begin(env, NULL, 0, &txn), "begin");
    check(mdb_dbi_open(txn, NULL, 0, &dbi), "mdb_dbi_open");
    check(mdb_txn_commit(txn), "commit");

    char* keys = malloc(n * KEY_LEN);
    unsigned char* vals = malloc(n * VAL_LEN);
    for (unsigned long i = 0; i < n; i++) {
        make_key(keys + i * KEY_LEN, i);
        make_value(vals + i * VAL_LEN, i);
    }
    /* Reads and overwrites visit the keys in a scattered order. */
    unsigned long* order = malloc(n * sizeof *order);
    for (unsigned long i = 0; i < n; i++)
        order[i] = (i * STRIDE) % n;
    unsigned long wops = n < write_cap ? n : write_cap;
    MDB_val k, v;
    k.mv_size = KEY_LEN;
    v.mv_size = VAL_LEN;
    double t0;

    /* Loading: all puts in one write transaction, in key order. */
    t0 = now_ns();
    check(mdb_txn_begin(env, NULL, 0, &txn), "begin");
    for (unsigned long i = 0; i < n; i++) {
        k.mv_data = keys + i * KEY_LEN;
        v.mv_data = vals + i * VAL_LEN;
        check(mdb_put(txn, dbi, &k, &v, 0), "mdb_put");
    }
    check(mdb_txn_commit(txn), "commit");
    rows[R_PUT_ONE_TXN].ns[rep] = (now_ns() - t0) / n;
    rows[R_PUT_ONE_TXN].ops = n;

    /* The first read of the fresh environment, reset/renew per get: a row of
     * its own (the pages' first touch and cache misses land on it), and the
     * warm pass of the read rows after it. */
    reset_renew_gets(env, dbi, keys, order, n, &rows[R_FIRST_PASS], rep);

    /* get/2: a read-only transaction begun and committed per get. */
    t0 = now_ns();
    for (unsigned long i = 0; i < n; i++) {
        k.mv_data = keys + order[i] * KEY_LEN;
        check(mdb_txn_begin(env, NULL, MDB_RDONLY, &txn), "begin ro");
        check(mdb_get(txn, dbi, &k, &v), "mdb_get");
        use_value(&v);
        check(mdb_txn_commit(txn), "commit ro");
    }
    rows[R_RO_TXN_PER_GET].ns[rep] = (now_ns() - t0) / n;
    rows[R_RO_TXN_PER_GET].ops = n;

    /* ro_txn_get/3: every get in one read-only transaction. */
    t0 = now_ns();
    check(mdb_txn_begin(env, NULL, MDB_RDONLY, &txn), "begin ro");
    for (unsigned long i = 0; i < n; i++) {
        k.mv_data = keys + order[i] * KEY_LEN;
        check(mdb_get(txn, dbi, &k, &v), "mdb_get");
        use_value(&v);
    }
    mdb_txn_abort(txn);
    rows[R_HELD_RO_TXN_GET].ns[rep] = (now_ns() - t0) / n;
    rows[R_HELD_RO_TXN_GET].ops = n;

    reset_renew_gets(env, dbi, keys, order, n, &rows[R_RESET_RENEW_PER_GET], rep);

    /* The queued get: a write transaction per get (it commits nothing). */
    t0 = now_ns();
    for (unsigned long i = 0; i < n; i++) {
        k.mv_data = keys + order[i] * KEY_LEN;
        check(mdb_txn_begin(env, NULL, 0, &txn), "begin");
        check(mdb_get(txn, dbi, &k, &v), "mdb_get");
        use_value(&v);
        check(mdb_txn_commit(txn), "commit");
    }
    rows[R_WRITE_TXN_PER_GET].ns[rep] = (now_ns() - t0) / n;
    rows[R_WRITE_TXN_PER_GET].ops = n;

    /* A read-only cursor walked from first to last; per entry. */
    t0 = now_ns();
    {
        MDB_cursor* cur;
        unsigned long seen = 0;
        check(mdb_txn_begin(env, NULL, MDB_RDONLY, &txn), "begin ro");
        check(mdb_cursor_open(txn, dbi, &cur), "mdb_cursor_open");
        int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
        while (rc == 0) {
            use_value(&k);
            use_value(&v);
            seen++;
            rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
        }
        if (rc != MDB_NOTFOUND || seen != n)
            check(rc ? rc : MDB_CORRUPTED, "cursor scan");
        mdb_cursor_close(cur);
        mdb_txn_abort(txn);
    }
    rows[R_CURSOR_SCAN].ns[rep] = (now_ns() - t0) / n;
    rows[R_CURSOR_SCAN].ops = n;
    k.mv_size = KEY_LEN;
    v.mv_size = VAL_LEN;

    /* put/3 and the queued put: a write transaction per put (overwrites). */
    t0 = now_ns();
    for (unsigned long i = 0; i < wops; i++) {
        k.mv_data = keys + order[i] * KEY_LEN;
        v.mv_data = vals + order[i] * VAL_LEN;
        v.mv_size = VAL_LEN;
        check(mdb_txn_begin(env, NULL, 0, &txn), "begin");
        check(mdb_put(txn, dbi, &k, &v, 0), "mdb_put");
        check(mdb_txn_commit(txn), "commit");
    }
    rows[R_TXN_PER_PUT].ns[rep] = (now_ns() - t0) / wops;
    rows[R_TXN_PER_PUT].ops = wops;

    /* update_get then update_put: get and put in one write transaction. */
    t0 = now_ns();
    for (unsigned long i = 0; i < wops; i++) {
        k.mv_data = keys + order[i] * KEY_LEN;
        check(mdb_txn_begin(env, NULL, 0, &txn), "begin");
        check(mdb_get(txn, dbi, &k, &v), "mdb_get");
        use_value(&v);
        v.mv_data = vals + order[i] * VAL_LEN;
        v.mv_size = VAL_LEN;
        check(mdb_put(txn, dbi, &k, &v, 0), "mdb_put");
        check(mdb_txn_commit(txn), "commit");
    }
    rows[R_GET_PUT_PER_TXN].ns[rep] = (now_ns() - t0) / wops;
    rows[R_GET_PUT_PER_TXN].ops = wops;

    /* A batch of BATCH overwrites in one write transaction, as a write
     * batch of the library makes them; per put. */
    {
        unsigned long batches = n / BATCH < MAX_BATCHES ? n / BATCH : MAX_BATCHES;
        if (batches < 1)
            batches = 1;
        unsigned long per = n < BATCH ? n : BATCH;
        t0 = now_ns();
        for (unsigned long b = 0; b < batches; b++) {
            check(mdb_txn_begin(env, NULL, 0, &txn), "begin");
            for (unsigned long i = b * per; i < (b + 1) * per; i++) {
                k.mv_data = keys + order[i % n] * KEY_LEN;
                v.mv_data = vals + order[i % n] * VAL_LEN;
                v.mv_size = VAL_LEN;
                check(mdb_put(txn, dbi, &k, &v, 0), "mdb_put");
            }
            check(mdb_txn_commit(txn), "commit");
        }
        rows[R_BATCH_ONE_TXN].ns[rep] = (now_ns() - t0) / (batches * per);
        rows[R_BATCH_ONE_TXN].ops = batches * per;
    }

    mdb_env_close(env);
    remove_env_dir(dir);
    free(keys);
    free(vals);
    free(order);
}

/* The worker's wake-up on its own: one thread signals a condition
 * variable, the other wakes and answers through a second one. */
struct pingpong {
    pthread_mutex_t m;
    pthread_cond_t to_worker, to_caller;
    int turn; /* 0: caller's, 1: worker's, 2: stop */
};

static void* pong(void* arg)
{
    struct pingpong* p = arg;
    pthread_mutex_lock(&p->m);
    for (;;) {
        while (p->turn == 0)
            pthread_cond_wait(&p->to_worker, &p->m);
        if (p->turn == 2)
            break;
        p->turn = 0;
        pthread_cond_signal(&p->to_caller);
    }
    pthread_mutex_unlock(&p->m);
    return NULL;
}

static double condvar_round_trip(unsigned long rounds)
{
    struct pingpong p;
    pthread_mutex_init(&p.m, NULL);
    pthread_cond_init(&p.to_worker, NULL);
    pthread_cond_init(&p.to_caller, NULL);
    p.turn = 0;
    pthread_t t;
    pthread_create(&t, NULL, pong, &p);
    double t0 = now_ns();
    pthread_mutex_lock(&p.m);
    for (unsigned long i = 0; i < rounds; i++) {
        p.turn = 1;
        pthread_cond_signal(&p.to_worker);
        while (p.turn != 0)
            pthread_cond_wait(&p.to_caller, &p.m);
    }
    p.turn = 2;
    pthread_cond_signal(&p.to_worker);
    pthread_mutex_unlock(&p.m);
    double ns = (now_ns() - t0) / rounds;
    pthread_join(t, NULL);
    pthread_cond_destroy(&p.to_worker);
    pthread_cond_destroy(&p.to_caller);
    pthread_mutex_destroy(&p.m);
    return ns;
}

/* The cheapest hand-off between two threads: a token passed through one
 * atomic, each side spinning until it is its turn. */
struct spin_token {
    atomic_int turn; /* 0: caller's, 1: worker's, 2: stop */
};

static void* spin_pong(void* arg)
{
    struct spin_token* p = arg;
    for (;;) {
        int t;
        while ((t = atomic_load_explicit(&p->turn, memory_order_acquire)) == 0)
            cpu_relax();
        if (t == 2)
            break;
        atomic_store_explicit(&p->turn, 0, memory_order_release);
    }
    return NULL;
}

static double spin_round_trip(unsigned long rounds)
{
    struct spin_token p;
    atomic_init(&p.turn, 0);
    pthread_t t;
    pthread_create(&t, NULL, spin_pong, &p);
    double t0 = now_ns();
    for (unsigned long i = 0; i < rounds; i++) {
        atomic_store_explicit(&p.turn, 1, memory_order_release);
        while (atomic_load_explicit(&p.turn, memory_order_acquire) != 0)
            cpu_relax();
    }
    double ns = (now_ns() - t0) / rounds;
    atomic_store_explicit(&p.turn, 2, memory_order_release);
    pthread_join(t, NULL);
    return ns;
}

/* Reads from several threads at once. The shared counter variant adds what
 * every direct call of the library does besides LMDB: an atomic increment
 * and decrement of one per-environment counter. */
enum { C_RO_TXN_PER_GET, C_HELD_RO_TXN_GET, C_HELD_GET_SHARED_COUNTER, C_RESET_RENEW_PER_GET, C_COUNT };
static const char* conc_names[C_COUNT] = {"ro_txn_per_get", "held_ro_txn_get", "held_ro_txn_get_shared_counter",
                                          "reset_renew_per_get"};

struct reader {
    pthread_t thread;
    MDB_env* env;
    MDB_dbi dbi;
    const char* keys;
    unsigned long n, start;
    int kind;
    atomic_long* counter;
    pthread_barrier_t* go;
    double t_start, t_end; /* each thread's own clock: the main thread may run late */
};

static void* read_all(void* arg)
{
    struct reader* r = arg;
    MDB_txn* txn = NULL;
    MDB_val k, v;
    k.mv_size = KEY_LEN;
    pthread_barrier_wait(r->go);
    r->t_start = now_ns();
    if (r->kind != C_RO_TXN_PER_GET)
        check(mdb_txn_begin(r->env, NULL, MDB_RDONLY, &txn), "begin ro");
    if (r->kind == C_RESET_RENEW_PER_GET)
        mdb_txn_reset(txn);
    for (unsigned long i = 0; i < r->n; i++) {
        k.mv_data = (void*)(r->keys + (((r->start + i) * STRIDE) % r->n) * KEY_LEN);
        if (r->kind == C_HELD_GET_SHARED_COUNTER)
            atomic_fetch_add(r->counter, 1);
        if (r->kind == C_RO_TXN_PER_GET)
            check(mdb_txn_begin(r->env, NULL, MDB_RDONLY, &txn), "begin ro");
        if (r->kind == C_RESET_RENEW_PER_GET)
            check(mdb_txn_renew(txn), "mdb_txn_renew");
        check(mdb_get(txn, r->dbi, &k, &v), "mdb_get");
        use_value(&v);
        if (r->kind == C_RO_TXN_PER_GET)
            check(mdb_txn_commit(txn), "commit ro");
        if (r->kind == C_RESET_RENEW_PER_GET)
            mdb_txn_reset(txn);
        if (r->kind == C_HELD_GET_SHARED_COUNTER)
            atomic_fetch_sub(r->counter, 1);
    }
    if (r->kind != C_RO_TXN_PER_GET)
        mdb_txn_abort(txn);
    r->t_end = now_ns();
    return NULL;
}

static void run_concurrent(const char* base, unsigned long n, int reps, int max_threads)
{
    int threads[5] = {1, 2, 4, 8, max_threads};
    int counts = max_threads > 8 ? 5 : 4;
    char dir[4096];
    snprintf(dir, sizeof dir, "%s/vonak-bench-c-XXXXXX", base);
    if (!mkdtemp(dir)) {
        perror("mkdtemp");
        exit(1);
    }
    MDB_env* env = open_env(dir, 1);
    MDB_txn* txn;
    MDB_dbi dbi;
    char* keys = malloc(n * KEY_LEN);
    unsigned char val[VAL_LEN];
    MDB_val k, v;
    check(mdb_txn_begin(env, NULL, 0, &txn), "begin");
    check(mdb_dbi_open(txn, NULL, 0, &dbi), "mdb_dbi_open");
    for (unsigned long i = 0; i < n; i++) {
        make_key(keys + i * KEY_LEN, i);
        make_value(val, i);
        k.mv_size = KEY_LEN;
        k.mv_data = keys + i * KEY_LEN;
        v.mv_size = VAL_LEN;
        v.mv_data = val;
        check(mdb_put(txn, dbi, &k, &v, 0), "mdb_put");
    }
    check(mdb_txn_commit(txn), "commit");
    atomic_long counter = 0;
    for (int kind = 0; kind < C_COUNT; kind++) {
        for (int t = 0; t < counts; t++) {
            int p = threads[t];
            double rate[MAX_REPS];
            for (int rep = 0; rep < reps; rep++) {
                struct reader rs[MAX_THREADS];
                pthread_barrier_t go;
                pthread_barrier_init(&go, NULL, p + 1);
                for (int i = 0; i < p; i++) {
                    rs[i] = (struct reader){0, env, dbi, keys, n, n / p * i, kind, &counter, &go, 0, 0};
                    pthread_create(&rs[i].thread, NULL, read_all, &rs[i]);
                }
                pthread_barrier_wait(&go);
                for (int i = 0; i < p; i++)
                    pthread_join(rs[i].thread, NULL);
                double first = rs[0].t_start, last = rs[0].t_end;
                for (int i = 1; i < p; i++) {
                    first = rs[i].t_start < first ? rs[i].t_start : first;
                    last = rs[i].t_end > last ? rs[i].t_end : last;
                }
                rate[rep] = p * n / ((last - first) / 1e9);
                pthread_barrier_destroy(&go);
            }
            printf("{c_conc, %s, %d, %lu, [", conc_names[kind], p, n);
            for (int r = 0; r < reps; r++)
                printf("%s%.1f", r ? ", " : "", rate[r]);
            printf("]}.\n");
        }
    }
    mdb_env_close(env);
    remove_env_dir(dir);
    free(keys);
}

static void print_row(const char* name, const char* mode, unsigned long n, unsigned long ops,
                      const double* ns, int reps)
{
    printf("{c, %s, %s, %lu, %lu, [", name, mode, n, ops);
    for (int r = 0; r < reps; r++)
        printf("%s%.1f", r ? ", " : "", ns[r]);
    printf("]}.\n");
}

int main(int argc, char** argv)
{
    if (argc < 6) {
        fprintf(stderr, "usage: %s BASE_DIR REPS SYNC_CAP NO_SYNC_CAP MODES N... [-r ROUNDS] [-T THREADS] [-t N]\n", argv[0]);
        return 2;
    }
    const char* base = argv[1];
    int reps = atoi(argv[2]);
    unsigned long caps[2] = {strtoul(argv[3], NULL, 10), strtoul(argv[4], NULL, 10)};
    const char* modes = argv[5];
    int first_mode = strcmp(modes, "no_sync") == 0 ? 1 : 0;
    int last_mode = strcmp(modes, "sync") == 0 ? 0 : 1;
    unsigned long rounds = 0;
    int max_threads = 8;
    if (reps < 1 || reps > MAX_REPS || caps[0] < 1 || caps[1] < 1) {
        fprintf(stderr, "bad REPS or caps\n");
        return 2;
    }
    for (int a = 6; a < argc; a++) {
        if (strcmp(argv[a], "-r") == 0 && a + 1 < argc) {
            rounds = strtoul(argv[++a], NULL, 10);
            continue;
        }
        if (strcmp(argv[a], "-T") == 0 && a + 1 < argc) {
            max_threads = atoi(argv[++a]);
            if (max_threads < 1 || max_threads > MAX_THREADS) {
                fprintf(stderr, "bad THREADS\n");
                return 2;
            }
            continue;
        }
        if (strcmp(argv[a], "-t") == 0 && a + 1 < argc) {
            run_concurrent(base, strtoul(argv[++a], NULL, 10), reps, max_threads);
            fflush(stdout);
            continue;
        }
        unsigned long n = strtoul(argv[a], NULL, 10);
        for (int no_sync = first_mode; no_sync <= last_mode; no_sync++) {
            struct row rows[R_COUNT];
            memset(rows, 0, sizeof rows);
            for (int r = 0; r < reps; r++)
                run_rep(base, n, no_sync, caps[no_sync], rows, r);
            for (int i = 0; i < R_COUNT; i++)
                print_row(row_names[i], no_sync ? "no_sync" : "sync", n, rows[i].ops, rows[i].ns, reps);
            fflush(stdout);
        }
    }
    if (rounds > 0) {
        double rt[MAX_REPS];
        for (int r = 0; r < reps; r++)
            rt[r] = condvar_round_trip(rounds);
        print_row("condvar_round_trip", "none", 0, rounds, rt, reps);
        for (int r = 0; r < reps; r++)
            rt[r] = spin_round_trip(rounds * 10);
        print_row("spin_round_trip", "none", 0, rounds * 10, rt, reps);
    }
    return 0;
}
