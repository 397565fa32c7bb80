// Batched reads: lists of entries in one block, and ranges walked with a
// cursor.
#include "vonak_range.h"

#include <cstring>

// --- the lists of a batched read ---------------------------------------------------

size_t batch_place(const MDB_val& v, size_t* block)
{
    // Reserves room in the block for large binaries only. With *block at 100, a large value of 300
    // bytes gets position 100 and moves *block to 400; a small one also gets 100 but reserves
    // nothing, and batch_bin ignores its position.
    size_t at = *block;
    if (v.mv_size > heap_bin_max)
        *block += v.mv_size;
    return at;
}

bool batch_block(ErlNifEnv*, size_t size, ErlNifBinary* bin)
{
    // Size 0 succeeds without touching bin, so a caller must not make a term of bin in that case.
    return size == 0 || enif_alloc_binary(size, bin);
}

ERL_NIF_TERM batch_bin(ErlNifEnv* env, const MDB_val& v, size_t at, ERL_NIF_TERM block)
{
    // This must be the same size test as in batch_place and fill_block: a binary counted as large
    // here but not there would point at bytes that nobody reserved or copied.
    if (v.mv_size > heap_bin_max)
        return enif_make_sub_binary(env, block, at, v.mv_size);
    ERL_NIF_TERM t;
    unsigned char* buf = enif_make_new_binary(env, v.mv_size, &t);
    if (v.mv_size)
        memcpy(buf, v.mv_data, v.mv_size);
    return t;
}

namespace {

// The block of the entries' large keys (with keys) and values (with
// values), in *block (0 when there is none): false when out of memory.
bool fill_block(ErlNifEnv* env, const batch_item* items, int count, size_t block_size, bool keys, bool values,
                ERL_NIF_TERM* block)
{
    *block = 0;
    // Size 0 means that no entry has a large key or value, so batch_bin never reads the 0 left in
    // *block.
    if (!block_size)
        return true;
    ErlNifBinary bin;
    if (!batch_block(env, block_size, &bin))
        return false;
    // When keys or values is false, the places reserved for that kind stay unwritten. Only the
    // kind that was copied may be turned into sub-binaries of this block.
    for (int i = 0; i < count; i++) {
        const batch_item& it = items[i];
        if (keys && it.key.mv_size > heap_bin_max)
            memcpy(bin.data + it.key_at, it.key.mv_data, it.key.mv_size);
        if (values && it.value.mv_size > heap_bin_max)
            memcpy(bin.data + it.value_at, it.value.mv_data, it.value.mv_size);
    }
    *block = enif_make_binary(env, &bin);
    return true;
}

}  // namespace

bool batch_list(ErlNifEnv* env, const batch_item* items, int count, size_t block_size, ERL_NIF_TERM* out)
{
    ERL_NIF_TERM block;
    if (!fill_block(env, items, count, block_size, true, true, &block))
        return false;
    ERL_NIF_TERM list = enif_make_list(env, 0);
    // Runs from the last entry to the first because each cell is put in front of the list, which
    // gives the entries back in the order they were read.
    for (int i = count - 1; i >= 0; i--) {
        const batch_item& it = items[i];
        ERL_NIF_TERM k = batch_bin(env, it.key, it.key_at, block);
        ERL_NIF_TERM v = batch_bin(env, it.value, it.value_at, block);
        list = enif_make_list_cell(env, enif_make_tuple2(env, k, v), list);
    }
    *out = list;
    return true;
}

namespace {

// False means that the stored key does not fit the encoding, not that memory ran out; batch_terms
// then answers the whole batch as plain binaries.
bool entry_key(ErlNifEnv* env, const batch_item& it, key_encoding enc, ERL_NIF_TERM block, codec_atoms* atoms,
               ERL_NIF_TERM* out)
{
    const auto* b = static_cast<const unsigned char*>(it.key.mv_data);
    switch (enc) {
    case key_encoding::term:
        return key_decode(env, b, it.key.mv_size, atoms, out);
    case key_encoding::uint64: {
        if (it.key.mv_size != 8)
            return false;
        // Reads the 8 bytes with the most significant first: six zero bytes followed by 1 and 2
        // give 1 * 256 + 2 = 258.
        uint64_t k = 0;
        for (int i = 0; i < 8; i++)
            k = k << 8 | b[i];
        *out = enif_make_uint64(env, k);
        return true;
    }
    default:
        *out = batch_bin(env, it.key, it.key_at, block);
        return true;
    }
}

}  // namespace

