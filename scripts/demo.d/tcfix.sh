#!/usr/bin/env bash
# tcfix on a small V2 tier-cache image built by the test fixtures.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
IMG="$DEMO_DIR/tcache-v2.img"
LOG="$DEMO_DIR/tcfix.log"
/usr/bin/python3 - "$IMG" <<PY
import sys
sys.path.insert(0, "$ROOT/tests/fixtures")
from tcimage import TierImage
img = TierImage(sys.argv[1], version=2, brick_cnt=3, inode_cnt=4, block_cnt=4)
img.put_inode(2, checksum=0xdeadbeef)     # one damaged record
PY
echo
echo "== tcfix: a V2 image with 3 bricks, 4 inodes (inode 2 damaged) and 4 extents =="
show "$BIN/tcfix" -p "$IMG" -c dump_super -l "$LOG"; echo
show "$BIN/tcfix" -p "$IMG" -c dump_brick -g use=1 -l "$LOG"; echo
show "$BIN/tcfix" -p "$IMG" -c dump_inode -g error=1 -l "$LOG"; echo
show "$BIN/tcfix" -p "$IMG" -c dump_extent -n 1 -l "$LOG"; echo
show "$BIN/tcfix" -p "$IMG" -c dump_inode -n 2 -l "$LOG"

echo
echo "== tcfix: repair a damaged super block from its dump, then convert a V1 super block =="
show "$BIN/tcfix" -p "$IMG" -c dump_super -o "$DEMO_DIR/super.json" -l "$LOG"
/usr/bin/python3 - "$DEMO_DIR/super.json" "$IMG" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
doc["uuid"] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"     # the admin's edit
json.dump(doc, open(sys.argv[1], "w"))
with open(sys.argv[2], "r+b") as f:                      # damage the super block
    f.seek(4096 + 130); f.write(b"\xff")
PY
show "$BIN/tcfix" -p "$IMG" -c dump_super -l "$LOG"
show "$BIN/tcfix" -p "$IMG" -c repair_super -v 2 -f "$DEMO_DIR/super.json" -l "$LOG"; echo
show "$BIN/tcfix" -p "$IMG" -c repair_super -v 2 -f "$DEMO_DIR/super.json" -y -l "$LOG"; echo
show "$BIN/tcfix" -p "$IMG" -c dump_super -l "$LOG"; echo

V1IMG="$DEMO_DIR/tcache-v1.img"
/usr/bin/python3 - "$V1IMG" <<PY
import sys
sys.path.insert(0, "$ROOT/tests/fixtures")
from tcimage import converted_image
converted_image(sys.argv[1], 1024 * 1024, 409600, 40)   # 400 GiB of 1 MiB blocks, sparse
PY
show "$BIN/tcfix" -p "$V1IMG" -c dump_super -o "$DEMO_DIR/v1-super.json" -l "$LOG"
show "$BIN/tcfix" -p "$V1IMG" -c convert_super -v 2 -f "$DEMO_DIR/v1-super.json" -l "$LOG"; echo

echo
echo "== tcfix: rebuild a damaged inode and an extent from repair files =="
cat > "$DEMO_DIR/inode2.json" <<'JSON'
{"i_no": 2, "i_use": 1, "i_atime": 1700000000123456789, "i_uuid": "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
 "i_size": 1048576, "i_priority": 1, "i_brick_no": 1, "new_data": 0, "i_blocks": 1}
JSON
show "$BIN/tcfix" -p "$IMG" -c repair_inode -f "$DEMO_DIR/inode2.json" -l "$LOG"; echo
show "$BIN/tcfix" -p "$IMG" -c repair_inode -f "$DEMO_DIR/inode2.json" -y -l "$LOG"; echo
show "$BIN/tcfix" -p "$IMG" -c dump_inode -n 2 -l "$LOG"; echo
cat > "$DEMO_DIR/extent1.json" <<'JSON'
{"te_use": 1, "te_no": 1, "te_inode_no": 2, "te_sampling_low": 305419896,
 "te_mapped_meta": [{"mapno": 0, "offset": 0, "clean": 1, "len": 262144, "begin": 0, "cnt": 64}]}
JSON
show "$BIN/tcfix" -p "$IMG" -c repair_extent -f "$DEMO_DIR/extent1.json" -y -l "$LOG"; echo
echo '{"bi_use": 0, "bi_no": 9}' > "$DEMO_DIR/brick9.json"
show "$BIN/tcfix" -p "$IMG" -c repair_brick -f "$DEMO_DIR/brick9.json" -y -l "$LOG"
