#include "ojtr_params.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ojtr_log.h"
#include "ojtr_open.h"
#include "ojtr_utils.h"
#include "tier_layout.h"

// Dump output is written in many small pieces; a larger buffer keeps the
// number of write calls low. The stream gets the buffer itself: given none,
// the C library keeps to the file's block size (4096 bytes). Static, since
// standard output may still be flushed at exit.
static constexpr size_t OUTPUT_BUFFER_SIZE = 256 * 1024;
static char s_output_buffer[OUTPUT_BUFFER_SIZE];

void ojtr_params_init(ojtr_params_t *params)
{
    params->dev_path = nullptr;
    params->fd = -1;
    params->cmd = OJTR_CMD_UNKNOWN;
    params->sb = nullptr;
    params->spec_ver = 0;
    params->meta_no = -1;
    params->repair_conf = nullptr;
    params->out_path = nullptr;
    params->out_fp = nullptr;
    params->filter.use = -1;
    params->filter.owner = -1;
    params->filter.error = -1;
    params->filter.id = nullptr;
    params->force = 0;
    params->commit = 0;
}

void ojtr_params_fini(ojtr_params_t *params)
{
    if (params->fd >= 0) {
        close(params->fd);
        params->fd = -1;
    }
    if (params->out_path != nullptr && params->out_fp != nullptr)
        fclose(params->out_fp);
    params->out_fp = nullptr;
    free(params->sb);
    params->sb = nullptr;
}

