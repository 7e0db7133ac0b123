// SPDX-License-Identifier: MIT
// A test with a PostgreSQL cluster of its own, started before the test body
// and stopped after it; skipped, saying why, where none can be made.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "PostgresCluster.h"

namespace testsupport {

class WithPostgres : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = PostgresCluster::missing();
        if (!why.empty()) GTEST_SKIP() << why;
        cluster = std::make_unique<PostgresCluster>();
        ASSERT_TRUE(cluster->ready()) << cluster->log();
    }
    std::unique_ptr<PostgresCluster> cluster;
};

}  // namespace testsupport
