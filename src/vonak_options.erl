%% @doc The options and flags of vonak's strict calls: one table that the
%% checks, the error descriptions of {@link vonak:format_error/2} and the
%% reference's tables are made from.
%%
%% Every flag may also be written as `{Flag, true}' (as Elixir's keyword
%% lists and `sys.config' files write booleans), and `{Flag, false}' leaves
%% it out; a check answers the list the native functions take.
-module(vonak_options).

-compile([warn_missing_spec]).

-include("vonak_limits.hrl").

-export([table/1, check/2, describe/2]).

-export_type([call/0, kind/0, cause/0]).

-type call() :: env_open | db_open | fold | fold_terms | fold_uint64 | env_copy | cursor_delete.
%% The calls whose option lists the table holds: `fold' is the range of a
%% fold or an iterator on binary keys, `fold_terms' and `fold_uint64' on a
%% database with that encoding of its keys.
-type kind() :: flag | boolean | binary | term | {integer, integer(), integer() | infinity}
              | {flag_or_integer, integer(), integer()} | {one_of, [atom()]} | milliseconds | progress.
%% What an entry takes: a flag (an atom, or `{Flag, boolean()}'), a pair
%% with a boolean, a binary, any term, an integer in a range, a flag or an
%% integer in a range, one of a few atoms, a number of milliseconds from 1
%% (or `infinity'), or where progress reports go (a local pid, or
%% `{Pid, Tag}').
-type cause() :: {unknown_option | unknown_flag | bad_value | not_a_list, term()}.
%% Why a list was refused, and the element (or the improper tail) at fault.

%% @doc The entries of `Call''s option list, in the order the reference
%% lists them.
-spec table(call()) -> [{atom(), kind()}].
table(env_open) ->
    [{fixed_map, flag}, {no_subdir, flag}, {read_only, flag}, {write_map, flag}, {no_meta_sync, flag},
     {no_sync, flag}, {map_async, flag}, {no_read_ahead, flag}, {no_mem_init, flag},
     {map_size, {integer, 1, ?MAX_MAP_SIZE}}, {map_size_max, {integer, 1, ?MAX_MAP_SIZE}},
     {max_dbs, {integer, 0, ?MAX_DBS}}, {max_readers, {integer, 1, ?MAX_READERS}},
     {group_commit, boolean}, {txn_warn_ms, milliseconds},
     {create_dir, {flag_or_integer, 0, ?MAX_DIR_MODE}}];
table(db_open) ->
    [{create, flag}, {dup_sort, flag}, {reverse_key, flag}, {reverse_dup, flag}, {integer_key, flag},
     {dup_fixed, flag}, {integer_dup, flag}, {key, {one_of, [binary, term, uint64]}},
     {value, {one_of, [binary, term]}}];
table(fold) ->
    [{start, binary}, {start_after, binary}, {stop, binary}, {prefix, binary}, {reverse, flag},
     {limit, {integer, 0, infinity}}];
table(fold_terms) ->
    [{start, term}, {start_after, term}, {stop, term}, {prefix, term}, {reverse, flag},
     {limit, {integer, 0, infinity}}];
table(fold_uint64) ->
    [{start, {integer, 0, ?MAX_UINT64}}, {start_after, {integer, 0, ?MAX_UINT64}},
     {stop, {integer, 0, ?MAX_UINT64}}, {reverse, flag}, {limit, {integer, 0, infinity}}];
table(env_copy) ->
    [{compact, flag}, {progress, progress}];
table(cursor_delete) ->
    [{all_dups, flag}].

%% @doc `{ok, List}', the options as the native functions take them, or
%% `{bad, Cause}' for the first element the table refuses.
-spec check(call(), term()) -> {ok, list()} | {bad, cause()}.
check(Call, Options) ->
    check(Options, table(Call), unknown(Call), []).

check([], _Rows, _Unknown, Acc) ->
    {ok, lists:reverse(Acc)};
check([X | Rest], Rows, Unknown, Acc) ->
    case entry(X, Rows) of
        {keep, Y} -> check(Rest, Rows, Unknown, [Y | Acc]);
        drop -> check(Rest, Rows, Unknown, Acc);
        bad_value -> {bad, {bad_value, X}};
        unknown -> {bad, {Unknown, X}}
    end;
check(Tail, _Rows, _Unknown, _Acc) ->
    {bad, {not_a_list, Tail}}.

unknown(db_open) -> unknown_flag;
unknown(cursor_delete) -> unknown_flag;
unknown(_) -> unknown_option.

entry(Flag, Rows) when is_atom(Flag) ->
    case lists:keyfind(Flag, 1, Rows) of
        {_, flag} -> {keep, Flag};
        {_, {flag_or_integer, _, _}} -> {keep, Flag};
        _ -> unknown
    end;
entry({Name, Value} = X, Rows) when is_atom(Name) ->
    case lists:keyfind(Name, 1, Rows) of
        {_, Kind} when (Kind =:= flag orelse element(1, Kind) =:= flag_or_integer), Value =:= true ->
            {keep, Name};
        {_, Kind} when (Kind =:= flag orelse element(1, Kind) =:= flag_or_integer), Value =:= false ->
            drop;
        {_, Kind} when Kind =/= flag ->
            case valid(Kind, Value) of
                true -> {keep, X};
                false -> bad_value
            end;
        {_, flag} -> bad_value;
        false -> unknown
    end;
entry(_, _Rows) ->
    unknown.

valid(boolean, V) -> is_boolean(V);
valid(milliseconds, V) -> V =:= infinity orelse (is_integer(V) andalso V >= 1 andalso V =< ?MAX_TIMEOUT);
valid(progress, {Pid, _Tag}) -> local_pid(Pid);
valid(progress, V) -> local_pid(V);
valid(binary, V) -> is_binary(V);
valid(term, _) -> true;
valid({one_of, Atoms}, V) -> lists:member(V, Atoms);
valid({flag_or_integer, Min, Max}, V) -> is_integer(V) andalso V >= Min andalso V =< Max;
valid({integer, Min, infinity}, V) -> is_integer(V) andalso V >= Min;
valid({integer, Min, Max}, V) -> is_integer(V) andalso V >= Min andalso V =< Max.

%% The native functions send to local processes only.
local_pid(P) -> is_pid(P) andalso node(P) =:= node().

%% @doc The text the shell shows for a cause: `Why' and the element it
%% names.
-spec describe(atom(), term()) -> string().
describe(unknown_option, Term) ->
    fmt("unknown option: ~0tp", [Term]);
describe(unknown_flag, Term) ->
    fmt("unknown flag: ~0tp", [Term]);
describe(bad_value, {Name, _} = Term) when is_atom(Name) ->
    case kind_of(Name) of
        {integer, Min, infinity} -> fmt("~0tp: ~s is an integer of at least ~b", [Term, Name, Min]);
        {integer, Min, Max} -> fmt("~0tp: ~s is an integer from ~b to ~b", [Term, Name, Min, Max]);
        boolean -> fmt("~0tp: ~s is true or false", [Term, Name]);
        milliseconds -> fmt("~0tp: ~s is a number of milliseconds from 1 to ~b, or infinity", [Term, Name, ?MAX_TIMEOUT]);
        progress -> fmt("~0tp: ~s takes a local pid, or {Pid, Tag}", [Term, Name]);
        flag -> fmt("~0tp: ~s is a flag, or {~s, true | false}", [Term, Name, Name]);
        binary -> fmt("~0tp: ~s takes a binary", [Term, Name]);
        {one_of, Atoms} -> fmt("~0tp: ~s is one of ~0tp", [Term, Name, Atoms]);
        {flag_or_integer, Min, Max} ->
            fmt("~0tp: ~s is a flag, or {~s, N} with N from ~b to ~b", [Term, Name, Name, Min, Max]);
        none -> fmt("~0tp: a value out of range", [Term])
    end;
describe(not_a_list, Tail) ->
    fmt("not a proper list; its tail is ~0tp", [Tail]);
describe(Why, Term) ->
    fmt("~0tp: ~0tp", [Why, Term]).

kind_of(Name) ->
    case [K || C <- [env_open, db_open, fold, fold_uint64, env_copy, cursor_delete], {N, K} <- table(C), N =:= Name] of
        [Kind | _] -> Kind;
        [] -> none
    end.

fmt(Format, Args) ->
    lists:flatten(io_lib:format(Format, Args)).
