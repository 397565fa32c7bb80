// Batched reads: the list of entries one call answers, built with its large
// binaries in one block, and the range of keys a fold or an iterator walks
// with a cursor. Below the read-only transactions and the iterators, which
// share both: it speaks cursors and terms only.
#ifndef VONAK_RANGE_H
#define VONAK_RANGE_H

#include "vonak_codec.h"
#include "vonak_dbi.h"
#include "vonak_encoding.h"

// --- the lists of a batched read ---------------------------------------------------

// The bounds of one batched read: the moves a caller may ask for, and what
// one call does at most, entries and bytes copied once the first entry is
// in. The list's cost per entry grows with its length (the process heap
// grows under it): 2,048 small entries took 0.2 to 0.4 ms here, 10,000 up
// to 2.3 ms. With these a call takes some hundreds of microseconds at most,
// past the copy of a single entry larger than the byte bound.
constexpr int batch_max_moves = 10000;
constexpr int batch_max_entries = 2048;
constexpr size_t batch_max_bytes = 256 * 1024;

// An iterator reads ahead read_ahead_first entries, then twice as many
// each time, up to read_ahead_most (range_batch_size).
constexpr int read_ahead_first = 16;
constexpr int read_ahead_most = batch_max_entries / 4;

// Binaries up to this size live on the process heap (the VM's limit for
// heap binaries); larger ones are sub-binaries of the call's one block,
// which stays in memory while any of them is referenced.
constexpr size_t heap_bin_max = 64;

// An entry read, valid while its transaction is; key_at and value_at are
// its large binaries' offsets in the block.
struct batch_item {
    MDB_val key;
    MDB_val value;
    size_t key_at;
    size_t value_at;
};

// An array of T on the stack for small batches, else allocated; get() is
// null when out of memory.
template <typename T>
class batch_array {
public:
    explicit batch_array(size_t n)
        : items_(n <= stack_items ? stack_ : static_cast<T*>(enif_alloc(sizeof(T) * n)))
    {
    }
    ~batch_array()
    {
        if (items_ && items_ != stack_)
            enif_free(items_);
    }
    batch_array(const batch_array&) = delete;
    batch_array& operator=(const batch_array&) = delete;
    T* get() const { return items_; }

private:
    static constexpr size_t stack_items = 64;
    T stack_[stack_items];
    T* items_;
};
using batch_items = batch_array<batch_item>;

// The offset of v in the block, which grows by v's size when v is large.
size_t batch_place(const MDB_val& v, size_t* block);

// The block of size bytes (no term for 0): false when out of memory.
bool batch_block(ErlNifEnv* env, size_t size, ErlNifBinary* bin);
// The term of a value placed at `at`: a heap binary of its own, or a
// sub-binary of block (the block's term).
ERL_NIF_TERM batch_bin(ErlNifEnv* env, const MDB_val& v, size_t at, ERL_NIF_TERM block);

// The list of {Key, Value} of the count entries read, in their order, with
// the block of block_size bytes they were placed in. The values read must
// stay valid during the call. False when out of memory.
bool batch_list(ErlNifEnv* env, const batch_item* items, int count, size_t block_size, ERL_NIF_TERM* out);

// The list of a batched read of a database with an encoding, its keys and
// values as the database's handle answers them: batch_list decoded (the
// {Key, Value} of terms, integers and binaries), with *decoded set; or,
// where an entry is one the native codec does not take, or the term values
// together pass codec_value_max, the list of bytes batch_list makes, for
// the Erlang side to decode. False when out of memory.
bool batch_terms(ErlNifEnv* env, const batch_item* items, int count, size_t block_size, const db_encoding& enc,
                 ERL_NIF_TERM* out, bool* decoded);

// What a decoded entry is charged beside read_entry_ns.
constexpr uint64_t decode_entry_ns = 60;

// --- ranges ----------------------------------------------------------------------------
//
// The range of a fold or an iterator, in the database's order (LMDB's
// comparison of the database, so integer_key and reverse_key databases
// are walked right): from start (at least; at most in reverse) or past
// start_after, up to stop (left out), the keys that begin with prefix (by
// bytes: a range of keys only where the order is memcmp's), at most limit
// entries. Every value of a dup_sort key is an entry; start_after leaves
// out every value of its key, and a reverse range from a dup_sort key
// itself begins at its last value.

struct range_spec {
    MDB_val start{0, nullptr};
    MDB_val after{0, nullptr};
    MDB_val stop{0, nullptr};
    MDB_val prefix{0, nullptr};
    bool has_start = false;
    bool has_after = false;
    bool has_stop = false;
    bool has_prefix = false;
    bool reverse = false;
    uint64_t limit = UINT64_MAX;  // none
    db_encoding enc;  // how the batches answer the entries (batch_terms)
};

// Reads a list of fold options as the native functions take them:
// {start, Bin}, {start_after, Bin}, {stop, Bin}, {prefix, Bin}, reverse
// and {limit, N}, and the database's encoding ({key, term | uint64 |
// binary}, {value, term | binary}), a later one of a kind in place of an
// earlier; other atoms
// and pairs are ignored. The bounds point into the terms' binaries. False
// for a list that is not one (a known pair with a value of the wrong kind,
// any other element, an improper list).
bool parse_range(ErlNifEnv* env, ERL_NIF_TERM list, range_spec* s);

// The bytes of s's bounds, and their move into mem (that many bytes), after
// which s points there.
size_t range_bytes(const range_spec& s);
void range_move(range_spec* s, unsigned char* mem);

// Where a walk of a range stands.
enum class range_at : uint8_t {
    unplaced,  // nothing read yet
    placed,    // the cursor stands on the last entry answered
    held,      // the cursor stands on an entry of the range read but not answered yet
    done,      // the range has ended (for good)
};

struct range_pos {
    range_at at = range_at::unplaced;
    bool dups = false;    // the database is dup_sort; known once placed
    uint64_t count = 0;   // entries answered
};

// Moves the cursor to the next entry of the range and reads it: 0 with key
// and value, MDB_NOTFOUND once the range has ended (and from then on), or
// an LMDB code.
int range_next(MDB_cursor* cur, const range_spec& s, range_pos* p, MDB_val* key, MDB_val* value);

// Gives back the entry range_next has just answered: the next call answers
// it again (the cursor stays on it).
void range_unread(range_pos* p);

// Reads up to n entries of the range (at most batch_max_entries, and no more
// once batch_max_bytes are copied) into items, placing them in a block of
// *block bytes; *count of them, *bytes their bytes. A value larger than
// dirty_read_bytes is left unread (range_unread) unless any_size, and sets
// *big when it would have been the first. 0 or an LMDB code.
int range_read(MDB_cursor* cur, const range_spec& s, range_pos* p, batch_item* items, int n, bool any_size,
               int* count, size_t* block, size_t* bytes, bool* big);

// How many entries the n-th read of a walk asks for (n from 0): a short
// range or an early stop reads little past its end, a long one in batches
// of batch_max_entries / 4.
int range_batch_size(unsigned n);

#endif
