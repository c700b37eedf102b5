/*
 * Looks for run folders nested as four, two, two and six digit levels below a results directory,
 * and turns them into warning lines naming the newest. DigitFolders lists one level, and
 * RunFoldersBelow walks all four.
 */
#include "sandock/postproc/result_folders.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>

#include "sandock/fs.h"

namespace sandock::postproc {

namespace {

// Sub-folders of dir whose names are `digits` decimal digits, sorted.
std::vector<std::string> DigitFolders(const std::string& dir, std::size_t digits) {
    std::vector<std::string> out;
    // A folder that cannot be listed counts as empty, so a missing level yields no folders.
    for (const std::string& name : ListDirectory(dir).value_or({})) {
        // The name must have exactly `digits` characters, all digits: for 4, "0312" passes but
        // "312" and "03a2" do not.
        if (name.size() != digits || !std::all_of(name.begin(), name.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c));
            }))
            continue;
        if (IsDirectory(dir + name)) out.push_back(name);
    }
    // Fixed-width digit names sort in numeric order, so the result runs oldest first.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

std::vector<std::string> RunFoldersBelow(const std::string& dir) {
    std::vector<std::string> folders;
    for (const auto& year : DigitFolders(dir, 4))
        for (const auto& month : DigitFolders(dir + year + "/", 2))
            for (const auto& day : DigitFolders(dir + year + "/" + month + "/", 2))
                for (const auto& time : DigitFolders(dir + year + "/" + month + "/" + day + "/", 6))
                    folders.push_back(dir + year + "/" + month + "/" + day + "/" + time + "/");
    return folders;
}

std::vector<std::string> WhereResultsLie(const std::string& dir, const std::vector<std::string>& folders,
                                         std::size_t shown) {
    std::vector<std::string> lines;
    if (folders.empty()) return lines;
    lines.push_back("No results in " + dir + " itself: it holds the timestamp folders of " +
                    std::to_string(folders.size()) + " run(s); give one of them, the newest:");
    // E.g. 7 folders with shown 3 give from 4, and lines for indexes 6, 5 and 4, newest first. No
    // folders gives no lines.
    std::size_t from = folders.size() > shown ? folders.size() - shown : 0;
    for (std::size_t i = folders.size(); i-- > from;) lines.push_back("  " + folders[i]);
    return lines;
}

}  // namespace sandock::postproc
