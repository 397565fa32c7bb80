// Term keys and values in native code: the order-preserving key encoding
// of vonak_key.erl (its stored format, byte for byte) and the term_to_binary
// bytes of term values. The Erlang module is the reference; this unit takes
// the terms most keys are made of (numbers that fit 64 bits, floats, atoms
// of Latin-1 characters, binaries, tuples, lists, maps) and declines
// everything else: a caller that gets "not taken" asks the Erlang code,
// which encodes it, decodes it, or refuses it with its own error. So this
// unit never refuses what the reference takes, and never answers what it
// would refuse. Speaks terms and bytes only.
#ifndef VONAK_CODEC_H
#define VONAK_CODEC_H

#include "vonak_terms.h"

// vonak_key's modes: exact adds a bit per number (a float or not), ordered
// makes 1 and 1.0 one key.
enum class key_mode : uint8_t { exact, ordered };

// Encodings longer than this are not taken (they are no LMDB key anyway;
// the reference makes them for the caller that wants the error). It bounds
// the work of one encode and the depth of its recursion.
constexpr size_t codec_encode_max = 1024;
// Nor are binaries to decode longer than this (a key is at most 511 bytes),
// or nested deeper than codec_depth_max.
constexpr size_t codec_decode_max = 2048;
constexpr int codec_depth_max = 128;

// Atoms decoded lately, for a batch whose keys repeat them: atom creation
// looks the name up in the VM's table, a compare of a few bytes does not.
struct codec_atoms {
    static constexpr int slots = 4;
    static constexpr size_t name_max = 32;
    unsigned char name[slots][name_max];
    size_t len[slots] = {};
    ERL_NIF_TERM atom[slots] = {};
    int used = 0;
    int next = 0;
};

// The encoding of term in mode into out (codec_encode_max bytes): its size,
// or 0 when not taken.
size_t key_encode(ErlNifEnv* env, ERL_NIF_TERM term, key_mode mode, unsigned char* out);

// The term of the n bytes at p, a key encoding: true with *out, false when
// not taken. atoms may be null.
bool key_decode(ErlNifEnv* env, const unsigned char* p, size_t n, codec_atoms* atoms, ERL_NIF_TERM* out);

// The term values one call decodes at most: binary_to_term runs at some
// hundreds of megabytes a second, so this keeps a decode within the
// hundreds of microseconds of a batched read. More is decoded on the
// Erlang side, where binary_to_term yields.
constexpr size_t codec_value_max = 64 * 1024;

// binary_to_term/1 of the n bytes at p: true with *out, false when they
// are no external term (or a compressed one, which enif_binary_to_term
// does not take). The common tags are read here, with the atoms
// cache (may be null); any other term goes to enif_binary_to_term.
bool value_decode(ErlNifEnv* env, const unsigned char* p, size_t n, codec_atoms* atoms, ERL_NIF_TERM* out);

// key_encode(Term, exact | ordered) -> binary(), and key_decode(Binary) ->
// term(); both raise badarg for what they do not take (the Erlang side
// then asks vonak_key). On the calling scheduler; bounded by the sizes above.
ERL_NIF_TERM vonak_key_encode(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
ERL_NIF_TERM vonak_key_decode(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);
// value_decode(Binary) -> term() of at most codec_value_max bytes; badarg
// for bytes binary_to_term/1 refuses, and for a compressed term or more
// bytes, which enif_binary_to_term or this bound does not take.
ERL_NIF_TERM vonak_value_decode(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[]);

#endif
