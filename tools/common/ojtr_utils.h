// Small routines every part of the tier-cache tools leans on: the CRC-32 that
// guards each metadata record, full-length positioned reads and writes, an
// aligned whole-block read into a fresh buffer, and the text form of a UUID.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// CRC-32 of zlib / IEEE 802.3 (reflected 0xEDB88320, init and final xor 0xFFFFFFFF).
uint32_t ojtr_crc32(const void *data, size_t len);

// Reads exactly nbyte bytes at offset. Returns nbyte, or -1 on a bad argument,
// a failed read or the end of the device.
ssize_t ojtr_readn(int fd, void *buf, size_t nbyte, off_t offset);

// Writes exactly nbyte bytes at offset. Returns nbyte, -22 on a bad argument,
// -1 on a failed write.
ssize_t ojtr_writen(int fd, const void *buf, size_t nbyte, off_t offset);

// Allocates a zeroed 4096-aligned buffer of nbyte bytes, reads into it and
// hands it to *buf (the caller frees it). Returns nbyte; -1 with *buf cleared
// when the read fails; -22 or -12 without touching *buf.
ssize_t ojtr_readn_ex(int fd, void **buf, size_t nbyte, off_t offset);

// The 16-byte UUID as 36 lower-case characters, in one static buffer that the
// next call overwrites.
const char *ojtr_uuid_utoa(const unsigned char *uu);
