// The one decoder of option lists. A list is read against a table of
// fields and a table of flags: an atom of the flags adds its LMDB flag, an
// atom that names a field of kind switch_or_count switches it on, a pair
// {Key, Value} whose key names a field stores Value as the field's kind
// reads it. Unknown atoms and pairs are ignored (the lenient native calls
// ignore them; the strict calls refused them before anything was queued,
// against the same names in src/vonak_options.erl); a value of the wrong
// kind or out of range, and an element that is neither an atom nor a pair,
// raise badarg. The atoms are read before the pairs, so a pair decides
// over the bare atom of its field wherever it stands. Includes only the
// terms.
#ifndef VONAK_OPTS_H
#define VONAK_OPTS_H

#include "vonak_terms.h"

// What a field's value is.
enum class field_kind : uint8_t {
    count,              // an integer from least to most
    count_or_infinity,  // the same, or infinity, read as 0
    boolean,            // true or false
    switch_or_count,    // true or false; or an integer from least to most, which switches it on too
};

struct option_field {
    const ERL_NIF_TERM* key;
    field_kind kind;
    uint64_t least;
    uint64_t most;
};

// A field's value as the list gave it: given, and its switch (boolean and
// switch_or_count) or its number (the count kinds, and switch_or_count's
// integer, with counted set).
struct option_value {
    bool given = false;
    bool on = false;
    bool counted = false;
    uint64_t n = 0;
};

// Reads list against fields[0..n_fields) into values (one for each field)
// and flags[0..n_flags) into *bits; false when an element raises badarg.
bool decode_options(ErlNifEnv* env, ERL_NIF_TERM list, const option_field* fields, size_t n_fields,
                    const atom_flag* flags, size_t n_flags, option_value* values, unsigned int* bits);

template <size_t F, size_t A>
bool decode_options(ErlNifEnv* env, ERL_NIF_TERM list, const option_field (&fields)[F], const atom_flag (&flags)[A],
                    option_value (&values)[F], unsigned int* bits)
{
    return decode_options(env, list, fields, F, flags, A, values, bits);
}

#endif
