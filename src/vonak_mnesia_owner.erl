%% @doc The process that owns a node's mnesia environment of vonak.
%%
%% mnesia starts it under `mnesia_ext_sup' (through
%% {@link vonak_mnesia:init_backend/0}) and ends it when mnesia stops; mnesia
%% itself never closes the tables then. It opens the environment
%% `vonak.VKDB' in mnesia's directory, keeps the table registry (a public
%% ets table, so that reads and writes go straight from the caller to
%% vonak), syncs a `no_sync' environment on a timer, and on a clean stop
%% writes the clean-stop marker and closes the environment.
-module(vonak_mnesia_owner).
-behaviour(gen_server).

-export([start_link/0, env/0, dir/0, writes_in_progress/0, gone_key/1, drop_db/3]).
-export([init/1, handle_call/3, handle_cast/2, handle_info/2, terminate/2]).

-define(REG, vonak_mnesia_tabs).
-define(CLEAN, <<"clean_stop">>).

-record(st, {env :: vonak:env(), meta :: vonak:dbi(), sync :: sync | {no_sync, pos_integer()},
             timer :: reference() | undefined}).

%% @doc Starts the owner, registered under its module name.
-spec start_link() -> {ok, pid()} | {error, term()}.
start_link() ->
    gen_server:start_link({local, ?MODULE}, ?MODULE, [], []).

%% @doc The open environment and the meta database, or `closed' when no
%% owner runs.
-spec env() -> {vonak:env(), vonak:dbi(), boolean()} | closed.
env() ->
    try ets:lookup(?REG, env) of
        [{env, Env, Meta, Clean}] -> {Env, Meta, Clean};
        [] -> closed
    catch
        error:badarg -> closed
    end.

%% @doc The counter of the node's record writes in progress, which
%% {@link vonak_mnesia} keeps to send a write that finds another one
%% running through the environment's worker.
-spec writes_in_progress() -> atomics:atomics_ref().
writes_in_progress() ->
    ets:lookup_element(?REG, busy, 2).

%% @doc The environment's directory under mnesia's directory.
-spec dir() -> file:filename().
dir() ->
    filename:join(mnesia_monitor:get_env(dir), "vonak.VKDB").

%% @private
-spec init([]) -> {ok, #st{}} | {stop, term()}.
init([]) ->
    process_flag(trap_exit, true),
    %% Loading the application applies its -vonak command-line settings.
    _ = application:load(vonak),
    Dir = dir(),
    ok = filelib:ensure_dir(filename:join(Dir, "x")),
    Sync = sync_mode(),
    Opts = [{map_size, application:get_env(vonak, mnesia_map_size, 1 bsl 32)},
            {max_dbs, application:get_env(vonak, mnesia_max_dbs, 1024)}]
        ++ [no_sync || Sync =/= sync],
    case vonak:env_open(Dir, Opts) of
        {ok, Env} ->
            {ok, Meta} = vonak:db_open(Env, <<"meta">>, [create]),
            %% The marker says the last stop was clean; it is removed while
            %% the environment is open, so a crash leaves it absent.
            Clean = vonak:get(Meta, ?CLEAN) =/= not_found,
            ok = forget_index_flags(Env, Meta, Clean),
            ok = finish_deletes(Env, Meta),
            _ = vonak:delete(Meta, ?CLEAN),
            ?REG = ets:new(?REG, [named_table, public, set, {read_concurrency, true}]),
            true = ets:insert(?REG, [{env, Env, Meta, Clean}, {busy, atomics:new(1, [])}]),
            {ok, arm(#st{env = Env, meta = Meta, sync = Sync})};
        {error, Reason} ->
            {stop, {vonak_env_open, Dir, Reason}}
    end.

%% After an unclean stop no index can be trusted: a crash may have come
%% between a record's write and its index entries'.
forget_index_flags(_Env, _Meta, true) ->
    ok;
forget_index_flags(Env, Meta, false) ->
    {ok, Keys} = vonak:fold(Env, Meta, fun(K = <<"ixc:", _/binary>>, _, Acc) -> [K | Acc];
                                          (_, _, Acc) -> Acc
                                       end, [], <<"ixc:">>),
    vonak:write(Env, [{delete, Meta, K} || K <- Keys]).

%% @doc The meta key that marks the database `Name' as deleted while its
%% delete is not done.
-spec gone_key(binary()) -> binary().
gone_key(Name) ->
    <<"gone:", Name/binary>>.

%% @doc Deletes the database `Name' if it is there, then its marker. On a
%% failure the marker stays, and the delete is made again later.
-spec drop_db(vonak:env(), vonak:dbi(), binary()) -> ok | {error, term()}.
drop_db(Env, Meta, Name) ->
    Deleted = case vonak:db_open(Env, Name, []) of
                  {ok, Dbi} ->
                      case vonak:db_delete(Dbi) of
                          {error, db_deleted} -> ok;
                          R -> R
                      end;
                  {error, {not_found, _}} -> ok;
                  Error -> Error
              end,
    case Deleted of
        ok -> vonak:write(Env, [{delete, Meta, gone_key(Name)}]);
        _ -> Deleted
    end.

%% The deletes a crash cut short.
-spec finish_deletes(vonak:env(), vonak:dbi()) -> ok.
finish_deletes(Env, Meta) ->
    {ok, Names} = vonak:fold(Env, Meta, fun(<<"gone:", Name/binary>>, _, Acc) -> [Name | Acc] end,
                             [], [{prefix, <<"gone:">>}]),
    lists:foreach(fun(Name) -> ok = drop_db(Env, Meta, Name) end, Names).

sync_mode() ->
    case application:get_env(vonak, mnesia_durability, sync) of
        {no_sync, Ms} when is_integer(Ms), Ms > 0 -> {no_sync, Ms};
        _ -> sync
    end.

arm(St = #st{sync = {no_sync, Ms}}) ->
    St#st{timer = erlang:send_after(Ms, self(), sync)};
arm(St) ->
    St.

%% @private
-spec handle_call(term(), gen_server:from(), #st{}) -> {reply, term(), #st{}}.
handle_call(sync, _From, St = #st{env = Env}) ->
    {reply, vonak:env_sync(Env), St};
handle_call(_Req, _From, St) ->
    {reply, {error, unknown_call}, St}.

%% @private
-spec handle_cast(term(), #st{}) -> {noreply, #st{}}.
handle_cast(_Msg, St) ->
    {noreply, St}.

%% @private
-spec handle_info(term(), #st{}) -> {noreply, #st{}}.
handle_info(sync, St = #st{env = Env}) ->
    _ = vonak:env_sync(Env),
    {noreply, arm(St)};
handle_info(_Msg, St) ->
    {noreply, St}.

%% @private
-spec terminate(term(), #st{}) -> ok.
terminate(_Reason, #st{env = Env, meta = Meta}) ->
    ets:delete(?REG),
    _ = vonak:put(Meta, ?CLEAN, <<"1">>),
    _ = vonak:env_sync(Env),
    vonak:env_close(Env).
