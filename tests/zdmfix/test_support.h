// Helpers shared by zdmfix's unit tests: scratch files, images from the fixture builder,
// and running a function as a task on the event loop.
#pragma once

#include <functional>
#include <string>

#include "repair.h"

// A path in the scratch folder (direct I/O capable), unique to this process and name.
std::string scratch_path(const std::string &name);
// Builds a volume image with tests/fixtures/zdmimage.py; `args` are its command-line options.
void build_image(const std::string &path, const std::string &args = "");
// The whole file's bytes. Only its data extents are read: the holes of a sparse image (the
// hundreds of MiB before a "pblk" volume) come back as zeros without being read.
std::string read_whole_file(const std::string &path);

// Runs `body` inside a coroutine on the default loop (through zdm_run_task).
void run_as_task(task_stat *stat, std::function<void(task_stat *)> body);
