#!/usr/bin/env bash
# Line coverage of the record manager under the fuzz target's seed corpus, measured with clang's
# source-based coverage, and the tally of (operation, status) over it.
#
#   tools/fuzz-coverage.sh [CORPUS_DIR]
#
# Builds the fuzz target once more in build/fuzz-coverage with coverage instrumentation, runs
# every input of the corpus (default recmgr/fuzz/corpus) once, and prints the tally and the line
# coverage of each file of recmgr/ (the record code first). Nothing is fuzzed: the figures are
# those of the corpus as it stands.
set -euo pipefail
cd "$(dirname "$0")/.."
corpus=${1:-recmgr/fuzz/corpus}
build=build/fuzz-coverage
flags="-fprofile-instr-generate -fcoverage-mapping"

cmake --preset fuzz -B "$build" -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null
cmake --build "$build" --target recmgr_btrv_fuzz -- -j4 >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
LLVM_PROFILE_FILE="$work/run.profraw" BTRV_FUZZ_TALLY="$work/tally" \
  "$build/tests/recmgr_btrv_fuzz" -runs=0 -timeout=30 "$corpus" >"$work/log" 2>&1 ||
  { tail -20 "$work/log"; exit 1; }
llvm-profdata merge -sparse "$work/run.profraw" -o "$work/run.profdata"

echo "== (operation, status) over the corpus: status=calls"
cat "$work/tally"
echo
echo "== line coverage of recmgr/ under the corpus"
llvm-cov report "$build/tests/recmgr_btrv_fuzz" -instr-profile="$work/run.profdata" \
  -ignore-filename-regex='(_test|/testing/|/fuzz/|/usr/)' "$PWD/recmgr" |
  awk 'NR <= 2 || /engine_writes|engine_reads|key_column|record_checksum|extended\.cc/' 
echo
llvm-cov report "$build/tests/recmgr_btrv_fuzz" -instr-profile="$work/run.profdata" \
  -ignore-filename-regex='(_test|/testing/|/fuzz/|/usr/)' "$PWD/recmgr" | tail -1
