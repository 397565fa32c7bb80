// The key encoding of vonak_key.erl and the values' external terms. The
// layout, its tags and every choice below are the reference's; where the
// reference has a case this code does not build (a bignum, a bitstring of
// a partial byte, a reference, fun, port or pid, an atom beyond Latin-1,
// a map whose keys collide), the answer is "not taken".
#include "vonak_codec.h"

#include <cstring>

namespace {

// The tags, ascending in term order (vonak_key.erl).
constexpr unsigned char tag_neg_big = 0x08;
constexpr unsigned char tag_neg_inl = 0x09;  // 0x09..0x48: exponent 63 - (tag - tag_neg_inl)
constexpr unsigned char tag_neg_frac = 0x49;
constexpr unsigned char tag_zero = 0x4A;
constexpr unsigned char tag_pos_frac = 0x4B;
constexpr unsigned char tag_pos_inl = 0x4C;  // 0x4C..0x8B: exponent tag - tag_pos_inl
constexpr unsigned char tag_pos_big = 0x8C;
constexpr unsigned char tag_key_float = 0x8D;
constexpr unsigned char tag_atom = 0x90;
constexpr unsigned char tag_tuple = 0xB8;
constexpr unsigned char tag_map = 0xC0;
constexpr unsigned char tag_nil = 0xC8;
constexpr unsigned char tag_list = 0xD0;
constexpr unsigned char tag_bits = 0xD8;

// The largest map the reference encodes (vonak_key:max_map_size/0).
constexpr unsigned map_max = 32;

// Numbers outside map keys compare by value and carry a flag in exact
// mode; map keys and all inside them are exact, integers before floats.
enum class imode : uint8_t { ord, key };

// --- encoding ----------------------------------------------------------------------

struct encoder {
    // o must have room for codec_encode_max bytes: every bound below is checked against that
    // constant, and no buffer size is passed in.
    encoder(ErlNifEnv* e, unsigned char* o, bool x) : env(e), out(o), exact(x) {}
    ErlNifEnv* env;
    unsigned char* out;
    bool exact;
    size_t n = 0;
    size_t nflags = 0;  // at most one a byte of out
    // The extra byte is needed because a float records its flag before its own bytes are written,
    // so with out already full nflags can still reach codec_encode_max.
    unsigned char flags[codec_encode_max / 8 + 1];  // each byte zeroed at its first flag
    // Open containers around the current term. A failed container leaves it raised, which does no
    // harm because a failure abandons the whole encoding.
    int depth = 0;

