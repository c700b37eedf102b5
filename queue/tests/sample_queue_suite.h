// The contract of SampleQueue as one test suite for every back-end: a back-end's test file defines a
// QueueBackend (how to make a fresh, empty queue) and instantiates the suite with it:
//
//   INSTANTIATE_TEST_SUITE_P(SQLite, SampleQueueContract, ::testing::Values(SqliteBackend()),
//                            [](const auto& info) { return info.param.name; });
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sandock/queue/sample_queue.h"

namespace sandock::queue::test {

struct QueueBackend {
    std::string name;
    // Makes a fresh, empty queue and returns its queueText for OpenSampleQueue; "" with *error when the
    // back-end is not available here (the suite then skips).
    std::function<std::string(std::string* error)> fresh;
    // Throws the queue away after the test.
    std::function<void(const std::string& queueText)> discard;
};

class SampleQueueContract : public ::testing::TestWithParam<QueueBackend> {
  protected:
    void SetUp() override;
    void TearDown() override;
    // A new connection to this test's queue.
    std::unique_ptr<SampleQueue> Open(const std::string& owner, int leaseSeconds = 60, int maxFailures = 3);

    std::string queueText_;
};

// A digest made from a number, for readable fixtures.
std::string TestMd5(int n);
QueueItem TestItem(int n, const std::string& type = "exe", int64_t priority = 0);

}  // namespace sandock::queue::test
