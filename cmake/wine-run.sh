#!/usr/bin/env bash
# Runs a Windows program under wine for CTest. The prefix (VELLOQUIN_WINEPREFIX, else
# build/wine-prefix beside the build folders) is initialised once, by whichever run comes
# first: starting a fresh one takes about 15 s, so tests share it. scripts/test removes it
# before a run so each CI run starts from a fresh one.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${VELLOQUIN_WINEPREFIX:-$here/build/wine-prefix}
export WINEDEBUG=-all
# Arguments and variables reach the program as the UTF-8 text they are, whatever the caller's
# locale (wine reads them in the locale's character set).
export LC_ALL=C.UTF-8
# No Mono or Gecko installers (they would ask through a window), no display needed.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
wine=/usr/lib/wine/wine64
mkdir -p "$(dirname "$WINEPREFIX")"
(
  flock 9
  if [[ ! -f $WINEPREFIX/system.reg ]]; then
    "$wine" wineboot --init >/dev/null 2>&1 9>&-
    /usr/lib/wine/wineserver -w 9>&-
  fi
  # A server that outlives each program: starting one per test costs about 3 s, reusing it
  # about 0.1 s. It leaves a minute after the last program ends. When one already runs for
  # this prefix, this start gives way to it.
  server=$(printf 'server-%x-%x' $(stat -c '%d %i' "$WINEPREFIX"))
  running=$(compgen -G "/tmp/.wine-$(id -u)/$server/socket" || compgen -G "/tmp/wine-*/$server/socket" || true)
  # What starts here outlives this script: it must not inherit the lock (descriptor 9), or the
  # next run waits for it to end.
  /usr/lib/wine/wineserver -p60 </dev/null >/dev/null 2>&1 9>&- || true
  # A new server starts the prefix's services with the first program, and they would inherit
  # that program's output pipes and hold them open as long as they live (the reader, CTest,
  # then waits for them): a first program of our own starts them with no pipe to hold.
  if [[ -z $running ]]; then
    "$wine" cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$WINEPREFIX.lock"
exec "$wine" "$@"
