// Log lines gathered in a batch (the inode table scan logs one per inode) reach the file
// complete and in order, error lines without delay.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "zdm/logging.h"

namespace {
std::vector<std::string> messages(const std::string &path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.rfind(": ") + 2));
  return out;
}

TEST(LogBatch, LinesKeepTheirOrderAndErrorsAreNotHeldBack) {
  std::string path = scratch_path("log_batch.log");
  unlink(path.c_str());
  setenv("ZDM_LOG_TARGET", path.c_str(), 1);
  ASSERT_EQ(zdm_logging_init(), 0);

  zdm_logging_batch_begin();
  logger_log("f.cpp", "fn", 1, LOG_LEVEL_INFO, "one");
  logger_log("f.cpp", "fn", 2, LOG_LEVEL_INFO, "two");
  logger_log("f.cpp", "fn", 3, LOG_LEVEL_ERROR, "three");
  EXPECT_EQ(messages(path), (std::vector<std::string>{"one", "two", "three"})) << "an error line is written at once";
  // Far more than one buffer of lines.
  std::vector<std::string> expected{"one", "two", "three"};
  for (int i = 0; i < 5000; ++i) {
    logger_log("f.cpp", "fn", 4, LOG_LEVEL_INFO, "line %d %s", i, std::string(40, 'x').c_str());
    expected.push_back("line " + std::to_string(i) + " " + std::string(40, 'x'));
  }
  logger_log("f.cpp", "fn", 5, LOG_LEVEL_WARNING, "four");
  expected.push_back("four");
  logger_log("f.cpp", "fn", 6, LOG_LEVEL_INFO, "five");
  expected.push_back("five");
  zdm_logging_batch_end();
  EXPECT_EQ(messages(path), expected);

  logger_log("f.cpp", "fn", 7, LOG_LEVEL_INFO, "six");
  expected.push_back("six");
  EXPECT_EQ(messages(path), expected) << "outside a batch every line is written at once";

  zdm_logging_batch_begin();
  logger_log("f.cpp", "fn", 8, LOG_LEVEL_INFO, "seven");
  expected.push_back("seven");
  zdm_logging_fini();  // closing writes what a batch holds
  EXPECT_EQ(messages(path), expected);
  unsetenv("ZDM_LOG_TARGET");
  unlink(path.c_str());
}
}  // namespace
