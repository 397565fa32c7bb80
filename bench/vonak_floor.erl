%% The floor of a direct read: see vonak_floor.c. The library is loaded
%% from the directory of this module's beam.
-module(vonak_floor).
-export([open/1, put/2, commit/0, get/1, close/0]).
-on_load(init/0).

init() ->
    erlang:load_nif(filename:join(filename:dirname(code:which(?MODULE)), "vonak_floor"), 0).

-define(NIF, erlang:nif_error(nif_not_loaded)).
open(_Path) -> ?NIF.
put(_Key, _Value) -> ?NIF.
commit() -> ?NIF.
get(_Key) -> ?NIF.
close() -> ?NIF.
