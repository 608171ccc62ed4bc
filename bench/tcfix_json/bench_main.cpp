// Parses repair-style documents (an array of inode-like records full of
// 64-bit numbers) with tcfix's reader and with the system's cJSON library,
// and prints the throughput of each at several sizes; then times printing
// such a document, and one of decimal fractions, back as text.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench_parsers.h"

namespace {

// Advances the state by a multiply-add that wraps modulo 2^64, then xors in the bits 29 places
// higher so the low bits vary more than the raw state's; a given seed always yields the same
// sequence.
std::uint64_t next_random(std::uint64_t &state) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    std::uint64_t x = state;
    x ^= x >> 29;
    return x;
}

// Builds a document of about target_bytes; sizes receives every "i_size".
std::string make_document(std::size_t target_bytes, std::vector<std::uint64_t> &sizes) {
    // The seed is fixed, so each call builds the same text and the same sizes, and both parsers
    // and the later printing test see identical input.
    std::uint64_t state = 42;
    std::string text = "[\n";
    char buffer[160];
    // The size is checked only before each record, so the text can overshoot target_bytes by up to
    // one record plus the closing "\n]\n".
    for (std::uint64_t ino = 0; text.size() < target_bytes; ino++) {
        if (ino != 0) {
            text += ",\n";
        }
        // A tenth of the sizes sit at the very top of the 64-bit range.
        const std::uint64_t size = ino % 10 == 0 ? UINT64_MAX - (next_random(state) & 0xFF) : next_random(state);
        // Pushed in record order, which count_exact relies on when it compares by index.
        sizes.push_back(size);
        // "i_use" alternates 0 and 1 with the parity of the number, and "i_owner" is two random
        // values in hex, padded to 8 and 12 digits.
        std::snprintf(buffer, sizeof buffer,
                      "{\"i_magic\": %" PRIu64 ", \"i_ino\": %" PRIu64 ", \"i_size\": %" PRIu64
                      ", \"i_use\": %d, \"i_owner\": \"%08" PRIx64 "-0000-4000-8000-%012" PRIx64 "\",\n",
                      UINT64_C(0x54494552494e4f44), ino, size, static_cast<int>(ino & 1),
                      next_random(state) & 0xFFFFFFFF, next_random(state) & 0xFFFFFFFFFFFF);
        text += buffer;
        // Each time is 1700000000000000000 plus a remainder below 10^17, so it lies in [1.7e18,
        // 1.8e18), far above 2^53, where a double can no longer hold every integer.
        std::snprintf(buffer, sizeof buffer,
                      " \"i_atime\": %" PRIu64 ", \"i_mtime\": %" PRIu64 ", \"i_ctime\": %" PRIu64 ", \"te_bitmap\": [",
                      UINT64_C(1700000000000000000) + next_random(state) % UINT64_C(100000000000000000),
                      UINT64_C(1700000000000000000) + next_random(state) % UINT64_C(100000000000000000),
                      UINT64_C(1700000000000000000) + next_random(state) % UINT64_C(100000000000000000));
        text += buffer;
        // Each bitmap holds eight random 64-bit words, with ", " before every word but the first.
        for (int w = 0; w < 8; w++) {
            std::snprintf(buffer, sizeof buffer, "%s%" PRIu64, w ? ", " : "", next_random(state));
            text += buffer;
        }
        text += "]}";
    }
    text += "\n]\n";
    return text;
}

// An array of decimal fractions of 1 to 17 significant digits, about
// target_bytes long: the numbers whose shortest text has to be searched for.
std::string make_fraction_document(std::size_t target_bytes) {
    // The seed is fixed and differs from make_document's, so this document is also the same on
    // every run.
    std::uint64_t state = 7;
    std::string text = "[";
    char buffer[64];
    while (text.size() < target_bytes) {
        // % 17 gives 0 to 16, so each number has 1 to 17 significant digits.
        const int digits = 1 + static_cast<int>(next_random(state) % 17);
        // % 61 gives 0 to 60, so exponents run from -30 to 30.
        const int exponent = static_cast<int>(next_random(state) % 61) - 30;
        // The top 53 bits (64 minus the 11 shifted out) divided by 2^53 give a fraction in [0, 1),
        // which is then scaled to a mantissa in [1, 10).
        const double mantissa = 1.0 + static_cast<double>(next_random(state) >> 11) / 9007199254740992.0 * 9.0;
        // With digits - 1 decimals the mantissa prints with `digits` significant digits: digits 3,
        // mantissa 4.5678 and exponent -2 give "4.57e-2". A comma goes before each number once the
        // text holds more than the opening "[".
        std::snprintf(buffer, sizeof buffer, "%s%.*fe%d", text.size() > 1 ? "," : "", digits - 1, mantissa, exponent);
        text += buffer;
    }
    text += "]";
    return text;
}

using parse_fn = parse_result (*)(const char *, bool);

