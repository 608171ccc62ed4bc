/*
 * Loads a repair file as JSON, drives a one-record repair, and narrows JSON numbers into
 * fixed-width fields. ojtr_repair_common zero-fills an aligned block and lets the command's parser
 * fill it from the tree that ojtr_json_load returns, taking back the block's offset. It checks
 * that offset against the table of the command and the device size, and writes and syncs the block
 * only with commit. The field readers all go through number_item or string, so missing, mistyped
 * and optional keys are handled alike, and numbers pass through the saturating conversions. Every
 * exit after the allocation passes the out label, which frees the tree and the block.
 */
#include "tier_repair_common.h"

#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include "ojtr_log.h"
#include "ojtr_open.h"
#include "ojtr_utils.h"
#include "tier_layout.h"

using namespace tcfix::json;

namespace {

// The record area a repair command writes into.
bool repair_table_of(int32_t cmd, tier_table_t *table)
{
    // The super block conversion writes into the super table like the super repair; any other
    // command maps to no table and is refused by the caller.
    switch (cmd) {
    case OJTR_CMD_REPAIR_SUPER:
    case OJTR_CMD_CONVERT_SUPER:
        *table = TIER_TABLE_SUPER;
        return true;
    case OJTR_CMD_REPAIR_BRICK:
        *table = TIER_TABLE_BRICK;
        return true;
    case OJTR_CMD_REPAIR_INODE:
        *table = TIER_TABLE_INODE;
        return true;
    case OJTR_CMD_REPAIR_EXTENT:
        *table = TIER_TABLE_EXTENT;
        return true;
    default:
        return false;
    }
}

// Opens the repair file for reading, refusing anything but a regular file
// before a byte of it is read: a pipe or a device could block the run or
// change state by being read. A device is not even opened. -errno on failure.
int open_regular_file(const char *path)
{
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is accepted here.
    if (stat(path, &st) != 0)
        return -errno;
    bool other_kind = !S_ISREG(st.st_mode);
    // The open checks again: the path may have been swapped for a pipe since.
    int fd = other_kind ? -EINVAL : ojtr_open_file(path, O_RDONLY | O_CLOEXEC, OJTR_FILE_REGULAR, &other_kind);
    if (other_kind)
        OJTR_ERROR("repair conf %s is not a regular file, refused", path);
    return fd;
}

} // namespace