    bool put(unsigned b)
    {
        if (n >= codec_encode_max)
            return false;
        out[n++] = static_cast<unsigned char>(b);
        return true;
    }
    // Records one bit per number in the order the numbers are written, highest bit first: the
    // tenth number (nflags 9) is bit 0x40 of flags[1]. Integers must call this too, or the bits of
    // later floats would shift.
    void flag(imode m, bool is_float)
    {
        if (!exact || m != imode::ord)
            return;
        if (nflags % 8 == 0)
            flags[nflags / 8] = 0;
        if (is_float)
            flags[nflags / 8] |= static_cast<unsigned char>(0x80 >> (nflags % 8));
        nflags++;
    }
};

// An unsigned integer whose bytes sort as it does: below 128 one byte,
// else 128 + its length, then its bytes big-endian; x complements.
bool put_uvar(encoder& e, uint64_t v, unsigned x)
{
    // 300 becomes 0x82, 0x01, 0x2C. The leading byte grows with the length, so a longer number
    // sorts above a shorter one before its digits are compared. With x = 255 the same number is
    // 0x7D, 0xFE, 0xD3 and the order is reversed.
    if (v < 128)
        return e.put(static_cast<unsigned>(v) ^ x);
    // v is at least 128 here, so k runs from 1 to 8 and the length byte from 0x81 to 0x88, above
    // the one-byte values.
    int k = 0;
    for (uint64_t t = v; t; t >>= 8)
        k++;
    if (!e.put((128u + k) ^ x))
        return false;
    for (int i = k - 1; i >= 0; i--)
        if (!e.put(((v >> (8 * i)) & 0xFF) ^ x))
            return false;
    return true;
}

// The l bits of m, seven to a byte, the low bit set where another follows.
bool put_mantissa(encoder& e, uint64_t m, int l, unsigned x)
{
    // A power of two has no bits after its leading one, yet still gets one byte, so that the
    // decoder finds a mantissa after every number but zero.
    if (l == 0)
        return e.put(x);
    // The bits are moved up against bit 7 and bit 0 stays clear as the end. For 3 = 2 * (1 + 1/2),
    // m = 1 and l = 1 give 0x80.
    if (l <= 7)
        return e.put(static_cast<unsigned>(m << (8 - l)) ^ x);
    // The bits are padded on the right to g whole groups. For 813 = 2^9 + 301, l = 9 gives g = 2
    // and p = 301 << 5 = 9632, whose groups 75 and 32 are written as 0x97 and 0x40.
    int g = (l + 6) / 7;
    unsigned __int128 p = static_cast<unsigned __int128>(m) << (7 * g - l);
    // The set low bit also keeps the order: where two mantissas agree in a group, the one that
    // ends there sorts below the one that goes on, whose remaining bits cannot all be zero after
    // strip.
    for (int i = g - 1; i > 0; i--)
        if (!e.put(((static_cast<unsigned>(p >> (7 * i)) & 127u) << 1 | 1u) ^ x))
            return false;
    return e.put(((static_cast<unsigned>(p) & 127u) << 1) ^ x);
}

// The value 2^exp * (1 + m / 2^l), negated when neg.
bool put_number(encoder& e, bool neg, int64_t exp, uint64_t m, int l)
{
    // For a negative number the bytes after the tag are complemented, so that a larger magnitude
    // sorts lower.
    unsigned x = neg ? 255 : 0;
    bool ok;
    // Exponents 0 to 63 are folded into the tag: 5 = 2^2 * (1 + 1/4) is 0x4E, 0x40 and -5 is 0x46,
    // 0xBF. Below zero, -exp - 1 grows as the value shrinks, so the complement is the other way
    // round from the large exponents: 0.5 writes 0xFF after its tag and 0.25 writes 0xFE, which
    // sorts lower.
    if (exp >= 0 && exp < 64)
        ok = e.put(neg ? tag_neg_inl + 63 - exp : tag_pos_inl + exp);
    else if (exp >= 64)
        ok = e.put(neg ? tag_neg_big : tag_pos_big) && put_uvar(e, static_cast<uint64_t>(exp - 64), x);
    else
        ok = e.put(neg ? tag_neg_frac : tag_pos_frac) && put_uvar(e, static_cast<uint64_t>(-exp - 1), 255 ^ x);
    return ok && put_mantissa(e, m, l, x);
}

// m, the bits after a leading one at bit l, without its trailing zeros.
void strip(uint64_t* m, int* l)
{
    // Handled apart because __builtin_ctzll is undefined for zero.
    if (*m == 0) {
        *l = 0;
        return;
    }
    // Without this one value could have several encodings. For 12 = 2^3 + 4, m = 4 and l = 3
    // become m = 1 and l = 1, that is 8 * (1 + 1/2).
    int tz = __builtin_ctzll(*m);
    *m >>= tz;
    *l -= tz;
}

// Takes sign and magnitude apart, so that the signed and the unsigned 64-bit ranges share one
// path.
bool put_int(encoder& e, bool neg, uint64_t mag)
{
    // Zero has no leading one to take an exponent from, and __builtin_clzll is undefined for it;
    // its tag stands alone, with no mantissa.
    if (mag == 0)
        return e.put(tag_zero);
    int exp = 63 - __builtin_clzll(mag);
    uint64_t m = mag - (uint64_t{1} << exp);
    int l = exp;
    strip(&m, &l);
    return put_number(e, neg, exp, m, l);
}

// Splits the IEEE 754 double into the same form put_int uses, so a float equal to an integer gets
// the same bytes: 3 and 3.0 are both 0x4D, 0x80. What tells them apart is the flag, or
// tag_key_float inside a map key.
bool put_float(encoder& e, double f)
{
    uint64_t bits;
    memcpy(&bits, &f, sizeof bits);
    bool neg = bits >> 63;
    int be = static_cast<int>((bits >> 52) & 0x7FF);
    uint64_t frac = bits & ((uint64_t{1} << 52) - 1);
    // Both 0.0 and -0.0 end here, since the sign bit is not part of the test.
    if (be == 0 && frac == 0)
        return e.put(tag_zero);
    // A subnormal has no implied leading one, and its fraction counts units of 2^-1074. With the
    // top set bit at p the exponent is p - 1074, so the smallest one, frac = 1, gives -1074 and no
    // mantissa bits.
    if (be == 0) {
        // subnormal: the leading one is the top set bit of the fraction
        int p = 63 - __builtin_clzll(frac);
        uint64_t m = frac - (uint64_t{1} << p);
        int l = p;
        strip(&m, &l);
        return put_number(e, neg, p - 1074, m, l);
    }
    // A normal double has 52 fraction bits after an implied one and an exponent biased by 1023:
    // 1.5 has be = 1023 and frac = 2^51, which strip makes m = 1 and l = 1.
    int l = 52;
    strip(&frac, &l);
    return put_number(e, neg, be - 1023, frac, l);
}

// Bytes with a zero escaped as 0,255, then the end mark 0,1.
bool put_escaped(encoder& e, const unsigned char* p, size_t n)
{
    // The end mark 0,1 sorts below an escaped zero 0,255 and below any other byte, so a string
    // sorts before the longer ones it begins. The byte 0x61 alone becomes 61 00 01, and 0x61
    // followed by a zero becomes 61 00 FF 00 01.
    const unsigned char* end = p + n;
    while (p < end) {
        // Runs without a zero are copied whole; a null result means the rest of the input is one
        // run.
        const auto* zero = static_cast<const unsigned char*>(memchr(p, 0, static_cast<size_t>(end - p)));
        size_t run = static_cast<size_t>((zero ? zero : end) - p);
        if (e.n + run > codec_encode_max)
            return false;
        memcpy(e.out + e.n, p, run);
        e.n += run;
        p += run;
        if (zero) {
            if (!e.put(0) || !e.put(255))
                return false;
            p++;
        }
    }
    return e.put(0) && e.put(1);
}

// Declared ahead because put_map and put_term call each other.
bool put_term(encoder& e, ERL_NIF_TERM t, imode m);

// The encodings of the atoms a scheduler encoded last: an atom's term
// stays the same for the life of the VM, and most keys repeat a few.
struct atom_encodings {
    static constexpr int slots = 8;
    // A longer encoding is written but not kept. Tag and end mark take three bytes, which leaves
    // 45 for the escaped UTF-8 name.
    static constexpr size_t bytes_max = 48;
    ERL_NIF_TERM atom[slots] = {};
    unsigned char bytes[slots][bytes_max];
    // A length of 0 marks a slot not yet filled; no real encoding is empty.
    size_t len[slots] = {};
    // The slot to fill next. It goes round, so the entry replaced is the oldest one filled, not
    // the least used.
    int next = 0;
};
// Each thread has its own, so lookups and refills need no lock.
thread_local atom_encodings atom_cache;

bool put_bytes(encoder& e, const unsigned char* p, size_t n)
{
    if (e.n + n > codec_encode_max)
        return false;
    memcpy(e.out + e.n, p, n);
    e.n += n;
    return true;
}

bool put_atom(encoder& e, ERL_NIF_TERM t)
{
    atom_encodings& c = atom_cache;
    // Atoms are immediate terms, so equal atoms are equal words and one comparison is enough.
    for (int i = 0; i < atom_encodings::slots; i++)
        if (c.atom[i] == t && c.len[i])
            return put_bytes(e, c.bytes[i], c.len[i]);
    // Where this atom starts in out; the cache entry is copied from there once the encoding is
    // complete.
    size_t at = e.n;
    char latin1[256];
    int len = enif_get_atom(e.env, t, latin1, sizeof latin1, ERL_NIF_LATIN1);
    // enif_get_atom returns the bytes it wrote with the closing NUL counted, hence len - 1 below,
    // and 0 for an atom it cannot give in Latin-1.
    if (len <= 0)
        return false;
    // A Latin-1 character takes at most two bytes of UTF-8, so the loop below cannot run past the
    // end.
    unsigned char utf8[2 * sizeof latin1];
    size_t n = 0;
    for (int i = 0; i < len - 1; i++) {
        auto c = static_cast<unsigned char>(latin1[i]);
        if (c < 0x80) {
            utf8[n++] = c;
        } else {
            // Characters from 0x80 up take two bytes: 0xE9 becomes 0xC3, 0xA9.
            utf8[n++] = static_cast<unsigned char>(0xC0 | c >> 6);
            utf8[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        }
    }
    if (!e.put(tag_atom) || !put_escaped(e, utf8, n))
        return false;
    if (e.n - at <= atom_encodings::bytes_max) {
        int i = c.next;
        c.next = (i + 1) % atom_encodings::slots;
        c.atom[i] = t;
        c.len[i] = e.n - at;
        memcpy(c.bytes[i], e.out + at, e.n - at);
    }
    return true;
}

// The keys' encodings in key order, which is their bytes' order (none is a
// prefix of another), then the values in that order.
bool put_map(encoder& e, ERL_NIF_TERM t, imode m)
{
    size_t size;
    // The size is checked before anything is written, and it is also what keeps count within the
    // fixed array of entries.
    if (!enif_get_map_size(e.env, t, &size) || size > map_max)
        return false;
    if (!e.put(tag_map) || !put_uvar(e, size, 0))
        return false;
    struct entry {
        size_t at, len;
        ERL_NIF_TERM value;
    } entries[map_max];
    size_t base = e.n, count = 0;
    ErlNifMapIterator it;
    if (!enif_map_iterator_create(e.env, t, &it, ERL_NIF_MAP_ITERATOR_FIRST))
        return false;
    ERL_NIF_TERM k, v;
    bool ok = true;
    // The keys are written to out in the iterator's order, and only their places are noted; the
    // values wait as terms until the keys are sorted.
    while (ok && enif_map_iterator_get_pair(e.env, &it, &k, &v)) {
        size_t at = e.n;
        ok = put_term(e, k, imode::key);
        entries[count++] = entry{at, e.n - at, v};
        enif_map_iterator_next(e.env, &it);
    }
    // Reached on failure as well, so the iterator is released whatever the loop did.
    enif_map_iterator_destroy(e.env, &it);
    if (!ok)
        return false;
    const unsigned char* out = e.out;
    // Compares the encoded keys where they lie in out, as unsigned bytes, so entries can be
    // swapped without moving the bytes themselves.
    auto less = [out](const entry& a, const entry& b) {
        int c = memcmp(out + a.at, out + b.at, a.len < b.len ? a.len : b.len);
        return c < 0 || (c == 0 && a.len < b.len);
    };
    for (size_t i = 1; i < count; i++)  // at most 32: insertion sort
        for (size_t j = i; j > 0 && less(entries[j], entries[j - 1]); j--) {
            entry s = entries[j];
            entries[j] = entries[j - 1];
            entries[j - 1] = s;
        }
    // After the sort, equal keys are neighbours. Two keys can encode alike, as 0.0 and -0.0 do
    // (0x8D, 0x4A), and such a map is refused, since no order between them could be told from the
    // bytes.
    for (size_t i = 1; i < count; i++)
        if (!less(entries[i - 1], entries[i]))
            return false;
    size_t keys_len = e.n - base;
    // The keys are put in order out of a copy, because moving them within out would overwrite keys
    // not yet moved.
    auto* copy = static_cast<unsigned char*>(enif_alloc(keys_len ? keys_len : 1));
    if (!copy)
        return false;
    memcpy(copy, e.out + base, keys_len);
    size_t at = base;
    for (size_t i = 0; i < count; i++) {
        // at of an entry is a place in out; less base it is the place in the copy.
        memcpy(e.out + at, copy + (entries[i].at - base), entries[i].len);
        at += entries[i].len;
    }
    enif_free(copy);
    // Values keep the mode of the map itself, and are encoded only now so that their flags are
    // recorded in the order in which the decoder will meet them.
    for (size_t i = 0; i < count; i++)
        if (!put_term(e, entries[i].value, m))
            return false;
    return true;
}

// Appends the encoding of one term and recurses into containers with the same mode, except that
// put_map switches its keys to imode::key. False means not taken or no room, and leaves partial
// bytes in out that the caller must ignore.
bool put_term(encoder& e, ERL_NIF_TERM t, imode m)
{
    switch (enif_term_type(e.env, t)) {
    case ERL_NIF_TERM_TYPE_INTEGER: {
        ErlNifSInt64 i;
        ErlNifUInt64 u;
        bool ok;
        // The unsigned subtraction gives the magnitude of INT64_MIN, 2^63, without signed
        // overflow. The unsigned read after it takes 2^63 to 2^64 - 1; larger integers are
        // refused.
        if (enif_get_int64(e.env, t, &i))
            ok = put_int(e, i < 0, i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i));
        else if (enif_get_uint64(e.env, t, &u))
            ok = put_int(e, false, u);
        else
            return false;
        e.flag(m, false);
        return ok;
    }
    case ERL_NIF_TERM_TYPE_FLOAT: {
        double f;
        if (!enif_get_double(e.env, t, &f))
            return false;
        // In a map key the float's tag 0x8D goes before the number. It is above every number tag,
        // so all floats sort after all integers there.
        if (m == imode::key && !e.put(tag_key_float))
            return false;
        e.flag(m, true);
        return put_float(e, f);
    }
    case ERL_NIF_TERM_TYPE_ATOM:
        return put_atom(e, t);
    case ERL_NIF_TERM_TYPE_BITSTRING: {
        ErlNifBinary b;
        // enif_inspect_binary fails for a bitstring that does not end on a whole byte, and the
        // term is then refused.
        return enif_inspect_binary(e.env, t, &b) && e.put(tag_bits) && put_escaped(e, b.data, b.size);
    }
    case ERL_NIF_TERM_TYPE_TUPLE: {
        int arity;
        const ERL_NIF_TERM* el;
        if (!enif_get_tuple(e.env, t, &arity, &el) || ++e.depth > codec_depth_max)
            return false;
        // The arity comes before the elements, so a smaller tuple sorts first whatever it holds,
        // as in Erlang's term order.
        if (!e.put(tag_tuple) || !put_uvar(e, static_cast<uint64_t>(arity), 0))
            return false;
        for (int i = 0; i < arity; i++)
            if (!put_term(e, el[i], m))
                return false;
        e.depth--;
        return true;
    }
    case ERL_NIF_TERM_TYPE_LIST: {
        if (enif_is_empty_list(e.env, t))
            return e.put(tag_nil);
        // The whole list counts as one level, however long it is.
        if (++e.depth > codec_depth_max)
            return false;
        ERL_NIF_TERM head;
        // Each element has its own tag_list in front, and [1] is D0 4C 00 C8. Since tag_nil is
        // below tag_list, a list sorts before the longer ones it begins.
        while (enif_get_list_cell(e.env, t, &head, &t))
            if (!e.put(tag_list) || !put_term(e, head, m))
                return false;
        // Lowered before the tail, which therefore counts at the level of the list itself;
        // get_term does the same, so both sides reach the limit alike.
        e.depth--;
        return put_term(e, t, m);  // [] or an improper tail
    }
    case ERL_NIF_TERM_TYPE_MAP: {
        if (++e.depth > codec_depth_max || !put_map(e, t, m))
            return false;
        e.depth--;
        return true;
    }
    default:
        return false;
    }
}

// An atom of n Latin-1 characters, through the cache of recent ones.
ERL_NIF_TERM cached_atom(ErlNifEnv* env, codec_atoms* a, const unsigned char* name, size_t n)
{
    // a may be null, and then nothing is looked up or kept. The length is compared first, as name
    // is not NUL-terminated.
    if (a && n <= codec_atoms::name_max)
        for (int i = 0; i < a->used; i++)
            if (a->len[i] == n && memcmp(a->name[i], name, n) == 0)
                return a->atom[i];
    ERL_NIF_TERM t = enif_make_atom_len(env, reinterpret_cast<const char*>(name), n);
    if (a && n <= codec_atoms::name_max) {
        // used stops at slots; from then on each new atom overwrites the slot at next, going
        // round.
        int i = a->next;
        a->next = (i + 1) % codec_atoms::slots;
        if (a->used < codec_atoms::slots)
            a->used++;
        memcpy(a->name[i], name, n);
        a->len[i] = n;
        a->atom[i] = t;
    }
    return t;
}

// --- decoding ------------------------------------------------------------------------

// A number as the layout holds it: 2^exp * (1 + m / 2^l), or zero.
struct number {
    bool zero = false;
    bool neg = false;
    int64_t exp = 0;
    uint64_t m = 0;
    int l = 0;
    // The l mantissa bits must all lie above the binary point: 3 has exp 1 and l 1 and is
    // integral, 1.5 has exp 0 and l 1 and is not.
    bool integral() const { return zero || exp >= l; }
};

// Two passes over one input, as the reference makes them: the first (scan)
// checks the layout and counts the numbers that carry a flag and how many
// of them are not integral; the second builds the term, each such number
// an integer or a float as its flag says. Without flags (an ordered
// encoding, or an exact one of integers only) the integral ones are
// integers. Built terms wait on stack until their tuple, list or map.
struct decoder {
    decoder(ErlNifEnv* e, const unsigned char* bytes, size_t n, codec_atoms* a)
        : env(e), p(bytes), end(bytes + n), atoms(a)
    {
    }
    ErlNifEnv* env;
    const unsigned char* p;
    const unsigned char* end;
    codec_atoms* atoms;
    // False during the scan, when nothing is pushed and no term is made.
    bool build = false;
    unsigned nums = 0;
    unsigned fracs = 0;
    const unsigned char* flags = nullptr;  // none: integers where integral
    // The bit of flags that belongs to the next number built; it advances in the order in which
    // the encoder recorded them.
    unsigned flag_at = 0;
    int depth = 0;
    size_t sp = 0;
    ERL_NIF_TERM stack[codec_decode_max];  // left uninitialised: only pushed slots are read

