// The printers' own number and time conversions give exactly the text of the
// printf and strftime conversions they stand in for.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tier_text.h"

namespace {

// Runs a converter that writes into a 128-byte buffer and returns the end of its text. The text is
// taken up to that end, so converters need not write a terminating NUL.
template <typename F>
std::string put(F f)
{
    char buf[128];
    char *end = f(buf);
    return std::string(buf, static_cast<size_t>(end - buf));
}

// The format attribute lets the compiler check each call's arguments against its printf format.
std::string printed(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char *fmt, ...)
{
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

// Every digit-count boundary in decimal and hexadecimal, and random values of every bit length.
std::vector<uint64_t> sample_values()
{
    // INT64_MAX and INT64_MIN cover the signed converter's sign boundary once each value is cast
    // to int64_t.
    std::vector<uint64_t> v = {0, 1, UINT64_MAX, UINT64_MAX - 1, uint64_t(INT64_MAX), uint64_t(INT64_MIN)};
    for (uint64_t p = 1;; p *= 10) {
        v.insert(v.end(), {p - 1, p, p + 1});
        // Stops after 10^19 is added, the largest power of ten below 2^64; one more multiply would
        // wrap.
        if (p > UINT64_MAX / 10)
            break;
    }
    for (int bits = 1; bits < 64; bits++) {
        const uint64_t p = uint64_t(1) << bits;
        v.insert(v.end(), {p - 1, p, p + 1});
    }
    std::mt19937_64 rng(7);
    for (int i = 0; i < 200000; i++)
        v.push_back(rng() >> (rng() % 64));
    return v;
}

TEST(NumberText, MatchesPrintf)
{
    for (uint64_t x : sample_values()) {
        ASSERT_EQ(put([&](char *p) { return ojtr_put_dec(p, x); }), printed("%" PRIu64, x)) << x;
        const auto s = static_cast<int64_t>(x);
        ASSERT_EQ(put([&](char *p) { return ojtr_put_sdec(p, s); }), printed("%" PRId64, s)) << s;
        ASSERT_EQ(put([&](char *p) { return ojtr_put_hex(p, x); }), printed("%" PRIx64, x)) << x;
        // The fixed-width hex converter must pad with zeros to 16 digits here, and to 8 digits for
        // the low 32 bits below.
        ASSERT_EQ(put([&](char *p) { return ojtr_put_hex_fixed(p, x, 16); }), printed("%016" PRIx64, x)) << x;
        const auto w = static_cast<uint32_t>(x);
        ASSERT_EQ(put([&](char *p) { return ojtr_put_hex_fixed(p, w, 8); }), printed("%08" PRIx32, w)) << w;
    }
    // Widths that keep only the low digits, as the printers use them (a byte, an odd count).
    EXPECT_EQ(put([](char *p) { return ojtr_put_hex_fixed(p, 0x1f, 2); }), "1f");
    EXPECT_EQ(put([](char *p) { return ojtr_put_hex_fixed(p, 0xabc, 3); }), "abc");
    EXPECT_EQ(put([](char *p) { return ojtr_put_hex_fixed(p, 0x5, 1); }), "5");
}

class Zone : public ::testing::TestWithParam<const char *> {
protected:
    // TZ is saved, replaced by the zone under test and applied with tzset so localtime_r uses it.
    // TearDown restores or removes it and calls tzset again.
    void SetUp() override
    {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv("TZ", GetParam(), 1);
        tzset();
    }
    void TearDown() override
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool had_ = false;
    std::string old_;
};

std::string strftime_text(uint64_t t_ns)
{
    time_t sec = static_cast<time_t>(t_ns / 1000000000ULL);
    struct tm tm;
    char buf[64] = "";
    // When localtime_r fails, buf stays empty, and when strftime produces nothing, it is emptied.
    // The converters must therefore give empty text in both cases.
    if (localtime_r(&sec, &tm) != nullptr && strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm) == 0)
        buf[0] = '\0';
    return buf;
}

TEST_P(Zone, TimeTextMatchesStrftime)
{
    // UINT64_MAX nanoseconds is about 1.8e10 seconds; random 64-bit stamps spread across the whole
    // range.
    std::vector<uint64_t> stamps = {0, 999999999, 1000000000, UINT64_MAX, UINT64_MAX / 2, 1700000000ULL * 1000000000};
    std::mt19937_64 rng(11);
    for (int i = 0; i < 20000; i++) {
        stamps.push_back(rng());
        // Around now and across the zone's changes of offset, to the second.
        stamps.push_back((1600000000ULL + rng() % 400000000) * 1000000000 + rng() % 1000000000);
    }
    for (uint64_t t : stamps) {
        ASSERT_EQ(put([&](char *p) { return ojtr_put_time(p, t); }), strftime_text(t)) << t;
        char buf[64];
        ojtr_time_format(t, buf, sizeof(buf));
        ASSERT_EQ(std::string(buf), strftime_text(t)) << t;
    }
}

// The zones include half-hour and other non-hour offsets, a POSIX rule whose offset has seconds,
// and a +14 zone.
INSTANTIATE_TEST_SUITE_P(Zones, Zone,
                         ::testing::Values("UTC", "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata",
                                           "Africa/Monrovia", "XYZ+03:17:05", "Pacific/Kiritimati"));

} // namespace