// Returns false only when out of memory. Data that can't be decoded still gives true, with
// *decoded false and the raw binaries in *out, so a caller has to look at both.
bool batch_terms(ErlNifEnv* env, const batch_item* items, int count, size_t block_size, const db_encoding& enc,
                 ERL_NIF_TERM* out, bool* decoded)
{
    *decoded = false;
    bool term_values = enc.value == value_encoding::term;
    size_t value_bytes = 0;
    for (int i = 0; term_values && i < count; i++)
        value_bytes += items[i].value.mv_size;
    // The sizes of all term values are added up before any is decoded, so a batch over
    // codec_value_max is handed back raw without decoding work here.
    if (enc.plain() || value_bytes > codec_value_max)
        return batch_list(env, items, count, block_size, out);
    // The block holds the large binaries the entries answer as they are.
    ERL_NIF_TERM block;
    if (!fill_block(env, items, count, block_size, enc.key == key_encoding::binary, !term_values, &block))
        return false;
    codec_atoms atoms;
    ERL_NIF_TERM list = enif_make_list(env, 0);
    for (int i = count - 1; i >= 0; i--) {
        const batch_item& it = items[i];
        ERL_NIF_TERM k, v;
        // One key that fails makes the whole batch raw, so a list never mixes decoded and raw
        // entries. batch_list fills a block of its own, since the one above may lack the large
        // keys or values.
        if (!entry_key(env, it, enc.key, block, &atoms, &k))
            return batch_list(env, items, count, block_size, out);
        if (!term_values)
            v = batch_bin(env, it.value, it.value_at, block);
        else if (!value_decode(env, static_cast<const unsigned char*>(it.value.mv_data), it.value.mv_size, &atoms, &v))
            return batch_list(env, items, count, block_size, out);
        list = enif_make_list_cell(env, enif_make_tuple2(env, k, v), list);
    }
    *decoded = true;
    *out = list;
    return true;
}

// --- ranges ----------------------------------------------------------------------------

bool parse_range(ErlNifEnv* env, ERL_NIF_TERM list, range_spec* s)
{
    *s = range_spec();
    ERL_NIF_TERM head;
    // Options are taken in list order and a later one replaces an earlier one of the same name.
    // Unknown atoms and unknown pairs are passed over; any other element fails the parse.
    while (enif_get_list_cell(env, list, &head, &list)) {
        if (enif_is_atom(env, head)) {
            if (enif_is_identical(head, ATOM_REVERSE))
                s->reverse = true;
            continue;
        }
        int arity;
        const ERL_NIF_TERM* t;
        if (!enif_get_tuple(env, head, &arity, &t) || arity != 2)
            return false;
        // 0 means that the pair is no encoding option and is tried against the names below; a
        // negative result is an encoding option with a bad value.
        if (int coded = parse_encoding(env, head, &s->enc)) {
            if (coded < 0)
                return false;
            continue;
        }
        struct bound {
            const ERL_NIF_TERM* atom;
            MDB_val* val;
            bool* has;
        } bounds[] = {{&ATOM_START, &s->start, &s->has_start},
                      {&ATOM_START_AFTER, &s->after, &s->has_after},
                      {&ATOM_STOP, &s->stop, &s->has_stop},
                      {&ATOM_PREFIX, &s->prefix, &s->has_prefix}};
        bool known = false;
        for (const bound& b : bounds) {
            if (!enif_is_identical(t[0], *b.atom))
                continue;
            if (!inspect_bin(env, t[1], b.val))
                return false;
            *b.has = known = true;
        }
        if (known)
            continue;
        if (enif_is_identical(t[0], ATOM_LIMIT)) {
            // A limit past 2^64 - 1 is as good as none.
            ErlNifUInt64 n;
            // 0 is accepted and gives an empty range, since range_next tests the limit before it
            // moves the cursor. Negative integers and terms of other types are refused.
            if (enif_get_uint64(env, t[1], &n))
                s->limit = n;
            else if (enif_term_type(env, t[1]) == ERL_NIF_TERM_TYPE_INTEGER &&
                     enif_compare(t[1], enif_make_int(env, 0)) > 0)
                s->limit = UINT64_MAX;
            else
                return false;
        } else if (enif_is_identical(t[0], ATOM_REVERSE)) {
            if (!enif_is_identical(t[1], ATOM_TRUE) && !enif_is_identical(t[1], ATOM_FALSE))
                return false;
            s->reverse = enif_is_identical(t[1], ATOM_TRUE);
        }
    }
    // The loop also stops at an improper tail, which fails here, unlike in decode_options.
    return enif_is_empty_list(env, list);
}

