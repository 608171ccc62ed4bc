// Time text and JSON text escaping.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "tier_text.h"

namespace {

class UtcZone : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tz = getenv("TZ");
        saved = tz ? tz : "";
        // had tells an unset TZ apart from one set to an empty string, so TearDown unsets it in
        // the first case rather than leaving TZ set but empty.
        had = tz != nullptr;
        setenv("TZ", "UTC", 1);
        // tzset makes the C library read TZ again; without it, conversion to local time may keep
        // using the zone it loaded earlier.
        tzset();
    }
    void TearDown() override
    {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string saved;
    bool had = false;
};

TEST_F(UtcZone, TimeTextDropsTheFraction)
{
    char buf[64];
    ojtr_time_format(0, buf, sizeof(buf));
    EXPECT_STREQ(buf, "1970-01-01 00:00:00");
    // Stamps are nanoseconds: 1700000000 s plus 999999999 ns still prints 22:13:20, so the
    // fraction is dropped, not rounded up.
    ojtr_time_format(1700000000ULL * 1000000000ULL + 999999999ULL, buf, sizeof(buf));
    EXPECT_STREQ(buf, "2023-11-14 22:13:20");
    // ~0ULL nanoseconds is about 18446744073 seconds after the epoch.
    ojtr_time_format(~0ULL, buf, sizeof(buf));  // largest stamp: year 2554
    EXPECT_STREQ(buf, "2554-07-21 23:34:33");
}

TEST_F(UtcZone, TimeTextFollowsTheZone)
{
    // In a POSIX TZ string the sign is reversed, so UTC-8 is eight hours ahead of UTC and epoch
    // zero reads 08:00:00.
    setenv("TZ", "UTC-8", 1);
    tzset();
    char buf[64];
    ojtr_time_format(0, buf, sizeof(buf));
    EXPECT_STREQ(buf, "1970-01-01 08:00:00");
}

// Captures what ojtr_json_write_text writes into a string; open_memstream sets mem and size at
// fclose, so they are read only after it.
std::string escaped(const char *text, size_t max_len)
{
    char *mem = nullptr;
    size_t size = 0;
    FILE *fp = open_memstream(&mem, &size);
    ojtr_json_write_text(fp, text, max_len);
    fclose(fp);
    std::string out(mem, size);
    free(mem);
    return out;
}

TEST(JsonText, EscapesOnlyWhatJsonRequires)
{
    EXPECT_EQ(escaped("node1:/export/brick-1", 127), "node1:/export/brick-1");
    EXPECT_EQ(escaped("a\"b\\c", 127), "a\\\"b\\\\c");
    EXPECT_EQ(escaped("l1\nl2\tx\r\b\f", 127), "l1\\nl2\\tx\\r\\b\\f");
    EXPECT_EQ(escaped("\x01\x1f ok", 127), "\\u0001\\u001f ok");
    // Bytes from 0x7f up, UTF-8 sequences included, pass through unchanged.
    EXPECT_EQ(escaped("caf\xc3\xa9\x7f", 127), "caf\xc3\xa9\x7f");
    EXPECT_EQ(escaped("", 127), "");
}

TEST(JsonText, StopsAtTheLimitWithoutNul)
{
    // max_len caps how many bytes are read, so a fixed-width field with no terminating NUL prints
    // only up to the limit.
    const char field[4] = {'a', 'b', 'c', 'd'};  // no NUL inside
    EXPECT_EQ(escaped(field, 4), "abcd");
    EXPECT_EQ(escaped(field, 2), "ab");
}

} // namespace

namespace {

// Same capture as escaped; the inner scope ends out's life before fclose, so output it still holds
// is written while the stream is open.
std::string built(void (*fill)(ojtr_text_buf &))
{
    char *mem = nullptr;
    size_t size = 0;
    FILE *fp = open_memstream(&mem, &size);
    {
        ojtr_text_buf out(fp);
        fill(out);
    }
    fclose(fp);
    std::string s(mem, size);
    free(mem);
    return s;
}

TEST(TextBuf, NumberFormsAtTheirLimits)
{
    // Each call returns the buffer, so calls chain; the cases cover 0, UINT64_MAX and INT64_MIN,
    // whose magnitude has no positive int64_t counterpart.
    EXPECT_EQ(built([](ojtr_text_buf &o) { o.dec(0).raw(",").dec(~0ULL); }), "0,18446744073709551615");
    EXPECT_EQ(built([](ojtr_text_buf &o) { o.sdec(INT64_MIN).raw(",").sdec(-1).raw(",").sdec(7); }),
              "-9223372036854775808,-1,7");
    EXPECT_EQ(built([](ojtr_text_buf &o) { o.hex(0).raw(",").hex(0xcacbcccd).raw(",").hex(~0ULL); }),
              "0,cacbcccd,ffffffffffffffff");
    // hex_fixed pads with leading zeros to the given digit count.
    EXPECT_EQ(built([](ojtr_text_buf &o) { o.hex_fixed(0x1234, 8).raw(",").hex_fixed(0, 16); }),
              "00001234,0000000000000000");
}

TEST(TextBuf, OutputLongerThanItsBufferArrivesWhole)
{
    std::string s = built([](ojtr_text_buf &o) {
        for (int i = 0; i < 5000; i++)
            o.raw("0x").hex_fixed(uint64_t(i), 16).raw(" ");
    });
    // Each item is 2 + 16 + 1 = 19 bytes, so 5000 items make 95000 bytes, and the last one, i =
    // 4999, is 0x1387.
    ASSERT_EQ(s.size(), 5000u * 19);
    EXPECT_EQ(s.substr(19 * 4999), "0x0000000000001387 ");
}

} // namespace
