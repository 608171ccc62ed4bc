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

stop_wine() { "$WINE_RUN" --stop || true; }
trap stop_wine EXIT

cmake -S . -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$WINE_RUN" >/dev/null
cmake --build "$BUILD" -j"$jobs"

# The private prefix, created non-interactively before any test needs it.
"$WINE_RUN" --boot

# xvfb-run picks a free display (-a) and ends its Xvfb when ctest returns; the Wine
# server is stopped inside, while the display it may be talking to still exists.
timeout -k 10 900 xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
  bash -c 'rc=0; ctest --test-dir "$1" -j"$2" --output-on-failure || rc=$?; "$3" --stop; exit $rc' \
  _ "$BUILD" "$jobs" "$WINE_RUN"
