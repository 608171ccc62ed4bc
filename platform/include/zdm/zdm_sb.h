// Superblock loading through the default I/O engine.
#pragma once

#include "zdm/zdm_ondisk.h"

typedef struct zdm_sb_info {
  zdm_sb_ondisk_t zdm_disk_sb;
  int last_errno;
  void *mbuf;  // the library's aligned block buffer, released by zdm_sb_destroy
} zdm_sb_t;

// Reads both superblock replicas (at 0x10000 and 0x12000) and keeps a valid one: the one
// with the higher generation when both are valid, replica A on a tie.
// Must run inside a coroutine. Returns 0, or:
//   -EIO     neither replica could be read
//   -EUCLEAN replicas were read but none has a valid magic, length and checksum
//   -ENOMEM  no buffer
//   -ENODEV  no default engine
int zdm_sb_load(zdm_sb_t *sb);
void zdm_sb_destroy(zdm_sb_t *sb);

// True when the 4096-byte block holds a valid metadata head with this magic.
bool zdm_meta_block_valid(const void *block, const char magic[8]);
