/*
 * Checks the MD5 functions against known digests, feeding each message either in one update or in
 * fixed-size pieces, so that block boundaries and padding are crossed at different points.
 * digest_in_pieces runs MD5Init, one MD5Update per piece and MD5Final, then hex-encodes the
 * 16-byte result for comparison. The layout of the context is pinned at compile time.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "zdm/md5.h"

namespace {
// Four 4-byte words, two more and sixteen more make (4 + 2 + 16) × 4 = 88 bytes.
static_assert(sizeof(MD5Context) == 88, "buf 4 words, bytes 2 words, in 16 words");

std::string hex(const unsigned char d[16]) {
  std::string out;
  char two[3];
  for (int i = 0; i < 16; ++i) {
    snprintf(two, sizeof two, "%02x", d[i]);
    out += two;
  }
  return out;
}

struct Vector {
  std::string message;
  const char *digest;
};

// The test suite of RFC 1321, appendix A.5.
const Vector kRfcVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

std::string digest_in_pieces(const std::string &m, size_t piece) {
  MD5Context ctx;
  MD5Init(&ctx);
  // The last piece is cut to what remains: 26 bytes in pieces of 7 go in as 7, 7, 7 and 5; an
  // empty message gets no update at all.
  for (size_t at = 0; at < m.size(); at += piece) MD5Update(&ctx, m.data() + at, std::min(piece, m.size() - at));
  unsigned char d[16];
  MD5Final(d, &ctx);
  return hex(d);
}

TEST(Md5, RfcVectorsInOneUpdate) {
  // A piece one byte longer than the message makes a single update.
  for (const Vector &v : kRfcVectors) EXPECT_EQ(digest_in_pieces(v.message, v.message.size() + 1), v.digest) << v.message;
}

TEST(Md5, SplitUpdatesGiveTheSameDigest) {
  // Pieces that end inside, at and across the 64-byte block boundary.
  for (size_t piece : {1u, 3u, 55u, 56u, 63u, 64u, 65u}) {
    for (const Vector &v : kRfcVectors) EXPECT_EQ(digest_in_pieces(v.message, piece), v.digest) << piece;
  }
}

TEST(Md5, LengthsAroundThePaddingBoundary) {
  // 55 bytes still fit the length in the last block, 56 need one more block.
  EXPECT_EQ(digest_in_pieces(std::string(55, 'a'), 7), "ef1772b6dff9a122358552954ad0df65");
  EXPECT_EQ(digest_in_pieces(std::string(56, 'a'), 7), "3b0c8ac703f828b04c6c197006d17218");
  // 1000 bytes in pieces of 333 go in as 333, 333, 333 and 1.
  EXPECT_EQ(digest_in_pieces(std::string(1000, 'a'), 333), "cabe45dcc9ae5b66ba86600cca6b8ba8");
}
}  // namespace
