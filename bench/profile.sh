#!/usr/bin/env bash
# Instructions per picture of the module's export and of the floor, counted
# by callgrind over the export alone (imports and set-up excluded), as the
# difference between a run on SMALL and one on LARGE pictures so fixed costs
# cancel. Leaves the callgrind files in bench/cache/callgrind/ (or
# callgrind-py3/) for callgrind_annotate.
#
#   bench/profile.sh [--py3] [MODULE_DIR [SMALL [LARGE]]]
#
# --py3 counts the Python 3 build (.venv/py3, build-py3/lib), which needs
# Python 3.11 or later: both contenders are started through operator.call
# there, as through apply under 2.7 (see through_c_entry in bench.py).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --py3 ]; then
  shift
  PY=.venv/py3/bin/python; DEFAULT_MOD=build-py3/lib; ENTRY=_operator_call; OUT=bench/cache/callgrind-py3
else
  PY=.venv/py27/bin/python; DEFAULT_MOD=build/lib; ENTRY=builtin_apply; OUT=bench/cache/callgrind
fi
MOD=${1:-$DEFAULT_MOD}; SMALL=${2:-10}; LARGE=${3:-40}
mkdir -p "$OUT"
"$PY" bench/bench.py --module-dir "$MOD" --prepare --sizes "$SMALL,$LARGE" >/dev/null
for who in module floor; do
  for n in "$SMALL" "$LARGE"; do
    valgrind --tool=callgrind --collect-atstart=no --toggle-collect="$ENTRY" \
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
