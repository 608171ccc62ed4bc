// Super block repair of both versions: the parsers that rebuild a super block
// from a repair file, the layout rules a repaired super block must meet, and
// the pieces the two versions share. The common fields sit at the same
// offsets in both versions, so the shared pieces work on the V1 view.
#pragma once

#include <cstdint>

#include "tier_layout.h"
#include "tier_repair_common.h"

int64_t parse_sb_from_json_v1(ojtr_params_t *params, const cJSON *json, void *record);
int64_t parse_sb_from_json_v2(ojtr_params_t *params, const cJSON *json, void *record);

// 0 when every rule holds, else -22 after the first failing rule's ERROR line.
int32_t __check_sb_params_v1(const tier_super_block_v1_t *sb);
int32_t __check_sb_params_v2(const tier_super_block_v2_t *sb);

namespace tier_super {

constexpr size_t HEX_TEXT_BUF = 32;

// Keys 1-8 ("brick_table_size" .. "version"). The version text (copied into
// ver_text, HEX_TEXT_BUF bytes) is converted into sb_version; its conversion
// error (errno, 0 when none) goes to *ver_err and is judged by the caller, as
// is the value.
int32_t read_keys_head(ojtr_field_reader &rd, tier_super_block_v1_t *sb, int32_t cmd, int *ver_err,
                       char *ver_text);
// Keys 9-14 ("super block size" .. "extent_size").
int32_t read_keys_tail(ojtr_field_reader &rd, tier_super_block_v1_t *sb);

// Hexadecimal text of a "ctime" or "version" key: at most limit characters of
// the text, converted by strtoull in base 16. Returns the value, with the
// conversion's errno in *err and the copied text in buf (HEX_TEXT_BUF bytes).
uint64_t read_hex_text(const char *text, size_t limit, char *buf, int *err);

// The rules shared by both versions, in order, up to (not including) the
// extent size rule, and those after it; func names the reporting function.
int32_t check_rules_1_to_4(const char *func, const tier_super_block_v1_t *sb);
int32_t check_rule_6(const char *func, const tier_super_block_v1_t *sb);
int32_t check_rules_9_10(const char *func, const tier_super_block_v1_t *sb);

// The data area offset that the layout gives: R(4096 + sb_size + brick table
// + inode table + extent table + 2 MiB), in 64-bit arithmetic.
uint64_t expected_data_offset(const tier_super_block_v1_t *sb);

} // namespace tier_super
