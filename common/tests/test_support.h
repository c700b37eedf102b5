// Helpers shared by the tests of every module: a private temporary folder, small file helpers and a
// scoped environment variable. Linked as the library sandock_test_support.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sandock::test {

// A fresh private folder under $TMPDIR (else /tmp), named <prefix>.XXXXXX and removed with everything in
// it by the destructor. Removal never follows a symbolic link out of the folder and never throws; a
// folder a test left without write permission is made writable first. A folder that cannot be made
// ends the test program with one line on standard error (nothing sensible can run without it).
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "sandock-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder, ending with "/".
    const std::string& path() const { return path_; }
    // The folder without the final "/".
    std::filesystem::path fsPath() const { return std::filesystem::path(path_.substr(0, path_.size() - 1)); }

  private:
    std::string path_;
};

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file's content; false when it cannot be written.
bool WriteFile(const std::string& path, const std::string& bytes);
// Whether anything (a dangling symbolic link included) stands at path.
bool FileExists(const std::string& path);
// The names in a folder (without "." and ".."), sorted byte-wise; empty when it cannot be read.
std::vector<std::string> SortedEntries(const std::string& dir);
// Sets a file's access and modification time.
bool SetFileTime(const std::string& path, std::time_t when);
// Sets a file's modification time to now - secondsAgo.
bool BackdateFile(const std::string& path, int secondsAgo);

// Sets (or, with nullopt, unsets) an environment variable for the object's lifetime; the destructor
// puts back what was there before.
class ScopedEnv {
  public:
    ScopedEnv(const std::string& name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace sandock::test
