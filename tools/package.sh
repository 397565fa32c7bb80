#!/usr/bin/env bash
# Makes the source package: the files that src/vonak.app.src lists under
# `files`, as OUTDIR/vonak-VSN.tar.gz with everything under vonak-VSN/, the
# way a package registry would ship them. Prints the tarball's path.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$root/_build/package}" && cd "${1:-$root/_build/package}" && pwd)
cd "$root"
mapfile -t meta < <(erl -noshell -eval '
    {ok, [{application, App, Props}]} = file:consult("src/vonak.app.src"),
    io:format("~s-~s~n", [App, proplists:get_value(vsn, Props)]),
    [io:format("~s~n", [F]) || F <- proplists:get_value(files, Props)],
    halt().')
name=${meta[0]}
files=("${meta[@]:1}")
for f in "${files[@]}"; do
    [ -e "$f" ] || { echo "package: $f is listed in files but missing" >&2; exit 1; }
done
tar -czf "$out/$name.tar.gz" --sort=name --owner=0 --group=0 \
    --transform "s,^,$name/," -- "${files[@]}"
echo "$out/$name.tar.gz"
