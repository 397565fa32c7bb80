// Hot copies: env_copy, plain (LMDB writes the file) or with progress
// reports (LMDB writes into a pipe that the copy's thread moves to the file,
// counting the bytes as they pass).
#ifndef VONAK_COPY_H
#define VONAK_COPY_H

#include "vonak_env.h"

ERL_NIF_TERM vonak_env_copy(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

#endif
