#!/usr/bin/env bash
# Runs the developer tool as a whole program on small WASI programs, with real pipes for its
# standard streams: the exit status, the exact bytes on stdout (no newline translation) and what
# stderr says. On Windows builds the tool runs under wine through the given runner.
#   tool_test.sh <testdata folder> <tool> [runner...]
set -uo pipefail
data=$1
shift
tool_path=$1
shift
tool=("$@" "$tool_path")  # the runner (if any), then the tool
failures=0

# case_ <name> <stdin> <expected status> <expected stdout> <stderr must contain, or '' for
#       an empty stderr> -- <tool args...>
case_() {
  local name=$1 input=$2 want_status=$3 want_out=$4 want_err=$5
  shift 6
  local out err status want
  printf -v want '%b' "$want_out"
  err=$(mktemp)
  out=$(printf '%b' "$input" | "${tool[@]}" "$@" 2>"$err"; echo "status=$?")
  status=${out##*status=}
  out=${out%status=*}
  local err_ok=1
  if [[ -z $want_err ]]; then
    [[ -s $err ]] && err_ok=0  # a clean run prints nothing of its own
  elif ! grep -qF -- "$want_err" "$err"; then
    err_ok=0
  fi
  if [[ $status != "$want_status" || $out != "$want" || $err_ok == 0 ]]; then
    echo "FAIL $name: status $status (want $want_status)"
    echo "  stdout: $(printf '%q' "$out") (want $(printf '%q' "$want"))"
    echo "  stderr: $(cat "$err") (want it to contain: $want_err)"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
  rm -f "$err"
}

for tier in jit interp; do
  case_ "stdin-pipe-$tier" 'one\ntwo' 0 'one\ntwoeof\n' '' -- \
    run --tier $tier "$data/stdin_echo.wasm"
  case_ "stdin-empty-$tier" '' 0 'eof\n' '' -- run --tier $tier "$data/stdin_echo.wasm"
  case_ "clocks-random-$tier" '' 0 'ok\n' '' -- run --tier $tier "$data/clocks.wasm"
  case_ "fuel-$tier" 'x\n' 125 '' 'fuel' -- run --tier $tier --fuel 50 "$data/stdin_echo.wasm"
done
case_ "missing-module" '' 2 '' 'cannot read' -- run "$data/absent.wasm"
case_ "usage" '' 2 '' 'usage:' -- run --tier fast "$data/stdin_echo.wasm"

if ((failures > 0)); then
  echo "$failures case(s) failed"
  exit 1
fi
