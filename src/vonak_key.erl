%% @doc Erlang terms as LMDB keys: an encoding whose byte order is the
%% order of the terms.
%%
%% LMDB compares keys with memcmp, a shorter key first when one is a
%% prefix of the other. The encodings made here compare that way exactly
%% as the terms compare in Erlang (numbers &lt; atoms &lt; references &lt;
%% funs &lt; ports &lt; pids &lt; tuples &lt; maps &lt; `[]' &lt; lists &lt;
%% bitstrings), and no encoding is a proper prefix of another: a key
%% followed by more bytes still sorts with its key, and the LMDB keys that
%% start with the encoding of `K' are those of `K'. So a database whose
%% keys are made by {@link encode/1} is a sorted map of terms: a cursor
%% walks it in term order, and {@link prefix/1} of a partly bound pattern
%% (`{user, '_'}') gives the range of keys that match it.
%%
%% Guarantees, for the encodings of any two terms `A' and `B' of one mode:
%% <ul>
%% <li>order: `A < B' exactly when the encoding of `A' sorts before that
%% of `B' (in `ordered' mode `A == B' exactly when the encodings are equal;
%% in `exact' mode `A =:= B' exactly when they are);</li>
%% <li>round trip: `decode(encode(A))' is `=:=' to `A' in `exact' mode,
%% and `==' to it in `ordered' mode;</li>
%% <li>prefixes: the encoding of every term that matches a pattern starts
%% with the pattern's {@link prefix/2};</li>
%% <li>stability: the layout below is the stored format; it changes only
%% with a new tag, so keys written by one version read back in the next.</li>
%% </ul>
%%
%% LMDB keys are at most {@link max_key_size/0} (511) bytes, so a term key
%% is too: an ASCII string key of up to about 160 characters, a binary of
%% up to 508 bytes, a tuple of a few atoms and integers. {@link validate/2}
%% tells before a write whether a term fits.
%%
%% Two modes:
%% <ul>
%% <li>`ordered': terms that compare equal with
%% `==' encode to the same bytes (`1' and `1.0', `{0}' and `{-0.0}' are one
%% key, as in an ets ordered_set) and terms that do not, to different
%% bytes. References, funs, ports and pids are refused (see
%% {@link validate/2}).</li>
%% <li>`exact' (the default): terms that differ under `=:='
%% encode differently (`1' and `1.0' are two keys; `0.0' and `-0.0' are
%% one, as `=:=' has them in OTP 25). The encoding is the `ordered' one
%% followed by one bit per number, set for a float, so the order is still
%% the term order; of two terms that are `==' but not `=:=' the one whose
%% first differing number is an integer sorts first. References, funs,
%% ports and pids are accepted and sort among themselves as the VM sorts
%% them; the node in them is its name and creation at the time of
%% encoding.</li>
%% </ul>
%% In both modes a map of more than {@link max_map_size/0} entries is
%% refused.
%%
%% Layout. A term starts with a tag byte; the tags ascend in term order.
%% A number is a sign and exponent tag, then its significand without the
%% leading one, seven bits to a byte, the low bit of each byte telling
%% whether another follows: `1' and `1.0' have the same value and so the
%% same bytes, and integers of any size compare exactly with floats.
%% Atoms, binaries and bitstrings are their bytes with a zero escaped as
%% `0,255' and ended by `0,1' (or, for a bitstring whose last byte is
%% partial, `0,0,Bits'). A tuple is its arity then its elements; a list is
%% one tag per cell, its head, then its tail as a term of its own, so an
%% improper tail sorts where Erlang puts it; a map is its size, its keys
%% in the order Erlang compares maps by (an exact order in which every
%% integer precedes every float), then its values in that order.
%% References, funs, ports and pids are the fields the VM compares them
%% by, in that order, then what it takes to rebuild them.
%%
%% Sizes: an integer below 256 takes at most 2 bytes, below 32768 at most
%% 3, a float at most 9; an atom or a binary its length plus 3 (and one
%% per zero byte in it); a tuple 2 bytes plus its elements; a list one byte
%% per element plus the elements plus one, so a string of ASCII characters
%% takes 3 bytes a character. `exact' adds a byte per eight numbers.
-module(vonak_key).

-compile([warn_missing_spec]).

-export([encode/1, encode/2, decode/1, prefix/1, prefix/2, validate/1, validate/2, validate/3,
         max_key_size/0, max_map_size/0, format_error/2]).

-export_type([mode/0, reason/0]).

-type mode() :: ordered | exact.
%% `exact' (the default) tells apart terms that differ under `=:=', as a
%% map's keys do; `ordered' makes terms that are `==' one key, as an ets
%% ordered_set does.

-type reason() :: {key_too_large, pos_integer()}
                | {unordered_type, reference | function | port | pid}
                | {map_too_large, non_neg_integer()}.
%% Why {@link validate/2} refuses a key.

%% LMDB's compile-time key limit (MDB_MAXKEYSIZE in Debian's build).
-define(MAX_KEY, 511).
%% Up to 32 entries a map is a flatmap in the VM. Few bigger maps fit in
%% 511 bytes anyway, and every encode sorts a map's keys, so a bigger map
%% is refused by its size, whatever its contents.
-define(MAX_MAP, 32).

%% Tags, ascending in term order. Negative numbers: a huge magnitude
%% (exponent 64 and up), then the exponents 63 down to 0 one tag each,
%% then magnitudes below one; zero; positive numbers the other way round.
-define(NEG_BIG, 16#08).
-define(NEG_INL, 16#09).  % 16#09..16#48: exponent 63 - (Tag - NEG_INL)
-define(NEG_FRAC, 16#49).
-define(ZERO, 16#4A).
-define(POS_FRAC, 16#4B).
-define(POS_INL, 16#4C).  % 16#4C..16#8B: exponent Tag - POS_INL
-define(POS_BIG, 16#8C).
%% Inside a map key every integer precedes every float: such a float is
%% this tag, then its number encoding.
-define(KEY_FLOAT, 16#8D).
-define(ATOM, 16#90).
-define(REF, 16#98).
-define(FUN, 16#A0).
-define(PORT, 16#A8).
-define(PID, 16#B0).
-define(TUPLE, 16#B8).
-define(MAP, 16#C0).
-define(NIL, 16#C8).
-define(LIST, 16#D0).
-define(BITS, 16#D8).

%% An argument of the wrong kind raises badarg in the function called,
%% with an error_info cause {Why, Term} naming it for format_error/2.
-define(BADARG(Args, Position, Why),
        erlang:error(badarg, Args, [{error_info, #{module => ?MODULE, argument => Position,
                                                   cause => {Why, lists:nth(Position, Args)}}}])).
-define(IS_MODE(Mode), (Mode =:= ordered orelse Mode =:= exact)).

%% Numbers outside map keys are compared by value (`ord'); map keys and
%% everything inside them exactly, integers before floats (`key').
-type imode() :: ord | key.
-type flags() :: none | [0 | 1].

%% @doc The largest encoding LMDB accepts as a key, in bytes.
-spec max_key_size() -> 511.
max_key_size() -> ?MAX_KEY.

%% @doc The largest map, in entries, accepted anywhere inside a key.
-spec max_map_size() -> 32.
max_map_size() -> ?MAX_MAP.

%% @doc The encoding of `Term' in `exact' mode.
-spec encode(term()) -> binary().
encode(Term) ->
    encode(Term, exact).

%% @doc The encoding of `Term' in `Mode'. Raises
%% `error({unsupported_key, Reason})' for a term that {@link validate/2}
%% refuses for its type or a map's size; the length is not checked here.
-spec encode(term(), mode()) -> binary().
encode(Term, Mode) when not ?IS_MODE(Mode) ->
    ?BADARG([Term, Mode], 2, bad_mode);
encode(Term, Mode) ->
    try encode_term(Term, Mode)
    catch throw:{refuse, Reason} -> erlang:error({unsupported_key, Reason}, [Term, Mode])
    end.

encode_term(Term, ordered) ->
    {Io, none} = enc(Term, ord, [], none),
    iolist_to_binary(Io);
encode_term(Term, exact) ->
    {Io, Flags} = enc(Term, ord, [], []),
    iolist_to_binary([Io, flag_bytes(Flags)]).

%% @doc `ok' if `Term' can be stored as a key in `exact' mode, or why not.
-spec validate(term()) -> ok | {error, reason()}.
validate(Term) ->
    validate(Term, exact).

%% @doc `ok' if `Term' can be stored as a key in `Mode', or why not:
%% <ul>
%% <li>`{key_too_large, Bytes}': the encoding is longer than
%% {@link max_key_size/0} bytes;</li>
%% <li>`{unordered_type, Type}' (`ordered' only): a reference, fun, port
%% or pid anywhere in the term. The VM orders the references, ports and
%% pids of its own node by the node's current name, which changes when the
%% node becomes distributed or restarts under another name, so an ordered
%% database holding them would be out of order afterwards; funs order by
%% details of the code that made them;</li>
%% <li>`{map_too_large, Size}': a map of more than {@link max_map_size/0}
%% entries anywhere in the term.</li>
%% </ul>
-spec validate(term(), mode()) -> ok | {error, reason()}.
validate(Term, Mode) when not ?IS_MODE(Mode) ->
    ?BADARG([Term, Mode], 2, bad_mode);
validate(Term, Mode) ->
    validate(Term, Mode, ?MAX_KEY).

%% @doc {@link validate/2} with a limit of `MaxBytes' on the encoding, for
%% a caller that stores more bytes after the key in the same LMDB key (a
%% bag's object hash).
-spec validate(term(), mode(), pos_integer()) -> ok | {error, reason()}.
validate(Term, Mode, MaxBytes) when not ?IS_MODE(Mode) ->
    ?BADARG([Term, Mode, MaxBytes], 2, bad_mode);
validate(Term, Mode, MaxBytes) when not is_integer(MaxBytes); MaxBytes =< 0 ->
    ?BADARG([Term, Mode, MaxBytes], 3, bad_limit);
validate(Term, Mode, MaxBytes) ->
    try encode_term(Term, Mode) of
        Bin when byte_size(Bin) > MaxBytes -> {error, {key_too_large, byte_size(Bin)}};
        _ -> ok
    catch throw:{refuse, Reason} -> {error, Reason}
    end.

%% @doc The term of an encoding made by {@link encode/2}. An `exact'
%% encoding gives back a term `=:=' to the one encoded. An `ordered' one
%% gives a term `==' to it in which every number of integral value is an
%% integer and every other a float (`1.0' comes back as `1', and
%% `1.0e300' as an integer of 997 bits), except in map keys, which are
%% exact: where the key as written matters (an answer to `first/1' or
%% `next/2'), read it from the stored record instead. A local fun comes
%% back with the pid `<0.0.0>' as its creator, which `=:=' does not look
%% at. Raises `badarg' for bytes that no encoding gives, and for a term
%% that is not a binary.
-spec decode(binary()) -> term().
decode(Bin) when is_binary(Bin) ->
    try decode_bin(Bin)
    catch error:_ -> ?BADARG([Bin], 1, bad_encoding)
    end;
decode(Other) ->
    ?BADARG([Other], 1, not_a_binary).

%% A first pass decodes integral numbers as integers; only when a flag
%% says float does a second pass apply the flags.
decode_bin(Bin) ->
    case dec(Bin, ord, {0, 0}) of
        {Term, <<>>, _} -> Term;
        {Term, Flags, {N, Fracs}} when N > 0, byte_size(Flags) =:= (N + 7) div 8 ->
            Pad = byte_size(Flags) * 8 - N,
            <<Bits:N/bits, 0:Pad>> = Flags,
            case Bits of
                <<0:N>> when Fracs =:= 0 -> Term;
                _ ->
                    {Term1, Flags, {N, <<>>}} = dec(Bin, ord, {0, Bits}),
                    Term1
            end
    end.

%% @doc {@link prefix/2} in `exact' mode.
-spec prefix(term()) -> binary().
prefix(Pattern) ->
    prefix(Pattern, exact).

%% @doc The bytes that the encoding of every key matching the match
%% pattern `Pattern' starts with: the encoding of the pattern up to its
%% first variable (`` '_' '' or `` '$N' ''). A map in a pattern matches maps
%% with more keys as well, so it ends the prefix after its tag; so does a
%% part that `Mode' refuses, which no stored key holds. A pattern without
%% variables or maps gives its whole encoding: in `exact' mode the key of
%% the one term `=:=' to it, as matching has it. Up to a first variable,
%% numbers give the same bytes for `1' and `1.0', so the prefix of a
%% pattern with variables holds for both in either mode.
-spec prefix(term(), mode()) -> binary().
prefix(Pattern, Mode) when not ?IS_MODE(Mode) ->
    ?BADARG([Pattern, Mode], 2, bad_mode);
prefix(Pattern, Mode) ->
    case pre(Pattern, flags(Mode), []) of
        {stop, Io} -> iolist_to_binary(Io);
        {whole, Io, none} -> iolist_to_binary(Io);
        {whole, Io, Flags} -> iolist_to_binary([Io, flag_bytes(Flags)])
    end.

%% @doc Describes the `badarg' of a call of this module for the shell and
%% for `erl_error': the argument's position mapped to what is wrong with it.
-spec format_error(term(), erlang:stacktrace()) -> #{pos_integer() => unicode:chardata()}.
format_error(_Reason, [{?MODULE, _, _, Info} | _]) ->
    case proplists:get_value(error_info, Info) of
        #{cause := {Why, Term}, argument := Position} -> #{Position => describe(Why, Term)};
        _ -> #{}
    end;
format_error(_Reason, _Stack) ->
    #{}.

describe(bad_mode, Term) ->
    io_lib:format("~0tp: a mode is ordered or exact", [Term]);
describe(bad_limit, Term) ->
    io_lib:format("~0tp: a limit is a positive integer of bytes", [Term]);
describe(not_a_binary, Term) ->
    io_lib:format("~0tp: an encoded key is a binary", [Term]);
describe(bad_encoding, Term) ->
    io_lib:format("~0tp: bytes that no encoding of a term gives", [Term]).

%%% Encoding

flags(ordered) -> none;
flags(exact) -> [].

%% Flags is `none' in ordered mode (no flags, and references, funs, ports
%% and pids refused) or the flags so far, last first, in exact mode.
-spec enc(term(), imode(), iodata(), flags()) -> {iodata(), flags()}.
enc(I, Mode, Acc, Fl) when is_integer(I) ->
    {int(I, Acc), flag(Mode, 0, Fl)};
enc(F, ord, Acc, Fl) when is_float(F) ->
    {float(F, Acc), flag(ord, 1, Fl)};
enc(F, key, Acc, Fl) when is_float(F) ->
    {float(F, [Acc, ?KEY_FLOAT]), Fl};
enc(A, _, Acc, Fl) when is_atom(A) ->
    {atom(A, [Acc, ?ATOM]), Fl};
enc(T, Mode, Acc, Fl) when is_tuple(T) ->
    elements(T, 1, tuple_size(T), Mode, uvar(tuple_size(T), [Acc, ?TUPLE]), Fl);
enc([], _, Acc, Fl) ->
    {[Acc, ?NIL], Fl};
enc([H | T], Mode, Acc, Fl) ->
    {Acc1, Fl1} = enc(H, Mode, [Acc, ?LIST], Fl),
    enc(T, Mode, Acc1, Fl1);
enc(B, _, Acc, Fl) when is_bitstring(B) ->
    {bits(B, [Acc, ?BITS]), Fl};
enc(M, Mode, Acc, Fl) when is_map(M) ->
    map(M, Mode, Acc, Fl);
enc(Other, Mode, Acc, Fl) ->
    opaque(Other, Mode, Acc, Fl).

flag(ord, B, Fl) when is_list(Fl) -> [B | Fl];
flag(_, _, Fl) -> Fl.

%% One bit per number in the order of the encoding, 1 for a float, padded
%% with zeros to whole bytes. The list holds the last flag first, which
%% goes just above the padding.
flag_bytes([]) -> <<>>;
flag_bytes([0]) -> <<0>>;
flag_bytes([1]) -> <<128>>;
flag_bytes(Rev) ->
    N = length(Rev),
    Pad = (8 - N rem 8) rem 8,
    <<(flag_value(Rev, 0, Pad)):(N + Pad)>>.

flag_value([], V, _) -> V;
flag_value([0 | T], V, Shift) -> flag_value(T, V, Shift + 1);
flag_value([1 | T], V, Shift) -> flag_value(T, V bor (1 bsl Shift), Shift + 1).

elements(_, I, N, _, Acc, Fl) when I > N -> {Acc, Fl};
elements(T, I, N, Mode, Acc, Fl) ->
    {Acc1, Fl1} = enc(element(I, T), Mode, Acc, Fl),
    elements(T, I + 1, N, Mode, Acc1, Fl1).

map(M, _, _, _) when map_size(M) > ?MAX_MAP ->
    throw({refuse, {map_too_large, map_size(M)}});
map(M, Mode, Acc, Fl) ->
    %% The key encodings are in the key order, so sorting them sorts the keys.
    Pairs = lists:sort(maps:fold(fun(K, V, L) -> [{key_bin(K, Fl), V} | L] end, [], M)),
    Keys = [K || {K, _} <- Pairs],
    Acc1 = [uvar(map_size(M), [Acc, ?MAP]) | Keys],
    lists:foldl(fun({_, V}, {A, F}) -> enc(V, Mode, A, F) end, {Acc1, Fl}, Pairs).

key_bin(K, Fl) ->
    {Io, _} = enc(K, key, [], Fl),
    iolist_to_binary(Io).

%% Integers and floats become a sign, a binary exponent E and the bits M
%% after the leading one (L of them, without trailing zeros): the value is
%% 2^E * (1 + M / 2^L).
int(0, Acc) -> [Acc, ?ZERO];
int(I, Acc) when I > 0, I < 256 ->
    %% the one-byte significand of the general case, without its steps
    E = bl8(I) - 1,
    [Acc, ?POS_INL + E, (I - (1 bsl E)) bsl (8 - E)];
int(I, Acc) ->
    A = abs(I),
    E = bit_length(A) - 1,
    {M, L} = strip(A - (1 bsl E), E),
    number(sign(I), E, M, L, Acc).

float(F, Acc) ->
    case <<F/float>> of
        <<_:1, 0:11, 0:52>> -> [Acc, ?ZERO];
        <<S:1, 0:11, Frac:52>> ->
            %% subnormal: the leading one is the top set bit of the fraction
            P = bit_length(Frac) - 1,
            {M, L} = strip(Frac - (1 bsl P), P),
            number(sign_bit(S), P - 1074, M, L, Acc);
        <<S:1, BE:11, Frac:52>> ->
            {M, L} = strip(Frac, 52),
            number(sign_bit(S), BE - 1023, M, L, Acc)
    end.

sign(I) when I < 0 -> neg;
sign(_) -> pos.

sign_bit(1) -> neg;
sign_bit(0) -> pos.

strip(0, _) -> {0, 0};
strip(M, L) ->
    Tz = bit_length(M band -M) - 1,
    {M bsr Tz, L - Tz}.

bit_length(N) when N < 16#100 -> bl8(N);
bit_length(N) when N < 16#10000 -> 8 + bl8(N bsr 8);
bit_length(N) when N < 16#1000000 -> 16 + bl8(N bsr 16);
bit_length(N) when N < 16#100000000 -> 24 + bl8(N bsr 24);
bit_length(N) ->
    <<Top, _/binary>> = Bytes = binary:encode_unsigned(N),
    8 * (byte_size(Bytes) - 1) + bl8(Top).

bl8(N) when N >= 16#10 -> 4 + bl4(N bsr 4);
bl8(N) -> bl4(N).

bl4(N) when N >= 4 -> 2 + bl2(N bsr 2);
bl4(N) -> bl2(N).

bl2(N) when N >= 2 -> 2;
bl2(N) -> N.

%% Negative numbers are the positive layout complemented, so that a
%% larger magnitude sorts lower.
number(pos, E, M, L, Acc) when E >= 0, E < 64 ->
    mantissa(M, L, 0, [Acc, ?POS_INL + E]);
number(pos, E, M, L, Acc) when E >= 64 ->
    mantissa(M, L, 0, uvar(E - 64, [Acc, ?POS_BIG], 0));
number(pos, E, M, L, Acc) ->
    mantissa(M, L, 0, uvar(-E - 1, [Acc, ?POS_FRAC], 255));
number(neg, E, M, L, Acc) when E >= 0, E < 64 ->
    mantissa(M, L, 255, [Acc, ?NEG_INL + 63 - E]);
number(neg, E, M, L, Acc) when E >= 64 ->
    mantissa(M, L, 255, uvar(E - 64, [Acc, ?NEG_BIG], 255));
number(neg, E, M, L, Acc) ->
    mantissa(M, L, 255, uvar(-E - 1, [Acc, ?NEG_FRAC], 0)).

%% Seven bits to a byte, the low bit set when another byte follows; an
%% empty significand is one zero byte. Xor is 255 to complement.
mantissa(_, 0, Xor, Acc) -> [Acc, Xor];
mantissa(M, L, Xor, Acc) when L =< 7 -> [Acc, (M bsl (8 - L)) bxor Xor];
mantissa(M, L, Xor, Acc) ->
    G = (L + 6) div 7,
    groups(M bsl (7 * G - L), G - 1, Xor, Acc).

%% Group I counts down to 0, the last.
groups(P, 0, Xor, Acc) -> [Acc, ((P band 127) bsl 1) bxor Xor];
groups(P, I, Xor, Acc) ->
    groups(P, I - 1, Xor, [Acc, ((((P bsr (7 * I)) band 127) bsl 1) + 1) bxor Xor]).

%% An unsigned integer whose bytes sort as the integer: below 128 one
%% byte, otherwise 128 + its length in bytes, then its bytes.
uvar(V, Acc) -> uvar(V, Acc, 0).

uvar(V, Acc, Xor) when V < 128 -> [Acc, V bxor Xor];
uvar(V, Acc, Xor) ->
    Bytes = binary:encode_unsigned(V),
    xor_append(<<(128 + byte_size(Bytes)), Bytes/binary>>, Xor, Acc).

xor_append(Bin, 0, Acc) -> [Acc, Bin];
xor_append(Bin, 255, Acc) -> [Acc, << <<(B bxor 255)>> || <<B>> <= Bin >>].

atom(A, Acc) ->
    [escape(atom_to_binary(A, utf8), Acc), 0, 1].

%% A bitstring's last partial byte is padded with zeros and followed by
%% 0,0,Bits, which sorts below both the end of a longer bitstring
%% (0,1) and any byte after it, as the shorter of two such bitstrings must.
bits(B, Acc) when is_binary(B) ->
    [escape(B, Acc), 0, 1];
bits(B, Acc) ->
    K = bit_size(B) rem 8,
    Full = bit_size(B) div 8,
    <<Bytes:Full/binary, T:K>> = B,
    [escape(<<Bytes/binary, (T bsl (8 - K))>>, Acc), 0, 0, K].

escape(Bin, Acc) ->
    case has_zero(Bin) of
        false -> [Acc, Bin];
        true -> [Acc, binary:replace(Bin, <<0>>, <<0, 255>>, [global])]
    end.

%% binary:match/2 compiles its pattern on every call, which costs more
%% than a scan of a short binary.
has_zero(Bin) when byte_size(Bin) < 32 -> has_zero_scan(Bin);
has_zero(Bin) -> binary:match(Bin, <<0>>) =/= nomatch.

has_zero_scan(<<0, _/binary>>) -> true;
has_zero_scan(<<_, R/binary>>) -> has_zero_scan(R);
has_zero_scan(<<>>) -> false.

%% The offset of the first zero byte (there is one in a valid encoding).
zero_at(<<0, _/binary>>, P) -> P;
zero_at(<<_, R/binary>>, P) when byte_size(R) < 64 -> zero_at(R, P + 1);
zero_at(Bin, P) ->
    {Q, 1} = binary:match(Bin, <<0>>),
    P + Q.

%% References, funs, ports and pids, in the order the VM gives them. The
%% fields come from their external format; the node is its name and
%% creation.
opaque(R, _, _, none) when is_reference(R) -> throw({refuse, {unordered_type, reference}});
opaque(F, _, _, none) when is_function(F) -> throw({refuse, {unordered_type, function}});
opaque(P, _, _, none) when is_port(P) -> throw({refuse, {unordered_type, port}});
opaque(P, _, _, none) when is_pid(P) -> throw({refuse, {unordered_type, pid}});
opaque(R, _, Acc, Fl) when is_reference(R) ->
    <<131, 90, Len:16, Rest/binary>> = term_to_binary(R),
    {Node, Creation, Words} = node_ext(Rest),
    %% The VM ignores high zero words when it compares references.
    Ws = strip_zero_words(lists:reverse([W || <<W:32>> <= binary:part(Words, 0, 4 * Len)])),
    {[node_bin(Node, Creation, [Acc, ?REF]), length(Ws), << <<W:32>> || W <- Ws >>], Fl};
opaque(P, _, Acc, Fl) when is_port(P) ->
    {Node, Creation, Id} =
        case term_to_binary(P) of
            <<131, 89, Rest/binary>> ->
                {N, Rest1} = atom_ext(Rest),
                <<I:32, C:32>> = Rest1,
                {N, C, I};
            <<131, 120, Rest/binary>> ->
                {N, Rest1} = atom_ext(Rest),
                <<I:64, C:32>> = Rest1,
                {N, C, I}
        end,
    {[node_bin(Node, Creation, [Acc, ?PORT]), <<Id:64>>], Fl};
opaque(P, _, Acc, Fl) when is_pid(P) ->
    <<131, 88, Rest/binary>> = term_to_binary(P),
    {Node, <<Num:32, Serial:32, Creation:32>>} = atom_ext(Rest),
    {node_bin(Node, Creation, [Acc, ?PID, <<Serial:32, Num:32>>]), Fl};
opaque(F, Mode, Acc, Fl) when is_function(F) ->
    case erlang:fun_info(F, type) of
        {type, external} ->
            {module, M} = erlang:fun_info(F, module),
            {name, N} = erlang:fun_info(F, name),
            {arity, A} = erlang:fun_info(F, arity),
            {uvar(A, atom(N, [atom(M, [Acc, ?FUN, 1, ?ATOM]), ?ATOM])), Fl};
        {type, local} ->
            %% The VM compares module, index, old uniq and environment;
            %% the creator pid is left out since it is not compared.
            Info = maps:from_list(erlang:fun_info(F)),
            #{module := M, new_index := NewIx, uniq := OldUniq, env := Env,
              new_uniq := NewUniq, index := OldIx, arity := A} = Info,
            Acc1 = uvar(length(Env), int(OldUniq, int(NewIx, atom(M, [Acc, ?FUN, 0, ?ATOM])))),
            {Acc2, Fl1} = lists:foldl(fun(V, {Ac, Fa}) -> enc(V, Mode, Ac, Fa) end, {Acc1, Fl}, Env),
            {uvar(A, int(OldIx, [Acc2, NewUniq])), Fl1}
    end.

strip_zero_words([0 | Ws]) when Ws =/= [] -> strip_zero_words(Ws);
strip_zero_words(Ws) -> Ws.

node_bin(Node, Creation, Acc) ->
    [escape(Node, Acc), 0, 1, <<Creation:32>>].

%% A node name in the external format: {Utf8Name, Rest}.
atom_ext(<<100, L:16, N:L/binary, R/binary>>) -> {latin1_to_utf8(N), R};
atom_ext(<<115, L, N:L/binary, R/binary>>) -> {latin1_to_utf8(N), R};
atom_ext(<<118, L:16, N:L/binary, R/binary>>) -> {N, R};
atom_ext(<<119, L, N:L/binary, R/binary>>) -> {N, R}.

latin1_to_utf8(N) -> unicode:characters_to_binary(N, latin1, utf8).

node_ext(Bin) ->
    {Node, <<Creation:32, Words/binary>>} = atom_ext(Bin),
    {Node, Creation, Words}.

%%% Decoding

%% dec(Bin, Mode, {NumbersSeen, Flags}) -> {Term, Rest, State}. Flags is
%% the count of non-integral numbers seen on a first pass (integral ones
%% come back as integers), or the remaining bits of an exact encoding, one
%% per number.
dec(<<T, R/binary>>, Mode, St) when T >= ?NEG_BIG, T =< ?POS_BIG ->
    {V, R1} = dec_number(T, R),
    {Term, St1} = number_term(V, Mode, St),
    {Term, R1, St1};
dec(<<?KEY_FLOAT, T, R/binary>>, key, St) ->
    {V, R1} = dec_number(T, R),
    {to_float(V), R1, St};
dec(<<?ATOM, R/binary>>, _, St) ->
    {Bytes, R1} = unescape(R),
    {binary_to_atom(Bytes, utf8), R1, St};
dec(<<?TUPLE, R/binary>>, Mode, St) ->
    {N, R1} = dec_uvar(R, 0),
    dec_elements(N, R1, Mode, St, []);
dec(<<?NIL, R/binary>>, _, St) ->
    {[], R, St};
dec(<<?LIST, _/binary>> = Bin, Mode, St) ->
    dec_list(Bin, Mode, St, []);
dec(<<?BITS, R/binary>>, _, St) ->
    {Bits, R1} = unescape(R),
    {Bits, R1, St};
dec(<<?MAP, R/binary>>, Mode, St) ->
    {N, R1} = dec_uvar(R, 0),
    {Keys, R2, St1} = dec_seq(N, R1, key, St, []),
    {Vals, R3, St2} = dec_seq(N, R2, Mode, St1, []),
    {maps:from_list(lists:zip(Keys, Vals)), R3, St2};
dec(<<?REF, R/binary>>, _, St) ->
    {NodeExt, <<N, R1/binary>>} = dec_node(R),
    <<WordsHighFirst:(4 * N)/binary, R2/binary>> = R1,
    Ws = lists:reverse([W || <<W:32>> <= WordsHighFirst]),
    Ws3 = Ws ++ lists:duplicate(max(0, 3 - N), 0),
    Ext = <<131, 90, (length(Ws3)):16, NodeExt/binary, << <<W:32>> || W <- Ws3 >>/binary>>,
    {binary_to_term(Ext), R2, St};
dec(<<?PORT, R/binary>>, _, St) ->
    {NodeExt, <<Id:64, R1/binary>>} = dec_node(R),
    <<Name:(byte_size(NodeExt) - 4)/binary, Creation:32>> = NodeExt,
    {binary_to_term(<<131, 120, Name/binary, Id:64, Creation:32>>), R1, St};
dec(<<?PID, Serial:32, Num:32, R/binary>>, _, St) ->
    {NodeExt, R1} = dec_node(R),
    <<Name:(byte_size(NodeExt) - 4)/binary, Creation:32>> = NodeExt,
    {binary_to_term(<<131, 88, Name/binary, Num:32, Serial:32, Creation:32>>), R1, St};
dec(<<?FUN, 1, ?ATOM, R/binary>>, _, St) ->
    {M, <<?ATOM, R1/binary>>} = unescape(R),
    {F, R2} = unescape(R1),
    {A, R3} = dec_uvar(R2, 0),
    {erlang:make_fun(binary_to_atom(M, utf8), binary_to_atom(F, utf8), A), R3, St};
dec(<<?FUN, 0, ?ATOM, R/binary>>, Mode, St) ->
    {M, R1} = unescape(R),
    {NewIx, R2} = dec_int(R1),
    {OldUniq, R3} = dec_int(R2),
    {NumFree, R4} = dec_uvar(R3, 0),
    {Env, <<NewUniq:16/binary, R5/binary>>, St1} = dec_seq(NumFree, R4, Mode, St, []),
    {OldIx, R6} = dec_int(R5),
    {Arity, R7} = dec_uvar(R6, 0),
    Ext = fun_ext(binary_to_atom(M, utf8), NewIx, OldUniq, Env, NewUniq, OldIx, Arity),
    {binary_to_term(Ext), R7, St1}.

dec_int(<<T, R/binary>>) ->
    {{int, I}, R1} = dec_number(T, R),
    {I, R1}.

dec_elements(0, R, _, St, Acc) -> {list_to_tuple(lists:reverse(Acc)), R, St};
dec_elements(N, R, Mode, St, Acc) ->
    {T, R1, St1} = dec(R, Mode, St),
    dec_elements(N - 1, R1, Mode, St1, [T | Acc]).

dec_seq(0, R, _, St, Acc) -> {lists:reverse(Acc), R, St};
dec_seq(N, R, Mode, St, Acc) ->
    {T, R1, St1} = dec(R, Mode, St),
    dec_seq(N - 1, R1, Mode, St1, [T | Acc]).

%% Cells in a loop; the tail, once not a cell, is a term of its own.
dec_list(<<?LIST, R/binary>>, Mode, St, Heads) ->
    {H, R1, St1} = dec(R, Mode, St),
    dec_list(R1, Mode, St1, [H | Heads]);
dec_list(Bin, Mode, St, Heads) ->
    {Tail, R, St1} = dec(Bin, Mode, St),
    {lists:foldl(fun(H, T) -> [H | T] end, Tail, Heads), R, St1}.

%% A node name and creation, as the external format's atom followed by
%% the 32-bit creation.
dec_node(R) ->
    {Name, <<Creation:32, R1/binary>>} = unescape(R),
    {<<118, (byte_size(Name)):16, Name/binary, Creation:32>>, R1}.

fun_ext(M, NewIx, OldUniq, Env, NewUniq, OldIx, Arity) ->
    Ext = fun(T) -> <<131, B/binary>> = term_to_binary(T), B end,
    Body = <<Arity, NewUniq/binary, NewIx:32, (length(Env)):32, (Ext(M))/binary,
             (Ext(OldIx))/binary, (Ext(OldUniq))/binary, (Ext(list_to_pid("<0.0.0>")))/binary,
             << <<(Ext(V))/binary>> || V <- Env >>/binary>>,
    <<131, 112, (byte_size(Body) + 4):32, Body/binary>>.

%% Integers in map keys carry no flag; their floats have a tag of their own.
number_term({int, I}, key, St) -> {I, St};
number_term({int, I}, ord, {N, Fracs}) when is_integer(Fracs) -> {I, {N + 1, Fracs}};
number_term({frac, _} = V, ord, {N, Fracs}) when is_integer(Fracs) -> {to_float(V), {N + 1, Fracs + 1}};
number_term({int, I}, ord, {N, <<0:1, Rest/bits>>}) -> {I, {N + 1, Rest}};
number_term(V, ord, {N, <<1:1, Rest/bits>>}) -> {to_float(V), {N + 1, Rest}}.

%% {int, Integer} for an integral value, {frac, {Sign, E, M, L}} otherwise.
dec_number(?ZERO, R) -> {{int, 0}, R};
dec_number(T, R) when T >= ?POS_INL, T < ?POS_INL + 64 -> value(pos, T - ?POS_INL, R, 0);
dec_number(?POS_BIG, R) -> {E, R1} = dec_uvar(R, 0), value(pos, E + 64, R1, 0);
dec_number(?POS_FRAC, R) -> {E, R1} = dec_uvar(R, 255), value(pos, -E - 1, R1, 0);
dec_number(T, R) when T >= ?NEG_INL, T < ?NEG_INL + 64 -> value(neg, 63 - (T - ?NEG_INL), R, 255);
dec_number(?NEG_BIG, R) -> {E, R1} = dec_uvar(R, 255), value(neg, E + 64, R1, 255);
dec_number(?NEG_FRAC, R) -> {E, R1} = dec_uvar(R, 0), value(neg, -E - 1, R1, 255).

value(S, E, R, Xor) ->
    {M, L, R1} = dec_mantissa(R, Xor, 0, 0),
    Sig = (1 bsl L) bor M,
    V = case E >= L of
            true when S =:= pos -> {int, Sig bsl (E - L)};
            true -> {int, -(Sig bsl (E - L))};
            false -> {frac, {S, E, M, L}}
        end,
    {V, R1}.

dec_mantissa(<<B0, R/binary>>, Xor, Acc, Bits) ->
    B = B0 bxor Xor,
    Acc1 = (Acc bsl 7) bor (B bsr 1),
    case B band 1 of
        1 -> dec_mantissa(R, Xor, Acc1, Bits + 7);
        0 when Acc1 =:= 0, Bits =:= 0 -> {0, 0, R};
        0 when Acc1 =/= 0 ->
            {M, L} = strip(Acc1, Bits + 7),
            {M, L, R}
    end.

to_float({int, I}) ->
    %% Only the integral values of floats reach here: exact. (Not checked
    %% with trunc/1, which in OTP 25 gives -2^59 as a bignum, not =:= to I.)
    F = float(I),
    true = F == I,
    F;
to_float({frac, {S, E, M, L}}) when L =< 52 ->
    SB = case S of pos -> 0; neg -> 1 end,
    if
        E >= -1022 ->
            <<F/float>> = <<SB:1, (E + 1023):11, (M bsl (52 - L)):52>>,
            F;
        true ->
            Shift = -1022 - E,
            Sig = ((1 bsl L) bor M) bsl (52 - L),
            0 = Sig band ((1 bsl Shift) - 1),
            <<F/float>> = <<SB:1, 0:11, (Sig bsr Shift):52>>,
            F
    end.

dec_uvar(<<B0, R/binary>>, Xor) ->
    case B0 bxor Xor of
        B when B < 128 -> {B, R};
        B ->
            N = B - 128,
            <<Bytes0:N/binary, R1/binary>> = R,
            Bytes = << <<(X bxor Xor)>> || <<X>> <= Bytes0 >>,
            <<First, _/binary>> = Bytes,
            true = First =/= 0,
            {binary:decode_unsigned(Bytes), R1}
    end.

%% Bytes up to the end mark; a partial last byte keeps its top Bits bits.
unescape(Bin) -> unescape(Bin, []).

unescape(Bin, Acc) ->
    P = zero_at(Bin, 0),
    <<Chunk:P/binary, 0, R/binary>> = Bin,
    case R of
        <<255, R1/binary>> -> unescape(R1, [<<0>>, Chunk | Acc]);
        <<1, R1/binary>> -> {iolist_to_binary(lists:reverse(Acc, [Chunk])), R1};
        <<0, K, R1/binary>> when K >= 1, K =< 7 ->
            All = iolist_to_binary(lists:reverse(Acc, [Chunk])),
            Full = byte_size(All) - 1,
            <<Bytes:Full/binary, Last>> = All,
            0 = Last band (255 bsr K),
            {<<Bytes/binary, (Last bsr (8 - K)):K>>, R1}
    end.

%%% Prefixes of patterns

%% {whole, Bin, Flags} when the pattern is bound throughout (its ordered
%% encoding and flags), {stop, Bin} at the first part no key's encoding
%% is fixed by.
pre(V, _, Acc) when V =:= '_' -> {stop, Acc};
pre(A, Fl, Acc) when is_atom(A) ->
    case is_variable(A) of
        true -> {stop, Acc};
        false -> {whole, atom(A, [Acc, ?ATOM]), Fl}
    end;
pre(T, Fl, Acc) when is_tuple(T) ->
    pre_elements(T, 1, tuple_size(T), Fl, uvar(tuple_size(T), [Acc, ?TUPLE]));
pre([H | T], Fl, Acc) ->
    case pre(H, Fl, [Acc, ?LIST]) of
        {whole, Acc1, Fl1} -> pre(T, Fl1, Acc1);
        Stop -> Stop
    end;
pre(M, _, Acc) when is_map(M) -> {stop, [Acc, ?MAP]};
pre(Other, Fl, Acc) ->
    try enc(Other, ord, Acc, Fl) of
        {Acc1, Fl1} -> {whole, Acc1, Fl1}
    catch throw:{refuse, _} -> {stop, Acc}
    end.

pre_elements(_, I, N, Fl, Acc) when I > N -> {whole, Acc, Fl};
pre_elements(T, I, N, Fl, Acc) ->
    case pre(element(I, T), Fl, Acc) of
        {whole, Acc1, Fl1} -> pre_elements(T, I + 1, N, Fl1, Acc1);
        Stop -> Stop
    end.

is_variable(A) ->
    case atom_to_binary(A, utf8) of
        <<$$, Digits/binary>> when Digits =/= <<>> -> all_digits(Digits);
        _ -> false
    end.

all_digits(<<D, R/binary>>) when D >= $0, D =< $9 -> all_digits(R);
all_digits(R) -> R =:= <<>>.
