// Atoms, resource types, error terms, binaries, replies, paths and the
// cursor-operation terms.
#include "vonak_terms.h"

#include <cstring>

// Turns LMDB results into Erlang terms and Erlang terms into LMDB arguments. Result codes go
// through code_term, which answers the library's own codes and hands the others to
// lmdb_error_term; read answers add copies of the data made by make_bin. In the other direction,
// inspect_bin and to_mdb_cursor_op only point into the caller's binaries. make_atoms has to run
// before the rest, since both tables and the term makers read the globals it fills.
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

// Expands the same list that defined the globals above, so a new atom needs only its row there.
// Rows marked U are created and their term dropped.
void make_atoms(ErlNifEnv* env)
{
#define VONAK_MAKE_ATOM(name, text) name = enif_make_atom(env, text);
#define VONAK_MAKE_UNKEPT(text) enif_make_atom(env, text);
    VONAK_ATOMS(VONAK_MAKE_ATOM, VONAK_MAKE_UNKEPT)
#undef VONAK_MAKE_ATOM
#undef VONAK_MAKE_UNKEPT
}

namespace {

// Holds the address of the atom's global, not its value: the table is built at compile time, while
// the atoms exist only after make_atoms.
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


}  // namespace

// MDB_MAP_FULL is found in the table and gives {error, {map_full, Text}}; ENOMEM is not, so its
// atom is the errno name, enomem. The text comes from mdb_strerror in both cases.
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

// Own codes run from -7 to -1. Busy and deleted-database answers carry a bare atom, the others an
// {Atom, Text} pair: -3 becomes {error, {too_small, "below the pages in use"}}.
ERL_NIF_TERM code_term(ErlNifEnv* env, int rc)
{
    if (rc == 0)
        return ATOM_OK;
    if (!own_code(rc))
        return lmdb_error_term(env, rc);
    if (rc == db_deleted_code)
        return make_error(env, ATOM_DB_DELETED);
    if (rc == lmdb_busy)
        return make_error(env, ATOM_BUSY);
    // The last arm serves lmdb_conflict, the one own code not tested by name. A new own code needs
    // its own arm here, or it would be reported as a conflict.
    const char* text = rc == map_lost_code
                           ? "the map was lost in a failed change of its size: close the environment and open it again"
                       : rc == lmdb_too_small        ? "below the pages in use"
                       : rc == flags_differ_code     ? "the database has other flags"
                       : rc == encoding_differs_code ? "the database has another encoding"
                                                     : "already open in this VM with other options";
    ERL_NIF_TERM atom = rc == map_lost_code ? ATOM_PANIC : rc == lmdb_too_small ? ATOM_TOO_SMALL : ATOM_INCOMPATIBLE;
    return make_error(env, enif_make_tuple2(env, atom, enif_make_string(env, text, ERL_NIF_LATIN1)));
}

bool make_bin(ErlNifEnv* env, const MDB_val& v, ERL_NIF_TERM* out)
{
    unsigned char* buf = enif_make_new_binary(env, v.mv_size, out);
    if (!buf)
        return false;
    // An empty value may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (v.mv_size)
        memcpy(buf, v.mv_data, v.mv_size);
    return true;
}

// out borrows the term's bytes, so it must not be used after the term's environment is gone, nor
// written through. On failure out is left untouched.
bool inspect_bin(ErlNifEnv* env, ERL_NIF_TERM term, MDB_val* out)
{
    ErlNifBinary bin;
    if (!enif_inspect_binary(env, term, &bin))
        return false;
    out->mv_size = bin.size;
    out->mv_data = bin.data;
    return true;
}

// An LMDB value points into the map and is valid only while its transaction lasts, hence the copy.
// A missing key also answers false, although it is no error.
bool read_result(ErlNifEnv* env, int rc, const MDB_val& value, ERL_NIF_TERM* out)
{
    ERL_NIF_TERM bin;
    if (rc == MDB_NOTFOUND)
        *out = ATOM_NOT_FOUND;
    else if (rc)
        *out = code_term(env, rc);
    else if (!make_bin(env, value, &bin))
        *out = enomem_term(env);
    else {
        *out = make_ok(env, bin);
        return true;
    }
    return false;
}

// Other codes go straight to lmdb_error_term, so rc has to be an LMDB or errno code, not one of
// the library's own.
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

// MDB_FIRST is also what the atom first gives, so the result alone does not tell that operation
// from an unknown term.
MDB_cursor_op to_mdb_cursor_op(ErlNifEnv* env, ERL_NIF_TERM term, MDB_val* key, MDB_val* value)
{
    // get_both and get_both_range match here as bare atoms too; key and value then stay as the
    // caller set them.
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
        return op != MDB_FIRST && inspect_bin(env, tuple[1], key) ? op : MDB_FIRST;
    }
    if (arity == 3) {
        MDB_cursor_op op = enif_is_identical(tuple[0], ATOM_GET_BOTH)         ? MDB_GET_BOTH
                           : enif_is_identical(tuple[0], ATOM_GET_BOTH_RANGE) ? MDB_GET_BOTH_RANGE
                                                                              : MDB_FIRST;
        // Both binaries are inspected into locals first, so {get_both, <<"a">>, 5} is refused
        // without having changed key.
        MDB_val k, v;
        if (op == MDB_FIRST || !inspect_bin(env, tuple[1], &k) || !inspect_bin(env, tuple[2], &v))
            return MDB_FIRST;
        *key = k;
        *value = v;
        return op;
    }
    return MDB_FIRST;
}

ERL_NIF_TERM count_result(ErlNifEnv* env, int rc, size_t count)
{
    if (rc == MDB_NOTFOUND)
        return ATOM_NOT_FOUND;
    if (rc)
        return lmdb_error_term(env, rc);
    return make_ok(env, enif_make_uint64(env, count));
}

// ref and result must already be terms of msg_env, since the tuple is built there.
void send_reply(ErlNifEnv* msg_env, const ErlNifPid* caller, ERL_NIF_TERM ref, ERL_NIF_TERM result)
{
    ErlNifPid to = *caller;
    // The null caller environment is the form for threads not running a NIF. The send's result is
    // dropped: a caller that has died gets no message.
    enif_send(nullptr, &to, msg_env, enif_make_tuple3(msg_env, ATOM_VONAK, ref, result));
}

bool get_path(ErlNifEnv* env, ERL_NIF_TERM term, char* buf, size_t size)
{
    // A positive result counts the terminating NUL; anything shorter than
    // strlen + 1 means the list held a NUL character of its own. An empty
    // path is refused too: LMDB would take it as the file system's root.
    int n = enif_get_string(env, term, buf, static_cast<unsigned>(size), ERL_NIF_LATIN1);
    // "ab" gives n = 3 and passes; [97, 0, 98] gives n = 4 but strlen + 1 = 2. A term that is no
    // such list gives 0 and a truncated one a negative n, so n > 1 refuses both.
    return n > 1 && strlen(buf) + 1 == static_cast<size_t>(n);
}
