// Numbers as text, both ways: the conversion the reader applies to the
// characters of a number, and the text the printers write, which is checked
// against that same conversion so that a printed tree reads back equal.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "cJSON_internal.h"

namespace tcfix::json::detail {

namespace {

// Plain integers that fit in 64 bits are converted exactly without strtold;
// a long double holds every such value, so the result is the one strtold
// would round to. Returns the bytes taken, or 0 to leave it to strtold.
std::size_t convert_plain_integer(const char *text, long double *result) {
    std::size_t i = 0;
    const bool negative = text[0] == '-';
    if (negative) {
        i++;
    }
    const std::size_t first_digit = i;
    std::uint64_t magnitude = 0;
    while (text[i] >= '0' && text[i] <= '9') {
        if (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
            __builtin_add_overflow(magnitude, static_cast<unsigned>(text[i] - '0'), &magnitude)) {
            return 0;
        }
        i++;
    }
    if (i == first_digit || text[i] == '.' || text[i] == 'e' || text[i] == 'E') {
        return 0;
    }
    const long double value = static_cast<long double>(magnitude);
    *result = negative ? -value : value;
    return i;
}

// The exact integer of a whole number of the signed or unsigned 64-bit range.
int print_whole_number(long double number, char *text, std::size_t size) {
    if (number < 0) {
        if (number < -0x1p63L) {
            return -1;
        }
        const long long whole = static_cast<long long>(number);
        return static_cast<long double>(whole) == number ? std::snprintf(text, size, "%lld", whole) : -1;
    }
    if (number > static_cast<long double>(ULLONG_MAX)) {
        return -1;
    }
    const unsigned long long whole = static_cast<unsigned long long>(number);
    return static_cast<long double>(whole) == number ? std::snprintf(text, size, "%llu", whole) : -1;
}

bool reads_back(const char *text, int length, long double number) {
    long double back = 0;
    return number_from_text(text, &back) == static_cast<std::size_t>(length) && back == number;
}

}  // namespace

std::size_t number_from_text(const char *text, long double *number) {
    const std::size_t taken = convert_plain_integer(text, number);
    if (taken != 0) {
        return taken;
    }
    char *after = nullptr;
    *number = std::strtold(text, &after);
    return static_cast<std::size_t>(after - text);
}

int number_to_text(long double number, char (&text)[number_text_size]) {
    if (std::isnan(number) || std::isinf(number)) {
        return std::snprintf(text, sizeof(text), "null");
    }
    if (number == 0) {
        return std::snprintf(text, sizeof(text), std::signbit(number) ? "-0" : "0");
    }
    const int whole = print_whole_number(number, text, sizeof(text));
    if (whole > 0) {
        return whole;
    }
    // The fewest significant digits that read back, searched by precision.
    // Around a normal long double that is not a power of two, the values that
    // round to it span at most 2^-63 of its size, evenly on both sides; two
    // decimals of at most 18 significant digits lie at least 10^-18 of their
    // size apart. So at most one such decimal reads back, and if any does, so
    // does the one printed with 18 digits, which %Lg cuts to its own length.
    // The search can thus start at 18 digits; below the normal range, and at
    // powers of two with their nearer neighbour below, it starts at one.
    // LDBL_DECIMAL_DIG digits always read back.
    int exponent = 0;
    const bool uneven = std::fabs(number) < LDBL_MIN || std::fabs(std::frexp(number, &exponent)) == 0.5L;
    int length = -1;
    for (int precision = uneven ? 1 : 18; precision <= LDBL_DECIMAL_DIG; precision++) {
        length = std::snprintf(text, sizeof(text), "%.*Lg", precision, number);
        if (length > 0 && static_cast<std::size_t>(length) < sizeof(text) && reads_back(text, length, number)) {
            return length;
        }
    }
    return length;
}

void set_number(cJSON *item, long double number) {
    item->valuedouble = number;
    // Saturate before converting: casting an out-of-range, infinite or
    // not-a-number value to int is undefined. Parsing never makes the last.
    if (number != number) {
        item->valueint = 0;
    } else if (number >= static_cast<long double>(INT_MAX)) {
        item->valueint = INT_MAX;
    } else if (number <= static_cast<long double>(INT_MIN)) {
        item->valueint = INT_MIN;
    } else {
        item->valueint = static_cast<int>(number);
    }
}

}  // namespace tcfix::json::detail
