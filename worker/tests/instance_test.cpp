#include "sandock/worker/instance.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net_support.h"

namespace sandock::worker {
namespace {

TEST(InstancePort, SecondListenerIsRefused) {
    int port = FreePort();
    InstancePort first, second;
    ASSERT_TRUE(first.Listen(port));
    EXPECT_FALSE(second.Listen(port));
    EXPECT_TRUE(Probe(port, 1000));
    first.Close();
    EXPECT_FALSE(Probe(port, 1000));
    // The port is free again at once for the next worker.
    EXPECT_TRUE(second.Listen(port));
}

TEST(InstancePort, ThousandProbesWhileSleepingAllSucceedQuickly) {
    int port = FreePort();
    InstancePort listener;
    ASSERT_TRUE(listener.Listen(port));
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        while (!done) listener.Sleep(1000);
    });
    int failures = 0;
    int slow = 0;
    for (int i = 0; i < 1000; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (!Probe(port, 2000)) ++failures;
        slow += std::chrono::steady_clock::now() - start > std::chrono::milliseconds(900) ? 1 : 0;
    }
    done = true;
    sleeper.join();
    EXPECT_EQ(failures, 0);
    // A probe whose client port meets a TIME_WAIT of an earlier probe waits for one SYN retry (1 s); that
    // is the loopback stack, seen with any accepting server. A listener that stopped accepting would make
    // every probe after the hundredth time out instead.
    EXPECT_LE(slow, 10);
}

TEST(InstancePort, WaitChildAnswersProbes) {
    int port = FreePort();
    InstancePort listener;
    ASSERT_TRUE(listener.Listen(port));
    auto child = Spawn({"sleep", "1"}, {});
    ASSERT_TRUE(child) << child.cause();
    std::atomic<int> ok{0};
    std::thread prober([&] {
        for (int i = 0; i < 150; ++i) ok += Probe(port, 2000) ? 1 : 0;
    });
    listener.WaitChild(*child);
    prober.join();
    EXPECT_EQ(ok.load(), 150);
    EXPECT_FALSE(child->running());
}

}  // namespace
}  // namespace sandock::worker
