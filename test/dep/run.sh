#!/usr/bin/env bash
# Uses vonak as a dependency, the way a project of its own would, in a
# throwaway directory: a rebar3 application through a _checkouts link and,
# where Elixir is installed, a Mix project through a path dependency. Each
# compiles, then opens an environment, puts, gets and closes in a real VM;
# the tour of README.md runs too, against the rebar3 build. The Mix project
# depends on the Elixir layer, vonak_ex (elixir/), which depends on vonak by
# path in its turn. The source
# package (tools/package.sh) is unpacked and built on its own as well.
# Nothing may be fetched: rebar3 runs offline, Mix has an empty MIX_HOME and
# no Hex, and any sign of a download fails the test.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vonak-dep.XXXXXX")
if [ -n "${KEEP:-}" ]; then echo "dep-test: keeping $tmp"; else trap 'rm -rf "$tmp"' EXIT; fi

export REBAR_OFFLINE=1 HEX_OFFLINE=1
# Caches and global configs of the user stay out of it.
export REBAR_CACHE_DIR=$tmp/rebar3-cache REBAR_GLOBAL_CONFIG_DIR=$tmp/rebar3-config
export MIX_HOME=$tmp/mix-home HEX_HOME=$tmp/hex-home
export MIX_REBAR3=$(command -v rebar3)
# A VM that hangs fails instead of blocking the run.
limit=120

no_fetch() {
    if grep -qiE 'fetching|downloading|updating package registry|hex\.pm|https?://' "$1"; then
        echo "dep-test: the build tried to fetch something:"; cat "$1"; exit 1
    fi
}

# An -eval that halts with 1 on any exception, instead of a crash dump.
guarded() {
    echo "try $1 of _ -> halt(0) catch C:R:S -> io:format(\"dep-test failed: ~p~n\", [{C, R, S}]), halt(1) end."
}

# --- rebar3 ---------------------------------------------------------------
app=$tmp/depapp
mkdir -p "$app/src" "$app/_checkouts"
ln -s "$root" "$app/_checkouts/vonak"
cat > "$app/rebar.config" <<'CFG'
{erl_opts, [debug_info, warnings_as_errors]}.
{deps, [vonak]}.
CFG
cat > "$app/src/depapp.app.src" <<'APP'
{application, depapp,
 [{description, "uses vonak as a dependency"},
  {vsn, "0.0.1"},
  {applications, [kernel, stdlib, vonak]}]}.
APP
cat > "$app/src/depapp.erl" <<'ERL'
-module(depapp).
-export([run/1]).

