# shellcheck shell=bash
# Sourced by the build and test scripts: each stage timed. A stage's time is
# printed when it ends and, when FENDREL_STAGE_LOG names a file (.ci/run sets
# it), added to that file as a line "SECONDS NAME", for the run's summary.

# stage NAME COMMAND...: runs the command, prints its time and returns its
# status. The command runs as a plain line of the script: under `set -e` its
# first failure ends the script there, unless the stage itself is a condition
# (`stage ... || status=1`), where the command must return its own failures.
stage() {
  local name="$1" start=$SECONDS
  shift
  "$@"
  local status=$? took=$((SECONDS - start)) mark=""
  [ "$status" -eq 0 ] || mark=" (failed)"
  echo "== stage $name: ${took} s$mark"
  [ -z "${FENDREL_STAGE_LOG:-}" ] || echo "$took $name$mark" >>"$FENDREL_STAGE_LOG"
  return "$status"
}
