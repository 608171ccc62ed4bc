#!/usr/bin/env bash
# Windows programs: cross build with mingw-w64, tests under Wine on a virtual display.
# Never waits for input and never hangs: every Wine call has a timeout, the whole test
# run has one, and the Wine server of the private prefix is stopped whatever happens.
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${WIN_BUILD:-build/win}
WINE_RUN="$PWD/cmake/wine-run.sh"
export WINEPREFIX="$PWD/$BUILD/wineprefix"
jobs=$(nproc)
[ "$jobs" -le 4 ] || jobs=4

# Every Wine process runs without address randomisation. Wine is started here without a
# preloader, so nothing keeps the C library's heap off the fixed address that each
# Windows process needs for its shared user data; with the heap placed at random within
# a gigabyte, about one process start in two thousand died at once with "failed to map
# the shared user data" (status 1, no output). Without randomisation the heap stays
# just above the loader. Where the sandbox refuses it, Wine runs as it is.
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then no_aslr=(setarch "$(uname -m)" -R); fi

stop_wine() { "$WINE_RUN" --stop || true; }
trap stop_wine EXIT

cmake -S . -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$WINE_RUN" >/dev/null
cmake --build "$BUILD" -j"$jobs"

# The private prefix, created non-interactively before any test needs it.
"${no_aslr[@]}" "$WINE_RUN" --boot

# xvfb-run picks a free display (-a) and ends its Xvfb when ctest returns; the Wine
# server is stopped inside, while the display it may be talking to still exists.
timeout -k 10 900 "${no_aslr[@]}" xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
  bash -c 'rc=0; ctest --test-dir "$1" -j"$2" --output-on-failure || rc=$?; "$3" --stop; exit $rc' \
  _ "$BUILD" "$jobs" "$WINE_RUN"
