// Command codes and names, and the per-version selector table through which
// main finds the handler of a command.
#pragma once

#include <cstdint>

struct ojtr_params_t;

enum ojtr_cmd_t : int32_t {
    OJTR_CMD_UNKNOWN = -1,
    OJTR_CMD_DUMP_SUPER = 0,
    OJTR_CMD_DUMP_BRICK = 1,
    OJTR_CMD_DUMP_INODE = 2,
    OJTR_CMD_DUMP_EXTENT = 3,
    OJTR_CMD_RESTORE_BRICK = 4,   // reserved: no name, no handler
    OJTR_CMD_RESTORE_INODE = 5,
    OJTR_CMD_RESTORE_EXTENT = 6,
    OJTR_CMD_REPAIR_SUPER = 7,
    OJTR_CMD_REPAIR_BRICK = 8,
    OJTR_CMD_REPAIR_INODE = 9,
    OJTR_CMD_REPAIR_EXTENT = 10,
    OJTR_CMD_CONVERT_SUPER = 11,
    OJTR_CMD_MAXVALUE = 12,
};

enum ojtr_ver_code_t : int32_t {
    OJTR_VER_CODE_NONE = 0,
    OJTR_VER_CODE_V1 = 1,
    OJTR_VER_CODE_V2 = 2,
    OJTR_VER_CODE_V3 = 3,
    OJTR_VER_CODE_MAX = 4,
};

using ojtr_cmd_func_t = int32_t (*)(ojtr_params_t *params);
using ojtr_func_selector_t = int32_t (*)(ojtr_cmd_t cmd, const void *sb, ojtr_cmd_func_t *func);

// First code whose name equals name exactly, or OJTR_CMD_UNKNOWN.
ojtr_cmd_t ojtr_command_parse(const char *name);
// The command's name, or nullptr for codes without one.
const char *ojtr_command_name(int32_t cmd);

void ojtr_func_register(int32_t ver, ojtr_func_selector_t selector);
// The selector registered under ver, or nullptr (any ver outside 0..3 included).
ojtr_func_selector_t ojtr_func_selector(int32_t ver);
