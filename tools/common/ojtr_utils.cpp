#include "ojtr_utils.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <uuid/uuid.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// The table loop over len bytes, on the running (inverted) value.
uint32_t crc32_tables(uint32_t crc, const unsigned char *p, size_t len)
{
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
    return crc;
}

#if defined(__x86_64__)
// Folding with carry-less multiplication, four 128-bit lanes at a time, then
// a Barrett reduction to 32 bits (the method of Intel's "Fast CRC Computation
// for Generic Polynomials Using PCLMULQDQ Instruction", with the constants of
// the reflected polynomial 0xEDB88320). len is at least 64 and a multiple of
// 16; crc is the running (inverted) value. Several times faster than the
// tables on records of hundreds of bytes.
#define OJTR_CLMUL __attribute__((target("pclmul,sse4.1")))

OJTR_CLMUL inline __m128i load(const unsigned char *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// x folded over 128 bits by the constants k, plus the next block.
OJTR_CLMUL inline __m128i fold(__m128i x, __m128i k, __m128i next)
{
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

OJTR_CLMUL uint32_t crc32_clmul(uint32_t crc, const unsigned char *buf, size_t len)
{
    alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
    alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
    alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};

    __m128i x1 = _mm_xor_si128(load(buf), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load(buf + 16);
    __m128i x3 = load(buf + 32);
    __m128i x4 = load(buf + 48);
    buf += 64;
    len -= 64;

    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i *>(k1k2));
    while (len >= 64) {
        x1 = fold(x1, k, load(buf));
        x2 = fold(x2, k, load(buf + 16));
        x3 = fold(x3, k, load(buf + 32));
        x4 = fold(x4, k, load(buf + 48));
        buf += 64;
        len -= 64;
    }

    // Four lanes into one, then the remaining 16-byte blocks.
    k = _mm_load_si128(reinterpret_cast<const __m128i *>(k3k4));
    x1 = fold(x1, k, x2);
    x1 = fold(x1, k, x3);
    x1 = fold(x1, k, x4);
    while (len >= 16) {
        x1 = fold(x1, k, load(buf));
        buf += 16;
        len -= 16;
    }

    // 128 bits to 64.
    const __m128i mask32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x2 = _mm_clmulepi64_si128(x1, k, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(k5k0));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k, 0x00), x2);

    // Barrett reduction to 32 bits.
    k = _mm_load_si128(reinterpret_cast<const __m128i *>(poly));
    x2 = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k, 0x10), mask32);
    x2 = _mm_clmulepi64_si128(x2, k, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool cpu_has_clmul()
{
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return has;
}
#endif

} // namespace

uint32_t ojtr_crc32(const void *data, size_t len)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint32_t crc = 0xFFFFFFFFu;
#if defined(__x86_64__)
    if (len >= 64 && cpu_has_clmul()) {
        const size_t whole = len & ~size_t(15);
        crc = crc32_clmul(crc, p, whole);
        p += whole;
        len -= whole;
    }
#endif
    return ~crc32_tables(crc, p, len);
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
