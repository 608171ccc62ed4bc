/*
 * Maps command names to codes and back through a table indexed by code, and keeps one selector per
 * tier version. Each version registers its selector once, and main asks the selectors in version
 * order for a command's handler.
 */
#include "ojtr_cmd.h"

#include <cassert>
#include <cstring>

namespace {

// Codes 4 to 6 have null entries, so parsing never yields them and ojtr_command_name returns
// nullptr for them.
const char *const s_command_name[OJTR_CMD_MAXVALUE] = {
    "dump_super",   "dump_brick",   "dump_inode",    "dump_extent",  nullptr,        nullptr,
    nullptr,        "repair_super", "repair_brick",  "repair_inode", "repair_extent", "convert_super",
};

ojtr_func_selector_t s_func_selectors[OJTR_VER_CODE_MAX];

} // namespace

ojtr_cmd_t ojtr_command_parse(const char *name)
{
    if (name == nullptr)
        return OJTR_CMD_UNKNOWN;
    for (int i = 0; i < OJTR_CMD_MAXVALUE; i++) {
        if (s_command_name[i] != nullptr && strcmp(s_command_name[i], name) == 0)
            return static_cast<ojtr_cmd_t>(i);
    }
    return OJTR_CMD_UNKNOWN;
}

const char *ojtr_command_name(int32_t cmd)
{
    if (cmd <= OJTR_CMD_UNKNOWN || cmd >= OJTR_CMD_MAXVALUE)
        return nullptr;
    return s_command_name[cmd];
}

void ojtr_func_register(int32_t ver, ojtr_func_selector_t selector)
{
    assert(ver >= OJTR_VER_CODE_V1 && ver < OJTR_VER_CODE_MAX);
    assert(selector != nullptr);
    // Registering a version twice, or version 0, trips these asserts.
    assert(s_func_selectors[ver] == nullptr);
    s_func_selectors[ver] = selector;
}

ojtr_func_selector_t ojtr_func_selector(int32_t ver)
{
    if (ver < 0 || ver >= OJTR_VER_CODE_MAX)
        return nullptr;
    return s_func_selectors[ver];
}
