%% The floor of a direct read, and C's read loops run from the VM: see
%% vonak_floor.c. The library is loaded from the directory of this module's
%% beam.
-module(vonak_floor).
-export([open/1, put/2, commit/0, get/1, ro_begin/0, ro_get/1, ro_end/0, c_gets/3, c_scan/1, close/0]).
-on_load(init/0).

init() ->
    erlang:load_nif(filename:join(filename:dirname(code:which(?MODULE)), "vonak_floor"), 0).

-define(NIF, erlang:nif_error(nif_not_loaded)).
open(_Path) -> ?NIF.
put(_Key, _Value) -> ?NIF.
commit() -> ?NIF.
get(_Key) -> ?NIF.
ro_begin() -> ?NIF.
ro_get(_Key) -> ?NIF.
ro_end() -> ?NIF.
c_gets(_Keys, _KeyLen, _Held) -> ?NIF.
c_scan(_Max) -> ?NIF.
close() -> ?NIF.
