%% @doc The events of vonak: `logger' warnings and `telemetry' events.
%%
%% The native library cannot call Erlang, so its threads send this process
%% (registered as `vonak_events', started by the `vonak' application) one
%% message per event, and it calls `logger' and `telemetry'. Telemetry is
%% no dependency of vonak: its events are sent through `telemetry:execute/3'
%% when the `telemetry' module is present when this process starts (or at
%% {@link refresh/0}), and skipped otherwise. Commit events are frequent, so
%% the library sends them only while telemetry is present; with it absent a
%% commit costs one load of a flag.
%%
%% The events, each with its measurements and metadata; `path' is the
%% environment's path (a binary) and `env_id' its id in
%% {@link vonak:env_list/0}:
%% <ul>
%% <li>`[vonak, commit]': a commit. Measurements: `duration', how long the
%% writer was held (native time units), from the transaction's begin to the
%% end of its commit; `writes', the calls the commit answered (a group's
%% queued writes, or 1). Metadata: `path', `env_id', `source': `group' (a
%% group of queued writes on the worker), `direct' (a direct write on the
%% calling scheduler) or `txn' (a transaction held across calls:
%% `txn_commit', `update_put', `transaction').</li>
%% <li>`[vonak, map, grow]': the map grew by itself (`map_size_max'), with
%% a `logger' warning. Measurements: `map_size', the new size, and
%% `previous_map_size', in bytes. Metadata: `path', `env_id',
%% `map_size_max'.</li>
%% <li>`[vonak, copy, stop]': an `env_copy' ended. Measurements: `duration'
%% (native units), `bytes', the size of the copy (0 when it failed).
%% Metadata: `path', `env_id', `dest' (the copy's path, a binary),
%% `compact' (a boolean), `result' (`ok' or the error term the call
%% answered).</li>
%% <li>`[vonak, txn, long]': a write transaction of an environment opened
%% with `{txn_warn_ms, N}' has been held longer than `N' milliseconds, with
%% a `logger' warning; once per transaction: while it is still open (every
%% open environment with `txn_warn_ms' is looked at every `N/2'
%% milliseconds, and no more often than every 10 ms) or, if it ends before
%% a look finds it, at its end.
%% Measurements: `duration', how long it had been held (native units).
%% Metadata: `path', `env_id', `pid' (the process that holds it), `txn_id',
%% `txn_warn_ms', `ended' (`true' when it was reported at its end).</li>
%% </ul>
%% The `logger' reports carry no domain, so that the default handler
%% shows them; their `mfa' metadata names this module.
%%
%% The telemetry handlers run in a process of their own, linked to this
%% one, so that a handler that blocks or is slow delays no `logger'
%% warning and no look at the open transactions. What waits for the
%% handlers is bounded: once more than 10,000 events wait, the events meant
%% for telemetry are dropped and counted, and the commit events turned off
%% at the source, until the handlers have caught up (a tenth of that
%% waiting); a warning says so when it starts, and another how many were
%% dropped when it ends (the commits made meanwhile are not counted). A
%% handler that raises is logged once, at its first failure.

-module(vonak_events).
-behaviour(gen_server).

-compile([warn_missing_spec]).

-include_lib("kernel/include/logger.hrl").

-export([start_link/0, refresh/0]).
-export([init/1, handle_call/3, handle_cast/2, handle_info/2, terminate/2]).

%% The shortest interval between two looks at the open transactions.
-define(MIN_CHECK_MS, 10).
%% The events that may wait for the telemetry handlers; past it they are
%% dropped until the wait is down to a tenth.
-define(TELEMETRY_BACKLOG, 10000).
%% The events handed on between two looks at the handlers' wait.
-define(LOOK_EVERY, 500).
%% While events are dropped, the interval between two looks at the wait.
-define(CATCHUP_MS, 100).

-record(st, {
    %% The module whose execute/3 takes the events, or none.
    telemetry = none :: module() | none,
    %% The process that runs the handlers (emitter/1).
    emitter :: pid() | undefined,
    %% The events handed to the emitter since the last look at its wait.
    handed = 0 :: non_neg_integer(),
    %% While the handlers are behind: the events dropped so far.
    dropping = none :: none | non_neg_integer(),
    %% The transactions reported while still open, by {EnvId, TxnId}.
    reported = #{} :: #{{pos_integer(), pos_integer()} => true},
    %% The next look at the open transactions, if one is due.
    timer = undefined :: reference() | undefined
}).

%% @doc Starts the process, registered as `vonak_events'; the `vonak'
%% application's supervisor calls it.
-spec start_link() -> {ok, pid()} | {error, term()}.
start_link() ->
    gen_server:start_link({local, ?MODULE}, ?MODULE, [], []).

