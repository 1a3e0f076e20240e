#!/usr/bin/env bash
# The wheel of this interpreter (dist/, made by ./run wheels) installed into
# a fresh environment with no compiler or CMake on PATH: the module imports
# from there, the programs run on the environment's own interpreter, and
# they export the sample dataset as the build's programs do, line for line
# and byte for byte. --version and the package name the release of the source.
set -euo pipefail
python=$1 source_dir=$2 cli=$3 export_cli=$4
tag=$("$python" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
shopt -s nullglob
wheels=("$source_dir"/dist/mirelkast-*-"$tag"-*.whl)
[ ${#wheels[@]} -eq 1 ] || { echo "no single $tag wheel in $source_dir/dist: make it with ./run wheels"; exit 1; }
wheel=${wheels[0]}
cache=$source_dir/.venv/wheels
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
env=$work/env
mkdir "$work/nothing"
# What is installed and run sees no compiler, no CMake, no python on PATH.
bare=(env -u PYTHONPATH -u PYTHONHOME PATH="$work/nothing")

# A fresh environment: Python 3's venv, or for 2.7 the project's virtualenv
# seeded with a pip that knows the wheel's tag.
if [ "$tag" = cp27 ]; then
  maker=$(sed -n 's/^interpreter=//p' "$source_dir/.venv/virtualenv/.complete")
  base=$(sed -n 's/^interpreter=//p' "$source_dir/.venv/py27/.complete")
  "${bare[@]}" PYTHONPATH="$source_dir/.venv/virtualenv" "$maker" -m virtualenv --no-download --no-periodic-update \
    --app-data "$work/virtualenv-data" --extra-search-dir "$cache" --pip 20.3.4 --no-setuptools --no-wheel \
    -p "$base" "$env" >"$work/env.log" 2>&1 || { cat "$work/env.log"; exit 1; }
else
  "${bare[@]}" "$python" -m venv "$env" >"$work/env.log" 2>&1 || { cat "$work/env.log"; exit 1; }
fi
"${bare[@]}" "$env/bin/python" -m pip install -q --disable-pip-version-check --no-index --find-links "$cache" "$wheel" \
  >"$work/pip.log" 2>&1 || { cat "$work/pip.log"; exit 1; }

cd "$work"
"$env/bin/python" -c 'import mirelkast, sys; assert mirelkast.__file__.startswith(sys.prefix), mirelkast.__file__'

# Every interpreter started in the environment notes its prefix here, so the
# programs (and the workers of mirelkast-export) show which one they embed.
site=$("$env/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
echo 'import os, sys; p = os.environ.get("WHEEL_TEST_PREFIXES"); p and open(p, "a").write(sys.prefix + "\n")' \
  >"$site/wheel_test_prefixes.pth"
export WHEEL_TEST_PREFIXES=$work/prefixes

# name PROGRAM ARGS...: runs PROGRAM on the sample into out-NAME, its lines into NAME.out.
run() {
  local name=$1 program=$2
  shift 2
  "${bare[@]}" "$program" "$source_dir/sample" "$work/out-$name" "$@" >"$work/$name.out" 2>"$work/$name.err" \
    || { echo "$program failed:"; cat "$work/$name.err"; exit 1; }
}
run built "$cli"
run wheel "$env/bin/mirelkast"
run built-export "$export_cli" --jobs 2
run wheel-export "$env/bin/mirelkast-export" --jobs 2
[ -s "$work/built.out" ] || { echo "the built program printed nothing"; exit 1; }
for pair in "built wheel" "built built-export" "built wheel-export"; do
  set -- $pair
  cmp "$work/$1.out" "$work/$2.out" || { echo "$2's lines differ from $1's"; diff "$work/$1.out" "$work/$2.out"; exit 1; }
  # (The record of finished pictures that mirelkast-export keeps beside the
  # crops is in the order they finished.)
  diff -r -x .mirelkast-export-record "$work/out-$1" "$work/out-$2" || { echo "$2's crops differ from $1's"; exit 1; }
done
# Both programs and the two workers, all in the fresh environment.
[ "$(sort -u "$work/prefixes")" = "$env" ] || { echo "not all ran in $env:"; cat "$work/prefixes"; exit 1; }
[ "$(wc -l <"$work/prefixes")" -ge 4 ] || { echo "fewer interpreters than programs and workers:"; cat "$work/prefixes"; exit 1; }

# Python 3: a Dask cluster whose worker runs from the same kind of fresh
# environment (the wheel with its cluster extra) takes the export.
if [ "$tag" != cp27 ]; then
  # Without the cluster extra, --scheduler says what is missing.
  "${bare[@]}" "$env/bin/mirelkast-export" "$source_dir/sample" "$work/out-no-dask" --scheduler tcp://127.0.0.1:1 \
    >"$work/no-dask.out" 2>"$work/no-dask.err" && { echo "--scheduler without Dask succeeded"; exit 1; }
  grep -qx "mirelkast-export: --scheduler needs Dask's distributed in the program's environment (pip install 'mirelkast\[cluster\]'): No module named 'distributed'" \
    "$work/no-dask.err" || { echo "--scheduler without Dask:"; cat "$work/no-dask.err"; exit 1; }
  "${bare[@]}" "$env/bin/python" -m pip install -q --disable-pip-version-check --no-index --find-links "$cache" \
    "$wheel[cluster]" >"$work/pip-cluster.log" 2>&1 || { cat "$work/pip-cluster.log"; exit 1; }
  groups=() setsid=$(command -v setsid)
  trap '{ for g in "${groups[@]}"; do kill -KILL -- "-$g" || true; wait "$g" || true; done; } 2>/dev/null; rm -rf "$work"' EXIT
  # setsid: each in a process group of its own, killed whatever happens.
  "${bare[@]}" "$setsid" "$env/bin/dask" scheduler --host 127.0.0.1 --port 0 --no-dashboard \
    --scheduler-file "$work/scheduler.json" >"$work/scheduler.log" 2>&1 &
  groups+=($!)
  "${bare[@]}" "$setsid" "$env/bin/dask" worker --scheduler-file "$work/scheduler.json" --nthreads 1 --nworkers 2 \
    --no-dashboard --local-directory "$work/scratch" >"$work/worker.log" 2>&1 &
  groups+=($!)
  "${bare[@]}" "$env/bin/python" -c 'import sys; from distributed import Client
with Client(scheduler_file=sys.argv[1], timeout=60) as c: c.wait_for_workers(2, timeout=60)' "$work/scheduler.json" \
    || { cat "$work/scheduler.log" "$work/worker.log"; exit 1; }
  run wheel-cluster "$env/bin/mirelkast-export" --scheduler-file "$work/scheduler.json"
  cmp "$work/built.out" "$work/wheel-cluster.out" || { echo "the cluster's lines differ"; cat "$work/wheel-cluster.err"; exit 1; }
  diff -r -x .mirelkast-export-record "$work/out-built" "$work/out-wheel-cluster" || { echo "the cluster's crops differ"; exit 1; }
fi

release=$(sed -n "s/^__version__ = '\(.*\)'$/\1/p" "$source_dir/cli/mirelkast_export/__init__.py")
version=$("${bare[@]}" "$env/bin/mirelkast-export" --version 2>&1)
[ "$version" = "mirelkast-export $release" ] || { echo "--version printed: $version, not $release"; exit 1; }
installed=$("${bare[@]}" "$env/bin/python" -c 'import mirelkast_export; print(mirelkast_export.__version__)')
[ "$installed" = "$release" ] || { echo "the installed package is $installed, not $release"; exit 1; }
echo "1 passed, 0 failed"
