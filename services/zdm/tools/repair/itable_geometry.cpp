// The inode table's place on the volume, and the reset's answer, without any I/O.
#include <strings.h>

#include "itable.h"

// Fills geo only when the inode size, first block, inode count and whole table fit under
// kItableAddressLimit; otherwise it returns false and leaves geo unchanged.
bool itable_geometry_of(const zdm_sb_ondisk_t &sb, itable_geometry *geo) {
  const uint64_t size = sb.s_inode_size;
  if (size < zdm_layout::kBlockSize || size % zdm_layout::kBlockSize != 0 || size > kItableAddressLimit) return false;
  // Checked before the shift, so start stays below the limit and limit minus start cannot wrap.
  if (sb.s_first_inode_block >= (kItableAddressLimit >> zdm_layout::kBlockShift)) return false;

  uint64_t count = 0;
  // A zero product is refused, so any geometry given back holds at least one inode.
  if (__builtin_mul_overflow(sb.s_inode_active_group, sb.s_inode_per_group, &count) || count == 0) return false;

  const uint64_t start = sb.s_first_inode_block << zdm_layout::kBlockShift;
  uint64_t table_size = 0;
  if (__builtin_mul_overflow(count, 2 * size, &table_size)) return false;
  if (table_size > kItableAddressLimit - start) return false;

  *geo = itable_geometry{start, size, count};
  return true;
}

bool itable_replica_offsets(const itable_geometry &geo, uint64_t ino, uint64_t *rep_a, uint64_t *rep_b) {
  // The printed offsets follow the plain 64-bit sums even when the slot is out of reach.
  *rep_a = geo.start + 2 * ino * geo.inode_size;
  *rep_b = *rep_a + geo.inode_size;
  if (geo.start > kItableAddressLimit || geo.inode_size > kItableAddressLimit) return false;
  uint64_t rel = 0;
  if (__builtin_mul_overflow(ino, 2 * geo.inode_size, &rel)) return false;
  const uint64_t room = kItableAddressLimit - geo.start;
  // Both replicas must fit: for inode_size 4096 and ino 3, rel is 24576 and room must reach 32768.
  return rel <= room && room - rel >= 2 * geo.inode_size;
}

bool itable_reset_confirmed(const char *answer) { return strncasecmp(answer, "yes", 3) == 0; }

void itable_read_answer(FILE *in, char answer[8]) {
  size_t n = 0;
  int c;
  while ((c = fgetc(in)) != EOF) {
    // Characters past the seventh are still read up to the newline but not stored, so answer never
    // overflows.
    if (n < 7) answer[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  answer[n] = '\0';
}
