#!/usr/bin/env bash
# Runs every EUnit module of test/ in one VM: run_suite.sh BUILD_DIR [EMULATOR FLAGS...]
# The VM is started here, not by rebar3, so that the caller's environment
# (a preloaded sanitizer runtime, for one) reaches it and nothing else.
set -u
build=$1; shift
cd "$(dirname "$0")/.."
mods=$(for f in test/*_tests.erl; do basename "$f" .erl; done | paste -sd, -)
exec erl "$@" -noshell -pa "$build/lib/vonak/ebin" -pa "$build/lib/vonak/test" -pa "$build/lib/vonak/stress" \
  -eval "case eunit:test([$mods], [verbose]) of ok -> halt(0); _ -> halt(1) end."
