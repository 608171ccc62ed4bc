#!/usr/bin/env bash
# Runs one Windows program of the cross build under Wine, unattended.
#
#   wine-run.sh [--prefix DIR] PROGRAM.exe [ARGS...]   run a program (stdin, stdout, stderr
#                                                      and the exit status pass through)
#   wine-run.sh [--prefix DIR] --boot                  create the Wine prefix (idempotent)
#   wine-run.sh [--prefix DIR] --stop                  stop the prefix's Wine server
#
# The prefix is DIR, else $WINEPREFIX, else "wineprefix" in the build tree that holds
# PROGRAM (the nearest parent folder with a CMakeCache.txt). A missing prefix is
# created on first use, under a lock so that parallel tests boot it once.
#
# Every Wine call gets a timeout ($WINE_TIMEOUT seconds, default 120; status 124 when
# it strikes). Wine passes only the low byte of an exit code: -1 arrives as 255.
set -uo pipefail

# Every Wine process runs without address randomisation (children inherit it). Wine starts
# here without a preloader, so nothing keeps the C library's heap off the fixed address each
# Windows process needs for its shared user data: with the heap placed at random within a
# gigabyte, about one process start in two thousand died at once with "failed to map the
# shared user data" (status 1, no output). Without randomisation the heap stays just above
# the loader. Where the sandbox refuses it, Wine runs as it is.
if [ -z "${WINE_RUN_NO_ASLR:-}" ] && setarch "$(uname -m)" -R true 2>/dev/null; then
  export WINE_RUN_NO_ASLR=1
  exec setarch "$(uname -m)" -R "$0" "$@"
fi

prefix=${WINEPREFIX:-}
if [ "${1:-}" = "--prefix" ]; then
  prefix=$2
  shift 2
fi
mode=run
case "${1:-}" in
  --boot) mode=boot; shift ;;
  --stop) mode=stop; shift ;;
  "") echo "usage: wine-run.sh [--prefix DIR] PROGRAM.exe [ARGS...] | --boot | --stop" >&2; exit 125 ;;
esac

if [ -z "$prefix" ]; then
  dir=$(cd "$(dirname "${1:-.}")" 2>/dev/null && pwd || true)
  while [ -n "$dir" ] && [ "$dir" != "/" ]; do
    if [ -f "$dir/CMakeCache.txt" ]; then prefix="$dir/wineprefix"; break; fi
    dir=$(dirname "$dir")
  done
fi
if [ -z "$prefix" ]; then
  echo "wine-run.sh: no Wine prefix: set WINEPREFIX or use --prefix" >&2
  exit 125
fi
case "$prefix" in /*) ;; *) prefix="$PWD/$prefix" ;; esac

export WINEPREFIX="$prefix"
export WINEARCH=win64
# No debug chatter, no Mono or Gecko installer dialogs, no menu entries on the host,
# no debugger window waiting for a click when a program crashes.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
timeout_s=${WINE_TIMEOUT:-120}

wine_bin=$(command -v wine64 || true)
[ -n "$wine_bin" ] || wine_bin=/usr/lib/wine/wine64
[ -x "$wine_bin" ] || wine_bin=$(command -v wine)
# What Debian's wine script sets: child processes start through the same loader.
export WINELOADER="$wine_bin"
wineserver_bin=$(command -v wineserver || echo /usr/lib/wine/wineserver64)

boot_prefix() {
  mkdir -p "$(dirname "$WINEPREFIX")" || return 1
  (
    flock -w "$timeout_s" 9 || { echo "wine-run.sh: prefix lock timed out" >&2; exit 124; }
    [ -f "$WINEPREFIX/.booted" ] && exit 0
    # 9>&-: the server and the processes wineboot leaves behind must not hold the lock.
    timeout -k 5 "$timeout_s" "$wine_bin" wineboot -i >/dev/null 2>&1 9>&- || exit $?
    # wineboot returns before the prefix has settled; wait for its server to finish.
    timeout -k 5 "$timeout_s" "$wineserver_bin" -w 9>&- || exit $?
    [ -f "$WINEPREFIX/system.reg" ] || { echo "wine-run.sh: wineboot left no registry in $WINEPREFIX" >&2; exit 1; }
    touch "$WINEPREFIX/.booted"
  ) 9>"$WINEPREFIX.lock"
}

case $mode in
  boot)
    boot_prefix
    exit $?
    ;;
  stop)
    [ -d "$WINEPREFIX" ] || exit 0
    timeout -k 2 30 "$wineserver_bin" -k >/dev/null 2>&1
    timeout -k 2 30 "$wineserver_bin" -w >/dev/null 2>&1
    exit 0
    ;;
esac

if [ ! -f "$WINEPREFIX/.booted" ]; then
  boot_prefix || exit $?
fi
# The prefix's server and its system processes, started here away from our standard
# streams when none run: started by the program itself they would inherit them and
# hold a caller's pipe open long after the program ended.
# "wineserver -k0" only tells whether the server runs. Every caller checks under the
# lock, so no program starts while another caller is still bringing the prefix up.
# The server and the system processes get the lock's descriptor closed (9>&-): inherited,
# it kept the lock held for the server's whole life, and every caller that found no
# server (all of them when a run starts) waited on it for up to $timeout_s seconds.
(
  flock -w "$timeout_s" 9 || exit 0
  timeout -k 2 10 "$wineserver_bin" -k0 >/dev/null 2>&1 9>&- && exit 0
  timeout -k 2 30 "$wineserver_bin" -p10 </dev/null >/dev/null 2>&1 9>&-
  timeout -k 2 "$timeout_s" "$wine_bin" cmd /c exit </dev/null >/dev/null 2>&1 9>&-
) 9>"$WINEPREFIX.lock" || true
# exec: a signal sent to this script reaches the program's timeout, which passes it on.
exec timeout -k 5 "$timeout_s" "$wine_bin" "$@"