int32_t ojtr_read_number(const char *text)
{
    unsigned long long v = strtoull(text, nullptr, 0);
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

void ojtr_filter_parse(ojtr_filter_t *filter, char *text)
{
    char *save = nullptr;
    for (char *tok = strtok_r(text, ",", &save); tok != nullptr; tok = strtok_r(nullptr, ",", &save)) {
        while (*tok == '=')
            tok++;
        if (*tok == '\0')
            continue;
        char *value = strchr(tok, '=');
        if (value != nullptr)
            *value++ = '\0';
        else
            value = tok + strlen(tok);
        if (strcmp(tok, "use") == 0)
            filter->use = ojtr_read_number(value);
        else if (strcmp(tok, "owner") == 0)
            filter->owner = ojtr_read_number(value);
        else if (strcmp(tok, "error") == 0)
            filter->error = ojtr_read_number(value);
        else if (strcmp(tok, "id") == 0)
            filter->id = value;
    }
}

void ojtr_usage(int /*argc*/, char **argv)
{
    const char *me = argv[0];
    printf("usage: %s -p <path> -c <command> [options]\n", me);
    printf("--help        | -h show help info\n");
    printf("--cmd         | -c sub command. dump|repair\n");
    printf("--path        | -p tcache device path, such as /dev/xxx/xxx-tcache\n");
    printf("--no          | -n number of repair info\n");
    printf("--repair_conf | -f json file with the repairing meta info\n");
    printf("--version     | -v tier version, only use in super-block repair\n");
    printf("--output      | -o output file for dump command\n");
    printf("--filter      | -g filter for dump command, such as -g 'use=1'\n");
    printf("--log-file    | -l log file\n");
    printf("--debug       | -D enable debug mode\n");
    printf("\n");
    printf("'dump' command(s): -c [dump_super|dump_brick|dump_inode|dump_extent] [-n no|-g filter] [-o file]\n");
    printf("\n");
    printf("  'filter' option minimized the dump output when [-n no] not specified, support filter key(s) are:\n");
    printf("    use=[0|1]; filter used or not used meta, default action is dump all of them\n");
    printf("    owner=no; filter meta by its parent, such as filter 'inode' by brick no\n");
    printf("    id=str; filter meta by 'id' string, such as gfid or brickid\n");
    printf("    error=[0|1]; filter meta by dump state. 'error=1' means only dump the meta which read error or check error\n");
    printf("\n");
    printf("Examples:\n");
    printf("%s -p /dev/xxx -c dump_super\n", me);
    printf("%s -p /dev/xxx -c dump_brick  [-n b_no  | -g 'id=brickid'] [-o file]\n", me);
    printf("%s -p /dev/xxx -c dump_inode  [-n i_no  | -g 'owner=b_no'] [-o file]\n", me);
    printf("%s -p /dev/xxx -c dump_extent [-n te_no | -g 'use=1']      [-o file]\n", me);
    printf("\n");
    printf("'repair' command(s): -c [repair_super|convert_super|repair_brick|repair_inode|repair_extent] [-v tier_ver] [-f conf] [-y]\n");
    printf("Examples:\n");
    printf("%s -p /dev/xxx -c repair_super -v 2 -f xxxx.json [-y]\n", me);
    printf("%s -p /dev/xxx -c repair_brick -f xxxx.json [-y]\n", me);
}

namespace {

const struct option longopts[] = {
    {"help", no_argument, nullptr, 'h'},
    {"force", no_argument, nullptr, 'F'},
    {"debug", no_argument, nullptr, 'D'},
    {"cmd", required_argument, nullptr, 'c'},
    {"path", required_argument, nullptr, 'p'},
    {"no", required_argument, nullptr, 'n'},
    {"repair_conf", required_argument, nullptr, 'f'},
    {"version", required_argument, nullptr, 'v'},
    {"output", required_argument, nullptr, 'o'},
    {"filter", required_argument, nullptr, 'g'},
    {"commit", no_argument, nullptr, 'y'},
    {"log-file", required_argument, nullptr, 'l'},
    {nullptr, 0, nullptr, 0},
};

const char *text_or_null(const char *s)
{
    return s != nullptr ? s : "(null)";
}

// Truncating the output file must never hit the device being examined, the
// repair file, or any block device: refuse those before the file is opened.
int32_t check_output_path(const ojtr_params_t *params)
{
    struct stat out_st;
    if (stat(params->out_path, &out_st) != 0)
        return 0; // does not exist yet: it cannot be one of ours
    if (S_ISBLK(out_st.st_mode)) {
        OJTR_ERROR("output path %s is a block device, refused", params->out_path);
        return -22;
    }
    struct stat dev_st;
    if (fstat(params->fd, &dev_st) == 0 && dev_st.st_dev == out_st.st_dev && dev_st.st_ino == out_st.st_ino) {
        OJTR_ERROR("output path %s is the device %s, refused", params->out_path, params->dev_path);
        return -22;
    }
    struct stat conf_st;
    if (params->repair_conf != nullptr && stat(params->repair_conf, &conf_st) == 0 &&
        conf_st.st_dev == out_st.st_dev && conf_st.st_ino == out_st.st_ino) {
        OJTR_ERROR("output path %s is the repair file %s, refused", params->out_path, params->repair_conf);
        return -22;
    }
    return 0;
}

// The super block read came back with ret and errno err; reported as a line of func. A read
// that fails keeps its reason. One that runs into the device's end returns no data and sets
// no error: it is named a short read with the device's size, and when the device is too
// short to hold the super block, with what the read got (all the device holds past the
// offset).
void report_super_read_failure(const char *func, const ojtr_params_t *params, ssize_t ret, int err)
{
    if (ret != -1 || err != 0) {
        ojtr_log(OJTR_LOG_ERROR, func, __LINE__, "read super failed. path:%s, ret: %zd, errno: %s",
                 params->dev_path, ret, strerror(err));
        return;
    }
    const unsigned offset = static_cast<unsigned>(OJTR_SUPER_OFFSET);
    const unsigned want = static_cast<unsigned>(OJTR_BLOCK_SIZE);
    uint64_t size = 0;
    int size_ret = ojtr_device_size(params->fd, &size);
    if (size_ret != 0) {
        ojtr_log(OJTR_LOG_ERROR, func, __LINE__,
                 "read super failed. path:%s, short read at offset %u, device size unknown: %s", params->dev_path,
                 offset, strerror(-size_ret));
    } else if (size < OJTR_SUPER_OFFSET + OJTR_BLOCK_SIZE) {
        ssize_t got = size > OJTR_SUPER_OFFSET ? static_cast<ssize_t>(size - OJTR_SUPER_OFFSET) : 0;
        ojtr_log(OJTR_LOG_ERROR, func, __LINE__,
                 "read super failed. path:%s, short read: %zd of %u bytes at offset %u, device size: %" PRIu64
                 " bytes",
                 params->dev_path, got, want, offset, size);
    } else {
        // The device holds the whole block by now: its size changed during the read.
        ojtr_log(OJTR_LOG_ERROR, func, __LINE__,
                 "read super failed. path:%s, short read at offset %u, device size: %" PRIu64 " bytes",
                 params->dev_path, offset, size);
    }
}

} // namespace

int32_t ojtr_prepare_param(int argc, char **argv, ojtr_params_t *params)
{
    ojtr_params_init(params);
    if (argc < 2) {
        ojtr_usage(argc, argv);
        return 1;
    }

    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, "hFDc:p:n:f:v:o:g:yl:", longopts, nullptr)) != -1) {
        switch (c) {
        case 'h':
            ojtr_usage(argc, argv);
            return 1;
        case 'F':
            params->force = 1;
            break;
        case 'D':
            g_debug_mode = 1;
            break;
        case 'c':
            params->cmd = ojtr_command_parse(optarg);
            if (params->cmd == OJTR_CMD_UNKNOWN) {
                OJTR_ERROR("unkown cmd <%s>. <%s -h> for help", optarg, argv[0]);
                return -22;
            }
            break;
        case 'p':
            params->dev_path = optarg;
            break;
        case 'n':
            params->meta_no = ojtr_read_number(optarg);
            break;
        case 'f':
            params->repair_conf = optarg;
            break;
        case 'v':
            params->spec_ver = ojtr_read_number(optarg);
            break;
        case 'o':
            params->out_path = optarg;
            break;
        case 'g':
            ojtr_filter_parse(&params->filter, optarg);
            break;
        case 'y':
            params->commit = 1;
            break;
        case 'l':
            if (ojtr_open_logger(optarg) != 0) {
                int err = errno;
                OJTR_ERROR("cannot open log file %s, error:%s", optarg, strerror(err));
                return -22;
            }
            break;
        default:
            OJTR_ERROR("unrecognize option '-%c'. <%s -h> for help", c, argv[0]);
            return -22;
        }
    }

    if (params->cmd == OJTR_CMD_UNKNOWN || params->dev_path == nullptr) {
        OJTR_ERROR("cmd and dev path must be specified. <%s -h> for help", argv[0]);
        return -22;
    }

    // A block device, or an image file; anything else is refused as the kernel refuses direct
    // I/O on it, and a FIFO never gets to hold the run in open().
    bool other_kind = false;
    int fd = ojtr_open_file(params->dev_path, (params->commit ? O_RDWR : O_RDONLY) | O_DIRECT,
                            OJTR_FILE_REGULAR | OJTR_FILE_BLOCK, &other_kind);
    if (fd < 0) {
        OJTR_ERROR("open %s failed. errno: %s", params->dev_path, strerror(-fd));
        return -5;
    }
    params->fd = fd;

    if (params->spec_ver == 0) {
        errno = 0;
        ssize_t ret = ojtr_readn_ex(params->fd, &params->sb, OJTR_BLOCK_SIZE, OJTR_SUPER_OFFSET);
        if (ret != static_cast<ssize_t>(OJTR_BLOCK_SIZE)) {
            report_super_read_failure(__func__, params, ret, errno);
            ojtr_params_fini(params);
            return -5;
        }
    }

    if (params->out_path != nullptr) {
        if (check_output_path(params) != 0) {
            ojtr_params_fini(params);
            return -22;
        }
        params->out_fp = fopen(params->out_path, "w");
        if (params->out_fp == nullptr) {
            OJTR_ERROR("open path %s failed:%s", params->out_path, strerror(errno));
            ojtr_params_fini(params);
            return -22;
        }
    } else {
        params->out_fp = stdout;
    }
    setvbuf(params->out_fp, s_output_buffer, _IOFBF, OUTPUT_BUFFER_SIZE);

    OJTR_DEBUG("dev:%s, cmd:%s, spec_ver:%d, meta_no:%d repair_conf:%s, out_path:%s, filter: use=%d, error=%d, "
               "owner_no=%d, id=%s",
               params->dev_path, ojtr_command_name(params->cmd), params->spec_ver, params->meta_no,
               text_or_null(params->repair_conf), text_or_null(params->out_path), params->filter.use,
               params->filter.error, params->filter.owner, params->filter.id != nullptr ? params->filter.id : "");
    return 0;
}

namespace {

// Flushes fp: 0, or -5 when any byte written to it could not be (reported as a line of func).
int32_t flush_output(const char *func, FILE *fp, const char *name)
{
    errno = 0;
    if (fflush(fp) != 0 || ferror(fp)) {
        ojtr_log(OJTR_LOG_ERROR, func, __LINE__, "write output %s failed:%s", name,
                 strerror(errno != 0 ? errno : EIO));
        return -5;
    }
    return 0;
}

} // namespace

int32_t ojtr_output_finish(ojtr_params_t *params)
{
    // Standard output holds the dump, the usage text, or the record a repair prints, which
    // goes there whatever -o names.
    int32_t ret = flush_output(__func__, stdout, "<stdout>");
    if (params->out_fp == nullptr || params->out_fp == stdout)
        return ret;
    int32_t file_ret = flush_output(__func__, params->out_fp, params->out_path);
    FILE *fp = params->out_fp;
    params->out_fp = nullptr;
    if (fclose(fp) != 0 && file_ret == 0) {
        OJTR_ERROR("close output %s failed:%s", params->out_path, strerror(errno));
        file_ret = -5;
    }
    return ret != 0 ? ret : file_ret;
}
