#!/usr/bin/env bash
# Fuzzes tcfix's JSON module (parse, then print, parse again, copy, compare
# and minify) for a bounded time under AddressSanitizer and
# UndefinedBehaviorSanitizer (Debian clang's libFuzzer). The corpus grows in
# the build tree; crashing inputs land in its artifacts folder.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${TCFIX_JSON_FUZZ_SECONDS:-60}
out=build/fuzz/tcfix_json
mkdir -p "$out/corpus" "$out/seeds" "$out/artifacts"

clang++ -std=c++20 -g -O1 -Wall -Wextra \
  -fsanitize=fuzzer,address,undefined,float-cast-overflow -fno-sanitize-recover=all \
  -Itools/tcfix \
  tests/tcfix_json/fuzz_parse.cpp tools/tcfix/json/*.cpp \
  -o "$out/fuzz_parse"

# A few seeds of repair-file shape; the first byte is the fuzzer's option byte.
printf '\0{"sb_magic":"x","Size":18446744073709551615,"list":[1,2.5e3,-.5,{"A":null}]}' >"$out/seeds/repair"
printf '\1["\\u00e9\\ud83d\\ude00\\n",true,false,[]]' >"$out/seeds/strings"
printf '\x85{"a":[{"b":"c"},"d",[1,[2]]]}' >"$out/seeds/alloc_failure"
printf '\x47{"a":[{"b":"c\\t"},0.1,[1e400,[18446744073709551615]]],"A":-0}' >"$out/seeds/alloc_failure_after"
printf '\1{"k":1,"k":2,"K":[9007199254740993,1e5000,"\\u0001"]}' >"$out/seeds/repeated_keys"

inputs=("$out/corpus" "$out/seeds")
# The public JSON test documents make a good start when they are beside the repository.
suite=../shared/data/JSONTestSuite/test_parsing
if [ -d "$suite" ]; then
  inputs+=("$suite")
fi

"$out/fuzz_parse" -max_total_time="$seconds" -timeout=10 -max_len=8192 -print_final_stats=1 \
  -dict=tests/tcfix_json/fuzz_parse.dict -artifact_prefix="$out/artifacts/" "${inputs[@]}" \
  2>"$out/fuzz.log" || { tail -n 60 "$out/fuzz.log"; exit 1; }
grep -E '^stat::number_of_executed_units|^Done' "$out/fuzz.log" || true
echo "tcfix JSON fuzzing: no failure in ${seconds}s"
