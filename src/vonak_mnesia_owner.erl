%% @doc The process that owns a node's mnesia environment of vonak.
%%
%% mnesia starts it under `mnesia_ext_sup' (through
%% {@link vonak_mnesia:init_backend/0}, or earlier when a table callback
%% comes first, as when mnesia starts from a fallback) and ends it when
%% mnesia stops; mnesia itself never closes the tables then. It opens the
%% environment `vonak.VKDB' in mnesia's directory, keeps the table
%% registry (a public ets table, so that reads and writes go straight from
%% the caller to vonak), syncs the environment on a timer, and on a clean
%% stop writes the clean-stop marker and closes the environment.
%%
%% Durability (`mnesia_durability' in the `vonak' application's
%% environment):
%% <ul>
%% <li>`sync' (the default): the environment is opened with
%% `no_meta_sync', so that each LMDB commit syncs its pages once and a
%% power loss can undo at most the last commit, never corrupt the file;
%% what that commit held is in mnesia's log, which
%% {@link vonak_mnesia_log} has synced before the commit's records were
%% written, and which mnesia replays at startup. The timer syncs that last
%% commit too, every `?SYNC_EVERY' milliseconds.</li>
%% <li>`{no_sync, Ms}': commits are not synced; the timer syncs the
%% environment every `Ms' milliseconds.</li>
%% </ul>
-module(vonak_mnesia_owner).
-behaviour(gen_server).

-export([start_link/0, ensure/0, env/0, dir/0, gone_key/1, drop_db/3]).
-export([init/1, handle_call/3, handle_cast/2, handle_info/2, terminate/2]).

-define(REG, vonak_mnesia_tabs).
-define(CLEAN, <<"clean_stop">>).
-define(SEQ_GEN, <<"seq_gen">>).
%% With sync, how often the last commit's meta page is synced (ms).
-define(SYNC_EVERY, 200).

-record(st, {env :: vonak:env(), meta :: vonak:dbi(), sync :: sync | {no_sync, pos_integer()},
             synced = 0 :: non_neg_integer()}).

-type shared() :: #{env := vonak:env(), meta := vonak:dbi(), clean := boolean(),
                    durability := vonak_mnesia_log:durability(),
                    seq := {non_neg_integer(), atomics:atomics_ref()}}.
-export_type([shared/0]).

%% @doc Starts the owner, registered under its module name.
-spec start_link() -> {ok, pid()} | {error, term()}.
start_link() ->
    gen_server:start_link({local, ?MODULE}, ?MODULE, [], []).

%% @doc Starts the owner under `mnesia_ext_sup' if it does not run yet.
-spec ensure() -> ok | {error, term()}.
ensure() ->
    case whereis(?MODULE) of
        Pid when is_pid(Pid) ->
            ok;
        undefined ->
            case mnesia_ext_sup:start_proc(?MODULE, ?MODULE, start_link, [], [{restart, temporary}]) of
                {ok, _} -> ok;
                {ok, _, _} -> ok;
                {error, {already_started, _}} -> ok;
                {error, Reason} -> {error, Reason}
            end
    end.

%% @doc What the backend's callbacks share: the open environment, the
%% meta database, whether the last stop was clean, the durability and the
%% bag sequence (this start's generation and a counter); `closed' when no
%% owner runs.
-spec env() -> shared() | closed.
env() ->
    try ets:lookup(?REG, env) of
        [{env, Shared}] -> Shared;
        [] -> closed
    catch
        error:badarg -> closed
    end.

%% @doc The environment's directory under mnesia's directory.
-spec dir() -> file:filename().
dir() ->
    filename:join(mnesia:system_info(directory), "vonak.VKDB").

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
            {max_dbs, application:get_env(vonak, mnesia_max_dbs, 1024)},
            case Sync of sync -> no_meta_sync; _ -> no_sync end],
    case vonak:env_open(Dir, Opts) of
        {ok, Env} ->
            {ok, Meta} = vonak:db_open(Env, <<"meta">>, [create]),
            %% The marker says the last stop was clean; it is removed while
            %% the environment is open, so a crash leaves it absent.
            Clean = vonak:get(Meta, ?CLEAN) =/= not_found,
            ok = forget_index_flags(Env, Meta, Clean),
            ok = finish_deletes(Env, Meta),
            Gen = next_generation(Env, Meta),
            _ = vonak:delete(Meta, ?CLEAN),
            ?REG = ets:new(?REG, [named_table, public, set, {read_concurrency, true}]),
            Shared = #{env => Env, meta => Meta, clean => Clean,
                       durability => case Sync of sync -> sync; _ -> no_sync end,
                       seq => {Gen, atomics:new(1, [{signed, false}])}},
            true = ets:insert(?REG, {env, Shared}),
            {ok, arm(#st{env = Env, meta = Meta, sync = Sync})};
        {error, Reason} ->
            {stop, {vonak_env_open, Dir, Reason}}
    end.

%% Bag entries are ordered by a sequence of this generation and a counter
%% from 1. The generation is durable before any sequence of it is used,
%% so no two starts hand out the same one.
next_generation(Env, Meta) ->
    Gen = case vonak:get(Meta, ?SEQ_GEN) of
              {ok, <<G:64>>} -> G + 1;
              not_found -> 1
          end,
    ok = vonak:put(Meta, ?SEQ_GEN, <<Gen:64>>),
    ok = vonak:env_sync(Env),
    Gen.

%% After an unclean stop no index can be trusted: a crash may have come
%% between a record's write and its index entries'.
forget_index_flags(_Env, _Meta, true) ->
    ok;
forget_index_flags(Env, Meta, false) ->
    {ok, Keys} = vonak:fold(Env, Meta, fun(K, _, Acc) -> [K | Acc] end, [], [{prefix, <<"ixc:">>}]),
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
    _ = erlang:send_after(Ms, self(), sync),
    St;
arm(St) ->
    _ = erlang:send_after(?SYNC_EVERY, self(), sync),
    St.

%% @private
-spec handle_call(term(), gen_server:from(), #st{}) -> {reply, term(), #st{}}.
handle_call(_Req, _From, St) ->
    {reply, {error, unknown_call}, St}.

%% @private
-spec handle_cast(term(), #st{}) -> {noreply, #st{}}.
handle_cast(_Msg, St) ->
    {noreply, St}.

%% @private
%% Syncs when something was committed since the last sync.
-spec handle_info(term(), #st{}) -> {noreply, #st{}}.
handle_info(sync, St = #st{env = Env, synced = Synced}) ->
    Last = case vonak:env_info(Env) of
               {ok, #{last_txn_id := L}} -> L;
               _ -> Synced
           end,
    case Last =:= Synced of
        true -> {noreply, arm(St)};
        false ->
            _ = vonak:env_sync(Env),
            {noreply, arm(St#st{synced = Last})}
    end;
handle_info(_Msg, St) ->
    {noreply, St}.

%% @private
-spec terminate(term(), #st{}) -> ok.
terminate(_Reason, #st{env = Env, meta = Meta}) ->
    ets:delete(?REG),
    _ = vonak:put(Meta, ?CLEAN, <<"1">>),
    _ = vonak:env_sync(Env),
    vonak:env_close(Env).
