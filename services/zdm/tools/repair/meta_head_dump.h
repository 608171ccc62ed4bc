// The head of a superblock or inode block as the dumps print it.
#pragma once

#include "zdm/zdm_ondisk.h"

// How the dump shows the head's checksum: the superblock dump in hexadecimal digits, the inode
// dump in decimal ones.
enum class checksum_digits { hexadecimal, decimal };

// Prints the "head" rule and the six rows of `head` (magic, generation, length, type, version,
// checksum), each logged and printed.
void zdm_print_meta_head(const meta_head_t &head, checksum_digits digits);
