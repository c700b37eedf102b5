/*
 * Implements sandock-submit. The arguments name a queue and then either --status or files and
 * folders. Files and folders are expanded into candidates, hashed with MD5 and handed to the queue
 * in one Enqueue call. Each candidate keeps its place in the output: a reason stored in why (from
 * stat, from hashing or from the queue's rejection) turns its line into "not queued", and itemOf
 * maps each queue item back to its candidate. --status only looks at an existing queue, while
 * submitting opens the queue with OpenSampleQueue. The exit status is 0, or 1 when any candidate
 * was refused, or 2 for usage or queue failures.
 */
#include "sandock/queue/submit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "sandock/digest.h"
#include "sandock/fs.h"
#include "sandock/queue/queue_commands.h"
#include "sandock/queue/sample_queue.h"
#include "sandock/text.h"

namespace sandock::queue {

namespace {

constexpr const char* kUsage =
    "Usage: sandock-submit QUEUE PATH... [--priority N]\n"
    "       sandock-submit QUEUE --status\n"
    "\n"
    "Puts sample files into the shared sample queue QUEUE (as in the profile key samplequeue, for\n"
    "example sqlite:/var/lib/sandock/queue.db). A folder stands for every regular file below it.\n"
    "The workers of the queue type each sample with their sample-types and analyse it; a larger\n"
    "priority N is analysed first (default 0).\n"
    "--status prints the number of analyses by state, what each worker holds and what failed, as\n"
    "`sandock-queue QUEUE status` does.\n"
    "A sample the queue knows is named with what it is: \"already known (done)\", \"(failed: WHY)\" ...\n"
    "\n"
    "Exit status: 0 every file queued or already known, 1 some file not queued, 2 wrong usage or a\n"
    "queue that cannot be used.\n";

// Accepts only a base-10 number that fills the whole text: "12x" and "" are refused, "-3" gives
// -3, and a value out of long long range fails through errno.
bool ParsePriority(const std::string& text, int64_t* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *value = v;
    return true;
}

struct Candidate {
    std::string shown;  // as given or found
    std::string path;   // absolute, links resolved
    std::string why;    // not empty: refused before the queue saw it
};

// The argument goes through stat, which follows links, so a link named on the command line is
// used. Inside a folder only regular files are taken, and each is passed back through Collect to
// be checked and resolved.
void Collect(const std::string& argument, std::vector<Candidate>* out) {
    struct stat st {};
    if (::stat(argument.c_str(), &st) != 0) {
        out->push_back({argument, "", std::strerror(errno)});
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        std::error_code ec;
        // Links below the folder are not followed: the folder's owner decides what it holds.
        std::filesystem::recursive_directory_iterator it(argument, ec), end;
        if (ec) {
            out->push_back({argument, "", ec.message()});
            return;
        }
        // An error while walking records the folder once and ends its walk; files already found
        // stay in the list.
        for (; it != end; it.increment(ec)) {
            if (ec) {
                out->push_back({argument, "", ec.message()});
                return;
            }
            const std::filesystem::directory_entry& entry = *it;
            if (entry.is_symlink(ec)) {
                out->push_back({entry.path().string(), "", "a symbolic link, not followed"});
                continue;
            }
            // The iterator itself descends into subfolders; other kinds, such as sockets, are
            // skipped without a line.
            if (!entry.is_regular_file(ec)) continue;
            Collect(entry.path().string(), out);
        }
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        out->push_back({argument, "", "not a regular file"});
        return;
    }
    // realpath allocates with malloc, so the result is freed after being copied into the
    // candidate.
    char* real = ::realpath(argument.c_str(), nullptr);
    if (!real) {
        out->push_back({argument, "", std::strerror(errno)});
        return;
    }
    out->push_back({argument, real, ""});
    std::free(real);
}

}  // namespace

int SubmitMain(int argc, char** argv, std::FILE* out, std::FILE* err) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string queueText;
    std::vector<std::string> paths;
    int64_t priority = 0;
    bool status = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--priority") {
            // --priority consumes the next argument; the last one given wins.
            if (i + 1 >= args.size() || !ParsePriority(args[i + 1], &priority)) {
                std::fprintf(err, "sandock-submit: --priority needs a whole number\n%s", kUsage);
                return 2;
            }
            ++i;
        } else if (a == "--status") {
            status = true;
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, out);
            return 0;
        } else if (a.size() > 1 && a[0] == '-' && a != "--") {
            std::fprintf(err, "sandock-submit: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        } else if (a == "--") {
            // After "--" every argument is positional: the first fills the queue if it is still
            // unset, and the rest become paths.
            for (++i; i < args.size(); ++i) (queueText.empty() ? queueText : paths.emplace_back()) = args[i];
        } else if (queueText.empty()) {
            queueText = a;
        } else {
            paths.push_back(a);
        }
    }
    // Exactly one of paths and --status must be given. "Q --status a" and a bare "Q" fail here,
    // while "Q a" and "Q --status" pass.
    if (queueText.empty() || (paths.empty() != status)) {
        std::fputs(kUsage, err);
        return 2;
    }
    if (status) {
        // Looking never makes a queue: a mistyped path says so.
        std::unique_ptr<SampleQueue> existing =
            OpenExistingQueue(queueText, "sandock-submit", "sandock-submit", err);
        if (!existing) return 2;
        if (const std::string warning = existing->TrustWarning(); !warning.empty())
            std::fprintf(err, "sandock-submit: %s\n", warning.c_str());
        // Any nonzero result of PrintQueueStatus becomes exit status 2.
        return PrintQueueStatus(*existing, false, "sandock-submit", out, err) == 0 ? 0 : 2;
    }
    QueueOptions options;
    options.owner = "sandock-submit";
    std::string error;
    std::unique_ptr<SampleQueue> queue = OpenSampleQueue(queueText, options, &error);
    if (!queue) {
        std::fprintf(err, "sandock-submit: the queue %s cannot be used: %s\n", queueText.c_str(),
                     error.c_str());
        return 2;
    }
    if (const std::string warning = queue->TrustWarning(); !warning.empty())
        std::fprintf(err, "sandock-submit: %s\n", warning.c_str());

    std::vector<Candidate> candidates;
    // Candidates keep argument order, and the walk's order within a folder; the output lines
    // follow it.
    for (const std::string& p : paths) Collect(p, &candidates);
    std::vector<QueueItem> items;
    std::vector<size_t> itemOf;  // candidate index of each item
    for (size_t i = 0; i < candidates.size(); ++i) {
        Candidate& c = candidates[i];
        if (!c.why.empty()) continue;
        // A file that cannot be hashed gets the failure as its reason and is left out of the
        // items.
        IoResult<std::string> digest = Md5OfFile(c.path, true);
        if (!digest) {
            c.why = digest.cause();
            continue;
        }
        std::string md5 = *std::move(digest);
        QueueItem item;
        item.id = {md5, ""};  // typed by the worker that claims it
        item.path = c.path;
        item.extension = Extension(c.path);
        item.priority = priority;
        items.push_back(std::move(item));
        itemOf.push_back(i);
    }
    std::vector<EnqueueResult> results;
    // With no items the queue is not called and results stays empty. A failed Enqueue exits with
    // status 2 before any per-file line is printed.
    if (!items.empty() && !queue->Enqueue(items, &results, &error)) {
        std::fprintf(err, "sandock-submit: the queue %s could not take the samples: %s\n",
                     queue->Describe().c_str(), Printable(error).c_str());
        return 2;
    }
    std::vector<std::string> lines(candidates.size());
    // results is read index by index against items and itemOf, so it relies on one result per
    // item, in the same order.
    for (size_t k = 0; k < results.size(); ++k) {
        Candidate& c = candidates[itemOf[k]];
        switch (results[k].outcome) {
            case EnqueueOutcome::Queued:
                lines[itemOf[k]] = "queued: " + Printable(c.shown);
                break;
            case EnqueueOutcome::Known: {
                std::vector<SampleRow> rows;
                std::string known;
                // What it is, where the queue can say (the line stays without it otherwise).
                if (queue->SampleRows(items[k].id.md5, &rows, &error)) known = KnownSampleText(rows);
                lines[itemOf[k]] =
                    "already known" + (known.empty() ? "" : " (" + known + ")") + ": " + Printable(c.shown);
                break;
            }
            // A rejection sets the candidate's reason, so its line and exit status 1 come from the
            // final loop.
            case EnqueueOutcome::Rejected:
                c.why = results[k].why;
                break;
        }
    }
    int exitStatus = 0;
    // Each candidate prints exactly one line, in candidate order, and a reason replaces any line
    // set above.
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (!candidates[i].why.empty()) {
            lines[i] = "not queued (" + candidates[i].why + "): " + Printable(candidates[i].shown);
            exitStatus = 1;
        }
        std::fprintf(out, "%s\n", lines[i].c_str());
    }
    return exitStatus;
}

}  // namespace sandock::queue
