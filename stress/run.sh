#!/usr/bin/env bash
# Runs the long forms of the reliability suites against the test build and
# writes their table to stress/results.md.
set -eu
cd "$(dirname "$0")/.."
mkdir -p _build/stress
erlc -o _build/stress stress/vonak_stress_report.erl
exec erl -noshell -pa _build/test/lib/vonak/ebin -pa _build/test/lib/vonak/test \
  -pa _build/test/lib/vonak/stress -pa _build/stress \
  -eval 'vonak_stress_report:main(["stress/results.md"])'
