// MD5 as defined in RFC 1321, over a context of chaining state, byte count and block.
#include "zdm/md5.h"

#include <cstring>

namespace {
// Step i of transform adds kSine[i] into the sum before it is rotated.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// Rotation count for step i: each round of 16 steps cycles through four counts, as 7, 12, 17, 22
// for steps 0 to 3.
constexpr unsigned kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21,
    6, 10, 15, 21, 6, 10, 15, 21,
};

// n must stay between 1 and 31, as a shift by 32 is undefined for uint32_t; every kShift entry
// does.
inline uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// The block in ctx->in holds raw message bytes; words are read little-endian.
void transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    // Bytes 01 02 03 04 give the word 0x04030201.
    m[i] = uint32_t(block[i * 4]) | uint32_t(block[i * 4 + 1]) << 8 | uint32_t(block[i * 4 + 2]) << 16 |
           uint32_t(block[i * 4 + 3]) << 24;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  // Four rounds of 16 steps, each with its own mixing function and order of message words: step 17
  // uses m[6], step 33 m[8], step 49 m[7].
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // The four words move one place each step; only b takes a new value.
    uint32_t tmp = d;
    d = c;
    c = b;
    b = b + rotl(a + f + kSine[i] + m[g], kShift[i]);
    a = tmp;
  }
  // The block's result is added to the chaining state, not written over it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

uint8_t *block_bytes(MD5Context *ctx) { return reinterpret_cast<uint8_t *>(ctx->in); }
}  // namespace

void MD5Init(MD5Context *ctx) {
  ctx->buf[0] = 0x67452301;
  ctx->buf[1] = 0xefcdab89;
  ctx->buf[2] = 0x98badcfe;
  ctx->buf[3] = 0x10325476;
  ctx->bytes[0] = 0;
  ctx->bytes[1] = 0;
  memset(ctx->in, 0, sizeof ctx->in);
}

void MD5Update(MD5Context *ctx, const void *data, size_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  // The low six bits of the byte count give the bytes already buffered: after 70 bytes, 6.
  size_t used = ctx->bytes[0] & 63;
  // Adding len may carry out of bytes[0] into bytes[1].
  uint64_t total = (uint64_t(ctx->bytes[1]) << 32 | ctx->bytes[0]) + len;
  ctx->bytes[0] = uint32_t(total);
  ctx->bytes[1] = uint32_t(total >> 32);

  while (len > 0) {
    // With 6 bytes buffered and len 100, 58 bytes fill the block, it is transformed, and the other
    // 42 are buffered.
    size_t take = 64 - used < len ? 64 - used : len;
    memcpy(block_bytes(ctx) + used, p, take);
    used += take;
    p += take;
    len -= take;
    if (used == 64) {
      transform(ctx->buf, block_bytes(ctx));
      used = 0;
    }
  }
}

void MD5Final(unsigned char digest[16], MD5Context *ctx) {
  // Message length in bits; bits beyond 64 are lost.
  uint64_t bits = (uint64_t(ctx->bytes[1]) << 32 | ctx->bytes[0]) << 3;
  size_t used = ctx->bytes[0] & 63;
  uint8_t *block = block_bytes(ctx);
  block[used++] = 0x80;
  // The 8-byte length needs bytes 56 to 63: with used 60 the block is padded, transformed, and a
  // fresh zero block carries the length; used 56 still fits.
  if (used > 56) {
    memset(block + used, 0, 64 - used);
    transform(ctx->buf, block);
    used = 0;
  }
  memset(block + used, 0, 56 - used);
  for (int i = 0; i < 8; ++i) block[56 + i] = uint8_t(bits >> (8 * i));
  transform(ctx->buf, block);
  // Each state word goes out low byte first.
  for (int i = 0; i < 4; ++i) {
    digest[i * 4] = uint8_t(ctx->buf[i]);
    digest[i * 4 + 1] = uint8_t(ctx->buf[i] >> 8);
    digest[i * 4 + 2] = uint8_t(ctx->buf[i] >> 16);
    digest[i * 4 + 3] = uint8_t(ctx->buf[i] >> 24);
  }
  // Zeroing also clears the chaining state, so MD5Init must run before the context is used again.
  memset(ctx, 0, sizeof *ctx);  // the state may hold secrets of the caller
}
