// MD5 message digest (RFC 1321).
#pragma once

#include <cstddef>
#include <cstdint>

struct MD5Context {
  uint32_t buf[4];    // chaining state A, B, C, D
  uint32_t bytes[2];  // message length in bytes, low word first
  uint32_t in[16];    // the 64-byte block being filled
};

void MD5Init(MD5Context *ctx);
void MD5Update(MD5Context *ctx, const void *data, size_t len);
void MD5Final(unsigned char digest[16], MD5Context *ctx);
