#include "test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

std::string scratch_path(const std::string &name) {
  return std::string(TEST_SCRATCH_DIR) + "/zdmfix_unit_" + std::to_string(getpid()) + "_" + name;
}

void build_image(const std::string &path, const std::string &args) {
  std::string cmd = std::string("PYTHONPATH='") + TEST_FIXTURES_DIR + "' '" + TEST_PYTHON + "' -m zdmimage '" + path +
                    "' " + args;
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

namespace {
std::function<void(task_stat *)> *s_body = nullptr;

void body_task(void *arg) {
  (*s_body)(static_cast<task_stat *>(arg));
  zdm_task_done();
}
}  // namespace

void run_as_task(task_stat *stat, std::function<void(task_stat *)> body) {
  s_body = &body;
  zdm_run_task(stat, body_task);
  s_body = nullptr;
}
