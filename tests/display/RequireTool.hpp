#pragma once
// A test whose server or tool is missing is skipped on a developer's machine and fails under CI
// (the CI environment variable set), where everything must be installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#define TEVORIN_REQUIRE(condition, what)                                                                               \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            if (std::getenv("CI") != nullptr) FAIL() << (what);                                                        \
            GTEST_SKIP() << (what);                                                                                    \
        }                                                                                                              \
    } while (0)

#define TEVORIN_REQUIRE_PROGRAM(path)                                                                                  \
    TEVORIN_REQUIRE(::access(path, X_OK) == 0, std::string(path) + " is not installed")
