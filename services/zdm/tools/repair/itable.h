// The inode table's tasks: the pieces that do no I/O (so the tests can call them directly).
// Where the table lies is told by the volume's layout (volume_layout.h).
#pragma once

#include <cstdint>
#include <cstdio>

#include "task_superblock.h"
#include "volume_layout.h"

// The reset's confirmation: the first three characters are "yes" in any letter case.
bool itable_reset_confirmed(const char *answer);

// Reads the operator's answer: one line from `in`, of which at most 7 characters (the line end
// included) are kept in `answer`; the rest of the line is read and dropped, so that what was
// typed for one question never answers the next. End of input gives an empty answer.
void itable_read_answer(FILE *in, char answer[8]);

struct task_stat;

// Reads "ino" for a task on one inode; when it is missing (with a hint to give it) or invalid,
// sets the error value 22 and returns false.
bool itable_required_ino(task_stat *stat, uint64_t *ino);
