// The head rows shared by the superblock and the inode dumps.
#include "meta_head_dump.h"

#include <cstring>

#include "output.h"

void zdm_print_meta_head(const meta_head_t &head, checksum_digits digits) {
  // The magic is shown as text, whatever the block holds: up to its first zero byte.
  char magic[sizeof head.magic + 1] = {};
  memcpy(magic, head.magic, sizeof head.magic);

  zdm_print("[====================head=====================");
  zdm_print("magic:               %s", magic);
  zdm_print("generation:          %lu", head.generation);
  zdm_print("length:              %lu", head.length);
  zdm_print("type:                %u", head.type);
  zdm_print("version:             %lu", head.version);
  if (digits == checksum_digits::hexadecimal)
    zdm_print("checksum:            %lx", head.checksum);
  else
    zdm_print("checksum:            %lu", head.checksum);
}
