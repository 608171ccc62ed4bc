// Loads the superblock through the default engine: both replicas are read and checked
// (magic, length, checksum); the valid one with the higher generation wins, A on a tie.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zdm/hash.h"
#include "zdm/ioengine.h"
#include "zdm/zdm_sb.h"

// The checksum covers the block from byte 8 to its end, so the first 8 bytes are not checked by
// it.
bool zdm_meta_block_valid(const void *block, const char magic[8]) {
  meta_head_t head;
  memcpy(&head, block, sizeof head);
  if (memcmp(head.magic, magic, sizeof head.magic) != 0) return false;
  if (head.length != zdm_layout::kMetaLength) return false;
  const char *bytes = static_cast<const char *>(block);
  return head.checksum == xxhash_64(bytes + 8, zdm_layout::kBlockSize - 8);
}

int zdm_sb_load(zdm_sb_t *sb) {
  if (!sb) return -EINVAL;
  // Zeroed first, so on failure mbuf is null and zdm_sb_destroy may still be called.
  memset(sb, 0, sizeof *sb);
  ioengine *engine = ioengine_get_default();
  if (!engine) return -ENODEV;

  void *buf = nullptr;
  // The engine opens its device with O_DIRECT, so the buffer is block-aligned; replica A goes in
  // the first block, B in the second.
  if (posix_memalign(&buf, zdm_layout::kBlockSize, 2 * zdm_layout::kBlockSize) != 0) return -ENOMEM;
  char *blocks = static_cast<char *>(buf);
  const uint64_t offsets[2] = {zdm_layout::kSuperOffsetA, zdm_layout::kSuperOffsetB};
  bool readable[2] = {false, false};
  bool valid[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    char *block = blocks + i * zdm_layout::kBlockSize;
    // Outside a coroutine the read returns -EPERM, counted here as unreadable.
    readable[i] = ioengine_co_preadn(engine, block, zdm_layout::kBlockSize, offsets[i]) >= 0;
    valid[i] = readable[i] && zdm_meta_block_valid(block, ZDM_SB_MAGIC);
  }
  if (!valid[0] && !valid[1]) {
    free(buf);
    // EUCLEAN when a replica was read but failed the checks, EIO when neither read succeeded.
    sb->last_errno = (readable[0] || readable[1]) ? EUCLEAN : EIO;
    return -sb->last_errno;
  }
  int pick = 0;
  if (valid[0] && valid[1]) {
    meta_head_t a, b;
    memcpy(&a, blocks, sizeof a);
    memcpy(&b, blocks + zdm_layout::kBlockSize, sizeof b);
    // Strictly greater, so equal generations keep A.
    pick = b.generation > a.generation ? 1 : 0;
  } else {
    pick = valid[0] ? 0 : 1;
  }
  memcpy(&sb->zdm_disk_sb, blocks + pick * zdm_layout::kBlockSize, sizeof sb->zdm_disk_sb);
  // Both blocks stay allocated in mbuf until zdm_sb_destroy frees them.
  sb->mbuf = buf;
  return 0;
}

void zdm_sb_destroy(zdm_sb_t *sb) {
  if (!sb) return;
  free(sb->mbuf);
  sb->mbuf = nullptr;
}
