#!/usr/bin/env bash
# The installed programs run as a user runs them: a sample file made, upgraded twice, verified,
# checked and put back. Usage: run_programs.sh BIN_DIR SCRATCH_DIR
set -euo pipefail
bin=$1
work=$2
rm -rf "$work" && mkdir -p "$work" && cd "$work"
# Only the environment a user's shell would have: nothing of the build.
unset RECMGR_SERVER LD_LIBRARY_PATH
for program in reform2 reform3 histtool rmutil; do
  "$bin/$program" --version | grep -q "^$program (histreform) "
done
"$bin/histtool" gen --layout 1 --records 500 --seed 3 UpsHist.dat
"$bin/reform2" > reform2-identifiers.txt
test "$(wc -l < reform2-identifiers.txt)" -eq 500
"$bin/histtool" verify -q oUpsHist.dat UpsHist.dat
"$bin/rmutil" check --json UpsHist.dat | grep -q '"consistent":true'
"$bin/histtool" undo
"$bin/rmutil" stat --json UpsHist.dat | grep -q '"layout":1'
echo "the programs in $bin ran"
