// The folders the post-processing programs read: listings in the folder's own order with pattern
// matching, the result-name patterns that pick a sample's files, and opening a result file safely.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sandock::postproc {

// A shell-style pattern that matches text literally (its "*", "?" and "[" lose their meaning).
std::string LiteralPattern(std::string_view text);
// The pattern for the files of the sample whose log file is logName: every "sandock.log2" in the name
// is replaced by wildcard, the rest of the name matches only itself.
std::string SamplePattern(std::string_view logName, std::string_view wildcard);

// One directory listing: entry names in the order the directory gives them, directories left out.
struct Listing {
    bool opened = false;
    std::vector<std::string> names;
    // Entries left out of a results listing (not a directory, not a plain file of its own), with why.
    std::vector<std::pair<std::string, std::string>> skipped;
    // Names matching a shell-style pattern (fnmatch without escapes), in listing order. Only the names
    // that begin with the pattern's literal beginning are tried (found in an index sorted once), so
    // picking every sample's files out of a large listing stays near-linear.
    std::vector<std::string> Matching(const std::string& pattern) const;

  private:
    mutable std::vector<std::size_t> sorted_;  // positions in names, by name; built on first use
};
// The plug-in folder: every entry but directories (plug-ins may be links). Unlike sandock::ListDirectory
// (sorted names) it keeps the folder's order and matches patterns.
Listing ListPluginFolder(const std::string& dir);
// A results folder: only regular files with one link (lstat), so that a folder copied, unpacked or
// shared with links in it cannot make the programs read files outside it. The others are in skipped.
Listing ListResults(const std::string& dir);

// Opens a result file read-only: a regular file with one link, not through a symbolic link, and
// without blocking on a FIFO; -1 otherwise.
int OpenRegular(const std::string& path);

}  // namespace sandock::postproc