    // Needs no bound check: a term takes at least one byte of input, a container replaces its
    // parts by one term, and key_decode refuses input longer than the stack has slots.
    void push(ERL_NIF_TERM t) { stack[sp++] = t; }
    size_t left() const { return static_cast<size_t>(end - p); }
};

bool get_uvar(decoder& d, unsigned x, uint64_t* v)
{
    if (d.p == d.end)
        return false;
    // x undoes the complement of put_uvar and must be the value the encoder used for this tag.
    unsigned b = *d.p++ ^ x;
    if (b < 128) {
        *v = b;
        return true;
    }
    // Longer ones are exponents and sizes no key of this code has.
    size_t k = b - 128;
    // At most three bytes follow, so a value stays below 2^24 and the sums made from it cannot
    // overflow. A leading zero byte is refused, because put_uvar writes none.
    if (k < 1 || k > 3 || d.left() < k || (d.p[0] ^ x) == 0)
        return false;
    uint64_t r = 0;
    for (size_t i = 0; i < k; i++)
        r = r << 8 | (d.p[i] ^ x);
    d.p += k;
    *v = r;
    return true;
}

bool get_mantissa(decoder& d, unsigned x, number* n)
{
    uint64_t acc = 0;
    int bits = 0;
    // Nine groups hold 63 bits, the most an encoded 64-bit integer needs, and fit in acc; a
    // mantissa that goes on longer is refused.
    for (int groups = 0; groups < 9; groups++) {
        if (d.p == d.end)
            return false;
        unsigned b = *d.p++ ^ x;
        acc = acc << 7 | b >> 1;
        if (b & 1) {
            bits += 7;
            continue;
        }
        // No bits set is right only as the single zero byte of a power of two; after earlier
        // groups it is refused. The test also keeps zero away from __builtin_ctzll.
        if (acc == 0) {
            n->m = 0;
            n->l = 0;
            return bits == 0;
        }
        // Drops the padding again: 0x97, 0x40 give acc = 75 * 128 + 32 = 9632 with five trailing
        // zeros, so m = 301 and l = 7 + 7 - 5 = 9.
        int tz = __builtin_ctzll(acc);
        n->m = acc >> tz;
        n->l = bits + 7 - tz;
        return true;
    }
    return false;
}

bool get_number(decoder& d, unsigned tag, number* n)
{
    uint64_t v;
    if (tag == tag_zero) {
        n->zero = true;
        return true;
    }
    // The tags ascend with the numbers, so those below tag_zero are the negative ones.
    n->neg = tag < tag_zero;
    // The reverse of put_number, with the same complements. When get_uvar fails, no later branch
    // matches the tag either, so the chain ends in false.
    if (tag >= tag_pos_inl && tag < tag_pos_inl + 64)
        n->exp = tag - tag_pos_inl;
    else if (tag == tag_pos_big && get_uvar(d, 0, &v))
        n->exp = static_cast<int64_t>(v) + 64;
    else if (tag == tag_pos_frac && get_uvar(d, 255, &v))
        n->exp = -static_cast<int64_t>(v) - 1;
    else if (tag >= tag_neg_inl && tag < tag_neg_inl + 64)
        n->exp = 63 - static_cast<int64_t>(tag - tag_neg_inl);
    else if (tag == tag_neg_big && get_uvar(d, 255, &v))
        n->exp = static_cast<int64_t>(v) + 64;
    else if (tag == tag_neg_frac && get_uvar(d, 0, &v))
        n->exp = -static_cast<int64_t>(v) - 1;
    else
        return false;
    return get_mantissa(d, n->neg ? 255 : 0, n);
}

bool number_int(ErlNifEnv* env, const number& n, ERL_NIF_TERM* out)
{
    if (n.zero) {
        *out = enif_make_int(env, 0);
        return true;
    }
    // Callers must pass an integral number, or the shift below would be negative. An exponent
    // above 63 does not fit in 64 bits and is refused.
    if (n.exp > 63)
        return false;
    // The leading one is put back before the mantissa and the whole is moved into place: for 12, l
    // = 1, m = 1 and exp = 3 give 3 << 2.
    uint64_t mag = ((uint64_t{1} << n.l) | n.m) << (n.exp - n.l);
    if (!n.neg) {
        *out = enif_make_uint64(env, mag);
        return true;
    }
    // Negative numbers reach down to -2^63. That one is given as INT64_MIN, because 2^63 itself
    // has no int64_t to negate.
    if (mag > (uint64_t{1} << 63))
        return false;
    *out = enif_make_int64(env, mag == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(mag));
    return true;
}

// The float of n when it is one exactly.
bool number_float(ErlNifEnv* env, const number& n, ERL_NIF_TERM* out)
{
    double f = 0.0;
    if (!n.zero) {
        // A double holds 52 bits after the leading one and exponents up to 1023; anything beyond
        // would have to be rounded, so it is refused.
        if (n.l > 52 || n.exp > 1023)
            return false;
        uint64_t bits = static_cast<uint64_t>(n.neg) << 63;
        if (n.exp >= -1022) {
            bits |= static_cast<uint64_t>(n.exp + 1023) << 52 | n.m << (52 - n.l);
        } else {
            // Below 2^-1022 the leading one is stored as a fraction bit, shifted right. For
            // 2^-1074 the shift is 52 and sig is 2^52, which leaves a fraction of 1.
            int64_t shift = -1022 - n.exp;
            uint64_t sig = ((uint64_t{1} << n.l) | n.m) << (52 - n.l);
            // A set bit that the shift would drop means the value is not exactly a double. Testing
            // for 64 first keeps the shift defined.
            if (shift >= 64 || (sig & ((uint64_t{1} << shift) - 1)))
                return false;
            bits |= sig >> shift;
        }
        memcpy(&f, &bits, sizeof f);
    }
    *out = enif_make_double(env, f);
    return true;
}

bool number_term(decoder& d, const number& n, imode m)
{
    ERL_NIF_TERM t;
    // A bare number inside a map key is an integer, since floats have tag_key_float there. It has
    // no flag, so it is left out of nums and flag_at.
    if (m == imode::key) {
        if (!n.integral())
            return false;
        if (!d.build)
            return true;
    } else if (!d.build) {
        // The scan only counts: nums gives the length the flags must have, and fracs tells whether
        // any number needs a float.
        d.nums++;
        d.fracs += !n.integral();
        return true;
    } else {
        // Flags are read from the highest bit down, as encoder::flag sets them: flag_at 9 is byte
        // 1 shifted right by 6.
        bool is_float = d.flags ? (d.flags[d.flag_at / 8] >> (7 - d.flag_at % 8)) & 1 : !n.integral();
        d.flag_at++;
        if (is_float) {
            if (!number_float(d.env, n, &t))
                return false;
            d.push(t);
            return true;
        }
        // The flag calls this an integer but it has a fractional part, so the two contradict each
        // other and the input is refused.
        if (!n.integral())
            return false;
    }
    if (!number_int(d.env, n, &t))
        return false;
    d.push(t);
    return true;
}

// Bytes up to the end mark 0,1: their unescaped length in *len. A partial
// last byte (0,0,Bits) is not taken.
bool scan_escaped(decoder& d, const unsigned char** start, size_t* len)
{
    *start = d.p;
    size_t n = 0;
    // On success d.p stands after the end mark, while *start still points at the escaped bytes for
    // unescape.
    while (d.p < d.end) {
        if (*d.p != 0) {
            d.p++;
            n++;
            continue;
        }
        if (d.left() < 2)
            return false;
        if (d.p[1] == 255) {
            d.p += 2;
            n++;
        } else if (d.p[1] == 1) {
            d.p += 2;
            *len = n;
            return true;
        } else {
            return false;
        }
    }
    return false;
}

void unescape(const unsigned char* p, unsigned char* out, size_t len)
{
    // Relies on scan_escaped having passed these bytes: len counts them unescaped, and each zero
    // is known to be followed by its 255, which is skipped.
    for (size_t i = 0; i < len; i++, p++) {
        out[i] = *p;
        if (*p == 0)
            p++;
    }
}

bool get_atom(decoder& d)
{
    const unsigned char* start;
    size_t len;
    if (!scan_escaped(d, &start, &len))
        return false;
    // UTF-8 of Latin-1 characters only, at most 255 of them.
    unsigned char raw[512], name[256];
    // 255 characters take at most 510 bytes, so a longer name cannot be an atom this code takes.
    if (len > sizeof raw)
        return false;
    unescape(start, raw, len);
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        if (n == 255)
            return false;
        unsigned c = raw[i];
        if (c < 0x80) {
            name[n++] = static_cast<unsigned char>(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < len && (raw[i + 1] & 0xC0) == 0x80) {
            // 0xC2 and 0xC3 are the lead bytes of 0x80 to 0xFF: 0xC3, 0xA9 give 0xE9. The test of
            // i + 1 keeps a name that ends in a lead byte from being read past its end.
            name[n++] = static_cast<unsigned char>((c & 0x1F) << 6 | (raw[++i] & 0x3F));
        } else {
            return false;
        }
    }
    // Made only in the second pass, so input that fails the scan creates no atom.
    if (d.build)
        d.push(cached_atom(d.env, d.atoms, name, n));
    return true;
}

bool get_binary(decoder& d)
{
    const unsigned char* start;
    size_t len;
    if (!scan_escaped(d, &start, &len))
        return false;
    if (!d.build)
        return true;
    ERL_NIF_TERM t;
    unsigned char* out = enif_make_new_binary(d.env, len, &t);
    if (!out)
        return false;
    unescape(start, out, len);
    d.push(t);
    return true;
}

bool get_term(decoder& d, imode m);

bool get_terms(decoder& d, uint64_t n, imode m)
{
    for (uint64_t i = 0; i < n; i++)
        if (!get_term(d, m))
            return false;
    return true;
}

// Reads exactly one term. When building, success leaves one more term on the stack; in the scan
// the stack is untouched. The containers below rely on this to find their parts from base up.
bool get_term(decoder& d, imode m)
{
    if (d.p == d.end)
        return false;
    unsigned tag = *d.p++;
    if (tag >= tag_neg_big && tag <= tag_pos_big) {
        number n;
        return get_number(d, tag, &n) && number_term(d, n, m);
    }
    switch (tag) {
    case tag_key_float: {
        number n;
        ERL_NIF_TERM t;
        // Taken only inside a map key and only before a number's tag, the one place put_term
        // writes it.
        if (m != imode::key || d.p == d.end || *d.p < tag_neg_big || *d.p > tag_pos_big)
            return false;
        tag = *d.p++;
        if (!get_number(d, tag, &n))
            return false;
        if (!d.build)
            return true;
        if (!number_float(d.env, n, &t))
            return false;
        d.push(t);
        return true;
    }
    case tag_atom:
        return get_atom(d);
    case tag_bits:
        return get_binary(d);
    case tag_nil:
        if (d.build)
            d.push(enif_make_list(d.env, 0));
        return true;
    case tag_tuple: {
        uint64_t n;
        size_t base = d.sp;
        // An element takes at least one byte, so an arity above the bytes left cannot be met and
        // is refused before any element is read.
        if (!get_uvar(d, 0, &n) || n > d.left() || ++d.depth > codec_depth_max || !get_terms(d, n, m))
            return false;
        d.depth--;
        if (d.build) {
            ERL_NIF_TERM t = enif_make_tuple_from_array(d.env, d.stack + base, static_cast<unsigned>(n));
            d.sp = base;
            d.push(t);
        }
        return true;
    }
    case tag_list: {
        size_t base = d.sp;
        if (++d.depth > codec_depth_max || !get_term(d, m))
            return false;
        // Takes the further elements in a loop rather than by recursion, so depth grows with
        // nesting and not with length.
        while (d.p < d.end && *d.p == tag_list) {
            d.p++;
            if (!get_term(d, m))
                return false;
        }
        d.depth--;
        if (!get_term(d, m))  // the tail
            return false;
        if (d.build) {
            // The tail is on top and the heads lie below it, so the cells are made from the last
            // element back to the first.
            ERL_NIF_TERM list = d.stack[--d.sp];
            while (d.sp > base) {
                ERL_NIF_TERM head = d.stack[--d.sp];
                list = enif_make_list_cell(d.env, head, list);
            }
            d.push(list);
        }
        return true;
    }
    case tag_map: {
        uint64_t n;
        size_t base = d.sp;
        // All keys come first and then all values, so on the stack they form two runs of n, as
        // enif_make_map_from_arrays wants them. Keys are read in imode::key, values in the mode of
        // the map.
        if (!get_uvar(d, 0, &n) || 2 * n > d.left() || ++d.depth > codec_depth_max || !get_terms(d, n, imode::key) ||
            !get_terms(d, n, m))
            return false;
        d.depth--;
        if (d.build) {
            ERL_NIF_TERM t;
            // fails for keys that collide, which the reference takes (the last wins)
            if (!enif_make_map_from_arrays(d.env, d.stack + base, d.stack + base + n, n, &t))
                return false;
            d.sp = base;
            d.push(t);
        }
        return true;
    }
    default:
        return false;
    }
}

}  // namespace

