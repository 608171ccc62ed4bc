// stripecalc: maps a byte range of a sharded file to its pieces in the shards, and one
// shard offset back to the file offset. Computes and prints only.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shard_calc.h"

namespace {

// Layout parameters, set by the options.
uint64_t s_shard_size = 0;
uint64_t s_preblk_size = 0;
uint64_t s_lst_preblk_size = 0;
uint32_t s_preblk_cnt = 0;
uint32_t s_stripe_size = 0;
uint32_t s_stripe_width = 0;

constexpr uint64_t kFileOffsetLimit = 1ULL << 63;
constexpr uint64_t kMaxPieces = 1ULL << 31;

const char kParamMessage[] = "--invalid args,please --help|-h\n";

const char kHelpFormat[] =
    "%s -hbplosdwc\n"
    "--block_size|-b [分片大小]\n"
    "--preblk_size|-p [前置分片大小]\n"
    "--lst_preblk_size|-l [最后一个前置分片的大小]\n"
    "--preblk_cnt|-c [前置分片个数] \n"
    "--stripe_size|-d [条带深度] \n"
    "--stripe_width|-w [条带宽度]\n"
    "--offset|-o [偏移] \n"
    "--size| -s [大小]\n"
    "--reverse | -r [根据分片编号和偏移反向计算文件偏移]\n"
    "--shard_idx| -x [分片编号]\n"
    "--shard_offset| -t [分片偏移]\n"
    "-h show the message\n"
    "eg:\n"
    "file_off_to_shard_off:%s -b 1048576 -d 131072 -w 4 -o 1000000 -s 131533\n"
    "shard_off_to_file_off:%s -b 1048576 -d 131072 -w 4 -r -x 0 -t 262144\n";

const struct option kLongOptions[] = {
    {"block_size", required_argument, nullptr, 'b'},
    {"preblk_size", required_argument, nullptr, 'p'},
    {"lst_preblk_size", required_argument, nullptr, 'l'},
    {"preblk_cnt", required_argument, nullptr, 'c'},
    {"stripe_size", required_argument, nullptr, 'd'},
    {"stripe_width", required_argument, nullptr, 'w'},
    {"offset", required_argument, nullptr, 'o'},
    {"size", required_argument, nullptr, 's'},
    {"reverse", no_argument, nullptr, 'r'},
    {"shard_idx", required_argument, nullptr, 'x'},
    {"shard_offset", required_argument, nullptr, 't'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

[[noreturn]] void refuse_params() {
    fputs(kParamMessage, stderr);
    exit(1);
}

[[noreturn]] void refuse_range(uint64_t offset, uint64_t size) {
    fprintf(stderr, "--invalid args,please --help|-h\n offset: %" PRIu64 " size: %" PRIu64, offset, size);
    exit(1);
}

[[noreturn]] void refuse_reverse(uint32_t shard_idx, uint64_t shard_offset) {
    fprintf(stderr, "--invalid args,please --help|-h\n shard_idx: %u shard_offset: %" PRIu64, shard_idx,
            shard_offset);
    exit(1);
}

// A result that could not be written whole must not end with status 0.
int finish_output() {
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "write error: %s\n", strerror(errno ? errno : EIO));
        exit(1);
    }
    return 0;
}

void shard_init_shard_attr(shard_attr_t *attr) {
    shard_params_t params{s_shard_size, s_preblk_size, s_lst_preblk_size,
                          s_preblk_cnt, s_stripe_size, s_stripe_width};
    // Leading shards whose total does not fit in 64 bits would silently select the wrong layout.
    if (!shard_fill_attr(params, attr)) refuse_params();
}

int shard_param_check() { return shard_params_in_range(s_shard_size, s_stripe_size); }

void shard_get_subio(uint64_t offset, uint64_t size) {
    shard_attr_t attr;
    shard_init_shard_attr(&attr);
    uint64_t o = offset;
    uint64_t left = size;
    while (left > 0) {
        uint64_t stripe_off = o % attr.stripe_size;
        uint64_t subio_size = attr.stripe_size - stripe_off;
        if (left < subio_size) subio_size = left;
        int32_t idx = orig_off_to_shard_idx(&attr, static_cast<int64_t>(o));
        int64_t shard_off = orig_off_to_shard_off(&attr, static_cast<int64_t>(o));
        printf("{'shard_idx':%d, 'shard_offset': %" PRIu64 ", 'shard_size': %" PRIu64 "}\n", idx,
               static_cast<uint64_t>(shard_off), subio_size);
        o += subio_size;
        left -= subio_size;
    }
}

void shard_offset_to_orig_off(uint32_t shard_idx, int64_t shard_off) {
    shard_attr_t attr;
    shard_init_shard_attr(&attr);
    bool overflow = false;
    int64_t off = attr.all_preblk_size
                      ? shard_old_offset_to_orig_off(&attr, shard_idx, shard_off, &overflow)
                      : shard_new_offset_to_orig_off(&attr, shard_idx, shard_off, &overflow);
    if (overflow) refuse_reverse(shard_idx, static_cast<uint64_t>(shard_off));
    printf("{'file_offset': %" PRIu64 "}\n", static_cast<uint64_t>(off));
}

void forward(int64_t offset_value, uint64_t size) {
    uint64_t offset = static_cast<uint64_t>(offset_value);
    // The range must end inside the file-offset range; the sum is formed in 128 bits.
    if (size == 0 || static_cast<unsigned __int128>(offset) + size > kFileOffsetLimit)
        refuse_range(offset, size);

    shard_attr_t attr;
    shard_init_shard_attr(&attr);
    if (attr.all_preblk_size == 0 && attr.stripe_width == 0) refuse_params();
    if (attr.all_preblk_size != 0 && attr.preblk_cnt != 0 && attr.preblk_size == 0 &&
        offset < attr.all_preblk_size)
        refuse_params();
    if (shard_calc_subio_count(&attr, offset, size) >= kMaxPieces) refuse_range(offset, size);
    // Shard indices are printed as signed 32-bit numbers; one that does not fit would be wrong.
    if (shard_max_subio_idx(&attr, offset, size) > INT32_MAX) refuse_range(offset, size);

    shard_get_subio(offset, size);
}

void reverse(uint32_t shard_idx, int64_t shard_offset) {
    // The offset is compared unsigned: a negative value reads as a huge one and is refused.
    if (static_cast<uint64_t>(shard_offset) > s_shard_size)
        refuse_reverse(shard_idx, static_cast<uint64_t>(shard_offset));
    uint64_t all_preblk = static_cast<uint64_t>(s_preblk_cnt) * s_preblk_size + s_lst_preblk_size;
    if (all_preblk == 0 && s_stripe_width == 0) refuse_params();
    shard_offset_to_orig_off(shard_idx, shard_offset);
}

int parse_cmdline(int argc, char **argv) {
    int reverse_flag = 0;
    int64_t offset = 0;
    uint64_t size = 0;
    uint32_t shard_idx = 0;
    int64_t shard_offset = 0;
    const char *prog = argv[0] ? argv[0] : "stripecalc";

    int c;
    while ((c = getopt_long(argc, argv, "hb:p:l:o:s:d:w:c:x:t:r", kLongOptions, nullptr)) != -1) {
        switch (c) {
        case 'b': s_shard_size = strtoull(optarg, nullptr, 10); break;
        case 'p': s_preblk_size = strtoull(optarg, nullptr, 10); break;
        case 'l': s_lst_preblk_size = strtoul(optarg, nullptr, 10); break;
        case 'c': s_preblk_cnt = static_cast<uint32_t>(strtoul(optarg, nullptr, 10)); break;
        case 'd': s_stripe_size = static_cast<uint32_t>(strtoul(optarg, nullptr, 10)); break;
        case 'w': s_stripe_width = static_cast<uint32_t>(strtoul(optarg, nullptr, 10)); break;
        case 'o': offset = static_cast<int64_t>(strtoull(optarg, nullptr, 10)); break;
        case 's': size = strtoull(optarg, nullptr, 10); break;
        case 'x': shard_idx = static_cast<uint32_t>(strtoul(optarg, nullptr, 10)); break;
        case 't': shard_offset = static_cast<int64_t>(strtoull(optarg, nullptr, 10)); break;
        case 'r': reverse_flag = 1; break;
        case 'h':
            fprintf(stderr, kHelpFormat, prog, prog, prog);
            exit(1);
        default:
            fprintf(stderr, "invalid args %c, -h show the help message\n", '?');
            exit(1);
        }
    }

    if (!shard_param_check()) refuse_params();
    if (reverse_flag)
        reverse(shard_idx, shard_offset);
    else
        forward(offset, size);
    return finish_output();
}

// A standard descriptor we were started without is held on /dev/null, opened so that it still
// behaves as closed (standard output and error not writable): a result printed to a closed
// standard output then fails, and is reported, as a full one does.
bool hold_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int held = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (held == fd) continue;
        if (held >= 0) close(held);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (!hold_standard_descriptors()) {
        fprintf(stderr, "open /dev/null failed: %s\n", strerror(errno));
        return 1;
    }
    parse_cmdline(argc, argv);
    return 0;
}
