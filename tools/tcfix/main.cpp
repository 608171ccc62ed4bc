// tcfix: shows and repairs the metadata of a tier-cache device.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ojtr_cmd.h"
#include "ojtr_log.h"
#include "ojtr_open.h"
#include "ojtr_params.h"

int main(int argc, char **argv)
{
    // Before anything is opened: a closed standard descriptor would be handed to the log or
    // the device, and our output would go there.
    int held = ojtr_hold_standard_fds();
    if (held != 0) {
        // Standard error only: the log named with -l is not known yet, and opening the default
        // one now could put it on the very descriptor that is closed.
        fprintf(stderr, "[ERROR] [%s:%d] cannot hold closed standard descriptors on /dev/null:%s\n", __func__,
                __LINE__, strerror(-held));
        return 5;
    }

    ojtr_params_t params;
    int32_t ret = ojtr_prepare_param(argc, argv, &params);
    if (ret != 0) {
        // The usage text (1) is output too: one that could not be written fails the run.
        int32_t out_ret = ojtr_output_finish(&params);
        ojtr_params_fini(&params);
        return ret == 1 ? abs(out_ret) : abs(ret);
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

    // Output that could not be written whole (a dump, a repair's record) fails the run.
    int32_t out_ret = ojtr_output_finish(&params);
    if (ret == 0)
        ret = out_ret;

    ojtr_params_fini(&params);
    return abs(ret);
}
