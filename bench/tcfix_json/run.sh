#!/usr/bin/env bash
# Builds the JSON reader benchmark in release mode and runs it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build="$here/../../build/bench-tcfix-json"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j4 >/dev/null
"$build/tcfix_json_bench" "$@"
