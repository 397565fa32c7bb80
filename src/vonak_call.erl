%% @doc The waiting of vonak's calls: a queued call answered by message, a
%% direct call that may hand its work to the worker, and, with a finite
%% timeout, the helper process that makes a late reply harmless.
%%
%% A call is a fun of the reference the reply will carry: a queued one
%% answers `ok' when its work is queued (anything else is its answer), a
%% direct one its result, or the reference when it handed the work to the
%% worker, whose reply then follows. The fun runs in the calling process
%% with `infinity', in the helper otherwise; what it raises there is raised
%% again in the caller.
-module(vonak_call).

-export([call/2, direct/2, held/2]).

-type queue_fun() :: fun((reference()) -> term()).

%% @doc Makes the reference, queues the call and waits for its reply.
-spec call(queue_fun(), timeout()) -> term().
call(Queue, infinity) ->
    Ref = make_ref(),
    case Queue(Ref) of
        ok ->
            receive {vonak, Ref, Result} -> Result end;
        Refused ->
            Refused
    end;
call(Queue, Timeout) when is_integer(Timeout), Timeout >= 0 ->
    call(Queue, Timeout, quiet).

%% With told, the helper tells when the call was queued, and the timeout
%% runs from then: a direct call's own work on the helper's scheduler is
%% not waited out (so a timeout of 0 answers a call that ran there).
call(Queue, Timeout, Tell) ->
    %% The reply goes to the process that queued the call; a helper queues
    %% it, so a late reply dies with the helper. Its answer comes back
    %% through an alias, which is deactivated on timeout.
    Caller = self(),
    Alias = alias(),
    {Pid, Mon} = spawn_monitor(fun() -> proxy(Caller, Alias, Queue, Tell) end),
    wait(Pid, Mon, Alias, Timeout, Tell =:= told).

%% Until told that the call was queued (Told), the wait has no timeout.
wait(Pid, Mon, Alias, Timeout, Told) ->
    receive
        {queued, Alias} when Told ->
            wait(Pid, Mon, Alias, Timeout, false);
        {Alias, Answer} ->
            erlang:demonitor(Mon, [flush]),
            answer(Answer);
        {'DOWN', Mon, process, Pid, Reason} ->
            unalias(Alias),
            erlang:error({vonak_call_failed, Reason})
    after (if Told -> infinity; true -> Timeout end) ->
            %% The helper may have sent its answer (a granted transaction
            %% among them) just now. Once its 'DOWN' is here, whatever it
            %% sent is here too: signals between two processes keep their
            %% order. An answer that made it is returned, so no handle is
            %% left unseen in this heap; a reply the helper got and had not
            %% passed on dies with it, and its transaction is aborted.
            exit(Pid, kill),
            receive {'DOWN', Mon, process, Pid, _} -> ok end,
            unalias(Alias),
            receive
                {Alias, Answer} -> answer(Answer)
            after 0 ->
                    {error, timeout}
            end
    end.

%% @doc A direct call: with infinity in the calling process, its result or the
%% worker's reply; with a finite timeout through a helper, so that a reply
%% that comes late dies with it, the timeout running once the work was
%% handed to the worker: with 0, a call answers only when it ran at once.
-spec direct(queue_fun(), timeout()) -> term().
direct(Call, infinity) ->
    Ref = make_ref(),
    case Call(Ref) of
        Ref -> receive {vonak, Ref, Result} -> Result end;
        Result -> Result
    end;
direct(Call, Timeout) ->
    Queue = fun(Ref) ->
                    case Call(Ref) of
                        Ref -> ok;
                        Result -> {direct, Result}
                    end
            end,
    case call(Queue, Timeout, told) of
        {direct, Result} -> Result;
        Result -> Result
    end.

%% @doc A transaction that a timed call began in its helper is held by the
%% caller from here (vonak:txn_adopt/1).
-spec held(term(), timeout()) -> term().
held({ok, Txn} = Answer, Timeout) when Timeout =/= infinity ->
    _ = vonak:txn_adopt(Txn),
    Answer;
held({ok, _, Txn} = Answer, Timeout) when Timeout =/= infinity ->
    _ = vonak:txn_adopt(Txn),
    Answer;
held(Answer, _Timeout) ->
    Answer.

%% @doc The helper's answer as the call's outcome: its result, or what it raised.
-spec answer(term()) -> term().
answer({raise, Class, Reason, Stack}) ->
    erlang:raise(Class, Reason, Stack);
answer(Result) ->
    Result.

proxy(Caller, Alias, Queue, Tell) ->
    Mon = monitor(process, Caller),
    Ref = make_ref(),
    Answer = try Queue(Ref) of
                 ok ->
                     _ = [Alias ! {queued, Alias} || Tell =:= told],
                     receive
                         {vonak, Ref, Result} -> Result;
                         {'DOWN', Mon, process, _, _} -> exit(normal)
                     end;
                 Refused ->
                     Refused
             catch
                 Class:Reason:Stack -> {raise, Class, Reason, Stack}
             end,
    Alias ! {Alias, Answer}.
