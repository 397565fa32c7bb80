// The encodings of a named database's keys and values, which the Erlang
// side applies (binaries as they are, terms, unsigned 64-bit integers) and
// which are stored with the database so that no later open reads it with
// another.
//
// Where: in the unnamed database, beside the database's own record, under
// the key of a zero byte followed by the database's name. No database name
// holds a zero byte, so the key is no database's; it sorts before every
// name, and a drop/1 of the unnamed database keeps it as it keeps the
// databases' records (encoding_record). It is written or checked in the
// database open's transaction, and deleted in db_delete's, so a database
// and its encoding come and go together. A database made without an
// encoding has no record and is binary; so is one whose name is too long
// for the record's key (511 bytes, LMDB's limit: a name of 511 bytes), which
// cannot be made with an encoding. Below the environments: it speaks LMDB
// and terms only.
#ifndef VONAK_ENCODING_H
#define VONAK_ENCODING_H

#include "vonak_mdb.h"
#include "vonak_terms.h"

enum class key_encoding : uint8_t { binary, term, uint64 };
enum class value_encoding : uint8_t { binary, term };

struct db_encoding {
    key_encoding key = key_encoding::binary;
    value_encoding value = value_encoding::binary;
    bool plain() const { return key == key_encoding::binary && value == value_encoding::binary; }
    bool operator==(const db_encoding& o) const { return key == o.key && value == o.value; }
};

// Reads an element of a db_open flag list: {key, binary | term | uint64}
// or {value, binary | term} into enc. 1 for one of them, 0 for any other
// term, -1 for a key or value pair with another value.
int parse_encoding(ErlNifEnv* env, ERL_NIF_TERM term, db_encoding* enc);

// In txn, a transaction of the database open that opened the named
// database name (created: made it): records asked when the open made the
// database, or reads the record and compares. 0; encoding_differs_code,
// with *stored what the database has, when asked is not it; or an LMDB
// code.
int encoding_settle(MDB_txn* txn, const char* name, bool created, const db_encoding& asked, db_encoding* stored);

// Deletes the record of the named database name, if it has one, in txn.
int encoding_remove(MDB_txn* txn, const char* name);

// True for an entry of the unnamed database that is the record of an
// encoding.
bool encoding_record(const MDB_val& key, const MDB_val& value);

// {error, {incompatible, Text}} for an open that asked for another encoding
// than the database has.
ERL_NIF_TERM encoding_differs_term(ErlNifEnv* env, const db_encoding& stored, const db_encoding& asked);

#endif