// Writes the encoding into out, which must hold codec_encode_max bytes, and returns its length. 0
// means not taken, and is unambiguous because every term encodes to at least one byte.
size_t key_encode(ErlNifEnv* env, ERL_NIF_TERM term, key_mode mode, unsigned char* out)
{
    encoder e(env, out, mode == key_mode::exact);
    if (!put_term(e, term, imode::ord))
        return 0;
    // The flags follow the whole term, so they decide the order only between keys equal in value.
    // {1, 2.0} in exact mode is B8 02 4C 00 4D 00 and then 40, the second bit for the float; in
    // ordered mode there are no flags and nothing is added.
    for (size_t i = 0; i < (e.nflags + 7) / 8; i++)
        if (!e.put(e.flags[i]))
            return 0;
    return e.n;
}

bool key_decode(ErlNifEnv* env, const unsigned char* p, size_t n, codec_atoms* atoms, ERL_NIF_TERM* out)
{
    // This limit is what keeps decoder::push within its stack.
    if (n > codec_decode_max)
        return false;
    decoder d(env, p, n, atoms);
    if (!get_term(d, imode::ord))
        return false;
    // What the scan left unread can only be flags.
    size_t rest = d.left();
    if (rest) {
        // exact: one bit per number, padded with zeros to whole bytes
        unsigned pad = static_cast<unsigned>(rest * 8 - d.nums);
        // The length is tested before pad is used, so pad is 0 to 7 in the shift. Two numbers have
        // one flag byte with six bits of padding, which must be zero.
        if (d.nums == 0 || rest != (d.nums + 7) / 8 || (d.end[-1] & ((1u << pad) - 1)))
            return false;
        // When all flags are zero and no number has a fraction, every number is an integer with or
        // without them. If one has a fraction they must be used, so that a zero flag on it is
        // refused.
        bool any = d.fracs > 0;
        for (size_t i = 0; i < rest && !any; i++)
            any = d.p[i] != 0;
        if (any)
            d.flags = d.p;
    }
    const unsigned char* flags_at = d.p;
    // The second pass starts over from the first byte and must stop exactly where the flags begin,
    // with one term on the stack.
    d.p = p;
    d.build = true;
    d.depth = 0;
    if (!get_term(d, imode::ord) || d.p != flags_at || d.sp != 1)
        return false;
    *out = d.stack[0];
    return true;
}

