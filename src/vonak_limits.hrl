%% Every bound that a spec, a doc or a check quotes, by one name: the
%% native library's own, which vonak:limits/0 reports (a test holds the two
%% together). max_dbs up to
%% 2^25, since LMDB sizes every transaction's tables by it in an int; the
%% reader slots an unsigned int from 1; the map no larger than a file can
%% be, a signed 64-bit length; a timeout what receive ... after takes.
-define(MAX_DBS, 33554432).
-define(MAX_MAP_SIZE, 16#7FFFFFFFFFFFFFFF).
-define(MAX_READERS, 16#FFFFFFFF).
-define(MAX_TIMEOUT, 4294967295).
%% The mode of the directories env_open's create_dir makes: the permission
%% bits (the native library's max_dir_mode).
-define(MAX_DIR_MODE, 8#777).
%% A key of a database of uint64 keys: 8 bytes, big-endian.
-define(MAX_UINT64, 16#FFFFFFFFFFFFFFFF).
%% The longest path, in bytes (the native max_path).
-define(MAX_PATH, 4095).
%% LMDB's longest key, in bytes (a compile-time limit of LMDB's; limits/0
%% answers the one of the LMDB loaded).
-define(MAX_KEY_SIZE, 511).

%% The bounds of a batch read: the moves a call may ask for, and the
%% entries and bytes one call reads at most before it answers what it has.
-define(MAX_BATCH_MOVES, 10000).
-define(BATCH_MAX_ENTRIES, 2048).
-define(BATCH_MAX_BYTES, 262144).
%% An iterator reads ahead this many entries at first, twice as many each
%% time after, up to the most; a fold reads in batches of the same sizes.
-define(READ_AHEAD_FIRST, 16).
-define(READ_AHEAD_MOST, 512).
%% A direct write runs on the calling scheduler only this small: its bytes
%% and, for a batch, its operations.
-define(FAST_WRITE_BYTES, 65536).
-define(FAST_WRITE_PARTS, 64).
%% A direct delete_range deletes at most this many entries on the calling
%% scheduler; a larger range goes to the worker.
-define(DIRECT_RANGE_ENTRIES, 512).
%% A read goes to a dirty I/O scheduler past these: a value's bytes, and a
%% get_many's keys (or its values' bytes in all: BATCH_MAX_BYTES).
-define(DIRTY_READ_BYTES, 65536).
-define(GET_MANY_FAST_KEYS, 256).

%% Every bound above is a name of the doc text: `{@max_batch_moves}' in a
%% doc comment is written as the figure (tools/doc_chunks.escript, and
%% rebar.config.script for `make docs'), so that docs quote the bound, not a
%% copy of it.
