/*
 * Tests Spawn and the Child it returns by running real programs and inspecting them through /proc.
 * The tests cover the error text for programs that cannot start, argument passing without a shell,
 * process-group kill, resource limits, descriptor passing and detached children. Helpers read a
 * child's whole output before waiting on it, pick the soft and hard values out of
 * /proc/PID/limits, and map a process's descriptors from 3 upward to their readlink targets.
 * Spawn's result tests false on failure and carries cause() and errorNumber(); on success it is
 * used like a pointer to Child.
 */
#include "sandock/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "test_support.h"

namespace sandock {
namespace {

// Everything a child's output said, once it has ended.
std::string OutputOf(Child& child) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(child.stdoutFd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    // Wait comes after the read loop. Waiting first could stall for good once the child's output
    // fills the pipe and the child blocks writing.
    child.Wait();
    return out;
}

// "soft hard" of one line of /proc/PID/limits ("Max file size   4096   4096   bytes").
std::string LimitLine(const std::string& limits, const std::string& name) {
    size_t at = limits.find(name);
    if (at == std::string::npos) return "";
    // Takes the rest of the line after the name. For "Max file size   4096   4096   bytes" the
    // stream yields soft "4096" and hard "4096", giving "4096 4096". A name not found gives an
    // empty string.
    std::istringstream line(limits.substr(at + name.size(), limits.find('\n', at) - at - name.size()));
    std::string soft, hard;
    line >> soft >> hard;
    return soft + " " + hard;
}

// The descriptors a process holds from 3 on, and what each refers to ("pipe:[123]", a path ...).
std::map<int, std::string> DescriptorsFrom3(pid_t pid) {
    std::map<int, std::string> found;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    for (const std::string& name : test::SortedEntries(dir)) {
        // Only descriptors 3 and above are collected; the standard streams are left out.
        if (std::stoi(name) < 3) continue;
        char target[256];
        // readlink does not NUL-terminate, so its returned length builds the string; one buffer
        // byte is kept spare. A failed readlink records an empty target.
        ssize_t n = readlink((dir + name).c_str(), target, sizeof target - 1);
        found[std::stoi(name)] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
    }
    return found;
}

std::string Target(int fd) {
    // at throws if fd is not open in this process, which makes a bad setup fail loudly.
    return DescriptorsFrom3(getpid()).at(fd);
}

TEST(Spawn, ReportsProgramsThatCannotBeStarted) {
    const auto missing = Spawn({"sandock-no-such-program"}, {});
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.cause(), "sandock-no-such-program: not found or not executable");
    test::TempDir dir;
    test::WriteFile(dir.path() + "noexec", "#!/bin/sh\n");
    EXPECT_FALSE(Spawn({dir.path() + "noexec"}, {}));
    // cwd names a folder that does not exist, and the failure carries ENOENT.
    const auto noFolder = Spawn({"true"}, {.cwd = dir.path() + "missing"});
    EXPECT_FALSE(noFolder);
    EXPECT_EQ(noFolder.errorNumber(), ENOENT) << noFolder.cause();
    EXPECT_EQ(Spawn({}, {}).cause(), "no program given");
    EXPECT_EQ(Spawn({"true"}, {.limits = {{RLIMIT_RTPRIO, 1}}}).cause(),
              "true: resource limit " + std::to_string(RLIMIT_RTPRIO) + ": not supported");
    // Both entries place a descriptor at number 5, which Spawn refuses with this text.
    EXPECT_EQ(Spawn({"true"}, {.descriptors = {{1, 5}, {2, 5}}}).cause(),
              "true: passed descriptors need distinct numbers");
    EXPECT_EQ(Spawn({"true"}, {.detach = true, .descriptors = {{1, 5}}}).cause(),
              "true: descriptors are not passed to a detached program");
}

TEST(Spawn, PassesArgumentsVerbatimAndCapturesOutput) {
    // Holds quotes, command substitution, backticks, a semicolon, a newline and a glob. printf
    // prints it unchanged only if it arrived as one literal argument, with no shell interpreting
    // it.
    const std::string hostile = "a b \"c\" $(touch pwned) `id` ;rm -rf x\n*";
    auto child = Spawn({"printf", "%s|", hostile, "two"}, {.captureStdout = true});
    ASSERT_TRUE(child);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(child->stdoutFd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    child->Wait();
    EXPECT_EQ(out, hostile + "|two|");
}

TEST(Spawn, KillEndsTheWholeProcessGroup) {
    test::TempDir dir;
    const std::string pidFile = dir.path() + "grandchild.pid";
    auto child =
        Spawn({"/bin/sh", "-c", "sleep 30 & echo $! > " + pidFile + "; wait"}, {.newProcessGroup = true});
    ASSERT_TRUE(child);
    // Polls 200 times at 10 ms, about two seconds, for the pid file to be written.
    for (int i = 0; i < 200 && test::ReadFile(pidFile).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pid_t grandchild = std::stoi(test::ReadFile(pidFile));
    EXPECT_TRUE(child->running());
    child->Kill(SIGKILL);
    child->Wait();
    EXPECT_FALSE(child->running());
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        // Signal 0 sends nothing and only tests whether the pid can be signalled. The loop allows
        // about two seconds for the grandchild to disappear.
        gone = kill(grandchild, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the helper the child started survived";
}

TEST(Spawn, LimitsHoldFromTheFirstInstructionOfTheProgram) {
    // cat prints its own limits, so the values shown are the ones in force when the program
    // started.
    auto child = Spawn({"cat", "/proc/self/limits"},
                       {.captureStdout = true, .limits = {{RLIMIT_FSIZE, 4096}, {RLIMIT_CORE, 0}}});
    ASSERT_TRUE(child) << child.cause();
    const std::string limits = OutputOf(*child);
    EXPECT_EQ(LimitLine(limits, "Max file size"), "4096 4096") << limits;
    EXPECT_EQ(LimitLine(limits, "Max core file size"), "0 0") << limits;

    // Its very first write past the limit fails: nothing came before the limit.
    test::TempDir dir;
    const std::string path = dir.path() + "out";
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    // head tries to write 10000 bytes into a file capped at 4096. The write past the cap raises
    // SIGXFSZ, whose default action ends the process, and exactly 4096 bytes reach the file.
    auto writer = Spawn({"head", "-c", "10000", "/dev/zero"},
                        {.limits = {{RLIMIT_FSIZE, 4096}}, .descriptors = {{out, 1}}});
    // The test's own copy of the file is not needed once Spawn has returned.
    close(out);
    ASSERT_TRUE(writer) << writer.cause();
    const int status = writer->Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4096);
}

// A caller whose own hard limit is lower cannot raise it for its child (unless privileged): it is kept.
TEST(Spawn, LimitsStayWithinTheCallersHardLimit) {
    // The lower hard limit is set inside a forked process, so the test runner's own limit is
    // untouched. Exit 2 or 3 marks a setup failure and 1 a wrong limit.
    pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        // Sets 8192 bytes soft and hard; the child then asks for 1 << 20, which is 1048576.
        rlimit low{8192, 8192};
        if (setrlimit(RLIMIT_FSIZE, &low) != 0) _exit(2);
        auto child =
            Spawn({"cat", "/proc/self/limits"}, {.captureStdout = true, .limits = {{RLIMIT_FSIZE, 1 << 20}}});
        if (!child) _exit(3);
        _exit(LimitLine(OutputOf(*child), "Max file size") == "8192 8192" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(caller, &status, 0), caller);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Spawn, PassedDescriptorsArriveAtTheirNumbersAndNoOtherLeaks) {
    int a[2], b[2];
    ASSERT_EQ(pipe2(a, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(b, O_CLOEXEC), 0);
    // Left without close-on-exec as a careless library would: one below the highest number passed, one
    // above it.
    const int below = fcntl(a[1], F_DUPFD, 10);
    const int above = fcntl(a[1], F_DUPFD, 41);
    ASSERT_GE(below, 10);
    // below must stay under 40, the highest target number used in the cases, to test a leak below
    // that number.
    ASSERT_LT(below, 40);
    // The readlink targets tell the two pipes apart, so the test can see which pipe landed at
    // which number.
    const std::string pipeA = Target(a[0]), pipeB = Target(b[0]);
    ASSERT_NE(pipeA, pipeB);

    // Each case pairs source and target numbers with the exact map expected in the child from 3
    // up. {1,1} lies below 3, so an empty map shows that below, above and every pipe end were
    // closed.
    struct Case {
        std::string name;
        std::vector<PassedDescriptor> passed;
        std::map<int, std::string> expected;
    } cases[] = {
        // The standard streams alone: all else goes.
        {"standard output", {{1, 1}}, {}},
        // Each put where the other stood: neither may overwrite the other.
        {"crossed", {{a[0], b[0]}, {b[0], a[0]}, {a[1], 40}}, {{b[0], pipeA}, {a[0], pipeB}, {40, pipeA}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // sleep keeps the child alive while its /proc descriptor list is read, and it is then
        // killed.
        auto child = Spawn({"sleep", "30"}, {.descriptors = c.passed});
        ASSERT_TRUE(child) << child.cause();
        // posix_spawn returns once the program runs, its descriptors in place.
        EXPECT_EQ(DescriptorsFrom3(child->pid()), c.expected);
        child->Kill(SIGKILL);
        child->Wait();
    }
    for (int fd : {a[0], a[1], b[0], b[1], below, above}) close(fd);
}

TEST(Spawn, DetachedChildOutlivesAndIsNotOurs) {
    test::TempDir dir;
    // The shell records its parent's pid. A detached child is not parented by this process, so the
    // value must differ from getpid().
    auto child = Spawn({"/bin/sh", "-c", "echo $PPID > " + dir.path() + "ppid"}, {.detach = true});
    ASSERT_TRUE(child);
    for (int i = 0; i < 200 && test::ReadFile(dir.path() + "ppid").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(std::stoi(test::ReadFile(dir.path() + "ppid")), getpid());
    // A missing program is reported as a failure even when detached.
    EXPECT_FALSE(Spawn({"sandock-no-such-program"}, {.detach = true}));
}

}  // namespace
}  // namespace sandock
