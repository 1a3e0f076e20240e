#!/usr/bin/env bash
# pip install . with the project's interpreter, then the installed module
# imports, and the installed programs run, from an unrelated folder.
set -euo pipefail
python=$1
source_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$python" -m pip install -q --disable-pip-version-check --no-deps --no-build-isolation \
  --target "$work/site" "$source_dir" >"$work/pip.log" 2>&1 || { tail -n 30 "$work/pip.log"; exit 1; }
cd "$work"
mkdir -p voc/JPEGImages voc/Annotations
PYTHONPATH="$work/site" "$python" - <<'PY'
import cv2, numpy as np, mirelkast
assert mirelkast.__file__.startswith('/') and '/site/' in mirelkast.__file__, mirelkast.__file__
import mirelkast_export.main
assert '/site/mirelkast_export/' in mirelkast_export.main.__file__, mirelkast_export.main.__file__
cv2.imwrite('voc/JPEGImages/p.jpg', np.full((20, 20, 3), 128, np.uint8))
open('voc/Annotations/p.xml', 'w').write(
    '<annotation><object><name>dog</name><bndbox><xmin>1</xmin><ymin>1</ymin>'
    '<xmax>9</xmax><ymax>9</ymax></bndbox></object></annotation>')
print('imported ' + mirelkast.__file__)
PY
"$work/site/bin/mirelkast" voc out
test -f out/dog/p_1_dog.jpg
"$work/site/bin/mirelkast-export" --jobs 2 voc out2 >/dev/null 2>&1
test -f out2/dog/p_1_dog.jpg
# The program needs no Python file of its own on disk: it runs the copy compiled in.
rm -r "$work/site/mirelkast_export"
"$work/site/bin/mirelkast-export" --jobs 2 voc out3 >/dev/null 2>&1
test -f out3/dog/p_1_dog.jpg
echo "1 passed, 0 failed"
