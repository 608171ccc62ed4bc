// Superblock import: what a failed import leaves in the image, and the fresh checksum.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "repair.h"
#include "zdm/hash.h"
#include "zdm/zdm_sb.h"

namespace {
const char kFull[] = R"({"checksum":"0","version":"1","generation":"3","length":"464",
 "s_uuid":"6b1e3c52-9d7a-4f0e-8c21-5a4b3d2e1f00","s_state":"1","s_block_size":"4096","s_blocks_count":"8",
 "s_first_inode_block":"1","s_inode_blocks":"1","s_first_bitmap_block":"2","s_bitmap_blocks":"1",
 "s_first_data_block":"3","s_inode_max_count":"128","s_inode_size":"4096","s_inode_per_group":"128",
 "s_inode_active_group":"1","s_inode_max_group":"1","s_ts_modify":"1970-01-01 00:00:01.000000002",
 "s_ts_fsck":"1970-01-01 00:00:00.7","s_ts_format":"1970-01-01 00:00:00.000000000","s_fsck_interval":"9",
 "s_crash_count":"4","s_crash_limit":"5"})";

// One 4096-aligned metadata block, zeroed by {}, so that any field an import leaves unset reads as
// 0.
struct alignas(4096) image_t {
  char bytes[4096];
};

TEST(SuperblockImport, FillsEveryFieldAndAFreshChecksum) {
  // Timestamp strings are converted in UTC, so the results do not depend on the host: "1970-01-01
  // 00:00:01.000000002" gives s_ts_modify 1000000002.
  setenv("TZ", "UTC", 1);
  tzset();
  image_t image{};
  ASSERT_EQ(zdm_fill_sb_from_json(image.bytes, kFull), 0);
  zdm_sb_ondisk_t sb;
  memcpy(&sb, image.bytes, sizeof sb);
  EXPECT_EQ(memcmp(sb.s_header.magic, ZDM_SB_MAGIC, 8), 0);
  EXPECT_EQ(sb.s_header.type, 1u);
  // The checksum covers bytes 8 to 4095 of the block: 8 + 4088 = 4096.
  EXPECT_EQ(sb.s_header.checksum, xxhash_64(image.bytes + 8, 4088));
  EXPECT_EQ(sb.s_ts_modify, 1000000002u);
  EXPECT_EQ(sb.s_ts_fsck, 7u);
  EXPECT_EQ(sb.s_crash_limit, 5u);
  EXPECT_TRUE(zdm_meta_block_valid(image.bytes, ZDM_SB_MAGIC));
}

TEST(SuperblockImport, AFailedImportKeepsWhatCameBefore) {
  std::string text(kFull);
  // Renaming the last key makes the import fail only at its end, after every earlier field has
  // been written into the image.
  text.replace(text.find("\"s_crash_limit\""), strlen("\"s_crash_limit\""), "\"s_crash_limix\"");
  image_t image{};
  EXPECT_EQ(zdm_fill_sb_from_json(image.bytes, text.c_str()), -1);
  zdm_sb_ondisk_t sb;
  memcpy(&sb, image.bytes, sizeof sb);
  EXPECT_EQ(sb.s_crash_count, 4u) << "fields before the missing one are stored";
  EXPECT_EQ(sb.s_crash_limit, 0u);
  // The magic is written only after every field, so a partial import does not form a valid block.
  EXPECT_EQ(sb.s_header.magic[0], 0) << "no magic without a complete import";
}
}  // namespace
