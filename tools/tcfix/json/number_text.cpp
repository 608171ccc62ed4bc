// Numbers as text, both ways: the conversion the reader applies to the
// characters of a number, and the text the printers write, which is checked
// against that same conversion so that a printed tree reads back equal.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// A whole number of the signed or unsigned 64-bit range, -2^63 to 2^64 - 1,
// with its magnitude. One conversion decides it: cheaper than rounding the
// long double to a whole number first.
bool is_whole_64(long double number, unsigned long long *magnitude) {
    if (!(number >= -0x1p63L && number <= static_cast<long double>(ULLONG_MAX))) {
        return false;
    }
    const long double absolute = number < 0 ? -number : number;
    *magnitude = static_cast<unsigned long long>(absolute);
    return static_cast<long double>(*magnitude) == absolute;
}

// The text of a whole number of the 64-bit ranges, built from its digits
// without a conversion or a read back. The printf texts come out as:
//   up to 15 digits:                    "%1.15Lg" gives the integer;
//   more, at most 15 significant ones:  "%1.15Lg" gives them with an exponent;
//   16 or 17 digits:                    "%1.17Lg" gives the integer;
//   more, at most 17 significant ones:  "%1.17Lg" gives them with an exponent;
// each an exact decimal of the number, so each reads back equal. Beyond
// those, both round it to another integer, and the exact integer stands.
int print_whole_number(bool negative, unsigned long long magnitude, char (&text)[number_text_size]) {
    // Two digits a step, from the last; 20 digits at most.
    static constexpr char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char digits[20];
    int count = 0;
    unsigned long long rest = magnitude;
    while (rest >= 100) {
        const unsigned pair = static_cast<unsigned>(rest % 100);
        rest /= 100;
        digits[sizeof(digits) - 1 - count++] = pairs[2 * pair + 1];
        digits[sizeof(digits) - 1 - count++] = pairs[2 * pair];
    }
    if (rest >= 10) {
        digits[sizeof(digits) - 1 - count++] = pairs[2 * rest + 1];
        digits[sizeof(digits) - 1 - count++] = pairs[2 * rest];
    } else {
        digits[sizeof(digits) - 1 - count++] = static_cast<char>('0' + rest);
    }
    const char *first = digits + sizeof(digits) - count;
    int significant = count;
    while (significant > 1 && first[significant - 1] == '0') {
        significant--;
    }
    int length = 0;
    if (negative) {
        text[length++] = '-';
    }
    const bool exponent_form = count > 15 && (significant <= 15 || (count > 17 && significant <= 17));
    if (!exponent_form) {
        // A plain loop: a call to a copy routine costs more than these few bytes.
        for (int i = 0; i < count; i++) {
            text[length++] = first[i];
        }
        text[length] = '\0';
        return length;
    }
    text[length++] = first[0];
    if (significant > 1) {
        text[length++] = '.';
        std::memcpy(text + length, first + 1, static_cast<std::size_t>(significant - 1));
        length += significant - 1;
    }
    // count is 16 to 20 here, so the exponent has two digits.
    text[length++] = 'e';
    text[length++] = '+';
    text[length++] = static_cast<char>('0' + (count - 1) / 10);
    text[length++] = static_cast<char>('0' + (count - 1) % 10);
    text[length] = '\0';
    return length;
}

// Significant digits of a printed number: from its first nonzero digit to
// its last, the exponent not counted.
int significant_digits(const char *text) {
    int count = 0;
    int trailing_zeros = 0;
    for (const char *c = text; *c != '\0' && *c != 'e'; c++) {
        if (*c < '0' || *c > '9' || (count == 0 && *c == '0')) {
            continue;
        }
        count++;
        trailing_zeros = *c == '0' ? trailing_zeros + 1 : 0;
    }
    return count - trailing_zeros;
}

bool reads_back(const char *text, int length, long double number) {
    long double back = 0;
    return number_from_text(text, &back) == static_cast<std::size_t>(length) && back == number;
}

// The number with precision significant digits when that text reads back.
bool print_if_exact(long double number, int precision, char (&text)[number_text_size], int *length) {
    // The width of "%1.15Lg" never pads a number's text, so it is left out: the
    // same text, a little faster.
    *length = std::snprintf(text, sizeof(text), "%.*Lg", precision, number);
    return *length > 0 && static_cast<std::size_t>(*length) < sizeof(text) && reads_back(text, *length, number);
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
    unsigned long long magnitude = 0;
    if (is_whole_64(number, &magnitude)) {
        return print_whole_number(number < 0, magnitude, text);
    }
    int length = -1;
    if (std::fabs(number) < LDBL_MIN) {
        // Below the normal range a value stands for a span wide enough to
        // hold both decimals: each is tried in turn.
        if (print_if_exact(number, 15, text, &length) || print_if_exact(number, 17, text, &length)) {
            return length;
        }
    } else if (print_if_exact(number, 17, text, &length)) {
        // "%1.17Lg" first. The values that round to a normal long double
        // span at most 2^-63 of its size, far less than 17-digit decimals lie
        // apart, so where the 15-digit decimal reads back the 17-digit one is
        // the same decimal: it has at most 15 significant digits, and the two
        // texts are alike, for %g picks another form for them only from 10^15
        // to 10^17 (where such a decimal is a whole number, printed above).
        // One conversion and one read back thus settle most numbers.
        const long double absolute = std::fabs(number);
        if (absolute < 1e15L || absolute >= 1e17L || significant_digits(text) > 15) {
            return length;
        }
        return std::snprintf(text, sizeof(text), "%.15Lg", number);
    }
    // Neither reads back (above, a 15-digit text that did would make the
    // 17-digit one read back): the fewest significant digits that do, searched by
    // precision. Around a normal long double that is not a power of two, the
    // values that round to it span at most 2^-63 of its size, evenly on both
    // sides; two decimals of at most 18 significant digits lie at least
    // 10^-18 of their size apart. So at most one such decimal reads back, and
    // if any does, so does the one printed with 18 digits, which %Lg cuts to
    // its own length; and as 17 digits did not, none shorter does. The search
    // can thus start at 18 digits; below the normal range, and at powers of
    // two with their nearer neighbour below, it starts at one.
    // LDBL_DECIMAL_DIG digits always read back.
    int exponent = 0;
    const bool uneven = std::fabs(number) < LDBL_MIN || std::fabs(std::frexp(number, &exponent)) == 0.5L;
    for (int precision = uneven ? 1 : 18; precision <= LDBL_DECIMAL_DIG; precision++) {
        if (print_if_exact(number, precision, text, &length)) {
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