namespace {

// The external term format's tags this code reads itself; any other, and
// anything unusual (a compressed term, an atom of UTF-8 beyond ASCII, a
// float that is no number, a bignum, a map whose keys collide, a term
// deeper or wider than below), goes to enif_binary_to_term whole.
constexpr unsigned char ext_version = 131;
constexpr unsigned char ext_float = 70;
constexpr unsigned char ext_small_int = 97;
constexpr unsigned char ext_int = 98;
constexpr unsigned char ext_atom = 100;
constexpr unsigned char ext_small_tuple = 104;
constexpr unsigned char ext_large_tuple = 105;
constexpr unsigned char ext_nil = 106;
constexpr unsigned char ext_string = 107;
constexpr unsigned char ext_list = 108;
constexpr unsigned char ext_binary = 109;
constexpr unsigned char ext_small_big = 110;
constexpr unsigned char ext_small_atom = 115;
constexpr unsigned char ext_map = 116;
constexpr unsigned char ext_atom_utf8 = 118;
constexpr unsigned char ext_small_atom_utf8 = 119;

// The terms one value keeps waiting for their tuple, list or map.
constexpr size_t ext_stack_max = 1024;

// Reads an external term in a single pass, building as it goes. Any false only means that
// value_decode starts again with enif_binary_to_term, so giving up partway loses nothing but time.
struct ext_reader {
    ErlNifEnv* env;
    const unsigned char* p;
    const unsigned char* end;
    codec_atoms* atoms;
    int depth = 0;
    size_t sp = 0;
    ERL_NIF_TERM stack[ext_stack_max];  // only pushed slots are read

