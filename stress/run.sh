#!/usr/bin/env bash
# Runs the long forms of the reliability suites against the test build and
# writes their table to stress/results.md; then the replay against C adds
# its row (and fails the run where vonak answered otherwise than LMDB
# outside the listed cases).
set -eu
cd "$(dirname "$0")/.."
mkdir -p _build/stress
erlc -o _build/stress stress/vonak_stress_report.erl
paths="-pa _build/test/lib/vonak/ebin -pa _build/test/lib/vonak/test -pa _build/test/lib/vonak/stress -pa _build/stress"
erl -noshell $paths -eval 'vonak_stress_report:main(["stress/results.md"])'
exec erl -noshell $paths -eval 'vonak_replay:stress(["stress/results.md"])'
