#!/bin/sh
# The main job on a sample: builds the programs, makes a layout-1 history file in a fresh
# directory, upgrades it with reform2 and then reform3, verifies each step and shows a few
# records. Usage: tools/demo.sh [RECORDS]   (default 3000)
# HISTREFORM_BUILD_DIR=DIR uses an already configured build directory instead of the preset.
set -eu

case "${1:-}" in
  -h|--help)
    sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'
    exit 0 ;;
esac
records="${1:-3000}"

source_dir=$(cd "$(dirname "$0")/.." && pwd)
targets="reform2 reform3 histtool rmutil"
if [ -n "${HISTREFORM_BUILD_DIR:-}" ]; then
  echo "== Building in $HISTREFORM_BUILD_DIR"
  cmake --build "$HISTREFORM_BUILD_DIR" --target $targets >/dev/null
  bin="$HISTREFORM_BUILD_DIR/bin"
else
  echo "== Building (release preset)"
  (cd "$source_dir" && cmake --preset release >/dev/null &&
    cmake --build --preset release --target $targets >/dev/null)
  bin="$source_dir/build/release/bin"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/histreform-demo.XXXXXX")
cd "$work"

echo "== A layout-1 history file of $records records"
"$bin/histtool" gen --layout 1 --records "$records" --seed 1 UpsHist.dat

echo "== reform2: layout 1 to layout 2 (its identifier lines go to reform2-identifiers.txt)"
"$bin/reform2" > reform2-identifiers.txt
echo "   $(wc -l < reform2-identifiers.txt) identifiers printed"
"$bin/histtool" verify oUpsHist.dat UpsHist.dat
# The layout-1 original is kept (on disk as oupshist.dat, the spelling of the rename);
# reform3 needs the name free. Companion files, if any, move with it.
keep() { for f in oupshist.dat*; do mv "$f" "$1${f#oupshist.dat}"; done; }
keep layout1-UpsHist.dat

echo "== reform3: layout 2 to layout 3"
"$bin/reform3" > reform3-identifiers.txt
echo "   $(wc -l < reform3-identifiers.txt) identifiers printed"
"$bin/histtool" verify oUpsHist.dat UpsHist.dat
keep layout2-UpsHist.dat
"$bin/rmutil" check UpsHist.dat

echo "== The first two records of the upgraded file"
"$bin/histtool" show --limit 2 UpsHist.dat

echo
echo "The files are in $work:"
echo "  layout1-UpsHist.dat  the sample as made (layout 1)"
echo "  layout2-UpsHist.dat  after reform2 (layout 2)"
echo "  UPSHIST.DAT          after reform3 (layout 3; names are matched regardless of case)"
echo "  reform2-identifiers.txt, reform3-identifiers.txt  what each run printed"
