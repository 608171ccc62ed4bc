#!/usr/bin/env bash
# Checks that a program carries no trace of the system's cJSON library: no
# dynamic dependency on libcjson and no unmangled cJSON_ symbol (defined or
# undefined, in the static or the dynamic symbol table).
# Exit 0 when clean, 1 when a trace is found, 2 when the check cannot run.
set -uo pipefail
binary=${1:?usage: check_no_system_cjson.sh <program>}
[ -f "$binary" ] || { echo "no such program: $binary"; exit 2; }

needed=$(readelf -d -W "$binary") || { echo "readelf failed on $binary"; exit 2; }
symbols=$( { nm -a "$binary" 2>/dev/null; nm -D "$binary" 2>/dev/null; } | awk '{print $NF}')
[ -n "$symbols" ] || { echo "no symbols readable in $binary"; exit 2; }

found=()
if grep -E '\(NEEDED\).*libcjson' <<<"$needed"; then
  echo "$binary has a dynamic dependency on libcjson"
  found+=(libcjson-dependency)
fi
if grep -E '^cJSON_' <<<"$symbols" | sort -u | head -n 20 | grep .; then
  echo "$binary has unmangled cJSON_ symbols"
  found+=(cJSON-symbols)
fi
if [ ${#found[@]} -gt 0 ]; then
  echo "found: ${found[*]}"
  exit 1
fi
if grep -q '^_ZN5tcfix4json' <<<"$symbols"; then
  echo "$binary carries its own JSON reader (tcfix::json)"
fi
echo "$binary: no libcjson dependency, no unmangled cJSON_ symbol"