cJSON *ojtr_json_load(const char *path)
{
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = open_regular_file(path);
    if (fd < 0) {
        // open_regular_file returns -errno, so the sign is flipped back for the caller.
        errno = -fd;
        return nullptr;
    }
    // Once fdopen succeeds, fclose also closes fd, so later failure paths call fclose only; if
    // fdopen fails the descriptor is still open and is closed directly.
    FILE *fp = fdopen(fd, "r");
    if (fp == nullptr) {
        int err = errno;
        close(fd);
        errno = err;
        return nullptr;
    }
    struct stat st;
    // The size is taken from the opened descriptor, so it describes the file that is actually
    // read.
    if (fstat(fileno(fp), &st) != 0) {
        int err = errno;
        fclose(fp);
        errno = err;
        return nullptr;
    }
    // An empty file is refused as EINVAL before anything is allocated.
    if (st.st_size <= 0) {
        fclose(fp);
        errno = EINVAL;
        return nullptr;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    // One extra byte for the terminator that cJSON_Parse needs.
    char *text = static_cast<char *>(malloc(size + 1));
    if (text == nullptr) {
        fclose(fp);
        errno = ENOMEM;
        return nullptr;
    }
    // errno is cleared so that a short read without an error (for example a file that shrank) can
    // still be told apart and reported as EIO.
    errno = 0;
    size_t got = fread(text, 1, size, fp);
    if (got < size) {
        int err = errno;
        OJTR_ERROR("fread failed:%s, path:%s", strerror(err), path);
        free(text);
        fclose(fp);
        errno = err != 0 ? err : EIO;
        return nullptr;
    }
    text[size] = '\0';
    cJSON *json = cJSON_Parse(text);
    free(text);
    fclose(fp);
    if (json == nullptr) {
        OJTR_ERROR("cJSON_Parse failed, path:%s", path);
        errno = EINVAL;
        return nullptr;
    }
    return json;
}

int32_t ojtr_repair_common(ojtr_params_t *params, ojtr_parse_func_t parse_func)
{
    assert(params != nullptr && parse_func != nullptr);
    if (params->repair_conf == nullptr || params->fd < 0)
        return -22;

    void *record = nullptr;
    // The record is exactly one block, block-aligned, which is the unit written at the end.
    int err = posix_memalign(&record, OJTR_BLOCK_SIZE, OJTR_BLOCK_SIZE);
    if (err != 0) {
        OJTR_ERROR("posix memalign failed:%d", err);
        return -12;
    }
    // Parsers leave optional and unused fields alone, so they stay zero in the written block.
    memset(record, 0, OJTR_BLOCK_SIZE);

    cJSON *json = ojtr_json_load(params->repair_conf);
    if (json == nullptr) {
        // errno still holds the reason ojtr_json_load set.
        OJTR_ERROR("load repair conf %s failed:%s", params->repair_conf, strerror(errno));
        free(record);
        return -22;
    }

    int32_t ret = 0;
    const int64_t offset = parse_func(params, json, record);
    if (offset < 0) {
        // Whatever the parser returned, a refusal stays a refusal: values
        // outside the error range (or that would read as 0) become -22.
        ret = offset >= -4095 ? static_cast<int32_t>(offset) : -22;
        OJTR_ERROR("parse meta info failed:%d, cmd:%d, dev:%s, conf:%s", ret, params->cmd, params->dev_path,
                   params->repair_conf);
        goto out;
    }

    {
        // The block may go only where the layout puts this kind of record,
        // and only wholly inside the device: the dry run is refused the same.
        char why[256];
        tier_table_t table;
        // Even a parser that succeeded is refused if its command has no record table.
        if (!repair_table_of(params->cmd, &table)) {
            OJTR_ERROR("cmd:%d writes no record, dev:%s, conf:%s", params->cmd, params->dev_path,
                       params->repair_conf);
            ret = -22;
            goto out;
        }
        uint64_t dev_size = 0;
        int serr = ojtr_device_size(params->fd, &dev_size);
        if (serr != 0) {
            OJTR_ERROR("measure size of %s failed:%s, cmd:%d, conf:%s", params->dev_path, strerror(-serr),
                       params->cmd, params->repair_conf);
            // A device whose size cannot be measured fails as -5 rather than -22.
            ret = -5;
            goto out;
        }
        if (tier_check_record_offset(static_cast<const tier_super_block_v1_t *>(params->sb), table, offset, dev_size,
                                     why, sizeof(why)) != 0) {
            OJTR_ERROR("meta offset %" PRId64 " refused: %s, cmd:%d, dev:%s, conf:%s", offset, why, params->cmd,
                       params->dev_path, params->repair_conf);
            ret = -22;
            goto out;
        }
    }

    // A dry run returns 0 after passing every check, having only printed the record.
    if (!params->commit) {
        OJTR_DEBUG("'commit' flag not set, won't write dev. cmd:%d, conf:%s", params->cmd, params->repair_conf);
        goto out;
    }

    {
        // A short write counts as a failure, just like an error.
        ssize_t wret = ojtr_writen(params->fd, record, OJTR_BLOCK_SIZE, static_cast<off_t>(offset));
        if (wret != static_cast<ssize_t>(OJTR_BLOCK_SIZE)) {
            OJTR_ERROR("write meta on offset %ld failed:%d, cmd:%d, dev:%s, conf:%s", static_cast<long>(offset),
                       static_cast<int>(wret), params->cmd, params->dev_path, params->repair_conf);
            ret = -5;
            goto out;
        }
        // A repair is done only once the block is on stable storage.
        if (fdatasync(params->fd) != 0) {
            OJTR_ERROR("sync meta on offset %ld failed:%s, cmd:%d, dev:%s, conf:%s", static_cast<long>(offset),
                       strerror(errno), params->cmd, params->dev_path, params->repair_conf);
            ret = -5;
            goto out;
        }
    }

// The only exit after the allocation; the tree may be null here only on paths that never reach it.
out:
    cJSON_Delete(json);
    free(record);
    return ret;
}

// ---------------------------------------------------------------------------
// Numbers

namespace {

// Powers of two, exact in long double, used as range limits.
constexpr long double TWO_POW_64 = 18446744073709551616.0L;
constexpr long double TWO_POW_63 = 9223372036854775808.0L;
constexpr long double TWO_POW_31 = 2147483648.0L;

// The value truncated toward zero and pulled into [-2^63, 2^63 - 1].
int64_t to_i64_saturated(long double v)
{
    // NaN reads as 0.
    if (std::isnan(v))
        return 0;
    v = truncl(v);
    // For example, 1e19 becomes INT64_MAX and -1e19 becomes INT64_MIN.
    if (v >= TWO_POW_63)
        return INT64_MAX;
    if (v <= -TWO_POW_63)
        return INT64_MIN;
    return static_cast<int64_t>(v);
}

} // namespace

uint64_t ojtr_number_to_u64(long double v)
{
    if (std::isnan(v))
        return 0;
    v = truncl(v);
    // For example, 2e19 becomes UINT64_MAX, and 3.9 becomes 3 below.
    if (v >= TWO_POW_64)
        return UINT64_MAX;
    if (v >= 0)
        return static_cast<uint64_t>(v);
    // Negatives take their two's-complement form: -1 gives 0xFFFFFFFFFFFFFFFF, and anything below
    // -2^63 saturates to INT64_MIN, giving 2^63.
    return static_cast<uint64_t>(to_i64_saturated(v));
}

uint32_t ojtr_number_to_u32(long double v)
{
    // The low 32 bits of the saturated 64-bit value: 4294967297 gives 1, -1 gives 0xFFFFFFFF and
    // 1e19 gives 0xFFFFFFFF.
    return static_cast<uint32_t>(static_cast<uint64_t>(to_i64_saturated(v)));
}

uint16_t ojtr_number_to_u16(long double v)
{
    if (std::isnan(v))
        return 0;
    v = truncl(v);
    // The value is clamped to the int32 range first so the cast is defined; then the low 16 bits
    // are kept: 70000 gives 4464 and -1 gives 65535.
    if (v >= TWO_POW_31)
        v = TWO_POW_31 - 1;
    else if (v < -TWO_POW_31)
        v = -TWO_POW_31;
    return static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(v)));
}

