%% @doc The supervisor of the `vonak' application: it runs
%% {@link vonak_events}.
-module(vonak_sup).
-behaviour(supervisor).

-compile([warn_missing_spec]).

-export([start_link/0, init/1]).

%% @doc Starts the supervisor, registered as `vonak_sup'.
-spec start_link() -> {ok, pid()} | {error, term()}.
start_link() ->
    supervisor:start_link({local, ?MODULE}, ?MODULE, []).

%% @private
-spec init([]) -> {ok, {supervisor:sup_flags(), [supervisor:child_spec()]}}.
init([]) ->
    Events = #{id => vonak_events, start => {vonak_events, start_link, []}, restart => permanent,
               shutdown => 5000, type => worker, modules => [vonak_events]},
    {ok, {#{strategy => one_for_one, intensity => 10, period => 10}, [Events]}}.
