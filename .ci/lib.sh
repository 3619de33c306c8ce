# Sourced by the project's scripts, after they set script_name: one short line
# per step, each step's own output kept aside and shown only if it fails, and
# root rights through sudo for a user who is not root.

step_log=$(mktemp "${TMPDIR:-/tmp}/tolvane-step.XXXXXX")
trap 'rm -f "$step_log"' EXIT
trap 'exit 130' INT TERM

say() {
  printf '%s: %s\n' "$script_name" "$*"
}

# The output stays in $step_log until the next step, for a caller that wants
# a line of it.
quietly() {
  status=0
  "$@" >"$step_log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$step_log" >&2
    say "failed (exit $status): $*" >&2
  fi
  return "$status"
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "$script_name: needs root for: $*; run this as root or install sudo" >&2
    return 1
  fi
}
