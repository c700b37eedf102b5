#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "fakes.h"
#include "sandock/gui/app.h"
#include "sandock/gui/vbox.h"
#include "sandock/gui/worker_probe.h"

using namespace sandock::gui;
using namespace sandock::gui::test;

namespace {
// A listening socket on a free loopback port, like the worker's instance port.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 10);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
};
}  // namespace

TEST(WorkerProbe, NeedsThePortAndTheInstanceFileNamingTheProfile) {
    TempHome home;
    const std::string dir = home.profileDir();
    int freePort;
    {
        Listener l;
        freePort = l.port;
    }
    WriteFile(dir + "sandock-cpr.ins", "my profile.pref\n");
    EXPECT_FALSE(IsWorkerRunning(dir, "my profile.pref", freePort));  // nothing listens

    Listener l;
    EXPECT_TRUE(IsWorkerRunning(dir, "my profile.pref", l.port));
    EXPECT_FALSE(IsWorkerRunning(dir, "other.pref", l.port));  // a worker with another profile
    EXPECT_FALSE(IsWorkerRunning(dir, "My Profile.pref", l.port));
    WriteFile(dir + "sandock-cpr.ins", "");
    EXPECT_FALSE(IsWorkerRunning(dir, "my profile.pref", l.port));
    unlink((dir + "sandock-cpr.ins").c_str());
    EXPECT_FALSE(IsWorkerRunning(dir, "my profile.pref", l.port));
}

// Two workers of two profiles on one host: each profile's instance_port names its port and its own
// instance file, and the GUI sees each worker only for its own profile.
TEST(WorkerProbe, TwoWorkersOfTwoProfilesAreToldApart) {
    TempHome home;
    const std::string dir = home.profileDir();
    Listener a, b;
    WriteFile(dir + "a.pref", "[general]\ninstance_port = " + std::to_string(a.port) + "\n");
    WriteFile(dir + "b.pref", "[general]\ninstance_port = " + std::to_string(b.port) + "\n");
    WriteFile(dir + "sandock-cpr-" + std::to_string(a.port) + ".ins", "a.pref\n");
    WriteFile(dir + "sandock-cpr-" + std::to_string(b.port) + ".ins", "b.pref\n");
    EXPECT_TRUE(IsWorkerRunning(dir, "a.pref"));
    EXPECT_TRUE(IsWorkerRunning(dir, "b.pref"));
    // The worker on a's port runs another profile: a's own worker is not running.
    WriteFile(dir + "sandock-cpr-" + std::to_string(a.port) + ".ins", "b.pref\n");
    EXPECT_FALSE(IsWorkerRunning(dir, "a.pref"));
    EXPECT_TRUE(IsWorkerRunning(dir, "b.pref"));
    // A profile without the key keeps the default port's file, sandock-cpr.ins.
    WriteFile(dir + "c.pref", "[general]\n");
    WriteFile(dir + "sandock-cpr.ins", "c.pref\n");
    sandock::test::ScopedEnv port("SANDOCK_INSTANCE_PORT", std::to_string(b.port));
    EXPECT_TRUE(IsWorkerRunning(dir, "c.pref"));
    EXPECT_EQ(sandock::InstanceOfProfileFile(dir + "c.pref").fileName, "sandock-cpr.ins");
    EXPECT_EQ(sandock::InstanceOfProfileFile(dir + "a.pref").fileName,
              "sandock-cpr-" + std::to_string(a.port) + ".ins");
}

TEST(VirtualBoxGeneration, BannerTestsInOrder) {
    EXPECT_EQ(GenerationFromBanner("VirtualBox Command Line Management Interface Version 2.2.4\n"), 2);
    EXPECT_EQ(GenerationFromBanner("VirtualBox Command Line Management Interface Version 3.1.6\n"), 3);
    EXPECT_EQ(GenerationFromBanner("Oracle VM VirtualBox Command Line Management Interface Version 4.3.36\n"),
              4);
    EXPECT_EQ(GenerationFromBanner("Oracle VM VirtualBox Command Line Management Interface Version 4.3\n"
                                   "VirtualBox Command Line Management Interface Version 2.0\n"),
              2);
    EXPECT_EQ(GenerationFromBanner("Oracle VM VirtualBox Command Line Management Interface Version 7.0\n"),
              0);
    EXPECT_EQ(GenerationFromBanner(""), 0);
}

TEST(VirtualBoxGeneration, DetectedOnceFromAFakeClientOnPath) {
    TempHome home;
    const std::string bin = home.path() + "bin/";
    mkdir(bin.c_str(), 0755);
    const std::string counter = home.path() + "calls";
    WriteFile(
        bin + "VBoxManage",
        "#!/bin/sh\necho \"$*\" >> '" + counter +
            "'\nif [ -z \"$1\" ]; then echo 'VirtualBox Command Line Management Interface Version 3.2.10'; "
            "else echo '\"My VM\" {1234}'; fi\n");
    chmod((bin + "VBoxManage").c_str(), 0755);
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);

    // The real services start the client for the first question only.
    Services services = Services::Real();
    EXPECT_EQ(services.virtualBoxGeneration(), 3);
    EXPECT_EQ(ReadFile(counter), "list vms\n\n");
    EXPECT_EQ(services.virtualBoxGeneration(), 3);
    EXPECT_EQ(ReadFile(counter), "list vms\n\n");  // not started again
    EXPECT_EQ(ListVirtualMachines(), "\"My VM\" {1234}\n");

    // Without the client: generation 0, and a second call starts nothing either.
    setenv("PATH", (home.path() + "empty:/usr/bin:/bin").c_str(), 1);
    services = Services::Real();
    EXPECT_EQ(services.virtualBoxGeneration(), 0);
    EXPECT_EQ(services.virtualBoxGeneration(), 0);
    EXPECT_EQ(ListVirtualMachines(), "");
    setenv("PATH", oldPath.c_str(), 1);
}