    ext_reader(ErlNifEnv* e, const unsigned char* b, size_t n, codec_atoms* a) : env(e), p(b), end(b + n), atoms(a) {}
    size_t left() const { return static_cast<size_t>(end - p); }
    // Checked, unlike the push of decoder, since nothing here ties the length of the input to the
    // size of the stack.
    bool push(ERL_NIF_TERM t)
    {
        if (sp == ext_stack_max)
            return false;
        stack[sp++] = t;
        return true;
    }
    // Reads k big-endian bytes, at most 4; the caller must have checked that they are there.
    uint32_t be(int k)
    {
        uint32_t v = 0;
        for (int i = 0; i < k; i++)
            v = v << 8 | *p++;
        return v;
    }
};

bool ext_term(ext_reader& r);

bool ext_terms(ext_reader& r, uint64_t n)
{
    // A term takes at least one byte, so a larger count is refused before any work is done. On
    // success the n terms lie in order on top of the stack.
    if (n > r.left() || ++r.depth > codec_depth_max)
        return false;
    for (uint64_t i = 0; i < n; i++)
        if (!ext_term(r))
            return false;
    r.depth--;
    return true;
}

bool ext_term(ext_reader& r)
{
    if (r.p == r.end)
        return false;
    unsigned tag = *r.p++;
    size_t n;
    switch (tag) {
    case ext_small_int:
        return r.left() >= 1 && r.push(enif_make_int(r.env, *r.p++));
    case ext_int:
        // The four bytes are a signed number: FF FF FF FE is -2.
        return r.left() >= 4 && r.push(enif_make_int(r.env, static_cast<int32_t>(r.be(4))));
    case ext_float: {
        if (r.left() < 8)
            return false;
        uint64_t bits = 0;
        for (int i = 0; i < 8; i++)
            bits = bits << 8 | *r.p++;
        // All exponent bits set means an infinity or a NaN, which no Erlang float can be.
        if (((bits >> 52) & 0x7FF) == 0x7FF)
            return false;
        double f;
        memcpy(&f, &bits, sizeof f);
        return r.push(enif_make_double(r.env, f));
    }
    case ext_atom:
    case ext_small_atom:
    case ext_atom_utf8:
    case ext_small_atom_utf8: {
        // The two small tags have a one-byte length, the other two a two-byte one.
        int k = tag == ext_atom || tag == ext_atom_utf8 ? 2 : 1;
        if (r.left() < static_cast<size_t>(k))
            return false;
        n = r.be(k);
        if (n > 255 || r.left() < n)
            return false;
        bool utf8 = tag == ext_atom_utf8 || tag == ext_small_atom_utf8;
        // Only ASCII reads the same in UTF-8 and in the Latin-1 that cached_atom expects. The two
        // older tags hold Latin-1 already and skip the test.
        for (size_t i = 0; utf8 && i < n; i++)
            if (r.p[i] >= 0x80)
                return false;
        ERL_NIF_TERM t = cached_atom(r.env, r.atoms, r.p, n);
        r.p += n;
        return r.push(t);
    }
    case ext_small_tuple:
    case ext_large_tuple: {
        int k = tag == ext_small_tuple ? 1 : 4;
        if (r.left() < static_cast<size_t>(k))
            return false;
        n = r.be(k);
        size_t base = r.sp;
        if (!ext_terms(r, n))
            return false;
        ERL_NIF_TERM t = enif_make_tuple_from_array(r.env, r.stack + base, static_cast<unsigned>(n));
        r.sp = base;
        return r.push(t);
    }
    case ext_nil:
        return r.push(enif_make_list(r.env, 0));
    case ext_string: {
        if (r.left() < 2)
            return false;
        n = r.be(2);
        if (r.left() < n)
            return false;
        ERL_NIF_TERM list = enif_make_list(r.env, 0);
        // Each byte is one small integer of the list, and the cells are made from the last byte
        // back.
        for (size_t i = n; i > 0; i--)
            list = enif_make_list_cell(r.env, enif_make_int(r.env, r.p[i - 1]), list);
        r.p += n;
        return r.push(list);
    }
    case ext_list: {
        if (r.left() < 4)
            return false;
        n = r.be(4);
        size_t base = r.sp;
        if (!ext_terms(r, n + 1))  // the elements, then the tail
            return false;
        ERL_NIF_TERM list = r.stack[--r.sp];
        while (r.sp > base) {
            ERL_NIF_TERM head = r.stack[--r.sp];
            list = enif_make_list_cell(r.env, head, list);
        }
        return r.push(list);
    }
    case ext_binary: {
        if (r.left() < 4)
            return false;
        n = r.be(4);
        if (r.left() < n)
            return false;
        ERL_NIF_TERM t;
        unsigned char* out = enif_make_new_binary(r.env, n, &t);
        if (!out)
            return false;
        memcpy(out, r.p, n);
        r.p += n;
        return r.push(t);
    }
    case ext_small_big: {
        if (r.left() < 2)
            return false;
        n = *r.p++;
        // A sign byte other than 0 means negative. The magnitude after it is little-endian, so the
        // loop reads from its last byte down: 00 01 is 256.
        bool neg = *r.p++;
        if (n > 8 || r.left() < n)
            return false;
        uint64_t mag = 0;
        for (size_t i = n; i > 0; i--)
            mag = mag << 8 | r.p[i - 1];
        r.p += n;
        if (!neg)
            return r.push(enif_make_uint64(r.env, mag));
        if (mag > (uint64_t{1} << 63))
            return false;
        return r.push(enif_make_int64(r.env, mag == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(mag)));
    }
    case ext_map: {
        if (r.left() < 4)
            return false;
        n = r.be(4);
        size_t base = r.sp;
        // Testing against half of what is left allows for a key and a value per pair.
        if (n > r.left() / 2 || !ext_terms(r, 2 * n))
            return false;
        // keys and values alternate: each to a run of its own above them
        if (r.sp + 2 * n > ext_stack_max)
            return false;
        // Scratch space above sp: sp is not raised, because the two runs are needed only for the
        // call that makes the map.
        ERL_NIF_TERM* keys = r.stack + r.sp;
        ERL_NIF_TERM* values = keys + n;
        for (size_t i = 0; i < n; i++) {
            keys[i] = r.stack[base + 2 * i];
            values[i] = r.stack[base + 2 * i + 1];
        }
        ERL_NIF_TERM t;
        if (!enif_make_map_from_arrays(r.env, keys, values, n, &t))
            return false;
        // Drops the pairs, so that the map takes the place of its first key.
        r.sp = base;
        return r.push(t);
    }
    default:
        return false;
    }
}

}  // namespace

