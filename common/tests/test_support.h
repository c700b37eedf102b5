// Small helpers shared by the shared-module tests.
#pragma once

#include <string>

namespace sandock::test {

// A fresh private directory (ends with "/"), removed by the destructor.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);
// Sets a file's modification time to now - secondsAgo.
void BackdateFile(const std::string& path, int secondsAgo);

}  // namespace sandock::test
