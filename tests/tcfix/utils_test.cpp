// CRC-32, full-length I/O and UUID text.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "ojtr_utils.h"

namespace {

// One input with its expected CRC-32 in the reflected form that starts from and finishes with all
// bits set.
struct CrcCase {
    std::string data;
    uint32_t crc;
};

TEST(Crc32, KnownValues)
{
    // "123456789" giving 0xCBF43926 is the standard check value for this CRC, and empty input
    // gives 0.
    const CrcCase cases[] = {
        {"", 0x00000000u},
        {"123456789", 0xCBF43926u},
        {"a", 0xE8B7BE43u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ojtr_crc32(c.data.data(), c.data.size()), c.crc) << c.data;
}

// The fast path works 8 bytes at a time; every length and alignment must
// agree with the plain one-byte-per-step definition.
TEST(Crc32, MatchesBytewiseDefinitionAtEveryLengthAndAlignment)
{
    std::vector<unsigned char> data(600);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<unsigned char>(i * 131 + 7);
    // Starts from all ones, XORs in each byte, then shifts eight times, folding in 0xEDB88320
    // whenever the low bit was 1, and inverts at the end.
    auto reference = [](const unsigned char *p, size_t n) {
        uint32_t crc = 0xFFFFFFFFu;
        while (n--) {
            crc ^= *p++;
            for (int k = 0; k < 8; k++)
                crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
        return ~crc;
    };
    // Starts 0 to 8 cover every offset modulo 8. Since 37 mod 8 is 5, lengths 0, 37, 74 and onward
    // hit every remainder mod 8, testing each leftover count beyond whole 8-byte blocks.
    for (size_t start = 0; start < 9; start++)
        for (size_t len = 0; len + start <= data.size(); len += 37)
            ASSERT_EQ(ojtr_crc32(data.data() + start, len), reference(data.data() + start, len))
                << start << "+" << len;
}

class TempFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkstemp rewrites the XXXXXX in place, so name then holds the real path, which TearDown
        // needs for unlink.
        char name[] = "/tmp/ojtr_utils_XXXXXX";
        fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        path = name;
    }
    void TearDown() override
    {
        close(fd);
        unlink(path.c_str());
    }
    void fill(size_t n)
    {
        std::vector<char> bytes(n);
        for (size_t i = 0; i < n; i++)
            bytes[i] = static_cast<char>(i & 0xff);
        ASSERT_EQ(pwrite(fd, bytes.data(), n, 0), static_cast<ssize_t>(n));
    }
    int fd = -1;
    std::string path;
};

TEST_F(TempFile, ReadnReadsWholeOrFails)
{
    fill(8192);
    char buf[4096];
    // The arguments are descriptor, buffer, length and offset; the length comes back only when
    // every byte has arrived.
    EXPECT_EQ(ojtr_readn(fd, buf, 4096, 4096), 4096);
    EXPECT_EQ(static_cast<unsigned char>(buf[1]), 1u);
    // 4096 bytes starting 2048 before the end: the second read finds nothing.
    EXPECT_EQ(ojtr_readn(fd, buf, 4096, 8192 - 2048), -1);
    // A zero length, a bad descriptor and a null buffer each give -1 here, whereas ojtr_writen
    // reports the same cases as -22.
    EXPECT_EQ(ojtr_readn(fd, buf, 0, 0), -1);
    EXPECT_EQ(ojtr_readn(-1, buf, 16, 0), -1);
    EXPECT_EQ(ojtr_readn(fd, nullptr, 16, 0), -1);
}

TEST_F(TempFile, WritenWritesWholeAndRejectsBadArguments)
{
    const char data[] = "record";
    EXPECT_EQ(ojtr_writen(fd, data, 6, 10000), 6);
    char back[6];
    ASSERT_EQ(pread(fd, back, 6, 10000), 6);
    EXPECT_EQ(memcmp(back, data, 6), 0);
    EXPECT_EQ(ojtr_writen(fd, data, 0, 0), -22);
    EXPECT_EQ(ojtr_writen(-1, data, 6, 0), -22);
    EXPECT_EQ(ojtr_writen(fd, nullptr, 6, 0), -22);
    int rdonly = open(path.c_str(), O_RDONLY);
    // The descriptor passes the argument checks, but the write itself fails, so the result is -1,
    // not -22.
    EXPECT_EQ(ojtr_writen(rdonly, data, 6, 0), -1);
    close(rdonly);
}

TEST_F(TempFile, ReadnExHandsOverAlignedBufferOrNothing)
{
    fill(8192);
    // 0x1 is a marker that shows whether the call overwrote *buf.
    void *buf = reinterpret_cast<void *>(0x1);
    ASSERT_EQ(ojtr_readn_ex(fd, &buf, 4096, 4096), 4096);
    ASSERT_NE(buf, nullptr);
    // The buffer comes back aligned to 4096 and belongs to the caller, who releases it with free.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buf) % 4096, 0u);
    EXPECT_EQ(static_cast<unsigned char *>(buf)[4095], 0xffu);
    free(buf);

    buf = reinterpret_cast<void *>(0x1);
    // Offset 8192 is the end of the file, so nothing is read, and *buf is cleared to null.
    EXPECT_EQ(ojtr_readn_ex(fd, &buf, 4096, 8192), -1);
    EXPECT_EQ(buf, nullptr);  // nothing for the caller to free

    buf = reinterpret_cast<void *>(0x1);
    // Bad arguments return -22 before *buf is touched, so the marker survives.
    EXPECT_EQ(ojtr_readn_ex(fd, &buf, 0, 0), -22);
    EXPECT_EQ(buf, reinterpret_cast<void *>(0x1));
    EXPECT_EQ(ojtr_readn_ex(fd, nullptr, 16, 0), -22);
}

TEST(UuidText, LowerCaseDashedForm)
{
    // Each byte prints as two lowercase hex digits in order, with dashes after bytes 4, 6, 8 and
    // 10.
    const unsigned char uu[16] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0,
                                  0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_STREQ(ojtr_uuid_utoa(uu), "12345678-9abc-def0-0123-456789abcdef");
    const unsigned char zero[16] = {};
    EXPECT_STREQ(ojtr_uuid_utoa(zero), "00000000-0000-0000-0000-000000000000");
}

} // namespace
