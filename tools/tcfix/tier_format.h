// Dump handlers, record formatters and JSON object printers of both format
// versions. The printers are shared with the repair commands, which print the
// record they rebuilt.
#pragma once

#include <cstdint>
#include <cstdio>

#include "ojtr_params.h"
#include "tier_layout.h"

// V1
int32_t ojtr_dump_super_v1(ojtr_params_t *params);
// Each table handler checks the super block's layout for its table, then walks the table through
// ojtr_dump_common with the matching formatter below.
int32_t ojtr_dump_brick_v1(ojtr_params_t *params);
int32_t ojtr_dump_inode_v1(ojtr_params_t *params);
int32_t ojtr_dump_extent_v1(ojtr_params_t *params);

// These formatters have the meta_format_func_t shape. Each checks one record against its table
// position and checksum, applies the filter, and prints the record after the delimiter.
int32_t __dump_brick_v1(int32_t no, void *meta, const char *delim, ojtr_params_t *params);
int32_t __dump_inode_v1(int32_t no, void *meta, const char *delim, ojtr_params_t *params);
int32_t __dump_extent_v1(int32_t no, void *meta, const char *delim, ojtr_params_t *params);

// Each printer writes one JSON object. The brick printer takes a non-const record because it
// terminates bi_brickid in place.
void __print_super_v1(const tier_super_block_v1_t *sb, FILE *fp);
void __print_brick_v1(tier_brick_info_v1_t *bi, int64_t offset, FILE *fp);
void __print_inode_v1(const tier_inode_v1_t *inode, int64_t offset, FILE *fp);
void __print_extent_v1(const tier_extent_v1_t *ex, int64_t offset, const tier_super_block_v1_t *sb, FILE *fp);
// Writes the words that follow the extent head as blank-separated fixed-width hex, bounded by both
// extent_size and the block size.
void print_bitmap_v1(const tier_extent_v1_t *ex, uint32_t extent_size, FILE *fp);

// V2
int32_t ojtr_dump_super_v2(ojtr_params_t *params);
// These have the same roles as the V1 set, applied to V2 records.
int32_t ojtr_dump_brick_v2(ojtr_params_t *params);
int32_t ojtr_dump_inode_v2(ojtr_params_t *params);
int32_t ojtr_dump_extent_v2(ojtr_params_t *params);

int32_t __dump_brick_v2(int32_t no, void *meta, const char *delim, ojtr_params_t *params);
int32_t __dump_inode_v2(int32_t no, void *meta, const char *delim, ojtr_params_t *params);
int32_t __dump_extent_v2(int32_t no, void *meta, const char *delim, ojtr_params_t *params);

// The V2 printers are shared with repair, like the V1 ones, and echo rejected records to the log
// at offset 0.
void __printf_super_v2(const tier_super_block_v2_t *sb, FILE *fp);
void __print_brick_v2(tier_brick_info_v2_t *bi, int64_t offset, FILE *fp);
void __print_inode_v2(const tier_inode_v2_t *inode, int64_t offset, FILE *fp);
void __print_extent_v2(const tier_extent_v2_t *ex, int64_t offset, const tier_super_block_v2_t *sb, FILE *fp);

// Super block identity checks (magic, version, checksum): 0 or -14.
int32_t __check_super_v1(const void *sb);
int32_t __check_super_v2(const void *sb);
