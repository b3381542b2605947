#!/usr/bin/env bash
# The manual pages as built: each renders without a warning, and names every command and
# option its program's --help names. Usage: man_pages_test.sh MAN_DIR BIN_DIR
set -euo pipefail
man_dir=$1
bin=$2
source "$(dirname "$0")/help_words.sh"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
for program in reform2 reform3 histtool rmutil; do
  page=$man_dir/$program.1
  [[ -f $page ]] || { fail "$page was not built"; continue; }
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
  [[ -z $warnings ]] || fail "$page renders with warnings: $warnings"
  gunzip -c "$page.gz" | cmp -s - "$page" || fail "$page.gz is not the page"
  text=$(sed 's/\\-/-/g; s/\\f[BIRP]//g' "$page")
  for word in $(help_commands "$bin/$program") $(help_options "$bin/$program"); do
    grep -qe "$word\b" <<<"$text" || fail "$page does not name '$word' of $program --help"
  done
  grep -q "^\.TH ${program^^} 1 " "$page" || fail "$page is not titled ${program^^}(1)"
done
((failures == 0)) && echo "every manual page renders and names what --help names"
exit $((failures > 0))
