#include "ojtr_utils.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <uuid/uuid.h>

namespace {

constexpr std::array<uint32_t, 256> make_crc32_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        table[n] = c;
    }
    return table;
}

// Slicing-by-8 tables: table[0] is the classic byte table, table[k] advances a
// byte that sits k positions further back. Same result as one byte per step,
// several times faster on the long extent records.
constexpr std::array<std::array<uint32_t, 256>, 8> make_crc32_slices()
{
    std::array<std::array<uint32_t, 256>, 8> t{};
    t[0] = make_crc32_table();
    for (int k = 1; k < 8; k++)
        for (int n = 0; n < 256; n++)
            t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xff];
    return t;
}

constexpr auto s_crc32_table = make_crc32_slices();

} // namespace

uint32_t ojtr_crc32(const void *data, size_t len)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint32_t crc = 0xFFFFFFFFu;
    const auto &t = s_crc32_table;
    while (len >= 8) {
        uint32_t lo = crc ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
        uint32_t hi = uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
        crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
              t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
        p += 8;
        len -= 8;
    }
    while (len--)
        crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return ~crc;
}

ssize_t ojtr_readn(int fd, void *buf, size_t nbyte, off_t offset)
{
    if (fd < 0 || buf == nullptr || nbyte == 0)
        return -1;
    char *p = static_cast<char *>(buf);
    size_t done = 0;
    while (done < nbyte) {
        ssize_t n = pread(fd, p + done, nbyte - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(nbyte);
}

ssize_t ojtr_writen(int fd, const void *buf, size_t nbyte, off_t offset)
{
    if (fd < 0 || buf == nullptr || nbyte == 0)
        return -22;
    const char *p = static_cast<const char *>(buf);
    size_t done = 0;
    while (done < nbyte) {
        ssize_t n = pwrite(fd, p + done, nbyte - done, offset + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return -1;
        }
        // A write that reports success without moving a byte would loop forever.
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(nbyte);
}

ssize_t ojtr_readn_ex(int fd, void **buf, size_t nbyte, off_t offset)
{
    if (fd < 0 || buf == nullptr || nbyte == 0)
        return -22;
    void *p = nullptr;
    if (posix_memalign(&p, 4096, nbyte) != 0)
        return -12;
    memset(p, 0, nbyte);
    ssize_t ret = ojtr_readn(fd, p, nbyte, offset);
    if (ret < 0) {
        int saved = errno;
        free(p);
        *buf = nullptr;
        errno = saved;
        return ret;
    }
    *buf = p;
    return ret;
}

const char *ojtr_uuid_utoa(const unsigned char *uu)
{
    static char text[40];
    memset(text, 0, sizeof(text));
    uuid_unparse_lower(uu, text);
    return text;
}
