/* Applies an op log to LMDB directly and writes the answer of each line,
 * one a line, in the form vonak_replay.erl writes vonak's.
 *
 *   vonak_replay DIR LOG ANSWERS
 *
 * DIR is a new directory for the environment. Each answer is flushed as it
 * is written, so that when LMDB crashes on a line the answers before it
 * are there. The log's format is described in vonak_replay.erl. */
#include <errno.h>
#include <lmdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_CURSORS 8
#define MAX_LINE (1 << 16)
/* Words past the eighth are dropped. The longest db line, the op and all six flag names, takes
   seven. */
#define MAX_TOKENS 8

static MDB_env *env;
static MDB_dbi dbi;
static unsigned db_flags;
/* The one open transaction, or NULL between transactions; main relies on the NULL to know whether
   the log ended inside one. */
static MDB_txn *txn;
/* Indexed by the number a log line gives. NULL marks a slot without a cursor, which is what cget
   and cnext_n test before stepping. */
static MDB_cursor *cursors[MAX_CURSORS];
/* Where every answer goes. cursor_next_n points it at a memory buffer for a while, so that
   put_bytes serves both. */
static FILE *out;

struct name_flag {
    const char *name;
    unsigned flag;
};

static const struct name_flag db_flag_names[] = {
    {"dup_sort", MDB_DUPSORT},       {"dup_fixed", MDB_DUPFIXED},     {"integer_key", MDB_INTEGERKEY},
    {"integer_dup", MDB_INTEGERDUP}, {"reverse_key", MDB_REVERSEKEY}, {"reverse_dup", MDB_REVERSEDUP},
};

static const struct name_flag cursor_ops[] = {
    {"first", MDB_FIRST},
    {"last", MDB_LAST},
    {"next", MDB_NEXT},
    {"prev", MDB_PREV},
    {"next_dup", MDB_NEXT_DUP},
    {"prev_dup", MDB_PREV_DUP},
    {"next_nodup", MDB_NEXT_NODUP},
    {"prev_nodup", MDB_PREV_NODUP},
    {"first_dup", MDB_FIRST_DUP},
    {"last_dup", MDB_LAST_DUP},
    {"get_current", MDB_GET_CURRENT},
    {"set", MDB_SET},
    {"set_range", MDB_SET_RANGE},
    {"get_both", MDB_GET_BOTH},
    {"get_both_range", MDB_GET_BOTH_RANGE},
};

/* The names vonak gives these codes; other codes are unknown to a log. */
static const char *error_name(int rc)
{
    switch (rc) {
    case MDB_KEYEXIST: return "key_exist";
    case MDB_INCOMPATIBLE: return "incompatible";
    case MDB_MAP_FULL: return "map_full";
    case MDB_CURSOR_FULL: return "cursor_full";
    case MDB_PAGE_FULL: return "page_full";
    case MDB_TXN_FULL: return "txn_full";
    case MDB_CORRUPTED: return "corrupted";
    case MDB_PANIC: return "panic";
    case EINVAL: return "einval";
    case EACCES: return "eacces";
    default: return "unknown";
    }
}

/* For a log that cannot be replayed: it ends the process with status 2, and callers count on it
   not returning. Codes that LMDB returns for an op are answers and go through answer_rc instead. */
static void fail(const char *what, const char *line)
{
    fprintf(stderr, "vonak_replay: %s: %s\n", what, line);
    exit(2);
}

/* Takes lower-case digits only, the form put_bytes writes; -1 makes bytes refuse the line. */
static int hexval(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

/* A token is the bytes themselves, or '#' and their hex digits. It is
 * decoded in place. */
static MDB_val bytes(char *tok, const char *line)
{
    MDB_val v;
    if (tok[0] != '#') {
        v.mv_size = strlen(tok);
        v.mv_data = tok;
        return v;
    }
    size_t n = strlen(tok + 1);
    if (n % 2) fail("odd hex", line);
    /* Writing at i never overtakes reading at 1 + 2 * i. For "#6162", n is 4: the first round puts
       'a' over the '#', the second reads tok[3] and tok[4] and puts 'b' in tok[1], giving size 2.
       The result has no terminator and may hold zero bytes, so only mv_size tells its end. */
    for (size_t i = 0; i < n / 2; i++) {
        int hi = hexval(tok[1 + 2 * i]), lo = hexval(tok[2 + 2 * i]);
        if (hi < 0 || lo < 0) fail("bad hex", line);
        tok[i] = (char)(hi * 16 + lo);
    }
    v.mv_size = n / 2;
    v.mv_data = tok;
    return v;
}

/* Space and '#' must stay out of this set: a space separates the words of an answer, and a leading
   '#' marks hex. */
static int plain_byte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == ':' || c == '-';
}

