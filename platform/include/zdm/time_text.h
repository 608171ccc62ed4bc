// Local date and time text with nanoseconds.
#pragma once

#include <cstdint>

// "YYYY-mm-dd HH:MM:SS.nnnnnnnnn" in local time, the nanoseconds as nine decimal digits
// (zero-padded), which is also how the superblock import reads them back.
// The text lives in a small ring of static buffers: print it at once.
const char *time2str_nsec(uint64_t sec, uint64_t nsec);
