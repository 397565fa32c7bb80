%% @doc The handles of databases with an encoding of their keys or values,
%% and of cursors and iterators on them: a term that wraps the plain
%% handle. Every function here takes any handle; a plain one, and what the
%% plain calls answer for it, pass through unchanged, so that each function
%% of {@link vonak} is written once for both.
%%
%% `At', where a function takes it, is `{Name, Args, Position}' of the
%% calling function of `vonak': a key its encoding cannot take raises that
%% function's badarg (bad_arg/2).
-module(vonak_coded).

-include("vonak_limits.hrl").

-export([new/3, plain/1, key/3, keys/3, value/2, move/3, prefix/3, fits/3,
         value_answer/2, many_answer/2, entry_answer/2, list_answer/2, wrap/2,
         read_answer/2, iterator_options/2, batch/3, range/3, bad_arg/2, encode_key/2, decode_key/1]).
-export_type([handle/0, at/0]).

%% A handle of a database with an encoding, or a cursor or iterator on one:
%% the plain handle, and how keys and values are encoded.
-record(vonak_coded, {handle :: reference(), key :: vonak:key_encoding(), value :: vonak:value_encoding()}).

-opaque handle() :: #vonak_coded{}.
-type at() :: {atom(), list(), pos_integer()}.

%% Values of a database of term values: one term, one encoding, whatever
%% the VM's default external format, so that put_if/4 compares bytes.
-define(VALUE_OPTS, [{minor_version, 2}, deterministic]).

%% @doc The handle of the database Dbi opened with these encodings: the plain
%% one when both are binary.
-spec new(reference(), vonak:key_encoding(), vonak:value_encoding()) -> reference() | handle().
new(Dbi, binary, binary) -> Dbi;
new(Dbi, Key, Value) -> #vonak_coded{handle = Dbi, key = Key, value = Value}.

%% @doc The plain handle of a handle with or without an encoding.
-spec plain(term()) -> term().
plain(#vonak_coded{handle = H}) -> H;
plain(H) -> H.

%% @doc Key as the database of C stores it.
-spec key(term(), term(), at()) -> term().
key(#vonak_coded{key = term}, Key, At) ->
    try vonak:nif_key_encode(Key, exact)
    catch error:badarg ->
        try vonak_key:encode(Key)
        catch error:{unsupported_key, _} -> bad_arg(At, {bad_key, {term, Key}})
        end
    end;
key(#vonak_coded{key = uint64}, Key, _) when is_integer(Key), Key >= 0, Key =< ?MAX_UINT64 ->
    <<Key:64>>;
key(#vonak_coded{key = uint64}, Key, At) ->
    bad_arg(At, {bad_key, {uint64, Key}});
key(_, Key, _) ->
    Key.

%% @doc A list of keys; anything else is left for the native call to refuse.
-spec keys(term(), term(), at()) -> term().
keys(#vonak_coded{} = C, Keys, At) when is_list(Keys) -> [key(C, K, At) || K <- Keys];
keys(_, Keys, _) -> Keys.

%% @doc Value as the database of C stores it.
-spec value(term(), term()) -> term().
value(#vonak_coded{value = term}, Value) -> term_to_binary(Value, ?VALUE_OPTS);
value(_, Value) -> Value.

%% @doc A cursor move with its key and value as the cursor's database stores them.
-spec move(term(), term(), at()) -> term().
move(#vonak_coded{} = C, {Tag, Key}, At) when Tag =:= set; Tag =:= set_range ->
    {Tag, key(C, Key, At)};
move(#vonak_coded{} = C, {Tag, Key, Value}, At) when Tag =:= get_both; Tag =:= get_both_range ->
    {Tag, key(C, Key, At), value(C, Value)};
move(_, Op, _) ->
    Op.

%% @doc The prefix of a delete_range: a pattern's in a database of term keys;
%% a database of uint64 keys takes none.
-spec prefix(term(), term(), at()) -> term().
prefix(#vonak_coded{key = term}, Pattern, _) -> vonak_key:prefix(Pattern);
prefix(#vonak_coded{key = uint64}, Prefix, At) -> bad_arg(At, {bad_key, {prefix, Prefix}});
prefix(_, Prefix, _) -> Prefix.

%% @doc Whether X is a key (or a value) that the database of the handle takes,
%% for the strict check of a cursor move.
-spec fits(key | value, term(), term()) -> boolean().
fits(key, _, #vonak_coded{key = term}) -> true;
fits(key, K, #vonak_coded{key = uint64}) -> is_integer(K) andalso K >= 0 andalso K =< ?MAX_UINT64;
fits(value, _, #vonak_coded{value = term}) -> true;
fits(_, X, _) -> is_binary(X).

%% --- answers ---------------------------------------------------------------------

%% @doc The answers of the plain calls, as the handle C answers them: a value,
%% a value with the transaction of update_get, the current value of a
%% put_if that did not match.
-spec value_answer(term(), term()) -> term().
value_answer(#vonak_coded{} = C, {ok, Value}) -> {ok, value_term(C, Value)};
value_answer(#vonak_coded{} = C, {ok, Value, Txn}) -> {ok, value_term(C, Value), Txn};
value_answer(#vonak_coded{} = C, {mismatch, Value}) -> {mismatch, value_term(C, Value)};
value_answer(_, Answer) -> Answer.

%% @doc The answer of a get_many: each value as the handle answers it.
-spec many_answer(term(), term()) -> term().
many_answer(#vonak_coded{} = C, Answers) when is_list(Answers) -> [value_answer(C, A) || A <- Answers];
many_answer(_, Answer) -> Answer.

%% @doc An entry `{ok, Key, Value}' as the handle answers it.
-spec entry_answer(term(), term()) -> term().
entry_answer(#vonak_coded{} = C, {ok, Key, Value}) -> {ok, key_term(C, Key), value_term(C, Value)};
entry_answer(_, Answer) -> Answer.

%% @doc A list of entries `{ok, [{Key, Value}]}' as the handle answers it.
-spec list_answer(term(), term()) -> term().
list_answer(#vonak_coded{} = C, {ok, Entries}) -> {ok, [{key_term(C, K), value_term(C, V)} || {K, V} <- Entries]};
list_answer(_, Answer) -> Answer.

%% @doc The options of a native iterator over Dbi: Opts, and the database's
%% encoding, so that the native reads answer its entries decoded
%% (read_answer/2).
-spec iterator_options(term(), list()) -> list().
iterator_options(#vonak_coded{key = K, value = V}, Opts) -> Opts ++ [{key, K}, {value, V}];
iterator_options(_, Opts) -> Opts.

%% @doc A handle made on a handle with an encoding carries it too.
-spec wrap(term(), term()) -> term().
wrap(#vonak_coded{} = C, {ok, Handle}) -> {ok, C#vonak_coded{handle = Handle}};
wrap(_, Answer) -> Answer.

%% @doc The answer of an iterator's read as the handle answers it. The
%% native read decodes the entries of a range opened with the handle's
%% encoding (range/3); where it declined to, it answers the stored bytes as
%% `{encoded, Entries}' or `{encoded, Key, Value}', decoded here.
-spec read_answer(term(), term()) -> term().
read_answer(C, {encoded, Entries}) -> {ok, [{key_term(C, K), value_term(C, V)} || {K, V} <- Entries]};
read_answer(C, {encoded, Key, Value}) -> {ok, key_term(C, Key), value_term(C, Value)};
read_answer(_, Answer) -> Answer.

key_term(#vonak_coded{key = term}, Bin) -> decode_key(Bin);
key_term(#vonak_coded{key = uint64}, <<Key:64>>) -> Key;
key_term(#vonak_coded{key = binary}, Bin) -> Bin.

value_term(#vonak_coded{value = term}, Bin) -> binary_to_term(Bin);
value_term(#vonak_coded{value = binary}, Bin) -> Bin.

%% @doc vonak_key:encode/2, in native code where it takes the term.
-spec encode_key(term(), vonak_key:mode()) -> binary().
encode_key(Key, Mode) ->
    try vonak:nif_key_encode(Key, Mode)
    catch error:badarg -> vonak_key:encode(Key, Mode)
    end.

%% @doc vonak_key:decode/1, in native code where it takes the bytes.
-spec decode_key(binary()) -> term().
decode_key(Bin) ->
    try vonak:nif_key_decode(Bin)
    catch error:badarg -> vonak_key:decode(Bin)
    end.

%% --- batches and ranges ----------------------------------------------------------

%% @doc Calls Call with the batch Ops as the native functions take it. A batch
%% of plain handles goes as it is: only a batch the native call refused
%% is looked at for handles with an encoding, whose operations are then
%% put in their database's bytes (a list with none is refused as it was).
-spec batch(fun((term()) -> Result), term(), at()) -> Result.
batch(Call, Ops, At) ->
    try Call(Ops)
    catch
        error:badarg:Stack ->
            case coded_ops(Ops) of
                true -> Call(batch_bytes(Ops, At));
                false -> erlang:raise(error, badarg, Stack)
            end
    end.

coded_ops([Op | Rest]) when is_tuple(Op), tuple_size(Op) >= 2 ->
    is_record(element(2, Op), vonak_coded) orelse coded_ops(Rest);
coded_ops([_ | Rest]) -> coded_ops(Rest);
coded_ops(_) -> false.

%% An improper tail stays, for the native call to refuse.
batch_bytes([Op | Rest], At) -> [op_bytes(Op, At) | batch_bytes(Rest, At)];
batch_bytes(Tail, _) -> Tail.

op_bytes({put, #vonak_coded{handle = D} = C, K, V}, At) ->
    {put, D, key(C, K, At), value(C, V)};
op_bytes({put, #vonak_coded{handle = D} = C, K, V, Flags}, At) ->
    {put, D, key(C, K, At), value(C, V), Flags};
op_bytes({put_new, #vonak_coded{handle = D} = C, K, V}, At) ->
    {put_new, D, key(C, K, At), value(C, V)};
op_bytes({delete, #vonak_coded{handle = D} = C, K}, At) ->
    {delete, D, key(C, K, At)};
op_bytes({delete, #vonak_coded{handle = D} = C, K, V}, At) ->
    {delete, D, key(C, K, At), value(C, V)};
op_bytes({drop, #vonak_coded{handle = D}}, _) ->
    {drop, D};
op_bytes(Op, _) ->
    Op.

%% @doc The options of a range on Dbi, checked against the table of its keys
%% (a bad one raises badarg where At says), with their bounds as the
%% database stores its keys.
-spec range(term(), term(), at()) -> list().
range(Dbi, Options, At) ->
    Table = case Dbi of
                #vonak_coded{key = term} -> fold_terms;
                #vonak_coded{key = uint64} -> fold_uint64;
                _ -> fold
            end,
    case vonak_options:check(Table, Options) of
        {ok, Checked} when Table =:= fold -> Checked;
        {ok, Checked} -> [bound_bytes(Dbi, O, At) || O <- Checked];
        {bad, Cause} -> bad_arg(At, Cause)
    end.

bound_bytes(#vonak_coded{key = term}, {prefix, Pattern}, _) ->
    {prefix, vonak_key:prefix(Pattern)};
bound_bytes(C, {Tag, Key}, At) when Tag =:= start; Tag =:= start_after; Tag =:= stop ->
    {Tag, key(C, Key, At)};
bound_bytes(_, Option, _) ->
    Option.

%% @doc Raises the badarg of argument Position of the function Name of vonak
%% called with Args, with Cause: the frame at the top is that function's,
%% as if it had raised it, so that the shell and erl_error name it
%% (vonak:format_error/2).
-spec bad_arg(at(), term()) -> no_return().
bad_arg({Name, Args, Position}, Cause) ->
    {current_stacktrace, [_ | Below]} = process_info(self(), current_stacktrace),
    Info = [{error_info, #{module => vonak, cause => Cause, argument => Position}}],
    erlang:raise(error, badarg, [{vonak, Name, Args, Info} | Below]).