static void put_bytes(const MDB_val *v)
{
    const unsigned char *p = v->mv_data;
    /* An empty value counts as not plain and is written as a lone '#', since nothing at all would
       vanish from the line. */
    int plain = v->mv_size > 0;
    for (size_t i = 0; i < v->mv_size && plain; i++) plain = plain_byte(p[i]);
    fputc(' ', out);
    if (plain) {
        fwrite(p, 1, v->mv_size, out);
        return;
    }
    fputc('#', out);
    for (size_t i = 0; i < v->mv_size; i++) fprintf(out, "%02x", p[i]);
}

static void answer_rc(int rc)
{
    if (rc == 0)
        fputs("ok", out);
    else if (rc == MDB_NOTFOUND)
        fputs("not_found", out);
    else
        fprintf(out, "error %s", error_name(rc));
}

static void end_line(void)
{
    fputc('\n', out);
    fflush(out);
}

/* An entry read: the key as LMDB left it ("?" where it filled in none). */
static void answer_entry(const MDB_val *k, const MDB_val *v)
{
    fputs("ok", out);
    if (k->mv_data == NULL)
        fputs(" ?", out);
    else
        put_bytes(k);
    put_bytes(v);
}

static unsigned lookup(const struct name_flag *table, size_t n, const char *name, const char *line)
{
    for (size_t i = 0; i < n; i++)
        if (strcmp(table[i].name, name) == 0) return table[i].flag;
    fail("unknown name", line);
    return 0;
}

static MDB_cursor **cursor_of(const char *tok, const char *line)
{
    /* A missing token becomes -1 and is refused along with numbers outside 0 to 7. The slot's
       address is returned so that copen can fill it and cclose can clear it. */
    int i = tok ? atoi(tok) : -1;
    if (i < 0 || i >= MAX_CURSORS) fail("bad cursor", line);
    return &cursors[i];
}

/* Must run before the transaction ends: LMDB itself frees the cursors of a write transaction at
   its end, so closing them later would free them twice, while those of a read transaction stay the
   caller's to close. */
static void close_cursors(void)
{
    for (int i = 0; i < MAX_CURSORS; i++)
        if (cursors[i]) {
            mdb_cursor_close(cursors[i]);
            cursors[i] = NULL;
        }
}

static void open_env(const char *dir, char **tok, int n, const char *line)
{
    int rc;
    /* The number of databases has to be set before the environment is opened, and without it the
       named database below could not be opened. The map is 64 MiB, which decides when a log meets
       map_full. */
    if ((rc = mdb_env_create(&env)) || (rc = mdb_env_set_maxdbs(env, 4)) ||
        (rc = mdb_env_set_mapsize(env, 64 << 20)) || (rc = mdb_env_open(env, dir, MDB_NOSYNC, 0644)))
        fail(mdb_strerror(rc), line);
    for (int i = 1; i < n; i++)
        db_flags |= lookup(db_flag_names, sizeof db_flag_names / sizeof *db_flag_names, tok[i], line);
    /* A transaction of its own, committed at once, so that the handle in dbi stays valid for the
       log's later transactions. */
    MDB_txn *t;
    if ((rc = mdb_txn_begin(env, NULL, 0, &t)) || (rc = mdb_dbi_open(t, "t", db_flags | MDB_CREATE, &dbi)) ||
        (rc = mdb_txn_commit(t)))
        fail(mdb_strerror(rc), line);
    fputs("ok", out);
}

static void cursor_get(char **tok, int n, const char *line)
{
    MDB_cursor *c = *cursor_of(tok[1], line);
    if (!c || n < 3) fail("no such cursor", line);
    MDB_cursor_op op = lookup(cursor_ops, sizeof cursor_ops / sizeof *cursor_ops, tok[2], line);
    /* The key starts as NULL so that answer_entry can tell one LMDB never filled in. */
    MDB_val k = {0, NULL}, v = {0, NULL};
    if (n > 3) k = bytes(tok[3], line);
    if (n > 4) v = bytes(tok[4], line);
    int rc = mdb_cursor_get(c, &k, &v, op);
    if (rc == 0)
        answer_entry(&k, &v);
    else
        answer_rc(rc);
}

/* The batched steps: the op up to N times, the entries until the first miss. */
static void cursor_next_n(char **tok, int n, const char *line)
{
    MDB_cursor *c = *cursor_of(tok[1], line);
    if (!c || n < 4) fail("no such cursor", line);
    MDB_cursor_op op = lookup(cursor_ops, sizeof cursor_ops / sizeof *cursor_ops, tok[2], line);
    int count = atoi(tok[3]), rc = 0;
    char *buf = NULL;
    size_t size = 0;
    /* Entries are collected in memory because the first word of the answer, list or error, is
       known only after the loop. */
    FILE *entries = open_memstream(&buf, &size);
    FILE *real = out;
    out = entries;
    for (int i = 0; i < count; i++) {
        MDB_val k = {0, NULL}, v = {0, NULL};
        if ((rc = mdb_cursor_get(c, &k, &v, op)) != 0) break;
        put_bytes(&k);
        put_bytes(&v);
        rc = 0;
    }
    /* buf and size are only sure to be up to date once the stream is closed or flushed, so this
       comes before they are read. */
    fclose(entries);
    out = real;
    /* An error is answered only when no entry was read, as each entry writes at least its spaces.
       With a count of 5 and two entries left, the third step gives MDB_NOTFOUND and the answer is
       "list" and the two pairs; with none left it is "list" alone. */
    if (rc != 0 && rc != MDB_NOTFOUND && size == 0)
        answer_rc(rc);
    else
        fprintf(out, "list%s", buf);
    free(buf);
}

