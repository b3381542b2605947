#!/usr/bin/env bash
# The bash completion of histtool and rmutil: a table of command lines and what each completes
# to, then every command and option of each program's --help offered where it belongs.
# Usage: completion_test.sh COMPLETION_DIR BIN_DIR
set -euo pipefail
completions=$(realpath "$1")
bin=$(realpath "$2")
source "$(dirname "$0")/help_words.sh"
source "$completions/histtool"
source "$completions/rmutil"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
touch UpsHist.dat other.dat
mkdir layout1

# What bash offers for the words of a line, the last one being completed.
complete_line() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "_$1"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# line (words separated by |) -> exactly what is offered
while IFS='>' read -r line want; do
  IFS='|' read -r -a words <<<"$line"
  [[ $line == *"|" ]] && words+=("")  # the word being completed is still empty
  got=$(complete_line "${words[@]}")
  [[ $got == "$want" ]] || fail "'${line//|/ }' completes to '$got', not '$want'"
done <<'EOF_CASES'
histtool|ve>verify
histtool|u>undo
histtool|verify|-->--json --quiet
histtool|show|-->--from --limit
histtool|gen|--layout|>1 2 3
histtool|show|--from|>
histtool|show|Ups>UpsHist.dat
histtool|undo|>layout1
rmutil|s>save server-check server-tables stat
rmutil|save|--format|>counted raw
rmutil|d>describe
rmutil|check|-->--json
rmutil|copy|--r>--replace
rmutil|copy|--server|>
rmutil|stat|o>other.dat
rmutil|server-tables|>layout1
EOF_CASES

for program in histtool rmutil; do
  offered=" $(complete_line "$program" "") "
  for command in $(help_commands "$bin/$program"); do
    [[ $offered == *" $command "* ]] || fail "$program completion does not offer '$command'"
    options=" $(complete_line "$program" "$command" "-") "
    for option in $(help_options "$bin/$program" "$command"); do
      [[ $options == *" $option "* ]] || fail "$program $command completion lacks '$option'"
    done
  done
done
((failures == 0)) && echo "the completion offers what it should"
exit $((failures > 0))