size_t range_bytes(const range_spec& s)
{
    return s.start.mv_size + s.after.mv_size + s.stop.mv_size + s.prefix.mv_size;
}

// Copies the four bounds one after another into mem, which needs room for range_bytes(*s) and must
// live as long as the range is used. Sizes 3, 0, 2 and 4 put start at 0, after at 3, stop at 3 and
// prefix at 5. An absent bound gets a pointer too, so its has_ flag is what tells whether it
// counts.
void range_move(range_spec* s, unsigned char* mem)
{
    for (MDB_val* v : {&s->start, &s->after, &s->stop, &s->prefix}) {
        if (v->mv_size)
            memcpy(mem, v->mv_data, v->mv_size);
        v->mv_data = mem;
        mem += v->mv_size;
    }
}

namespace {

// A walk: the cursor, its range, and LMDB's order of the database.
struct walk {
    MDB_cursor* cur;
    const range_spec& s;
    bool dups;
    MDB_val* key;
    MDB_val* value;

    // Bounds are compared in the database's own key order, the one the cursor moves in; with
    // another order the walk could stop too early or run past a bound.
    int cmp(const MDB_val& a, const MDB_val& b) const
    {
        return mdb_cmp(mdb_cursor_txn(cur), mdb_cursor_dbi(cur), &a, &b);
    }
    bool same(const MDB_val& a, const MDB_val& b) const { return cmp(a, b) == 0; }
    int get(MDB_cursor_op op) { return cursor_move(cur, key, value, op); }

    // The first entry with a key at least k: LMDB seeks to no empty key.
    int seek(const MDB_val& k)
    {
        if (k.mv_size == 0)
            return get(MDB_FIRST);
        *key = k;
        return get(MDB_SET_RANGE);
    }

    // The first entry with a key > k: past every value of k itself.
    int after_key(const MDB_val& k)
    {
        int rc = seek(k);
        // The seek may land on the first of several values of k, and MDB_NEXT_NODUP skips the rest
        // of them. With keys a, b, b, c and k = b this gives c. If k is not stored, the seek is
        // already on a greater key.
        if (rc == 0 && k.mv_size != 0 && same(*key, k))
            rc = get(MDB_NEXT_NODUP);
        return rc;
    }

    // The last entry with a key < k.
    int before(const MDB_val& k)
    {
        if (k.mv_size == 0)
            return MDB_NOTFOUND;
        int rc = seek(k);
        // The seek lands on the first value of the smallest key at least k, so one step back is
        // the last entry below k. With keys a, c, e: k = c lands on c and steps back to a; k = z
        // finds nothing, as all keys are smaller, and takes e.
        return rc == 0 ? get(MDB_PREV) : rc == MDB_NOTFOUND ? get(MDB_LAST) : rc;
    }

    // The last entry with a key =< k: the last value of k itself in a
    // dup_sort database.
    int at_or_before(const MDB_val& k)
    {
        if (k.mv_size == 0)
            return MDB_NOTFOUND;
        MDB_val want = k;
        int rc = seek(k);
        // The seek stops at the first value of k, while a reverse walk has to begin at its last.
        // MDB_LAST_DUP works only in a dup_sort database, hence the test of dups.
        if (rc == 0 && same(*key, want))
            return dups ? get(MDB_LAST_DUP) : 0;
        return rc == 0 ? get(MDB_PREV) : rc == MDB_NOTFOUND ? get(MDB_LAST) : rc;
    }