static void apply(char *line, const char *dir)
{
    char *tok[MAX_TOKENS];
    int n = 0;
    /* Tokens point into line, and strtok skips runs of spaces, so an empty key or value can only
       be given as '#'. */
    for (char *s = strtok(line, " "); s && n < MAX_TOKENS; s = strtok(NULL, " ")) tok[n++] = s;
    if (n == 0) fail("empty line", line);
    const char *w = tok[0];
    int rc;
    MDB_val k, v;
    if (strcmp(w, "db") == 0) {
        open_env(dir, tok, n, line);
    } else if (strcmp(w, "wbegin") == 0 || strcmp(w, "rbegin") == 0) {
        answer_rc(mdb_txn_begin(env, NULL, w[0] == 'r' ? MDB_RDONLY : 0, &txn));
    } else if (strcmp(w, "commit") == 0) {
        close_cursors();
        answer_rc(mdb_txn_commit(txn));
        /* LMDB frees the transaction even when the commit fails, so the pointer is dropped
           whatever the answer was. */
        txn = NULL;
    } else if (strcmp(w, "abort") == 0) {
        close_cursors();
        mdb_txn_abort(txn);
        txn = NULL;
        fputs("ok", out);
    } else if (strcmp(w, "put") == 0 && n >= 3) {
        unsigned flags = 0;
        /* Any third argument other than nodupdata selects MDB_NOOVERWRITE. */
        if (n > 3) flags = strcmp(tok[3], "nodupdata") == 0 ? MDB_NODUPDATA : MDB_NOOVERWRITE;
        k = bytes(tok[1], line);
        v = bytes(tok[2], line);
        answer_rc(mdb_put(txn, dbi, &k, &v, flags));
    } else if (strcmp(w, "get") == 0 && n >= 2) {
        k = bytes(tok[1], line);
        if ((rc = mdb_get(txn, dbi, &k, &v)) == 0) {
            fputs("ok", out);
            put_bytes(&v);
        } else {
            answer_rc(rc);
        }
    } else if (strcmp(w, "del") == 0 && n >= 2) {
        k = bytes(tok[1], line);
        if (n > 2) v = bytes(tok[2], line);
        /* Without a value, every duplicate of the key goes; with one, a dup_sort database loses
           just that pair. */
        answer_rc(mdb_del(txn, dbi, &k, n > 2 ? &v : NULL));
    } else if (strcmp(w, "copen") == 0) {
        answer_rc(mdb_cursor_open(txn, dbi, cursor_of(tok[1], line)));
    } else if (strcmp(w, "cclose") == 0) {
        MDB_cursor **c = cursor_of(tok[1], line);
        if (*c) mdb_cursor_close(*c);
        *c = NULL;
        fputs("ok", out);
    } else if (strcmp(w, "cget") == 0) {
        cursor_get(tok, n, line);
    } else if (strcmp(w, "cnext_n") == 0) {
        cursor_next_n(tok, n, line);
    } else if (strcmp(w, "ccount") == 0) {
        size_t count;
        if ((rc = mdb_cursor_count(*cursor_of(tok[1], line), &count)) == 0)
            fprintf(out, "count %zu", count);
        else
            answer_rc(rc);
    } else if (strcmp(w, "cdel") == 0) {
        /* Any extra word deletes all duplicates of the current key instead of the one entry. */
        answer_rc(mdb_cursor_del(*cursor_of(tok[1], line), n > 2 ? MDB_NODUPDATA : 0));
    } else if (strcmp(w, "cput") == 0 && n >= 4) {
        k = bytes(tok[2], line);
        v = bytes(tok[3], line);
        answer_rc(mdb_cursor_put(*cursor_of(tok[1], line), &k, &v, 0));
    } else {
        /* A known op with too few arguments also ends here, such as "put k", because its branch
           tests n. */
        fail("unknown op", line);
    }
    end_line();
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: vonak_replay DIR LOG ANSWERS\n");
        return 2;
    }
    FILE *log = fopen(argv[2], "r");
    out = fopen(argv[3], "w");
    if (!log || !out) {
        perror("vonak_replay");
        return 2;
    }
    static char line[MAX_LINE];
    while (fgets(line, sizeof line, log)) {
        /* Also right for a last line without a newline: strcspn then stops at the terminator. */
        line[strcspn(line, "\n")] = 0;
        apply(line, argv[1]);
    }
    /* A log may stop inside a transaction, which has to be ended before the environment is closed. */
    if (txn) {
        close_cursors();
        mdb_txn_abort(txn);
    }
    mdb_env_close(env);
    fclose(out);
    return 0;
}
