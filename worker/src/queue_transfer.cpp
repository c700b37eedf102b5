/*
 * Fetches a claimed sample from the sample queue into a local folder, gathers the result files and
 * markers filed for one result prefix, and reports completion back to the queue with retries.
 * QueueSampleCopies derives a folder path beside the profile; FiledResults builds the file list
 * that Complete takes.
 */
#include "sandock/worker/queue_transfer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "sandock/exchange.h"
#include "sandock/fs.h"
#include "sandock/text.h"

namespace sandock::worker {

std::string QueueSampleCopies(const std::string& profilePath) {
    const size_t slash = profilePath.find_last_of('/');
    // For "/etc/p.ini" this gives "/etc/queue-samples/"; for "p.ini", "./queue-samples/"; for
    // "/p.ini", "/queue-samples/".
    return (slash == std::string::npos ? std::string(".") : profilePath.substr(0, slash)) + "/queue-samples/";
}

std::string FetchClaimedSample(SampleQueue& queue, const Lease& lease, const std::string& folder,
                               std::string* error) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = folder + ": " + std::strerror(errno);
        return "";
    }
    // Only alphanumerics, '_' and '-' survive, so "../x.sh" becomes "xsh" and the name cannot
    // leave the folder.
    std::string extension;
    for (char c : lease.extension) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') extension += c;
    }
    // Assumes folder ends with '/'; an extension left empty yields the bare digest as the file
    // name.
    std::string path = folder + lease.id.md5 + (extension.empty() ? "" : "." + extension);
    if (!queue.FetchContent(lease, path, error)) return "";
    return path;
}

IoResult<std::vector<ResultFile>> FiledResults(const std::string& resultFolder,
                                               const std::string& readyDirectory, const std::string& prefix) {
    IoResult<std::vector<std::string>> names = ListDirectory(resultFolder);
    if (!names) return names.status();
    std::vector<ResultFile> files;
    const std::string own = prefix + std::string(exchange::kSeparator);
    for (const std::string& name : *names) {
        // Only regular files whose names start with the prefix plus separator, or are exactly
        // prefix.zip, are sent.
        if ((name.starts_with(own) || name == prefix + ".zip") && IsRegularFile(resultFolder + name))
            files.push_back({name, resultFolder + name});
    }
    // Markers come from the ready directory and follow the results in the list.
    for (const std::string& marker : {exchange::StartMarkerName(prefix), exchange::ReadyMarkerName(prefix)}) {
        if (IsRegularFile(readyDirectory + marker)) files.push_back({marker, readyDirectory + marker});
    }
    return files;
}

QueueStatus CompleteWithRetry(SampleQueue& queue, const Lease& lease, const std::vector<ResultFile>& files,
                              const std::function<bool()>& stop,
                              const std::function<void(const std::string&)>& log, std::string* error) {
    auto wait = std::chrono::milliseconds(250);
    bool logged = false;
    // A completion taken within a short outage (a server restart) is not worth a line.
    const auto since = std::chrono::steady_clock::now();
    for (;;) {
        QueueStatus status = queue.Complete(lease, files, error);
        if (status != QueueStatus::Error) {
            if (logged)
                log(lease.id.md5 + "+" + lease.id.type + ": marked done in the sample queue after all");
            return status;
        }
        // One line after five seconds of failures; a later success then logs a matching follow-up.
        if (!logged && std::chrono::steady_clock::now() - since >= std::chrono::seconds(5)) {
            log(lease.id.md5 + "+" + lease.id.type + ": sample queue could not mark it done (" +
                Printable(*error) + "), retrying with back-off: " + queue.Describe());
            logged = true;
        }
        // In short steps, so that a stop request is seen soon.
        for (auto slept = std::chrono::milliseconds(0); slept < wait;
             slept += std::chrono::milliseconds(50)) {
            // On stop, Error is returned with error still holding the last failure cause.
            if (stop()) return QueueStatus::Error;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Waits grow 250, 500, 1000, 2000 ms, then stay at 4000 ms.
        wait = std::min(wait * 2, std::chrono::milliseconds(4000));
    }
}

}  // namespace sandock::worker