    // The last entry whose key begins with p or sorts before it: before the
    // smallest key greater than every key that begins with p.
    int before_successor(const MDB_val& p)
    {
        size_t n = p.mv_size;
        const auto* b = static_cast<const unsigned char*>(p.mv_data);
        // A trailing 255 can't be raised, so it is dropped and the byte before it is raised
        // instead: the bytes 1, 255 become 2, and 97, 98 become 97, 99. A prefix that is empty or
        // all 255 has no such successor, so the walk starts at the last entry.
        while (n > 0 && b[n - 1] == 255)
            n--;
        if (n == 0)
            return get(MDB_LAST);
        batch_array<unsigned char> succ(n);
        if (!succ.get())
            return ENOMEM;
        memcpy(succ.get(), b, n);
        succ.get()[n - 1]++;
        return before(MDB_val{n, succ.get()});
    }

    bool has_prefix(const MDB_val& k) const
    {
        return !s.has_prefix ||
               (k.mv_size >= s.prefix.mv_size && memcmp(k.mv_data, s.prefix.mv_data, s.prefix.mv_size) == 0);
    }

    bool in_range(const MDB_val& k) const
    {
        // Keys that share a prefix stand together in bytewise order, so the first key without it,
        // once the walk is placed, ends the range.
        if (!has_prefix(k))
            return false;
        // Going forward, the start bounds need no test: first_forward places the cursor at or past
        // them and keys only grow from there. stop is exclusive in both directions.
        if (!s.reverse)
            return !s.has_stop || cmp(k, s.stop) < 0;
        return (!s.has_start || cmp(k, s.start) <= 0) && (!s.has_after || cmp(k, s.after) < 0) &&
               (!s.has_stop || cmp(k, s.stop) > 0);
    }

    int first_forward()
    {
        // Begins at the greatest lower bound. An empty from stands for no bound and is replaced
        // without being compared. With start b, prefix c and after ca, from becomes c and the walk
        // begins past ca. When after equals from, after wins because it excludes its own key.
        MDB_val from = s.has_start ? s.start : MDB_val{0, nullptr};
        if (s.has_prefix && (from.mv_size == 0 || cmp(s.prefix, from) > 0))
            from = s.prefix;
        if (s.has_after && (from.mv_size == 0 || cmp(s.after, from) >= 0))
            return after_key(s.after);
        return seek(from);
    }

    int first_reverse()
    {
        // The tighter of the two start bounds.
        const MDB_val* upper = nullptr;
        bool inclusive = false;
        // In reverse, start and after are upper bounds and the smaller one decides. On a tie after
        // wins, as it excludes the key that start would include.
        if (s.has_after && (!s.has_start || cmp(s.after, s.start) <= 0)) {
            upper = &s.after;
        } else if (s.has_start) {
            upper = &s.start;
            inclusive = true;
        }
        if (!upper)
            return s.has_prefix ? before_successor(s.prefix) : get(MDB_LAST);
        // A bound without the prefix sorts either before every key that has it or after all of
        // them. With prefix b, the bound a leaves nothing to read, while the bound c doesn't cut
        // the prefix at all, so the walk starts at its end.
        if (s.has_prefix && !has_prefix(*upper)) {
            if (upper->mv_size == 0 || cmp(*upper, s.prefix) < 0)
                return MDB_NOTFOUND;
            return before_successor(s.prefix);
        }
        return inclusive ? at_or_before(*upper) : before(*upper);
    }
};

bool has_bounds(const range_spec& s) { return s.has_start || s.has_after || s.has_stop || s.has_prefix; }

}  // namespace

