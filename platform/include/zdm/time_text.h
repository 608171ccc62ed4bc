// Local date and time text with nanoseconds.
#pragma once

#include <cstdint>

// "YYYY-mm-dd HH:MM:SS.<nanoseconds>" in local time, the nanoseconds as a plain decimal
// number without leading zeros so that the superblock import reads the same value back.
// The text lives in a small ring of static buffers: print it at once.
const char *time2str_nsec(uint64_t sec, uint64_t nsec);
