/*
 * Test helpers: scratch file names, images made by running the Python fixture module through the
 * shell, whole-file reads that skip the holes of sparse files, and running a std::function as a
 * task. zdm_run_task takes a plain C entry point, so run_as_task parks the function in a
 * file-level pointer that body_task calls through. Only one body is held at a time, and the
 * pointer is cleared once zdm_run_task returns.
 */
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

std::string scratch_path(const std::string &name) {
  // The pid keeps the names used by test processes running at the same time apart.
  return std::string(TEST_SCRATCH_DIR) + "/zdmfix_unit_" + std::to_string(getpid()) + "_" + name;
}

void build_image(const std::string &path, const std::string &args) {
  // The fixtures folder and the image path are quoted for the shell, while args stay unquoted so
  // that they split into separate options.
  std::string cmd = std::string("PYTHONPATH='") + TEST_FIXTURES_DIR + "' '" + TEST_PYTHON + "' -m zdmimage '" + path +
                    "' " + args;
  // A failed ASSERT here returns from build_image only, so the calling test goes on after it.
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

std::string read_whole_file(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    ADD_FAILURE() << "cannot read " << path << ": " << strerror(errno);
    if (fd >= 0) close(fd);
    return {};
  }
  // The string starts as zeros, so the holes need no reading.
  std::string out(static_cast<size_t>(st.st_size), '\0');
  off_t pos = 0;
  while (pos < st.st_size) {
    off_t start = lseek(fd, pos, SEEK_DATA);
    if (start < 0) break;  // nothing but a hole up to the end
    off_t end = lseek(fd, start, SEEK_HOLE);
    // If the hole cannot be found, the rest of the file is read as data.
    if (end < 0) end = st.st_size;
    while (start < end) {
      ssize_t n = pread(fd, out.data() + start, static_cast<size_t>(end - start), start);
      // A read of 0 bytes before the end means the file shrank; the bytes read so far are returned
      // and the failure is recorded.
      if (n <= 0) {
        ADD_FAILURE() << "short read of " << path << " at " << start;
        close(fd);
        return out;
      }
      start += n;
    }
    pos = end;
  }
  close(fd);
  return out;
}

namespace {
std::function<void(task_stat *)> *s_body = nullptr;

// arg is cast back to task_stat *, and zdm_task_done is called only after the body has returned.
void body_task(void *arg) {
  (*s_body)(static_cast<task_stat *>(arg));
  zdm_task_done();
}
}  // namespace

void run_as_task(task_stat *stat, std::function<void(task_stat *)> body) {
  // body is this function's own parameter and lives until it returns, so the pointer stays valid
  // while zdm_run_task runs.
  s_body = &body;
  zdm_run_task(stat, body_task);
  s_body = nullptr;
}