// Gives the next entry of the range, keeping the state of the walk in p between calls: unplaced
// until the first entry, then placed, held after range_unread, and done at the end. Once done, it
// answers MDB_NOTFOUND without moving the cursor. Between calls the cursor must stay where it was
// left, since the next step is relative to it.
int range_next(MDB_cursor* cur, const range_spec& s, range_pos* p, MDB_val* key, MDB_val* value)
{
    if (p->at == range_at::done)
        return MDB_NOTFOUND;
    if (p->count >= s.limit) {
        p->at = range_at::done;
        return MDB_NOTFOUND;
    }
    int rc;
    if (p->at == range_at::held) {
        // The cursor still stands on the entry that was put back, so it is read again without a
        // move. It passed in_range the first time and isn't tested again.
        rc = mdb_cursor_get(cur, key, value, MDB_GET_CURRENT);
        if (rc == 0) {
            p->at = range_at::placed;
            p->count++;
        }
        return rc;
    }
    if (p->at == range_at::unplaced) {
        unsigned int flags = 0;
        rc = mdb_dbi_flags(mdb_cursor_txn(cur), mdb_cursor_dbi(cur), &flags);
        if (rc)
            return rc;
        // The keys of an integer_key database are native integers of one
        // size, which LMDB compares reading that many bytes of both: a
        // bound of another size would be read past its end.
        if ((flags & MDB_INTEGERKEY) && has_bounds(s))
            return MDB_INCOMPATIBLE;
        // Kept in p because the flags are read only while the walk is unplaced; later calls build
        // their walk from this value.
        p->dups = flags & MDB_DUPSORT;
    }
    walk w{cur, s, p->dups, key, value};
    if (p->at == range_at::unplaced)
        rc = s.reverse ? w.first_reverse() : w.first_forward();
    else
        rc = mdb_cursor_get(cur, key, value, s.reverse ? MDB_PREV : MDB_NEXT);
    // The first key outside the range ends the walk for good, since keys further on in the same
    // direction lie outside it too. The placing functions rely on this test: before_successor may
    // land on a key that sorts before the prefix.
    if (rc == MDB_NOTFOUND || (rc == 0 && !w.in_range(*key))) {
        p->at = range_at::done;
        return MDB_NOTFOUND;
    }
    if (rc)
        return rc;
    p->at = range_at::placed;
    p->count++;
    return 0;
}

// Puts back the entry that range_next has just returned. Call it only after a success and before
// the cursor moves again. The count goes down, say from 7 to 6, so that reading the entry again
// brings it to 7 and it counts once against the limit.
void range_unread(range_pos* p)
{
    p->at = range_at::held;
    p->count--;
}

// Fills items with up to n entries, fewer if batch_max_entries is lower, and adds up in *block the
// size that batch_list or batch_terms needs. The items point at the data the cursor returned
// rather than at copies, so the lists must be built while the transaction still keeps that data
// valid.
int range_read(MDB_cursor* cur, const range_spec& s, range_pos* p, batch_item* items, int n, bool any_size,
               int* count, size_t* block, size_t* bytes, bool* big)
{
    *count = 0;
    *block = 0;
    *bytes = 0;
    *big = false;
    if (n > batch_max_entries)
        n = batch_max_entries;
    int rc = 0;
    // The bytes are tested before an entry is read, so the last one may take the total past
    // batch_max_bytes; an entry larger than that bound can still be returned.
    while (*count < n && *bytes < batch_max_bytes) {
        batch_item& it = items[*count];
        rc = range_next(cur, s, p, &it.key, &it.value);
        if (rc)
            break;
        // An entry too large for this read is put back for the next call. *big is set only if it
        // came first; otherwise the entries before it are returned, and the next call meets it at
        // the front.
        if (!any_size && it.value.mv_size > dirty_read_bytes) {
            range_unread(p);
            *big = *count == 0;
            break;
        }
        it.key_at = batch_place(it.key, block);
        it.value_at = batch_place(it.value, block);
        *bytes += it.key.mv_size + it.value.mv_size;
        (*count)++;
    }
    // The end of the range is no error: it shows as 0 with fewer entries than asked for. Another
    // code may come with *count above 0, when entries were read before the failure.
    return rc == MDB_NOTFOUND ? 0 : rc;
}

int range_batch_size(unsigned n)
{
    // The size doubles with each n: read_ahead_first for 0, eight times that for 3. From 5 on it
    // is fixed, which also keeps the shift small however large n grows.
    return n >= 5 ? read_ahead_most : read_ahead_first << n;
}
