// sandock-web's tables (tokens, submissions, the reads of samples) as one suite for every back-end,
// instantiated by each back-end's test file with its QueueBackend.
#pragma once

#include "sample_queue_suite.h"

namespace sandock::queue::test {

class WebTablesContract : public ::testing::TestWithParam<QueueBackend> {
  protected:
    void SetUp() override;
    void TearDown() override;
    std::string queueText_;
};

}  // namespace sandock::queue::test
