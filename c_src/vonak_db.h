// Databases and single reads: database handles, direct reads on the
// calling thread, queued reads on the worker, and the delete of a database.
#ifndef VONAK_DB_H
#define VONAK_DB_H

#include "vonak_dbi.h"

ERL_NIF_TERM vonak_db_open(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_async_get(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_db_delete(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_subscribe(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
void vonak_dbi_dtor(ErlNifEnv* env, void* obj);

#endif
