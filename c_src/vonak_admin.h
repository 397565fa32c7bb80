// The operations surface: statistics, the environment's map and reader
// table, forced syncs and copies, each direct and admitted by env_use; and
// changes of the map size, queued for the worker.
#ifndef VONAK_ADMIN_H
#define VONAK_ADMIN_H

#include "vonak_dbi.h"

ERL_NIF_TERM vonak_env_info(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_env_stat(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_db_stat(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_reader_check(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_reader_list(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_env_sync(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_env_copy(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_env_set_map_size(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_limits(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

#endif
