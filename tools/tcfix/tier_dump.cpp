#include "tier_dump.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ojtr_log.h"
#include "ojtr_open.h"
#include "ojtr_utils.h"
#include "tier_layout.h"
#include "tier_read_ahead.h"

namespace {

constexpr int64_t PIECE_SIZE = static_cast<int64_t>(OJTR_MIB);
constexpr int64_t BLOCK = static_cast<int64_t>(OJTR_BLOCK_SIZE);

struct dump_state_t {
    ojtr_params_t *params;
    const char *meta_type;
    const char *delim;
};

void handle_result(dump_state_t *st, int32_t ret, int32_t no, int64_t offset)
{
    const bool first = st->delim[0] == '\0';
    bool printed = ret == 0;
    if (ret < 0 && st->params->filter.error != 0) {
        fprintf(st->params->out_fp, "%s{\"error\":%d, \"%s\":%d, \"meta_offset\":%ld}", st->delim, -ret,
                st->meta_type, no, static_cast<long>(offset));
        printed = true;
    }
    if (first && printed)
        st->delim = ",";
}

} // namespace

int32_t ojtr_dump_common(ojtr_params_t *params, const char *meta_type, int64_t meta_start, int32_t max_cnt,
                         meta_format_func_t format_func)
{
    assert(params != nullptr && meta_type != nullptr && format_func != nullptr);
    assert(params->fd >= 0 && params->out_fp != nullptr);

    if (params->meta_no >= max_cnt) {
        OJTR_ERROR("invalid %s %d, max cnt:%u", meta_type, params->meta_no, static_cast<uint32_t>(max_cnt));
        return -22;
    }
    // The table handlers refuse such a super block first; never walk a table
    // that starts off a block boundary or holds no record.
    if (max_cnt < 1 || meta_start < 0 || meta_start % BLOCK != 0 || meta_start > INT64_MAX - int64_t(max_cnt) * BLOCK) {
        OJTR_ERROR("invalid %s table: start %ld, cnt %d", meta_type, static_cast<long>(meta_start), max_cnt);
        return -22;
    }

    // Only whole blocks on the device are read: a direct transfer is aligned
    // and whole, and a block cut by the device's end cannot be read whole.
    // Records from the last whole block on are unreadable without a read.
    uint64_t dev_size = 0;
    int serr = ojtr_device_size(params->fd, &dev_size);
    if (serr != 0) {
        OJTR_ERROR("measure size of %s failed:%s", params->dev_path, strerror(-serr));
        return -5;
    }
    const int64_t dev_end = (dev_size < uint64_t(INT64_MAX) ? int64_t(dev_size) : INT64_MAX) / BLOCK * BLOCK;

    if (params->meta_no >= 0) {
        void *buf = nullptr;
        int err = posix_memalign(&buf, OJTR_BLOCK_SIZE, PIECE_SIZE);
        if (err != 0) {
            OJTR_ERROR("posix memalign failed:%d, %s:%d", err, meta_type, params->meta_no);
            return -12;
        }
        char *cbuf = static_cast<char *>(buf);
        int64_t offset = meta_start + int64_t(params->meta_no) * BLOCK;
        // Past the device's end the read fails as ojtr_readn reports the end.
        ssize_t ret = offset <= dev_end - BLOCK ? ojtr_readn(params->fd, cbuf, BLOCK, offset) : -1;
        if (ret != BLOCK) {
            OJTR_ERROR("read %s %d failed:%zd, offset:%ld", meta_type, params->meta_no, ret, static_cast<long>(offset));
            free(buf);
            return -5;
        }
        int32_t fret = format_func(params->meta_no, cbuf, "", params);
        free(buf);
        return fret == 1 ? 0 : fret;
    }

    // The whole table: the next pieces are read while this one is formatted.
    const int64_t end = meta_start + int64_t(max_cnt) * BLOCK;
    tier_piece_reader reader;
    int err = reader.start(params->fd, meta_start, end, PIECE_SIZE, dev_end);
    if (err != 0) {
        OJTR_ERROR("posix memalign failed:%d, %s:%d", err, meta_type, params->meta_no);
        return -12;
    }

    dump_state_t st{params, meta_type, ""};
    int32_t no = 0;
    int32_t ret = 0;
    fputc('[', params->out_fp);
    tier_piece_reader::piece_t piece;
    while (reader.next(&piece)) {
        const int64_t offset = piece.offset;
        const int64_t len = piece.len;
        char *cbuf = piece.buf;
        if (piece.present == len && piece.result == len) {
            for (int64_t pos = 0; pos < len; pos += BLOCK, no++)
                handle_result(&st, format_func(no, cbuf + pos, st.delim, params), no, offset + pos);
        } else {
            // A piece cut by the device's end fails as a read past the end
            // fails; its blocks on the device, when they were read whole, are
            // not read again, and those past the end are not read at all.
            const ssize_t pret = piece.present == len ? piece.result : -1;
            const bool have_present = piece.present > 0 && piece.result == piece.present;
            OJTR_DEBUG("read %s failed:%zd, offset:%ld, len:%d", meta_type, pret, static_cast<long>(offset),
                       static_cast<int>(len));
            for (int64_t pos = 0; pos < len; pos += BLOCK, no++) {
                char *rec = cbuf;
                ssize_t bret = -1;
                if (pos < piece.present && have_present) {
                    rec = cbuf + pos;
                    bret = BLOCK;
                } else if (pos < piece.present) {
                    bret = ojtr_readn(params->fd, cbuf, BLOCK, offset + pos);
                }
                int32_t fret;
                if (bret == BLOCK) {
                    fret = format_func(no, rec, st.delim, params);
                } else {
                    OJTR_DEBUG("read %s %d failed:%zd, offset:%ld", meta_type, no, bret,
                               static_cast<long>(offset + pos));
                    fret = -5;
                }
                handle_result(&st, fret, no, offset + pos);
            }
        }
        // Stop early when the output is gone; main reports it.
        if (ferror(params->out_fp)) {
            OJTR_ERROR("write %s dump failed at offset:%ld", meta_type, static_cast<long>(offset));
            ret = -5;
            break;
        }
    }
    if (ret == 0)
        fputc(']', params->out_fp);
    return ret;
}
