// Repair and convert command handlers of both versions.
#pragma once

#include <cstdint>

#include "ojtr_params.h"

// Version 1 handlers. The brick and extent ones refuse a null params->sb with -22 and otherwise
// run ojtr_repair_common with their parser.
int32_t ojtr_repair_super_v1(ojtr_params_t *params);
int32_t ojtr_repair_brick_v1(ojtr_params_t *params);
int32_t ojtr_repair_inode_v1(ojtr_params_t *params);
int32_t ojtr_repair_extent_v1(ojtr_params_t *params);

// Version 2 forms of the same commands, plus the super block conversion.
int32_t ojtr_repair_super_v2(ojtr_params_t *params);
int32_t ojtr_repair_brick_v2(ojtr_params_t *params);
int32_t ojtr_repair_inode_v2(ojtr_params_t *params);
int32_t ojtr_repair_extent_v2(ojtr_params_t *params);
int32_t ojtr_convert_super_v2(ojtr_params_t *params);
