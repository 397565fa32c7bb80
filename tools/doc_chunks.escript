#!/usr/bin/env escript
%% -*- erlang -*-
%% Writes the EEP-48 doc chunks of src/*.erl into doc/chunks/ of the
%% application directory the build puts ebin/ in, where code:get_doc/1, the
%% shell's h/2 and IEx's h look. rebar3 runs it after compile, from the
%% application's source directory; Mix builds through rebar3 too.
-mode(compile).
-include_lib("kernel/include/file.hrl").

main([]) ->
    Out = filename:join([out_dir(), "doc", "chunks"]),
    Srcs = filelib:wildcard("src/*.erl"),
    Stale = [S || S <- Srcs, older(chunk(Out, S), S)],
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
                    {dir, filename:dirname(Out)}, {preprocess, true}, {includes, ["include"]}],
            try edoc:files(Stale, Opts) of
                ok -> ok
            catch
                C:R ->
                    io:format(standard_error, "doc chunks: edoc failed: ~p:~p~n", [C, R]),
                    halt(1)
            end
    end.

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