// ---------------------------------------------------------------------------
// Field readers

int32_t ojtr_field_reader::failed(const char *key)
{
    // Logged under the parser's name; __LINE__ is this line, not the caller's.
    ojtr_log(OJTR_LOG_ERROR, parser_, __LINE__, "parse %s failed", key);
    return -22;
}

const cJSON *ojtr_field_reader::number_item(const char *key, bool required, bool *absent)
{
    const cJSON *item = cJSON_GetObjectItem(json_, key);
    *absent = item == nullptr;
    if (item == nullptr) {
        if (required)
            failed(key);
        return nullptr;
    }
    // A present value that is not a number, such as the string "5", fails even for an optional
    // key.
    if (!cJSON_IsNumber(item)) {
        failed(key);
        *absent = false;
        return nullptr;
    }
    return item;
}

int32_t ojtr_field_reader::u64(const char *key, uint64_t *field, bool required)
{
    bool absent = false;
    const cJSON *item = number_item(key, required, &absent);
    if (item == nullptr)
        return absent && !required ? 0 : -22;
    *field = ojtr_number_to_u64(item->valuedouble);
    ojtr_log(OJTR_LOG_DEBUG, parser_, __LINE__, "%s: %" PRIu64, key, *field);
    return 0;
}

int32_t ojtr_field_reader::u32(const char *key, uint32_t *field, bool required)
{
    bool absent = false;
    const cJSON *item = number_item(key, required, &absent);
    if (item == nullptr)
        return absent && !required ? 0 : -22;
    *field = ojtr_number_to_u32(item->valuedouble);
    ojtr_log(OJTR_LOG_DEBUG, parser_, __LINE__, "%s: %" PRIu64, key, uint64_t(*field));
    return 0;
}

