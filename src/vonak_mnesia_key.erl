%% SCRATCH stand-in until the real key encoding lands; not ordered.
-module(vonak_mnesia_key).
-export([encode/2, decode/1, prefix/2, validate/2, max_key_size/0]).
-spec encode(term(), ordered | exact) -> binary().
encode(T, ordered) -> term_to_binary(norm(T), [deterministic]);
encode(T, exact) -> term_to_binary(T, [deterministic]).
norm(F) when is_float(F), F == trunc(F) -> trunc(F);
norm(T) when is_tuple(T) -> list_to_tuple([norm(X) || X <- tuple_to_list(T)]);
norm(T) -> T.
-spec decode(binary()) -> term().
decode(B) -> binary_to_term(B).
-spec prefix(term(), ordered | exact) -> binary().
prefix(_, _) -> <<>>.
-spec validate(term(), ordered | exact) -> ok | {error, term()}.
validate(T, M) -> case byte_size(encode(T, M)) =< 511 of true -> ok; false -> {error, key_too_long} end.
-spec max_key_size() -> 511.
max_key_size() -> 511.
