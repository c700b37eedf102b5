/*
 * Tests that an installed error report catches a fatal signal in a forked child, writes a six-line
 * report to every given path, and ends the child with exit status zero. The child calls
 * InstallErrorReport, then SetErrorStep, then faults, and the parent waits for it and checks the
 * status and each file.
 */
#include "sandock/error_report.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "test_support.h"

namespace sandock {
namespace {

// The volatile pointer keeps the compiler from removing or folding the store through it, so the
// child really faults.
int* volatile gNull = nullptr;

TEST(ErrorReport, RealFaultWritesSixLinesToEveryPlaceAndExitsWithZero) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer owns fatal signals in this build";
#endif
    test::TempDir dir;
    const std::vector<std::string> paths = {dir.path() + "sandock.error", dir.path() + "second.error"};
    // The old content is longer than the report, so leftover text would push the line count past
    // six unless the file is replaced whole.
    test::WriteFile(paths[0],
                    "an older report that must be replaced, with many more bytes than the new one\n"
                    "x\nx\nx\nx\nx\nx\nx\nx\n");
    pid_t pid = fork();
    if (pid == 0) {
        InstallErrorReport(paths);
        SetErrorStep("worker/run.cpp", 321);
        *gNull = 1;  // a real invalid memory access
        // This exit is reached only if the fault does not end the process, and status 9 would then
        // fail the check for zero.
        _exit(9);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (const std::string& p : paths) {
        std::istringstream in(test::ReadFile(p));
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        ASSERT_EQ(lines.size(), 6u) << p;
        EXPECT_TRUE(lines[0].starts_with("ErrorAddress(): "));
        // Offset 16 skips the 16 characters of "ErrorAddress(): ", and the rest must parse as a
        // nonzero number.
        EXPECT_GT(std::stoull(lines[0].substr(16)), 0u);
        EXPECT_EQ(lines[1], "ErrorCode(): " + std::to_string(SIGSEGV));
        EXPECT_EQ(lines[2], "ErrorFile(): worker/run.cpp");
        EXPECT_EQ(lines[3], "ErrorLine(): 321");
        EXPECT_TRUE(lines[4].starts_with("ErrorMessage(): SIGSEGV"));
        EXPECT_EQ(lines[5], "ActualThreadLine: 0");
    }
}

TEST(ErrorReport, UnwritablePlaceStillEndsTheProcess) {
    pid_t pid = fork();
    if (pid == 0) {
        // No report can be written in a missing folder, yet the abort must still end with exit
        // status zero.
        InstallErrorReport({"/nonexistent-dir/sandock.error"});
        abort();
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace sandock