int32_t ojtr_field_reader::u16(const char *key, uint16_t *field, bool required)
{
    bool absent = false;
    const cJSON *item = number_item(key, required, &absent);
    if (item == nullptr)
        return absent && !required ? 0 : -22;
    *field = ojtr_number_to_u16(item->valuedouble);
    ojtr_log(OJTR_LOG_DEBUG, parser_, __LINE__, "%s: %" PRIu64, key, uint64_t(*field));
    return 0;
}

int32_t ojtr_field_reader::u32_of_u64(const char *key, uint32_t *field, bool required)
{
    bool absent = false;
    const cJSON *item = number_item(key, required, &absent);
    if (item == nullptr)
        return absent && !required ? 0 : -22;
    *field = static_cast<uint32_t>(ojtr_number_to_u64(item->valuedouble));
    ojtr_log(OJTR_LOG_DEBUG, parser_, __LINE__, "%s: %" PRIu64, key, uint64_t(*field));
    return 0;
}

int32_t ojtr_field_reader::u32_bits(const char *key, uint32_t *field, uint32_t mask, bool required)
{
    bool absent = false;
    const cJSON *item = number_item(key, required, &absent);
    if (item == nullptr)
        return absent && !required ? 0 : -22;
    *field = ojtr_number_to_u32(item->valuedouble) & mask;
    ojtr_log(OJTR_LOG_DEBUG, parser_, __LINE__, "%s: %" PRIu64, key, uint64_t(*field));
    return 0;
}

int32_t ojtr_field_reader::string(const char *key, const char **value)
{
    const cJSON *item = cJSON_GetObjectItem(json_, key);
    // Missing keys, non-strings and strings without text all fail with the same log line.
    if (item == nullptr || !cJSON_IsString(item) || item->valuestring == nullptr)
        return failed(key);
    *value = item->valuestring;
    return 0;
}

int32_t ojtr_field_reader::uuid(const char *key, unsigned char *field)
{
    const char *text = nullptr;
    if (string(key, &text) != 0)
        return -22;
    uuid_t uu;
    // uuid_parse returns 0 on success and -1 on any text it rejects.
    long ret = uuid_parse(text, uu);
    if (ret != 0) {
        ojtr_log(OJTR_LOG_ERROR, parser_, __LINE__, "parse uuid %s failed:%ld", text, ret);
        return -22;
    }
    memcpy(field, uu, sizeof(uu));
    ojtr_log(OJTR_LOG_DEBUG, parser_, __LINE__, "%s: %s", key, ojtr_uuid_utoa(field));
    return 0;
}

int32_t ojtr_field_reader::text(const char *key, char *field, size_t limit)
{
    const char *value = nullptr;
    if (string(key, &value) != 0)
        return -22;
    // strnlen stops at limit, so "abcdef" with a limit of 3 stores "abc" and a terminator, using
    // limit + 1 bytes at most.
    const size_t len = strnlen(value, limit);
    memcpy(field, value, len);
    field[len] = '\0';
    ojtr_log(OJTR_LOG_DEBUG, parser_, __LINE__, "%s: %s", key, field);
    return 0;
}
