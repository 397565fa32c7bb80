%% @doc The `vonak' application: its supervisor runs {@link vonak_events},
%% the process that turns the native library's events into `logger'
%% reports and `telemetry' events. vonak's functions work without the
%% application started; its events do not.
-module(vonak_app).
-behaviour(application).

-compile([warn_missing_spec]).

-export([start/2, stop/1]).

%% @private
-spec start(application:start_type(), term()) -> {ok, pid()} | {error, term()}.
start(_Type, _Args) ->
    vonak_sup:start_link().

%% @private
-spec stop(term()) -> ok.
stop(_State) ->
    ok.
