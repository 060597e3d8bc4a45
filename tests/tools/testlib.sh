# Shared by the tavorin command tests: run the command, check its exit status,
# check its JSON output with python3. Sourced; expects TAVORIN to be set.

WORK=$(mktemp -d "${TMPDIR:-/tmp}/tavorin-test.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
OUT=$WORK/stdout
ERR=$WORK/stderr
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect STATUS ARGS...: runs tavorin with ARGS, stdout in $OUT, stderr in $ERR.
expect() {
  local want=$1
  shift
  "$TAVORIN" "$@" >"$OUT" 2>"$ERR"
  status=$?
  if [ "$status" != "$want" ]; then
    fail "tavorin $* exited with $status, expected $want"
    sed 's/^/    stderr: /' "$ERR" | tail -n 15 >&2
    sed 's/^/    stdout: /' "$OUT" | tail -n 15 >&2
    return 1
  fi
  return 0
}

# check_json DESCRIPTION PYTHON [ARGS...]: runs PYTHON with the JSON document
# of $OUT as `d` (the whole of standard output must be that one document) and
# sys.argv[1:] = ARGS; an assertion that fails is reported with DESCRIPTION.
check_json() {
  local what=$1 code=$2
  shift 2
  if ! python3 -c "
import json, math, sys
with open('$OUT') as f:
    d = json.load(f)
$code
" "$@" 2>"$WORK/pyerr"; then
    fail "$what"
    sed 's/^/    /' "$WORK/pyerr" | tail -n 8 >&2
    sed 's/^/    stdout: /' "$OUT" | head -n 40 >&2
  fi
}

# stderr_has TEXT: the last command's standard error mentions TEXT.
stderr_has() {
  grep -qF -- "$1" "$ERR" || { fail "stderr lacks '$1'"; sed 's/^/    stderr: /' "$ERR" >&2; }
}

checksum() { sha256sum "$1" | cut -d' ' -f1; }

finish() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}
