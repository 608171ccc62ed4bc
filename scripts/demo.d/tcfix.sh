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
