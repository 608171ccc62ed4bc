// Opening the files tcfix reads from or writes to (the device, the repair file) without
// ever waiting in open(), the size of an open device, and the standard descriptors held
// open before any of that.
#pragma once

#include <cstdint>

// Kinds of file an open accepts.
constexpr uint32_t OJTR_FILE_REGULAR = 1u << 0;
constexpr uint32_t OJTR_FILE_BLOCK = 1u << 1;

// Opens `path` with `flags` made non-blocking (a FIFO would hold open() until a writer came),
// checks that the open file is one of `kinds`, then makes the descriptor blocking again for
// the I/O that follows. Returns the descriptor, or -errno: the open's own error, or -EINVAL
// for a file of another kind (*other_kind is set then, and nothing was read or written).
int ojtr_open_file(const char *path, int flags, uint32_t kinds, bool *other_kind);

// The size in bytes of an open device: a regular file's length, a block device's capacity.
// 0, or -errno (-EINVAL for a file of another kind).
int ojtr_device_size(int fd, uint64_t *size);

// Makes sure descriptors 0, 1 and 2 are open, each closed one held by /dev/null in a way
// that still behaves as closed. Called first thing in main. 0, or -errno when /dev/null
// cannot be opened.
int ojtr_hold_standard_fds();
