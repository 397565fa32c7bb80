%% The bounds of the strict checks: the native library's own, which
%% vonak:limits/0 reports (a test holds the two together). max_dbs up to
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
