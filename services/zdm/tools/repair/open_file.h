// Opening the plain files zdmfix reads or locks (the superblock's JSON source, the device
// lock file) without ever waiting in open().
#pragma once

#include <sys/stat.h>

// Opens `path` with `flags` (and `mode` when it creates the file) made non-blocking, so that
// a FIFO at the path cannot hold the run in open(), and takes its status into `st`. Only a
// regular file is kept: its descriptor is made blocking again before anything is read.
// Returns the descriptor, or a negative error number: the open's or fstat's own (`st` is
// zeroed then), or -EINVAL for a file of another kind, which was neither read nor written
// (its status is in `st`).
int zdm_open_regular(const char *path, int flags, mode_t mode, struct stat *st);
