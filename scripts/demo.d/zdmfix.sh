#!/usr/bin/env bash
# zdmfix: superblock scans of small volume images (good, one replica bad, pblk layout).
set -euo pipefail
cd "$(dirname "$0")/../.."
export PYTHONPATH="$PWD/tests/fixtures"
PY=/usr/bin/python3
D="$DEMO_DIR/zdmfix"
mkdir -p "$D"
LOG="$D/zdmfix.log"

"$PY" -m zdmimage "$D/good.img"
"$PY" -m zdmimage --super-b bad_checksum "$D/one_bad.img"
"$PY" -m zdmimage --pblk --super-a zero --super-b bad_magic "$D/pblk_both_bad.img"

echo "== zdmfix =="
# "nolock": the demo machine has no lock folder of the storage service.
show "$BIN/zdmfix" -i libaio -p "$D/good.img" -t super -a scan -o nolock -l "$LOG"
show "$BIN/zdmfix" -i libaio -p "$D/one_bad.img" -t super -a scan -o nolock -l "$LOG"
show "$BIN/zdmfix" -i pblk -p "$D/pblk_both_bad.img" -t super -a scan -o nolock -l "$LOG"
show "$BIN/zdmfix" -i libaio -p "$D/good.img" -t extent -a scan -o nolock -l "$LOG"
show "$BIN/zdmfix" -i libaio -p "$D/good.img" -t SUPER -a scan -o nolock -l "$LOG"
echo
show tail -n 4 "$LOG"
