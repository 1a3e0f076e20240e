#!/usr/bin/env bash
# Instructions per picture of the module's export and of the floor, counted
# by callgrind over the export alone (imports and set-up excluded), as the
# difference between a run on SMALL and one on LARGE pictures so fixed costs
# cancel. Leaves the callgrind files in bench/cache/callgrind/ for
# callgrind_annotate.
#
#   bench/profile.sh [MODULE_DIR [SMALL [LARGE]]]
set -euo pipefail
cd "$(dirname "$0")/.."
PY=.venv/py27/bin/python
MOD=${1:-build/lib}; SMALL=${2:-10}; LARGE=${3:-40}
OUT=bench/cache/callgrind
mkdir -p "$OUT"
"$PY" bench/bench.py --module-dir "$MOD" --prepare --sizes "$SMALL,$LARGE" >/dev/null
for who in module floor; do
  for n in "$SMALL" "$LARGE"; do
    valgrind --tool=callgrind --collect-atstart=no --toggle-collect=builtin_apply \
      --callgrind-out-file="$OUT/$who-$n.out" \
      "$PY" bench/bench.py --module-dir "$MOD" --one "$who" --n "$n" >/dev/null 2>"$OUT/$who-$n.log" &
  done
done
wait
total() { callgrind_annotate "$1" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}'; }
for who in module floor; do
  a=$(total "$OUT/$who-$SMALL.out"); b=$(total "$OUT/$who-$LARGE.out")
  echo "$who: $(( (b - a) / (LARGE - SMALL) )) instructions per picture ($SMALL: $a, $LARGE: $b)"
done
