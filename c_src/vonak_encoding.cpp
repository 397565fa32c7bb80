// The encodings of named databases and their records.
#include "vonak_encoding.h"

#include <cstdio>
#include <cstring>

namespace {

// A record's value: a mark, the layout's version, then the key's and the
// value's encodings, one byte each.
constexpr char record_mark[] = "vonak:";
// sizeof counts the string's closing zero, which is not stored: the mark is 6 bytes and a whole
// record 9.
constexpr size_t record_mark_bytes = sizeof record_mark - 1;
constexpr unsigned char record_version = 1;
constexpr size_t record_bytes = record_mark_bytes + 3;

struct encoding_name {
    const ERL_NIF_TERM* atom;
    const char* text;
};
// A row's position is both the enum's value and the byte stored in a record, so the rows must keep
// the enums' order; moving one would change what records already on disk mean.
const encoding_name key_names[] = {{&ATOM_BINARY, "binary"}, {&ATOM_TERM, "term"}, {&ATOM_UINT64, "uint64"}};
const encoding_name value_names[] = {{&ATOM_BINARY, "binary"}, {&ATOM_TERM, "term"}};

// The record's key for name: a zero byte, then the name.
class record_key {
public:
    explicit record_key(const char* name)
    {
        // The cap leaves room for the leading zero byte in buf_. The name's closing zero is not
        // part of the key, so "abc" gives a key of 4 bytes.
        size_t n = strnlen(name, max_path_bytes - 1);
        buf_[0] = 0;
        memcpy(buf_ + 1, name, n);
        val_ = MDB_val{n + 1, buf_};
    }
    MDB_val* get() { return &val_; }

private:
    unsigned char buf_[max_path_bytes];
    // Points into buf_ of this same object, so a copy of the object would still refer to the first
    // one's buffer.
    MDB_val val_;
};

// Leaves enc untouched unless it returns true. The size is compared first, which keeps the later
// reads inside the value.
bool decode_record(const MDB_val& v, db_encoding* enc)
{
    const auto* b = static_cast<const unsigned char*>(v.mv_data);
    if (v.mv_size != record_bytes || memcmp(b, record_mark, record_mark_bytes) != 0 ||
        b[record_mark_bytes] != record_version)
        return false;
    unsigned k = b[record_mark_bytes + 1];
    unsigned val = b[record_mark_bytes + 2];
    // Both bytes later index the name tables, so one past the end is refused here: 2 is uint64 for
    // a key but nothing for a value.
    if (k >= sizeof key_names / sizeof key_names[0] || val >= sizeof value_names / sizeof value_names[0])
        return false;
    enc->key = static_cast<key_encoding>(k);
    enc->value = static_cast<value_encoding>(val);
    return true;
}

template <size_t N>
int name_index(ERL_NIF_TERM atom, const encoding_name (&names)[N])
{
    for (size_t i = 0; i < N; i++)
        if (enif_is_identical(atom, *names[i].atom))
            return static_cast<int>(i);
    return -1;
}

}  // namespace

// Sets only the half of enc that the pair names, so a key pair and a value pair add up over a
// list, and of two key pairs the last one wins.
int parse_encoding(ErlNifEnv* env, ERL_NIF_TERM term, db_encoding* enc)
{
    int arity;
    const ERL_NIF_TERM* t;
    if (!enif_get_tuple(env, term, &arity, &t) || arity != 2)
        return 0;
    if (enif_is_identical(t[0], ATOM_KEY)) {
        int i = name_index(t[1], key_names);
        if (i < 0)
            return -1;
        enc->key = static_cast<key_encoding>(i);
        return 1;
    }
    if (enif_is_identical(t[0], ATOM_VALUE)) {
        int i = name_index(t[1], value_names);
        if (i < 0)
            return -1;
        enc->value = static_cast<value_encoding>(i);
        return 1;
    }
    return 0;
}

int encoding_settle(MDB_txn* txn, const char* name, bool created, const db_encoding& asked, db_encoding* stored)
{
    record_key key(name);
    if (created) {
        // A record left by a database deleted without it (by another
        // program) goes.
        if (asked.plain()) {
            // Most plain databases have no old record to delete, so MDB_NOTFOUND is success.
            // *stored is not set on this path.
            int rc = mdb_del(txn, main_dbi, key.get(), nullptr);
            return rc == MDB_NOTFOUND ? 0 : rc;
        }
        unsigned char rec[record_bytes];
        memcpy(rec, record_mark, record_mark_bytes);
        rec[record_mark_bytes] = record_version;
        // For uint64 keys and term values the bytes after the mark are 1, 2, 1.
        rec[record_mark_bytes + 1] = static_cast<unsigned char>(asked.key);
        rec[record_mark_bytes + 2] = static_cast<unsigned char>(asked.value);
        MDB_val v{sizeof rec, rec};
        *stored = asked;
        return mdb_put(txn, main_dbi, key.get(), &v, 0);
    }
    MDB_val v;
    int rc = mdb_get(txn, main_dbi, key.get(), &v);
    *stored = db_encoding();
    if (rc == 0 && !decode_record(v, stored))
        rc = MDB_CORRUPTED;
    // MDB_NOTFOUND goes on to the comparison with *stored still at its default, so a database
    // without a record matches only an open that asks for binary keys and values.
    if (rc && rc != MDB_NOTFOUND)
        return rc;
    return *stored == asked ? 0 : encoding_differs_code;
}

int encoding_remove(MDB_txn* txn, const char* name)
{
    record_key key(name);
    int rc = mdb_del(txn, main_dbi, key.get(), nullptr);
    return rc == MDB_NOTFOUND ? 0 : rc;
}

bool encoding_record(const MDB_val& key, const MDB_val& value)
{
    db_encoding enc;
    // The size test comes first because an empty key has no byte to read. The value must decode
    // too, since an ordinary entry's key may also begin with a zero byte.
    return key.mv_size > 1 && static_cast<const unsigned char*>(key.mv_data)[0] == 0 && decode_record(value, &enc);
}

ERL_NIF_TERM encoding_differs_term(ErlNifEnv* env, const db_encoding& stored, const db_encoding& asked)
{
    char text[256];
    // The casts index the tables unchecked: both encodings must hold values of their enums, as
    // decode_record and parse_encoding ensure.
    snprintf(text, sizeof text,
             "the database has %s keys and %s values, the open asked for %s keys and %s values",
             key_names[static_cast<int>(stored.key)].text, value_names[static_cast<int>(stored.value)].text,
             key_names[static_cast<int>(asked.key)].text, value_names[static_cast<int>(asked.value)].text);
    ERL_NIF_TERM t = enif_make_string(env, text, ERL_NIF_LATIN1);
    return make_error(env, enif_make_tuple2(env, ATOM_INCOMPATIBLE, t));
}
