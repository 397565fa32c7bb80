// The one decoder of option lists.
#include "vonak_opts.h"

namespace {

// Both bounds are inclusive. A term that is not an integer, is negative or does not fit in 64 bits
// fails the same way as one out of range, and *n is then left as it was.
bool read_count(ErlNifEnv* env, ERL_NIF_TERM term, const option_field& f, uint64_t* n)
{
    ErlNifUInt64 v;
    if (!enif_get_uint64(env, term, &v) || v < f.least || v > f.most)
        return false;
    *n = v;
    return true;
}

// Stores the value of the pair's field; false for one that raises badarg.
bool read_value(ErlNifEnv* env, ERL_NIF_TERM term, const option_field& f, option_value* v)
{
    bool is_true = enif_is_identical(term, ATOM_TRUE);
    bool is_bool = is_true || enif_is_identical(term, ATOM_FALSE);
    switch (f.kind) {
    case field_kind::count:
        if (!read_count(env, term, f, &v->n))
            return false;
        v->counted = true;
        break;
    case field_kind::count_or_infinity:
        if (enif_is_identical(term, ATOM_INFINITY))
            v->n = 0;
        else if (!read_count(env, term, f, &v->n))
            return false;
        // Set for infinity as well, so counted tells that a value was read and not that it is
        // above 0.
        v->counted = true;
        break;
    case field_kind::boolean:
        if (!is_bool)
            return false;
        v->on = is_true;
        break;
    case field_kind::switch_or_count:
        if (is_bool) {
            v->on = is_true;
        } else if (read_count(env, term, f, &v->n)) {
            v->on = true;
            v->counted = true;
        } else {
            return false;
        }
        break;
    }
    v->given = true;
    return true;
}

}  // namespace

bool decode_options(ErlNifEnv* env, ERL_NIF_TERM list, const option_field* fields, size_t n_fields,
                    const atom_flag* flags, size_t n_flags, option_value* values, unsigned int* bits)
{
    ERL_NIF_TERM head, tail = list;
    // This pass skips whatever is not an atom, leaving it for the second pass to judge. So *bits
    // and values may already be changed when the function returns false, and a caller must not use
    // them then.
    while (enif_get_list_cell(env, tail, &head, &tail)) {
        if (!enif_is_atom(env, head))
            continue;
        for (size_t i = 0; i < n_flags; i++)
            if (enif_is_identical(head, *flags[i].atom))
                *bits |= flags[i].flag;
        for (size_t i = 0; i < n_fields; i++) {
            if (fields[i].kind == field_kind::switch_or_count && enif_is_identical(head, *fields[i].key)) {
                values[i].given = true;
                values[i].on = true;
            }
        }
    }
    // An improper tail ends the walk and is not looked at.
    tail = list;
    while (enif_get_list_cell(env, tail, &head, &tail)) {
        if (enif_is_atom(env, head))
            continue;
        int arity;
        const ERL_NIF_TERM* pair;
        if (!enif_get_tuple(env, head, &arity, &pair) || arity != 2)
            return false;
        // The loop goes on after a match, so a key listed in two fields fills both. Pairs are
        // stored in list order, so of two pairs for a count field, {k, 3} and then {k, 7}, the 7
        // stays.
        for (size_t i = 0; i < n_fields; i++)
            if (enif_is_identical(pair[0], *fields[i].key) && !read_value(env, pair[1], fields[i], &values[i]))
                return false;
    }
    return true;
}
