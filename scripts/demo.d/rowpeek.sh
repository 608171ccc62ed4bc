# rowpeek (Windows): cross-built, then run under Wine against the list-views of the
# test fixture program, which runs in its own process on a virtual display.
# Every Wine call has a timeout; Xvfb and the Wine server are stopped at the end.
set -u
WIN_BUILD=build/release-win
export WINE_RUN="$PWD/cmake/wine-run.sh"
export WINEPREFIX="$PWD/$WIN_BUILD/wineprefix"
export WINE_TIMEOUT=60
WIN_BIN="$PWD/$WIN_BUILD/bin"
xvfb_pid=
finish() {
  exec 3>&- 2>/dev/null
  "$WINE_RUN" --stop
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null
}
trap finish EXIT

cmake -S . -B "$WIN_BUILD" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$WINE_RUN" -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 0
cmake --build "$WIN_BUILD" -j4 --target rowpeek listview_fixture >/dev/null || exit 0
"$WINE_RUN" --boot || exit 0

# A virtual display: Xvfb picks a free number and writes it once it accepts clients.
display_file="$DEMO_DIR/xvfb.display"
: >"$display_file"
Xvfb -displayfd 4 -screen 0 1280x1024x24 -nolisten tcp 4>"$display_file" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
[ -s "$display_file" ] || { echo "no virtual display"; exit 0; }
export DISPLAY=":$(cat "$display_file")"

# The fixture ends when its standard input (fd 3) closes, or after 60 seconds.
fixture_out="$DEMO_DIR/listview_fixture.out"
: >"$fixture_out"
exec 3> >(exec "$WINE_RUN" "$WIN_BIN/listview_fixture.exe" 60 >"$fixture_out" 2>/dev/null)
for _ in $(seq 150); do grep -q ready "$fixture_out" && break; sleep 0.2; done
handle() { tr -d '\r' <"$fixture_out" | awk -v n="$1" '$1 == n { print $2 }'; }
echo
echo "list-view fixture: $(tr -d '\r' <"$fixture_out" | grep -v ready | tr '\n' ' ')"

# One cell holds 1500 characters (printed cut to 1022): lines are shortened for display.
rowpeek() { "$WINE_RUN" "$WIN_BIN/rowpeek.exe" "$@" | cut -c1-100; return "${PIPESTATUS[0]}"; }
show rowpeek "$(handle table)"
show rowpeek "$(handle norows)"
show rowpeek "$(handle static)"
show rowpeek "$(printf '0x%x' "$(handle table)")"
echo
echo "\$ echo $(handle table) | rowpeek"
echo "$(handle table)" | rowpeek | head -3
