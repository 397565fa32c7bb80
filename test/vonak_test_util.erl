%% Helpers shared by the test modules: fresh directories, queued calls
%% that wait for their reply with a timeout, and garbage collection.
-module(vonak_test_util).

-export([tmpdir/0, rmdir/1, open/1, open/2, db/1, db/3, q/1, q/2,
         no_reply/1, gc/0, flush/0, wait_until/2]).

-define(TIMEOUT, 10000).

%% A new empty directory under the system's temporary directory.
tmpdir() ->
    Base = case os:getenv("TMPDIR") of false -> "/tmp"; T -> T end,
    Dir = filename:join(Base, "vonak-test-" ++ integer_to_list(erlang:unique_integer([positive]))
                        ++ "-" ++ os:getpid()),
    ok = filelib:ensure_dir(filename:join(Dir, "x")),
    Dir.

rmdir(Dir) ->
    _ = file:del_dir_r(Dir),
    ok.

%% Opens an environment in a new directory; returns {Env, Dir}.
open(Options) ->
    open(tmpdir(), Options).

open(Dir, Options) ->
    {ok, Env} = q(fun(Ref) -> vonak:nif_env_open(Ref, Dir, Options) end),
    {Env, Dir}.

%% The unnamed database, or a named one.
db(Env) ->
    {ok, Dbi} = q(fun(Ref) -> vonak:nif_db_open(Ref, Env, <<>>, []) end),
    Dbi.

db(Env, Name, Flags) ->
    q(fun(Ref) -> vonak:nif_db_open(Ref, Env, Name, Flags) end).

%% Calls Queue(Ref) and, when it returns ok, waits for {vonak, Ref, Result}
%% and returns Result; any other return is given back as {now, Return}.
q(Queue) ->
    q(Queue, ?TIMEOUT).

q(Queue, Timeout) ->
    Ref = make_ref(),
    case Queue(Ref) of
        ok ->
            receive {vonak, Ref, Result} -> Result
            after Timeout -> erlang:error({no_reply_within, Timeout})
            end;
        Other ->
            {now, Other}
    end.

%% True when no reply for Ref arrives within a short while.
no_reply(Ref) ->
    receive {vonak, Ref, _} -> false after 200 -> true end.

%% Collects every process, so that dropped handles reach their destructors.
gc() ->
    [erlang:garbage_collect(P) || P <- processes()],
    ok.

flush() ->
    receive _ -> flush() after 0 -> ok end.

%% Polls Fun until it returns true, for at most Ms milliseconds; for effects
%% that no message announces (a destructor run by the garbage collector).
wait_until(Fun, Ms) when Ms =< 0 ->
    Fun() orelse erlang:error(condition_not_met);
wait_until(Fun, Ms) ->
    case Fun() of
        true -> true;
        false -> timer:sleep(10), wait_until(Fun, Ms - 10)
    end.
