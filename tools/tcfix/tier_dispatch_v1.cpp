// The V1 format's super block check, command map and selector, registered
// before main runs.
#include <cassert>

#include "ojtr_cmd.h"
#include "ojtr_log.h"
#include "tier_format.h"
#include "tier_repair.h"

namespace {

// Each slot is read at the command's value, so the order must follow the command numbering. A
// nullptr slot is a command V1 does not implement; the selector returns it with 0, so the caller
// must test the function before calling it.
const ojtr_cmd_func_t s_cmd_map[OJTR_CMD_MAXVALUE] = {
    ojtr_dump_super_v1,   ojtr_dump_brick_v1,   ojtr_dump_inode_v1,   ojtr_dump_extent_v1,
    nullptr,              nullptr,              nullptr,              ojtr_repair_super_v1,
    ojtr_repair_brick_v1, ojtr_repair_inode_v1, ojtr_repair_extent_v1, nullptr,
};

} // namespace

// The block passes only when magic, version and the recomputed checksum all match. Otherwise all
// four values go to the debug log and the result is -14.
int32_t __check_super_v1(const void *sb)
{
    auto *s = static_cast<const tier_super_block_v1_t *>(sb);
    uint32_t crc = crc_super_v1(s);
    if (s->sb_magic == TIER_SB_MAGIC && s->sb_version == TIER_SB_VERSION_V1 && s->sb_checksum == crc)
        return 0;
    OJTR_DEBUG("v1 check super block failed. magic:0x%x, ver:0x%x, cksum:0x%x:0x%x", s->sb_magic, s->sb_version,
               s->sb_checksum, crc);
    return -14;
}

// When sb is nullptr the identity check is skipped and the map entry is returned unchecked.
int32_t ojtr_func_selector_v1(ojtr_cmd_t cmd, const void *sb, ojtr_cmd_func_t *func)
{
    assert(cmd > OJTR_CMD_UNKNOWN && cmd < OJTR_CMD_MAXVALUE && func != nullptr);
    if (sb != nullptr) {
        int32_t ret = __check_super_v1(sb);
        if (ret < 0)
            return ret;
    }
    *func = s_cmd_map[cmd];
    return 0;
}

// Constructor priority 201 orders this among other prioritized constructors, with lower numbers
// running first.
__attribute__((constructor(201))) void ojtr_register_func_v1()
{
    ojtr_func_register(OJTR_VER_CODE_V1, ojtr_func_selector_v1);
}
