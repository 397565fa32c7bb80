// Databases as a whole.
#include "vonak_dbi.h"

#include "vonak_encoding.h"

#include <cstring>

namespace {

// The size of a named database's record in the unnamed database: LMDB's
// MDB_db, a 4-byte pad, 2-byte flags and depth, and five page numbers or
// counts of a size_t each (48 bytes on 64-bit).
constexpr size_t db_record_size = 8 + 5 * sizeof(size_t);

// Sets *named when the entry under the cursor of the unnamed database is the
// record of a named database (a node LMDB flags F_SUBDATA, which its API
// does not show); returns 0 or an LMDB code. Only a value of db_record_size
// bytes can be one. LMDB answers MDB_INCOMPATIBLE to a rewrite of such a
// record in place and leaves the transaction and the cursor as they were,
// where a refused delete would mark the whole transaction failed. A plain
// entry is rewritten with its own bytes, from a copy (its value lies in the
// page the rewrite writes to). In a dup_sort database a key with several
// values is never a record.
int probe_db_record(MDB_cursor* cur, MDB_val* key, const MDB_val& value, bool dup_sort, bool* named)
{
    *named = false;
    if (value.mv_size != db_record_size)
        return 0;
    if (dup_sort) {
        size_t count = 0;
        int rc = mdb_cursor_count(cur, &count);
        if (rc || count > 1)
            return rc;
    }
    unsigned char copy[db_record_size];
    memcpy(copy, value.mv_data, sizeof copy);
    MDB_val same{sizeof copy, copy};
    int rc = mdb_cursor_put(cur, key, &same, MDB_CURRENT);
    if (rc == MDB_INCOMPATIBLE) {
        *named = true;
        return 0;
    }
    return rc;
}

// Deletes every plain entry of the unnamed database and keeps the records of
// the named databases, which mdb_drop would delete with their databases'
// contents left unreachable, and of their encodings. After a delete the cursor stands on the entry
// that followed, which MDB_NEXT then reads; MDB_NODUPDATA deletes every
// value of a dup_sort key at once.
int empty_unnamed(MDB_txn* txn, MDB_dbi dbi)
{
    unsigned int flags = 0;
    int rc = mdb_dbi_flags(txn, dbi, &flags);
    if (rc)
        return rc;
    bool dup_sort = flags & MDB_DUPSORT;
    MDB_cursor* cur;
    rc = mdb_cursor_open(txn, dbi, &cur);
    if (rc)
        return rc;
    MDB_val key, value;
    rc = mdb_cursor_get(cur, &key, &value, MDB_FIRST);
    while (rc == 0) {
        bool named;
        rc = unnamed_kept(cur, &key, value, dup_sort, &named);
        if (rc)
            break;
        if (named) {
            rc = mdb_cursor_get(cur, &key, &value, MDB_NEXT_NODUP);
            continue;
        }
        rc = mdb_cursor_del(cur, dup_sort ? MDB_NODUPDATA : 0);
        if (rc == 0)
            rc = mdb_cursor_get(cur, &key, &value, MDB_NEXT);
    }
    mdb_cursor_close(cur);
    return rc == MDB_NOTFOUND ? 0 : rc;
}

}  // namespace

int unnamed_kept(MDB_cursor* cur, MDB_val* key, const MDB_val& value, bool dup_sort, bool* kept)
{
    *kept = encoding_record(*key, value);
    return *kept ? 0 : probe_db_record(cur, key, value, dup_sort, kept);
}

int empty_db(MDB_txn* txn, MDB_dbi dbi, bool named)
{
    // The unnamed database also holds the records of the named ones.
    return named ? mdb_drop(txn, dbi, 0) : empty_unnamed(txn, dbi);
}

int begin_in_gate(vonak_env* e, gate_use& gate, txn_guard& txn, unsigned int flags)
{
    if (!gate.ok())
        return map_lost_code;
    int rc = txn.begin(e->mdb_env, flags);
    if (rc && lmdb_map_retry(e->lmdb, gate, rc, lmdb_map_seen(e->lmdb), 0))
        rc = txn.begin(e->mdb_env, flags);
    return gate.ok() ? rc : map_lost_code;
}

ERL_NIF_TERM queue_general_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[], vonak_handler h)
{
    vonak_dbi* d;
    if (argc != 3 || !enif_is_ref(env, argv[0]) || !get_res(env, argv[1], &d) || !enif_is_binary(env, argv[2]))
        return enif_make_badarg(env);
    op_ptr op = op_make_get(env, argv[0], h, d, argv[2]);
    if (!op)
        return enomem_term(env);
    return op_queue_general(env, d->env.get(), std::move(op));
}
