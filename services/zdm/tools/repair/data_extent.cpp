// The extent dump: every entry in use of one inode's extent map, by logical block.
#include <cstring>

#include "data_inode.h"
#include "output.h"

void zdm_dump_extent(void *arg) {
  task_stat *stat = static_cast<task_stat *>(arg);
  char *inode_block = static_cast<char *>(stat->iobuf);
  char *page = inode_block + zdm_layout::kBlockSize;
  {
    task_superblock sb;
    uint64_t ino = 0;
    if (data_load_inode(stat, &sb, &ino, inode_block)) {
      zdm_inode_ondisk_t inode;
      memcpy(&inode, inode_block, sizeof inode);
      uint64_t iblock = 0;
      // An empty slot maps nothing and takes no logical blocks here.
      for (int k = 0; k < 16; ++k) {
        const uint64_t map_block = inode.i_extents[k];
        if (map_block == 0) continue;
        for (uint64_t j = 0; j < kExtentPagesPerBlock; ++j) {
          if (!data_read_extent_page(map_block, j, page)) {
            iblock += kExtentEntriesPerPage;
            continue;
          }
          for (uint64_t e = 0; e < kExtentEntriesPerPage; ++e, ++iblock) {
            blkmap_ondisk_t entry;
            memcpy(&entry, page + e * sizeof entry, sizeof entry);
            if (entry.state == ZDM_BLKMAP_INIT) continue;
            zdm_print("iblock:%lu, pblock:%lu, state:%u, map:%lu --> %lu", iblock, entry.block, entry.state,
                      iblock << zdm_layout::kBlockShift, entry.block << zdm_layout::kBlockShift);
          }
        }
      }
    }
  }  // the superblock is released here, on every path
  zdm_task_done();
}