run(Dir) ->
    {ok, _} = application:ensure_all_started(depapp),
    {ok, Env} = vonak:env_open(Dir, [{map_size, 16#1000000}], 5000),
    {ok, Dbi} = vonak:db_open(Env, [], 5000),
    ok = vonak:put(Dbi, <<"greeting">>, <<"hello">>),
    {ok, <<"hello">>} = vonak:get(Dbi, <<"greeting">>),
    ok = vonak:async_put(Dbi, <<"queued">>, <<"too">>, 5000),
    {ok, [<<"greeting">>, <<"queued">>]} =
        vonak:fold(Env, Dbi, fun(K, _V, Acc) -> Acc ++ [K] end, []),
    ok = vonak:env_close(Env),
    {error, env_closed} = vonak:get(Dbi, <<"greeting">>),
    %% The docs came with the build, for the shell's h/2.
    {ok, _} = code:get_doc(vonak),
    ok.
ERL
(cd "$app" && timeout $limit rebar3 compile) > "$tmp/rebar3.log" 2>&1 || { cat "$tmp/rebar3.log"; exit 1; }
no_fetch "$tmp/rebar3.log"
mkdir "$tmp/db-rebar3"
(cd "$app" && timeout $limit erl -noshell \
    -pa _build/default/lib/*/ebin -pa _build/default/checkouts/*/ebin \
    -eval "$(guarded "ok = depapp:run(\"$tmp/db-rebar3\"), io:format(\"dep-test: rebar3 application ok~n\")")")

# --- the package ------------------------------------------------------------
# The tarball of the files the .app.src lists, unpacked away from this
# checkout, builds with what it holds and works, docs included.
tarball=$("$root/tools/package.sh" "$tmp/package")
mkdir "$tmp/unpacked"
tar -xzf "$tarball" -C "$tmp/unpacked"
pkg=$(echo "$tmp"/unpacked/vonak-*)
(cd "$pkg" && timeout $limit rebar3 compile) > "$tmp/package.log" 2>&1 || { cat "$tmp/package.log"; exit 1; }
no_fetch "$tmp/package.log"
cat > "$tmp/package_check.erl" <<'ERL'
-module(package_check).
-export([run/2]).

%% The module, its library and its docs come from the unpacked package.
run(Pkg, Dir) ->
    true = lists:prefix(Pkg, code:which(vonak)),
    true = lists:prefix(Pkg, filename:absname(code:priv_dir(vonak))),
    {ok, Env} = vonak:env_open(Dir, [{map_size, 16#1000000}], 5000),
    {ok, Dbi} = vonak:db_open(Env, [], 5000),
    ok = vonak:put(Dbi, <<"k">>, <<"v">>),
    {ok, <<"v">>} = vonak:get(Dbi, <<"k">>),
    ok = vonak:env_close(Env),
    {ok, _} = code:get_doc(vonak),
    io:format("dep-test: package ~s builds and works~n", [filename:basename(Pkg)]).
ERL
erlc -o "$tmp" "$tmp/package_check.erl"
mkdir "$tmp/db-package"
timeout $limit erl -noshell -pa "$tmp" -pa "$pkg/_build/default/lib/vonak/ebin" \
    -eval "$(guarded "package_check:run(\"$pkg\", \"$tmp/db-package\")")"

# --- the README's tour ------------------------------------------------------
cat > "$tmp/readme_tour.erl" <<'ERL'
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
ERL
erlc -o "$tmp" "$tmp/readme_tour.erl"
mkdir "$tmp/db-tour"
timeout $limit erl -noshell -pa "$tmp" -pa "$app/_build/default/checkouts/vonak/ebin" \
    -eval "$(guarded "readme_tour:run(\"$root/README.md\", \"$tmp/db-tour\")")"

# --- Mix --------------------------------------------------------------------
if ! command -v mix >/dev/null; then
    echo "dep-test: Elixir is not installed, Mix project skipped"
    exit 0
fi
mixp=$tmp/depmix
mkdir -p "$mixp/lib"
cat > "$mixp/mix.exs" <<EXS
defmodule Depmix.MixProject do
  use Mix.Project

  def project do
    [app: :depmix, version: "0.0.1", elixir: ">= 1.14.0",
     deps: [{:vonak_ex, path: "$root/elixir"}]]
  end

  def application, do: [extra_applications: []]
end
EXS
cat > "$mixp/lib/depmix.ex" <<'EX'
defmodule Depmix do
  def run(dir) do
    {:ok, env} = Vonak.open(dir, map_size: 0x1000000, max_dbs: 4, no_sync: true)
    {:ok, db} = Vonak.db(env, "things", create: true)
    :ok = Vonak.put(db, "greeting", "hello")
    {:ok, "hello"} = Vonak.get(db, "greeting")
    :ok = Vonak.write!(env, [{:put, db, "a", "1"}, {:put, db, "b", "2"}])
    [{"a", "1"}, {"b", "2"}] = db |> Vonak.stream(stop: "c") |> Enum.to_list()
    {:ok, :written} =
      Vonak.transaction(env, fn txn ->
        :ok = Vonak.Txn.put(txn, db, "greeting", "hello, again")
        :written
      end)
    # The Erlang library under it, on the handles' refs.
    {:ok, "hello, again", txn} = :vonak.update_get(db.ref, "greeting", 5000)
    :ok = :vonak.update_put(txn, db.ref, "greeting", "hello, once more", 5000)
    "hello, once more" = Vonak.get!(db, "greeting")
    :ok = Vonak.close(env)
    {:error, :env_closed} = Vonak.get(db, "greeting")
    # The docs came with the build, for IEx's h.
    {:docs_v1, _, :erlang, _, _, _, _} = Code.fetch_docs(:vonak)
    {:docs_v1, _, :elixir, _, _, _, _} = Code.fetch_docs(Vonak)
    :ok
  end
end
EX
(cd "$mixp" && timeout $limit mix compile) > "$tmp/mix.log" 2>&1 || { cat "$tmp/mix.log"; exit 1; }
no_fetch "$tmp/mix.log"
mkdir "$tmp/db-mix"
(cd "$mixp" && timeout $limit mix run --no-compile -e \
    "{:ok, _} = Application.ensure_all_started(:depmix); :ok = Depmix.run(\"$tmp/db-mix\"); IO.puts(\"dep-test: Mix project ok (vonak_ex)\")")