%% @doc Looks again for the `telemetry' module, for one loaded after the
%% process started, and turns the commit events on or off to match;
%% answers whether telemetry is present.
-spec refresh() -> boolean().
refresh() ->
    gen_server:call(?MODULE, refresh).

%% @private
-spec init([]) -> {ok, #st{}}.
init([]) ->
    %% terminate/2 turns the commit events off when the application stops.
    process_flag(trap_exit, true),
    {ok, check(with_telemetry(#st{emitter = start_emitter()}))}.

%% @private
-spec handle_call(refresh, gen_server:from(), #st{}) -> {reply, boolean(), #st{}}.
handle_call(refresh, _From, St0) ->
    St = with_telemetry(St0),
    {reply, St#st.telemetry =/= none, St}.

%% @private
-spec handle_cast(term(), #st{}) -> {noreply, #st{}}.
handle_cast(_Msg, St) ->
    {noreply, St}.

%% @private
-spec handle_info(term(), #st{}) -> {noreply, #st{}}.
handle_info({vonak_event, commit, Path, Id, Source, Ns, Writes}, St) ->
    {noreply, emit([vonak, commit], #{duration => native(Ns), writes => Writes},
                   #{path => Path, env_id => Id, source => Source}, St)};
handle_info({vonak_event, grow, Path, Id, From, To, Max}, St) ->
    ?LOG_WARNING("vonak: the map of ~ts grew by itself from ~b to ~b bytes (map_size_max ~b)",
                 [Path, From, To, Max]),
    {noreply, emit([vonak, map, grow], #{map_size => To, previous_map_size => From},
                   #{path => Path, env_id => Id, map_size_max => Max}, St)};
handle_info({vonak_event, copy, Path, Id, Dest, Compact, Bytes, Ns, Result}, St) ->
    {noreply, emit([vonak, copy, stop], #{duration => native(Ns), bytes => Bytes},
                   #{path => Path, env_id => Id, dest => Dest, compact => Compact, result => Result}, St)};
handle_info({vonak_event, txn_long, Path, Id, Pid, TxnId, Ns, WarnMs}, #st{reported = Reported} = St) ->
    %% The end of a transaction held too long: reported unless a look
    %% while it was open did it already.
    Key = {Id, TxnId},
    case Reported of
        #{Key := _} ->
            {noreply, St#st{reported = maps:remove(Key, Reported)}};
        #{} ->
            ?LOG_WARNING("vonak: a write transaction of ~p on ~ts was held for ~b ms (txn_warn_ms ~b)",
                         [Pid, Path, Ns div 1000000, WarnMs]),
            {noreply, emit([vonak, txn, long], #{duration => native(Ns)},
                           txn_meta(Path, Id, Pid, TxnId, WarnMs, true), St)}
    end;
handle_info({vonak_event, watch}, #st{timer = Timer} = St) ->
    %% A new environment may want looks more often than the next one due.
    _ = Timer =:= undefined orelse erlang:cancel_timer(Timer),
    {noreply, check(St#st{timer = undefined})};
handle_info({timeout, Timer, check}, #st{timer = Timer} = St) ->
    {noreply, check(St#st{timer = undefined})};
handle_info({timeout, _, catch_up}, St) ->
    {noreply, catch_up(St)};
handle_info({telemetry_gone, Emitter}, #st{emitter = Emitter} = St) ->
    {noreply, with_telemetry(St)};
handle_info({'EXIT', Emitter, _}, #st{emitter = Emitter} = St) ->
    %% Killed from outside: the events it held are lost, the next ones not.
    {noreply, St#st{emitter = start_emitter(), handed = 0}};
handle_info(_Msg, St) ->
    {noreply, St}.

%% @private
-spec terminate(term(), #st{}) -> ok.
terminate(_Reason, _St) ->
    vonak:commit_events(false).

%% --- telemetry -------------------------------------------------------------

with_telemetry(#st{dropping = Dropping} = St) ->
    Mod = case code:ensure_loaded(telemetry) of
              {module, telemetry} ->
                  case erlang:function_exported(telemetry, execute, 3) of
                      true -> telemetry;
                      false -> none
                  end;
              {error, _} ->
                  none
          end,
    ok = vonak:commit_events(Mod =/= none andalso Dropping =:= none),
    St#st{telemetry = Mod}.

%% Hands an event to the emitter, or counts it dropped while the handlers
%% are behind.
emit(_Name, _Measurements, _Metadata, #st{telemetry = none} = St) ->
    St;
emit(_Name, _Measurements, _Metadata, #st{dropping = N} = St) when is_integer(N) ->
    St#st{dropping = N + 1};
emit(Name, Measurements, Metadata, #st{telemetry = Mod, emitter = Emitter, handed = Handed} = St) ->
    Emitter ! {emit, Mod, Name, Measurements, Metadata},
    case Handed + 1 of
        ?LOOK_EVERY -> look(St#st{handed = 0});
        N -> St#st{handed = N}
    end.

%% The events waiting in the emitter's mailbox.
backlog(#st{emitter = Emitter}) ->
    case process_info(Emitter, message_queue_len) of
        {message_queue_len, N} -> N;
        undefined -> 0
    end.

look(St) ->
    case backlog(St) of
        N when N >= ?TELEMETRY_BACKLOG ->
            ?LOG_WARNING("vonak: telemetry is behind by ~b events (a handler blocks or is slow); its events "
                         "are dropped, and commit events stopped, until it catches up", [N]),
            ok = vonak:commit_events(false),
            _ = erlang:start_timer(?CATCHUP_MS, self(), catch_up),
            St#st{dropping = 0};
        _ ->
            St
    end.

catch_up(#st{dropping = none} = St) ->
    St;
catch_up(#st{dropping = Dropped} = St) ->
    case backlog(St) of
        N when N =< ?TELEMETRY_BACKLOG div 10 ->
            ?LOG_WARNING("vonak: telemetry caught up; ~b events were dropped (and the commits made "
                         "meanwhile sent none)", [Dropped]),
            with_telemetry(St#st{dropping = none, handed = 0});
        _ ->
            _ = erlang:start_timer(?CATCHUP_MS, self(), catch_up),
            St
    end.

%% The process that runs the telemetry handlers, so that a slow one keeps
%% nothing else waiting. A handler that raises is logged at its first
%% failure only: Failed holds the functions that raised.
start_emitter() ->
    Events = self(),
    spawn_link(fun() -> emitter(Events, #{}) end).

emitter(Events, Failed) ->
    receive
        {emit, Mod, Name, Measurements, Metadata} ->
            emitter(Events, execute(Events, Mod, Name, Measurements, Metadata, Failed))
    end.

execute(Events, Mod, Name, Measurements, Metadata, Failed) ->
    try Mod:execute(Name, Measurements, Metadata) of
        _ -> Failed
    catch
        Class:Reason:Stack ->
            case {Class, Reason, Stack} of
                {error, undef, [{Mod, execute, _, _} | _]} ->
                    %% The module is gone: no events until it is back.
                    Events ! {telemetry_gone, self()},
                    Failed;
                _ ->
                    failed(Name, {Class, Reason, Stack}, Failed)
            end
    end.

failed(Name, {_, _, Stack} = Why, Failed) ->
    Where = case Stack of
                [{M, F, A, _} | _] when is_list(A) -> {M, F, length(A)};
                [{M, F, A, _} | _] -> {M, F, A};
                [] -> none
            end,
    case Failed of
        #{Where := _} ->
            Failed;
        #{} ->
            ?LOG_ERROR("vonak: telemetry failed on ~p (logged once for ~p): ~p", [Name, Where, Why]),
            Failed#{Where => true}
    end.

native(Ns) ->
    erlang:convert_time_unit(Ns, nanosecond, native).

txn_meta(Path, Id, Pid, TxnId, WarnMs, Ended) ->
    #{path => Path, env_id => Id, pid => Pid, txn_id => TxnId, txn_warn_ms => WarnMs, ended => Ended}.

%% --- transactions held long --------------------------------------------------

%% Looks at the open environments with a txn_warn_ms: reports each write
%% transaction held past it once, and comes back in half the smallest one
%% while any is open.
check(#st{reported = Reported0} = St0) ->
    Watched = [E || #{txn_warn_ms := W} = E <- vonak:env_list(), W =/= infinity],
    Ids = maps:from_list([{Id, true} || #{id := Id} <- Watched]),
    %% The transactions of environments closed meanwhile are forgotten.
    Reported = maps:filter(fun({Id, _}, _) -> is_map_key(Id, Ids) end, Reported0),
    St = lists:foldl(fun held/2, St0#st{reported = Reported}, Watched),
    case [W || #{txn_warn_ms := W} <- Watched] of
        [] ->
            St;
        Ws ->
            St#st{timer = erlang:start_timer(max(?MIN_CHECK_MS, lists:min(Ws) div 2), self(), check)}
    end.

held(#{write_txn := #{pid := Pid, txn_id := TxnId, held_ms := Held}, txn_warn_ms := W, id := Id,
       path := Path}, #st{reported = Reported} = St) when Held >= W, not is_map_key({Id, TxnId}, Reported) ->
    ?LOG_WARNING("vonak: a write transaction of ~p on ~ts has been held for ~b ms (txn_warn_ms ~b)",
                 [Pid, Path, Held, W]),
    emit([vonak, txn, long], #{duration => erlang:convert_time_unit(Held, millisecond, native)},
         txn_meta(Path, Id, Pid, TxnId, W, false), St#st{reported = Reported#{{Id, TxnId} => true}});
held(_Env, St) ->
    St.
