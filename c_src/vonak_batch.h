// Write batches: a list of writes applied in one write transaction, directly
// or queued on the worker.
#ifndef VONAK_BATCH_H
#define VONAK_BATCH_H

#include "vonak_dbi.h"

ERL_NIF_TERM vonak_write(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_async_write(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

#endif