// Best of several runs, in seconds, of parse and free.
double time_parse(parse_fn parse, const std::string &text, int runs) {
    // Starts far above any real time, so the first run always replaces it.
    double best = 1e9;
    for (int r = 0; r < runs; r++) {
        const auto start = std::chrono::steady_clock::now();
        // With read_sizes false, the call only parses and frees the tree; the clock stops once it
        // returns.
        const parse_result result = parse(text.c_str(), false);
        const auto stop = std::chrono::steady_clock::now();
        // A failed parse ends the whole benchmark with status 1.
        if (!result.ok) {
            std::fprintf(stderr, "parse failed\n");
            std::exit(1);
        }
        // The fastest run is kept, which discards runs slowed by other load; with runs at 0 or
        // below, the 1e9 start value comes back.
        best = std::min(best, std::chrono::duration<double>(stop - start).count());
    }
    return best;
}

// Compares up to the shorter of the two lists, so records missing at the end count as not exact
// instead of being read past.
std::size_t count_exact(const parse_result &result, const std::vector<std::uint64_t> &sizes) {
    std::size_t exact = 0;
    for (std::size_t i = 0; i < sizes.size() && i < result.sizes.size(); i++) {
        // A bool adds 1 on equality and 0 otherwise.
        exact += result.sizes[i] == sizes[i];
    }
    return exact;
}

}  // namespace

int main(int argc, char **argv) {
    // The run count comes from the first argument, 7 by default.
    const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
    const double mib = 1024.0 * 1024.0;
    std::printf("%-10s %16s %16s %14s\n", "document", "tcfix MiB/s", "system MiB/s", "time ratio");
    double ratio_10 = 0;
    // 10 << 18, 10 << 19 and 10 << 20 bytes are 2.5, 5 and 10 MiB.
    for (const std::size_t size : {std::size_t(10) << 18, std::size_t(10) << 19, std::size_t(10) << 20}) {
        std::vector<std::uint64_t> sizes;
        const std::string text = make_document(size, sizes);
        const double ours = time_parse(parse_with_tcfix_json, text, runs);
        const double theirs = time_parse(parse_with_system_cjson, text, runs);
        // A ratio above 1 means tcfix took longer: 0.30 s against 0.20 s gives 1.50x.
        const double ratio = ours / theirs;
        std::printf("%7.2f MiB %16.1f %16.1f %13.2fx\n", text.size() / mib, text.size() / mib / ours,
                    text.size() / mib / theirs, ratio);
        // Only the 10 MiB document is checked for exact values, in an untimed second parse with
        // read_sizes true, and only its ratio goes to the summary line.
        if (size == (std::size_t(10) << 20)) {
            ratio_10 = ratio;
            const std::size_t exact_ours = count_exact(parse_with_tcfix_json(text.c_str(), true), sizes);
            const std::size_t exact_theirs = count_exact(parse_with_system_cjson(text.c_str(), true), sizes);
            std::printf("i_size values read exactly: tcfix %zu of %zu, system cJSON %zu of %zu\n", exact_ours,
                        sizes.size(), exact_theirs, sizes.size());
        }
    }
    std::printf("10 MiB: tcfix takes %.2fx the system library's time (target: at most 2x)\n", ratio_10);

    // Printing: every number of tcfix's tree prints as text that its reader
    // turns back into the same value.
    std::printf("\n%-10s %16s %16s %14s\n", "printing", "tcfix MiB/s", "system MiB/s", "time ratio");
    // Same seed and size as the 10 MiB document above, so the text and its sizes come out the same
    // again.
    std::vector<std::uint64_t> sizes;
    const std::string records = make_document(std::size_t(10) << 20, sizes);
    const std::string fractions = make_fraction_document(std::size_t(10) << 20);
    // Each text is held by pointer, so the records document can be recognized by its address
    // below.
    for (const auto &[name, text] : {std::pair{"records", &records}, std::pair{"fractions", &fractions}}) {
        // Each call parses the text once and then times `runs` prints of the tree.
        const print_result ours = print_with_tcfix_json(text->c_str(), runs);
        const print_result theirs = print_with_system_cjson(text->c_str(), runs);
        if (!ours.ok || !theirs.ok) {
            std::fprintf(stderr, "print failed\n");
            return 1;
        }
        // Throughput is measured against the size of the input text, not of the printed output.
        std::printf("%-10s %16.1f %16.1f %13.2fx\n", name, text->size() / mib / ours.seconds,
                    text->size() / mib / theirs.seconds, ours.seconds / theirs.seconds);
        if (text == &records) {
            // Both printed texts are read back with tcfix's reader, so any difference in the exact
            // counts comes from the printing alone.
            const std::size_t exact_ours = count_exact(parse_with_tcfix_json(ours.text.c_str(), true), sizes);
            const std::size_t exact_theirs = count_exact(parse_with_tcfix_json(theirs.text.c_str(), true), sizes);
            std::printf("i_size values exact after print and parse: tcfix %zu of %zu, system cJSON %zu of %zu\n",
                        exact_ours, sizes.size(), exact_theirs, sizes.size());
        }
    }
    return 0;
}
