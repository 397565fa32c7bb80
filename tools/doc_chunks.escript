#!/usr/bin/env escript
%% -*- erlang -*-
%% Writes the EEP-48 doc chunks of src/*.erl into doc/chunks/ of the
%% application directory the build puts ebin/ in, where code:get_doc/1, the
%% shell's h/2 and IEx's h look. rebar3 runs it after compile, from the
%% application's source directory; Mix builds through rebar3 too.
%%
%% edoc's chunks are tidied for the shells (see tidy/1): every paragraph is
%% a `p', so that IEx and the erl shell break lines before a list and after
%% the last paragraph, and links become their text, since there is no page
%% for a shell to follow them to.
-mode(compile).
-define(LIMITS, "src/vonak_limits.hrl").
-include_lib("kernel/include/file.hrl").
-include_lib("kernel/include/eep48.hrl").

%% With `defs': prints the doc text of the bounds of src/vonak_limits.hrl
%% (see limit_defs/0), which rebar.config.script gives edoc for `make docs'.
main(["defs"]) ->
    io:format("~p.~n", [limit_defs()]);
main([]) ->
    Out = filename:join([out_dir(), "doc", "chunks"]),
    Srcs = filelib:wildcard("src/*.erl"),
    %% A chunk is made again when its source or this script changed.
    Stale = [S || S <- Srcs, older(chunk(Out, S), S) orelse older(chunk(Out, S), escript:script_name())
                                  orelse older(chunk(Out, S), ?LIMITS)],
    case {Stale, code:which(edoc)} of
        {[], _} ->
            ok;
        {_, non_existing} ->
            io:format(standard_error,
                      "doc chunks: edoc is not installed (Debian: erlang-edoc); "
                      "the shell will show no docs~n", []);
        _ ->
            ok = filelib:ensure_dir(filename:join(Out, "x")),
            Opts = [{doclet, edoc_doclet_chunks}, {layout, edoc_layout_chunks},
                    {dir, filename:dirname(Out)}, {preprocess, true}, {includes, ["include"]},
                    {def, limit_defs()}],
            try edoc:files(Stale, Opts) of
                ok -> lists:foreach(fun(S) -> tidy_chunk(chunk(Out, S)) end, Stale)
            catch
                C:R ->
                    io:format(standard_error, "doc chunks: edoc failed: ~p:~p~n", [C, R]),
                    halt(1)
            end
    end.

%% --- the bounds as doc text -------------------------------------------------

%% Each -define(NAME, Figure) of the header is the edoc macro `{@name}',
%% the figure as a doc writes it: bytes (a name ending in _BYTES) in KiB
%% or MiB where they divide, a mode in octal, any other number with its
%% thousands separated.
limit_defs() ->
    {ok, Bin} = file:read_file(?LIMITS),
    Defines = re:run(Bin, "^-define\\(([A-Z0-9_]+), *(.+)\\)\\.\\s*$",
                     [multiline, global, {capture, all_but_first, list}]),
    {match, Found} = Defines,
    [{list_to_atom(string:lowercase(Name)), figure_text(Name, figure(Expr))} || [Name, Expr] <- Found].

figure(Expr) ->
    {ok, Tokens, _} = erl_scan:string(Expr ++ "."),
    {ok, [Form]} = erl_parse:parse_exprs(Tokens),
    {value, N, _} = erl_eval:expr(Form, []),
    N.

figure_text(Name, N) ->
    case lists:suffix("_BYTES", Name) of
        true when N rem (1 bsl 20) =:= 0 -> integer_to_list(N bsr 20) ++ " MiB";
        true when N rem 1024 =:= 0 -> integer_to_list(N bsr 10) ++ " KiB";
        _ ->
            case lists:suffix("_MODE", Name) of
                true -> "8#" ++ integer_to_list(N, 8);
                false -> thousands(integer_to_list(N))
            end
    end.

thousands(Digits) when length(Digits) =< 3 -> Digits;
thousands(Digits) ->
    {Head, Tail} = lists:split(length(Digits) - 3, Digits),
    thousands(Head) ++ "," ++ Tail.

%% --- tidying -----------------------------------------------------------------

tidy_chunk(File) ->
    {ok, Bin} = file:read_file(File),
    Docs = #docs_v1{module_doc = ModDoc, docs = Entries} = binary_to_term(Bin),
    Tidy = Docs#docs_v1{module_doc = tidy_doc(ModDoc),
                        docs = [{Kind, Anno, Sig, tidy_doc(Doc), Meta}
                                || {Kind, Anno, Sig, Doc, Meta} <- Entries]},
    ok = file:write_file(File, term_to_binary(Tidy, [compressed])).

tidy_doc(#{} = ByLang) -> maps:map(fun(_Lang, Content) -> blocks(Content) end, ByLang);
tidy_doc(NoneOrHidden) -> NoneOrHidden.

%% edoc leaves the last paragraph of a doc as bare text beside the `p's
%% before it (and beside a list that follows it), and a doc of one
%% paragraph as bare text alone: IEx then glues a list's first bullet to
%% that text and ends without a newline. A doc is made a list of blocks,
%% each run of inline content a `p' of its own.
blocks(Content) ->
    paragraphs(lists:flatmap(fun unlink/1, as_list(Content)), []).

%% A list item or a description holds paragraphs only where it holds
%% blocks too; inline content alone is left as it is.
tidy(Content) ->
    Items = lists:flatmap(fun unlink/1, as_list(Content)),
    case lists:any(fun is_block/1, Items) of
        true -> paragraphs(Items, []);
        false -> Items
    end.

as_list(Content) when is_list(Content) -> Content;
as_list(Content) -> [Content].

paragraphs([], []) ->
    [];
paragraphs([], Run) ->
    paragraph(lists:reverse(Run));
paragraphs([Item | Rest], Run) ->
    case is_block(Item) of
        true -> paragraph(lists:reverse(Run)) ++ [block(Item) | paragraphs(Rest, [])];
        false -> paragraphs(Rest, [Item | Run])
    end.

paragraph(Run) ->
    case lists:all(fun blank/1, Run) of
        true -> [];
        false -> [{p, [], trim(Run)}]
    end.

block({Tag, Attrs, Content}) when Tag =:= p; Tag =:= pre -> {Tag, Attrs, lists:flatmap(fun unlink/1, Content)};
block({Tag, Attrs, Content}) -> {Tag, Attrs, [block_child(C) || C <- Content]}.

%% The items of a list and the parts of a description may hold paragraphs.
block_child({Tag, Attrs, Content}) when Tag =:= li; Tag =:= dd; Tag =:= dt ->
    {Tag, Attrs, tidy(Content)};
block_child(Other) ->
    Other.

%% A link to a function or type shows its target in IEx as `text (#f/1)':
%% it becomes its text, set as code when it is plain text (the call of an
%% `@equiv', say).
unlink({a, _Attrs, Content}) ->
    Inner = lists:flatmap(fun unlink/1, Content),
    case lists:all(fun is_binary/1, Inner) of
        true -> [{code, [], Inner}];
        false -> Inner
    end;
unlink({Tag, Attrs, Content}) when is_list(Content) ->
    [{Tag, Attrs, lists:flatmap(fun unlink/1, Content)}];
unlink(Other) ->
    [Other].

is_block({Tag, _, _}) ->
    lists:member(Tag, [p, 'div', pre, ul, ol, dl, h1, h2, h3, h4, h5, h6, blockquote, table]);
is_block(_) ->
    false.

blank(Bin) when is_binary(Bin) -> string:trim(Bin) =:= <<>>;
blank(_) -> false.

%% The white space edoc leaves at the ends of a paragraph's text.
trim(Run) ->
    lists:reverse(trim_leading(lists:reverse(trim_leading(Run, leading)), trailing)).

trim_leading([Bin | Rest], Dir) when is_binary(Bin) ->
    case string:trim(Bin, Dir) of
        <<>> -> trim_leading(Rest, Dir);
        Trimmed -> [Trimmed | Rest]
    end;
trim_leading(Run, _Dir) ->
    Run.

chunk(Out, Src) ->
    filename:join(Out, filename:basename(Src, ".erl") ++ ".chunk").

older(Chunk, Src) ->
    case filelib:last_modified(Chunk) of
        0 -> true;
        T -> T < filelib:last_modified(Src)
    end.

%% Where this build writes ebin/: Mix names it; rebar3 builds its top-level
%% application into the profile's lib/, a _checkouts link into checkouts/,
%% and a fetched dependency in place.
out_dir() ->
    {ok, Cwd} = file:get_cwd(),
    App = filename:basename(hd(filelib:wildcard("src/*.app.src")), ".app.src"),
    case {env("REBAR_BARE_COMPILER_OUTPUT_DIR"), env("REBAR_BUILD_DIR")} of
        {Dir, _} when Dir =/= false ->
            Dir;
        {false, false} ->
            io:format(standard_error, "doc chunks: run by rebar3, not by hand~n", []),
            halt(1);
        {false, Build} ->
            Checkout = filename:join(env("REBAR_CHECKOUTS_DIR", ""), App),
            case {same(Checkout, Cwd), same(env("REBAR_ROOT_DIR", ""), Cwd)} of
                {true, _} -> filename:join(env("REBAR_CHECKOUTS_OUT_DIR", ""), App);
                {false, true} -> filename:join([Build, "lib", App]);
                {false, false} -> Cwd
            end
    end.

env(Name) ->
    case os:getenv(Name) of
        "" -> false;
        V -> V
    end.

env(Name, Default) ->
    case env(Name) of
        false -> Default;
        V -> V
    end.

%% The same directory, through whatever links lead to it.
same(A, B) ->
    case {file:read_file_info(A), file:read_file_info(B)} of
        {{ok, #file_info{major_device = D, inode = I}}, {ok, #file_info{major_device = D, inode = I}}} ->
            true;
        _ ->
            false
    end.
