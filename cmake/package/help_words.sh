# Sourced by the tests of the manual pages and the completion: what a program's --help names.
# help_commands PROGRAM_PATH   the commands, one a line ("  histtool show ..." gives show)
# help_options PROGRAM_PATH [COMMAND]   the options (-q, --json) the usage names, on the
#   command's own usage lines when COMMAND is given (a line of the usage, not wrapped ones)
help_commands() {
  "$1" --help | sed -n "s/^  $(basename "$1") \([a-z][a-z-]*\).*/\1/p" | sort -u
}
help_options() {
  local lines
  if [[ -n ${2:-} ]]; then
    lines=$("$1" --help | grep "^  $(basename "$1") $2\b" || true)
  else
    lines=$("$1" --help)
  fi
  grep -oE -- '(^|[[ |])--?[a-z][a-z-]*' <<<"$lines" | sed 's/^[[ |]//' | sort -u || true
}
