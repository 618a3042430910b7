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
  case_ "simd-$tier" '' 0 'simd sum=1783296 max=4154 fsum=3711389.000 bits=2048 sat=109256\n' '' -- \
    run --tier $tier "$data/simd_kernels.wasm"
  case_ "fuel-$tier" 'x\n' 125 '' 'fuel' -- run --tier $tier --fuel 50 "$data/stdin_echo.wasm"
done
case_ "missing-module" '' 2 '' 'cannot read' -- run "$data/absent.wasm"

# Folders given with --dir-ro and --dir: a file copied from one to the other, and reads outside
# them refused. On Windows the drive, device and stream names are refused too; on Linux they
# are plain names that are not there.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/out"
printf 'input text\n' >"$work/in/in.txt"
printf 'OUTSIDE' >"$work/secret"
windows_only=ENOENT
((${#tool[@]} > 1)) && windows_only=ENOTCAPABLE
case_ "dirs" '' 0 "copied 11\n/input/../secret ENOTCAPABLE\n/output/../../secret ENOTCAPABLE\n\
/secret ENOTCAPABLE\n/output/C:/x $windows_only\n/output/nul.txt $windows_only\n\
/input/in.txt:s $windows_only\n" '' -- \
  run --dir-ro "$work/in::/input" --dir "$work/out::/output" "$data/copy_file.wasm" \
  /input/../secret /output/../../secret /secret /output/C:/x /output/nul.txt /input/in.txt:s
if [[ $(cat "$work/out/out.txt" 2>&1) != 'INPUT TEXT' || $(cat "$work/secret") != OUTSIDE ]]; then
  echo "FAIL dirs-files: out.txt holds '$(cat "$work/out/out.txt" 2>&1)'"
  failures=$((failures + 1))
fi
case_ "dirs-missing" '' 2 '' 'cannot open directory' -- \
  run --dir "$work/absent::/output" "$data/copy_file.wasm"
case_ "usage" '' 2 '' 'usage:' -- run --tier fast "$data/stdin_echo.wasm"

if ((failures > 0)); then
  echo "$failures case(s) failed"
  exit 1
fi
