// Brick, inode and extent records are selected like every other command, but
// rebuilding them from a repair file is not available in this build yet:
// each handler refuses with -22 and leaves the device alone.
#include "tier_repair.h"

#include "ojtr_log.h"

namespace {

int32_t not_available(const char *func)
{
    ojtr_log(OJTR_LOG_ERROR, func, __LINE__, "command not available in this build");
    return -22;
}

} // namespace

int32_t ojtr_repair_brick_v1(ojtr_params_t *) { return not_available(__func__); }
int32_t ojtr_repair_inode_v1(ojtr_params_t *) { return not_available(__func__); }
int32_t ojtr_repair_extent_v1(ojtr_params_t *) { return not_available(__func__); }
int32_t ojtr_repair_brick_v2(ojtr_params_t *) { return not_available(__func__); }
int32_t ojtr_repair_inode_v2(ojtr_params_t *) { return not_available(__func__); }
int32_t ojtr_repair_extent_v2(ojtr_params_t *) { return not_available(__func__); }
