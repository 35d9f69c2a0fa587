# shellcheck shell=bash
# Sourced by the demo's stand-ins. Each call goes on a line of the demo's
# log, calls.log in the scratch folder above the stand-ins' own, which the
# demo prints after each program: the programs hide what some commands print
# and ignore whether others succeed, so the log is the one place that shows
# every call, and "failed:" lines there fail the demo.
demo_log="${BASH_SOURCE[0]%/*}/../calls.log"

# A word as a shell reads it back: bare when it holds only plain characters.
demo_word() {
  if [[ $1 =~ ^[A-Za-z0-9_./:=@%+,-]+$ ]]; then
    printf '%s' "$1"
  else
    printf "'%s'" "${1//\'/\'\\\'\'}"
  fi
}

# demo_record COMMAND ARG...: "ran: COMMAND ARG..." in the log.
demo_record() {
  local line="ran:" word
  for word in "$@"; do line+=" $(demo_word "$word")"; done
  printf '%s\n' "$line" >>"$demo_log"
}

# demo_fail TEXT...: records the failure, says it on standard error, exits 1.
demo_fail() {
  printf 'failed: %s\n' "$*" >>"$demo_log"
  printf '%s\n' "$*" >&2
  exit 1
}
