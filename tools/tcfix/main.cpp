// tcfix: shows and repairs the metadata of a tier-cache device.
#include <cstdlib>

#include "ojtr_cmd.h"
#include "ojtr_log.h"
#include "ojtr_params.h"

int main(int argc, char **argv)
{
    ojtr_params_t params;
    int32_t ret = ojtr_prepare_param(argc, argv, &params);
    if (ret != 0) {
        ojtr_params_fini(&params);
        return ret == 1 ? 0 : abs(ret);
    }

    const char *cmd_name = ojtr_command_name(params.cmd);
    ojtr_cmd_func_t func = nullptr;
    if (params.spec_ver != 0) {
        // Forced version: the super block is not read, only that version is asked.
        ojtr_func_selector_t selector = ojtr_func_selector(params.spec_ver);
        if (selector == nullptr) {
            OJTR_ERROR("version V%d is not supported", params.spec_ver);
            ret = -22;
        } else if (selector(params.cmd, nullptr, &func) != 0 || func == nullptr) {
            OJTR_ERROR("version V%d not support cmd:%s", params.spec_ver, cmd_name);
            ret = -22;
        }
    } else {
        int32_t ver = OJTR_VER_CODE_NONE;
        for (int32_t v = OJTR_VER_CODE_NONE; v < OJTR_VER_CODE_MAX; v++) {
            ojtr_func_selector_t selector = ojtr_func_selector(v);
            if (selector != nullptr && selector(params.cmd, params.sb, &func) == 0) {
                ver = v;
                break;
            }
        }
        if (ver == OJTR_VER_CODE_NONE) {
            OJTR_ERROR("super block may corrupt. path:%s", params.dev_path);
            ret = -14;
        } else if (func == nullptr) {
            OJTR_ERROR("version V%d not support cmd:%s", ver, cmd_name);
            ret = -22;
        }
    }

    if (ret == 0)
        ret = func(&params);

    // A dump that could not be written whole is a failed dump.
    int32_t out_ret = ojtr_output_finish(&params);
    if (ret == 0)
        ret = out_ret;

    ojtr_params_fini(&params);
    return abs(ret);
}
