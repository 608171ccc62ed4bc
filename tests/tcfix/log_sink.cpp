// The routines under test log their refusals. Left alone, the first line would
// open the build's default log file, which the end-to-end tests read while
// they may run beside these: send the lines to a file of this process's own.
#include <gtest/gtest.h>

#include <cstdio>

#include "ojtr_log.h"

namespace {

class private_log : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (g_log_fp == nullptr)
            g_log_fp = std::tmpfile();
        ASSERT_NE(g_log_fp, nullptr) << "cannot open a private log";
    }
};

[[maybe_unused]] const auto *registered = ::testing::AddGlobalTestEnvironment(new private_log);

} // namespace
