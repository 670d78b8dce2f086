// SPDX-License-Identifier: GPL-3.0-or-later
// A test that cannot run for want of something scripts/deps installs skips on a developer's
// machine but fails under CI=true, where a skip would hide exactly the fault it exists to catch.
#pragma once

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

inline bool running_in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

#define SKIP_UNLESS_CI(reason)                                                                     \
    do {                                                                                           \
        if (running_in_ci())                                                                       \
            FAIL() << (reason) << " (CI=true: scripts/deps installs what it needs)";               \
        GTEST_SKIP() << (reason) << " (scripts/deps installs what it needs)";                      \
    } while (false)
