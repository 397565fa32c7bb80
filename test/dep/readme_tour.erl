%% Runs the tour of README.md (the Erlang blocks between the tour markers)
%% the way the shell would: one expression at a time, bindings carried over.
%% The tour's directory is moved to the one given, so runs do not collide.
-module(readme_tour).
-export([run/2]).

run(Readme, Dir) ->
    {ok, Text} = file:read_file(Readme),
    [_, Rest] = binary:split(Text, <<"<!-- tour -->">>),
    [Tour, _] = binary:split(Rest, <<"<!-- /tour -->">>),
    Code = binary:replace(iolist_to_binary(blocks(Tour)),
                          <<"\"/tmp/vonak-tour\"">>, iolist_to_binary(io_lib:format("~p", [Dir]))),
    {ok, Tokens, _} = erl_scan:string(unicode:characters_to_list(Code)),
    N = eval(split(Tokens, [], []), erl_eval:new_bindings(), 0),
    io:format("readme tour: ~b expressions ok~n", [N]).

blocks(Md) ->
    {match, Found} = re:run(Md, "```erlang\n(.*?)```", [dotall, global, {capture, [1], binary}]),
    [B || [B] <- Found].

split([{dot, _} = Dot | Ts], Cur, Acc) -> split(Ts, [], [lists:reverse([Dot | Cur]) | Acc]);
split([T | Ts], Cur, Acc) -> split(Ts, [T | Cur], Acc);
split([], [], Acc) -> lists:reverse(Acc).

eval([Form | Rest], Bindings, N) ->
    {ok, Exprs} = erl_parse:parse_exprs(Form),
    B = try erl_eval:exprs(Exprs, Bindings) of
            {value, _, B1} -> B1
        catch Class:Reason ->
            io:format("readme tour: ~s~nfailed: ~p:~p~n", [erl_pp:exprs(Exprs), Class, Reason]),
            halt(1)
        end,
    eval(Rest, B, N + 1);
eval([], _, N) ->
    N.
