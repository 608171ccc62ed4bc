// What lies under a block device that is a loop device: the file behind it and, where that is a
// block device stacked on another loop device, everything down to the image file at the bottom.
// A backup written over any of them is written over the device it saves.
#pragma once

#include <sys/stat.h>

enum class zdm_under { NO, YES, UNKNOWN };

// Whether `there` (what stands at a destination) lies under the block device `device`: the file
// behind it, when it is a loop device or a partition of one, each block device on the way down
// and the image file at the bottom. UNKNOWN when a loop device on the way stands on a block
// device that this run finds no node of, so that what lies further down cannot be asked. Nodes
// are looked for in /dev/block, /dev and the folder of `device`.
zdm_under zdm_lies_under(const struct stat &there, const char *device);
