#!/usr/bin/env bash
# zdmfix: superblock scan, dump, backup and repair, and scans of the other targets, on small volume images.
set -euo pipefail
cd "$(dirname "$0")/../.."
export PYTHONPATH="$PWD/tests/fixtures"
PY=/usr/bin/python3
D="$DEMO_DIR/zdmfix"
rm -rf "$D"
mkdir -p "$D"
LOG="$D/zdmfix.log"

"$PY" -m zdmimage "$D/good.img"
"$PY" -m zdmimage --super-b bad_checksum "$D/one_bad.img"
"$PY" -m zdmimage --pblk --super-a zero --super-b bad_magic "$D/pblk_both_bad.img"

echo "== zdmfix =="
# "nolock": the demo machine has no lock folder of the storage service.
show "$BIN/zdmfix" -i libaio -p "$D/good.img" -t super -a scan -o nolock -l "$LOG"
show "$BIN/zdmfix" -i libaio -p "$D/good.img" -t super -a dump -o nolock -l "$LOG"
show "$BIN/zdmfix" -i libaio -p "$D/one_bad.img" -t super -a scan -o nolock -l "$LOG"
show "$BIN/zdmfix" -i libaio -p "$D/one_bad.img" -t super -a backup -o "nolock,dst=$D/super.bak" -l "$LOG"
show "$BIN/zdmfix" -i libaio -p "$D/one_bad.img" -t super -a backup -o "nolock,dst=$D/super.bak" -l "$LOG"
show "$BIN/zdmfix" -i libaio -p "$D/one_bad.img" -t super -a repair -o nolock -l "$LOG"
show "$BIN/zdmfix" -i libaio -p "$D/one_bad.img" -t super -a scan -o nolock -l "$LOG"

# Both replicas lost: rebuild them from a JSON file written from the good volume's dump.
"$BIN/zdmfix" -i libaio -p "$D/good.img" -t super -a dump -o nolock -l "$LOG" |
  "$PY" -c 'import json, sys
rows = dict(l.split(":", 1) for l in sys.stdin if not l.startswith("["))
rows = {k: v.strip() for k, v in rows.items()}
rows["checksum"] = "0x" + rows["checksum"]
print(json.dumps(rows, indent=1))' > "$D/super.json"
show "$BIN/zdmfix" -i pblk -p "$D/pblk_both_bad.img" -t super -a repair -o nolock -l "$LOG"
show "$BIN/zdmfix" -i pblk -p "$D/pblk_both_bad.img" -t super -a repair -o "nolock,src=$D/super.json" -l "$LOG"
show "$BIN/zdmfix" -i pblk -p "$D/pblk_both_bad.img" -t super -a scan -o nolock -l "$LOG"
show "$BIN/zdmfix" -i libaio -p "$D/good.img" -t super -a repair -o "nolock,pid=1;reboot" -l "$LOG"

# The other targets on the same volumes.
show "$BIN/zdmfix" -i libaio -p "$D/good.img" -t itable -a scan -o nolock -l "$LOG"
show "$BIN/zdmfix" -i libaio -p "$D/good.img" -t itable -a dump -o nolock,ino=0 -l "$LOG"
show "$BIN/zdmfix" -i libaio -p "$D/good.img" -t zmap -a scan -o nolock -l "$LOG"
show "$BIN/zdmfix" -i libaio -p "$D/good.img" -t metadata -a scan -o nolock -l "$LOG"
"$PY" -m zdmimage --super-a bad_magic "$D/meta_bad.img"
show "$BIN/zdmfix" -i libaio -p "$D/meta_bad.img" -t metadata -a scan -o nolock -l "$LOG"
echo
show tail -n 4 "$LOG"
