# Orvane (Windows): cross-built, then run under Wine on an installation built by the
# test fixtures, with stand-in server and user-interface programs. Every Wine call has
# a timeout; the stand-ins are told to stop, and Xvfb and the Wine server are stopped.
set -u
WIN_BUILD=build/release-win
export WINE_RUN="$PWD/cmake/wine-run.sh"
export WINEPREFIX="$PWD/$WIN_BUILD/wineprefix"
export WINE_TIMEOUT=60 ORVANE_FIXTURE_LIFETIME=20 LC_ALL=C.UTF-8
WIN_BIN="$PWD/$WIN_BUILD/bin"
xvfb_pid=
install="$DEMO_DIR/orvane"
finish() {
  [ -d "$install/webapp" ] && touch "$install/webapp/stop_fixtures" "$install/webapp/applications/view/static/stop_fixtures"
  sleep 0.5
  "$WINE_RUN" --stop
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null
}
trap finish EXIT

cmake -S . -B "$WIN_BUILD" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$WINE_RUN" -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 0
cmake --build "$WIN_BUILD" -j4 --target orvane orvane_fake_web2py orvane_fake_ui orvane_box_closer >/dev/null || exit 0
"$WINE_RUN" --boot || exit 0

display_file="$DEMO_DIR/orvane_xvfb.display"
: >"$display_file"
Xvfb -displayfd 4 -screen 0 1280x1024x24 -nolisten tcp 4>"$display_file" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
[ -s "$display_file" ] || { echo "no virtual display"; exit 0; }
export DISPLAY=":$(cat "$display_file")"

ORVANE="$WIN_BIN/Orvane.exe" ORVANE_FAKE_WEB2PY="$WIN_BIN/orvane_fake_web2py.exe" \
ORVANE_FAKE_UI="$WIN_BIN/orvane_fake_ui.exe" PYTHONPATH="$PWD/tests/fixtures" \
  python3 -c "from orvane_fixtures.install import Install; i = Install('$install', port=18765); i.write('logs/web2py.log', b'old log\n')"
cd "$install"
show "$WINE_RUN" Orvane.exe --help
show "$WINE_RUN" Orvane.exe start
sleep 1
show grep "let port" webapp/applications/view/static/resources/app/main.js
show python3 -m zipfile -l webapp/logs_bak.zip
show "$WINE_RUN" Orvane.exe stop
show cat webapp/start.log