bool value_decode(ErlNifEnv* env, const unsigned char* p, size_t n, codec_atoms* atoms, ERL_NIF_TERM* out)
{
    if (n > 1 && p[0] == ext_version) {
        ext_reader r(env, p + 1, n - 1, atoms);
        // On any failure the whole value goes to enif_binary_to_term from its version byte on, so
        // this reader affects speed and not which values are taken.
        if (ext_term(r) && r.sp == 1) {
            *out = r.stack[0];
            return true;
        }
    }
    return enif_binary_to_term(env, p, n, out, 0) > 0;
}

ERL_NIF_TERM vonak_key_encode(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    key_mode mode;
    if (argc != 2)
        return enif_make_badarg(env);
    if (enif_is_identical(argv[1], ATOM_EXACT))
        mode = key_mode::exact;
    else if (enif_is_identical(argv[1], ATOM_ORDERED))
        mode = key_mode::ordered;
    else
        return enif_make_badarg(env);
    // Encoded on the C stack first, because the size of the binary is known only afterwards.
    unsigned char buf[codec_encode_max];
    size_t n = key_encode(env, argv[0], mode, buf);
    ERL_NIF_TERM t;
    unsigned char* out;
    if (n == 0 || !(out = enif_make_new_binary(env, n, &t)))
        return enif_make_badarg(env);
    memcpy(out, buf, n);
    return t;
}

ERL_NIF_TERM vonak_value_decode(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    ErlNifBinary b;
    ERL_NIF_TERM t;
    // Lives for this call only, so it helps where one value repeats an atom, as with the keys of a
    // list of maps.
    codec_atoms atoms;
    if (argc != 1 || !enif_inspect_binary(env, argv[0], &b) || b.size > codec_value_max ||
        !value_decode(env, b.data, b.size, &atoms, &t))
        return enif_make_badarg(env);
    return t;
}

ERL_NIF_TERM vonak_key_decode(ErlNifEnv* env, int argc, const ERL_NIF_TERM argv[])
{
    ErlNifBinary b;
    ERL_NIF_TERM t;
    // Passes no atom cache; cached_atom then makes each atom anew.
    if (argc != 1 || !enif_inspect_binary(env, argv[0], &b) || !key_decode(env, b.data, b.size, nullptr, &t))
        return enif_make_badarg(env);
    return t;
}
