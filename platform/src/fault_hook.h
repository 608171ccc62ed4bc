// Test builds only: fail transfers that touch chosen byte ranges of a path.
#pragma once

#include <cstddef>
#include <cstdint>

// 0, or the negative error number a transfer of `len` bytes at device byte `pos` must end with.
int fault_hook_check(bool write, uint64_t pos, size_t len);
