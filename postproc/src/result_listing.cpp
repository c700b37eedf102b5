/*
 * Lists directories and matches names against fnmatch patterns. ListResults keeps only single-link
 * regular files and records why the others were skipped; ListPluginFolder keeps every entry that
 * is not a directory. Listing::Matching returns matches in listing order, narrowing the search by
 * the pattern's literal beginning through a lazily built index sorted by name. LiteralPattern and
 * SamplePattern build patterns that match given text exactly.
 */
#include "sandock/postproc/result_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sandock/exchange.h"
#include "sandock/fs.h"

namespace sandock::postproc {

std::string LiteralPattern(std::string_view text) {
    std::string out;
    for (char c : text) {
        // E.g. "a*b" becomes "a[*]b".
        if (c == '*' || c == '?' || c == '[') {
            // A one-character bracket expression is the only literal form fnmatch has without escapes.
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

std::string SamplePattern(std::string_view logName, std::string_view wildcard) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        // Each occurrence of kAgentLog becomes the wildcard and everything else is made literal.
        std::size_t at = logName.find(exchange::kAgentLog, pos);
        if (at == std::string_view::npos) break;
        out += LiteralPattern(logName.substr(pos, at - pos));
        out += wildcard;
        pos = at + exchange::kAgentLog.size();
    }
    out += LiteralPattern(logName.substr(pos));
    return out;
}

std::vector<std::string> Listing::Matching(const std::string& pattern) const {
    std::vector<std::string> out;
    // Every match begins with the text before the pattern's first wildcard.
    std::string_view literal = std::string_view(pattern).substr(0, pattern.find_first_of("*?["));
    if (literal.empty()) {
        for (const auto& name : names) {
            if (fnmatch(pattern.c_str(), name.c_str(), FNM_NOESCAPE) == 0) out.push_back(name);
        }
        return out;
    }
    // The index of names sorted by name is built on first use and rebuilt only when its size no
    // longer matches names.
    if (sorted_.size() != names.size()) {
        sorted_.resize(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) sorted_[i] = i;
        std::sort(sorted_.begin(), sorted_.end(),
                  [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    }
    // Names with the literal as prefix lie together from the first name not less than it.
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), literal,
                               [&](std::size_t i, std::string_view lit) { return names[i] < lit; });
    std::vector<std::size_t> hits;
    for (; it != sorted_.end() && std::string_view(names[*it]).starts_with(literal); ++it) {
        if (fnmatch(pattern.c_str(), names[*it].c_str(), FNM_NOESCAPE) == 0) hits.push_back(*it);
    }
    // Sorting the indexes restores listing order.
    std::sort(hits.begin(), hits.end());  // back into listing order
    for (std::size_t i : hits) out.push_back(names[i]);
    return out;
}

namespace {

Listing List(const std::string& dir, bool resultFiles) {
    Listing listing;
    // An empty dir lists the current directory.
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return listing;
    listing.opened = true;
    while (dirent* e = readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (!resultFiles) {
            bool isDir = e->d_type == DT_DIR;
            // When d_type does not tell, fstatat follows links (flags 0), so a link to a directory
            // is left out like a directory.
            if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
                struct stat st {};
                isDir = fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
            }
            if (!isDir) listing.names.emplace_back(name);
            continue;
        }
        // AT_SYMLINK_NOFOLLOW makes a link show as a link, so it is skipped with a reason instead
        // of being followed.
        if (e->d_type == DT_DIR) continue;
        struct stat st {};
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            listing.skipped.emplace_back(name, std::string("cannot be read: ") + std::strerror(errno));
        } else if (S_ISDIR(st.st_mode)) {
            continue;
        } else if (S_ISLNK(st.st_mode)) {
            listing.skipped.emplace_back(name, "a symbolic link");
        } else if (!S_ISREG(st.st_mode)) {
            listing.skipped.emplace_back(name, "not a plain file");
        } else if (st.st_nlink != 1) {
            listing.skipped.emplace_back(name, "a file with more than one link");
        } else {
            listing.names.emplace_back(name);
        }
    }
    closedir(d);
    return listing;
}

}  // namespace

Listing ListPluginFolder(const std::string& dir) {
    return List(dir, false);
}

Listing ListResults(const std::string& dir) {
    return List(dir, true);
}

int OpenRegular(const std::string& path) {
    IoResult<int> fd = OpenSingleLinkFile(path);
    // -1 when the file cannot be opened under OpenSingleLinkFile's rules.
    return fd ? *fd : -1;
}

}  // namespace sandock::postproc
