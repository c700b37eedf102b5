// The subcommands of sandock-queue, the operator's tool for one queue. Each runs with the queue's
// address and the arguments after the subcommand's name, prints to out and err, and returns the
// program's exit status.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "sandock/queue/sample_queue.h"

namespace sandock::queue {

using QueueCommandArgs = std::vector<std::string>;

// What a subcommand returns for arguments it does not take: the program prints its usage, status 2.
inline constexpr int kWrongUsage = -1;

// init: makes the schema or upgrades it (init_command.cpp).
int InitCommand(const std::string& queueText, const QueueCommandArgs& args, std::FILE* out, std::FILE* err);

// status [--json], retry MD5[+TYPE], forget MD5 (work_commands.cpp). Every one of them says
// kNoSuchQueue, with status 2, for an address that holds no queue, and makes none.
int StatusCommand(const std::string& queueText, const QueueCommandArgs& args, std::FILE* out, std::FILE* err);
int RetryCommand(const std::string& queueText, const QueueCommandArgs& args, std::FILE* out, std::FILE* err);
int ForgetCommand(const std::string& queueText, const QueueCommandArgs& args, std::FILE* out, std::FILE* err);

// Opens a queue that must exist, for `program`'s commands: null after one line on err (status 2 for
// the caller: no such queue, or an address that cannot be used). The owner's tool says nothing of the
// owner's role (TrustWarning is the caller's to print).
std::unique_ptr<SampleQueue> OpenExistingQueue(const std::string& queueText, const std::string& owner,
                                               const char* program, std::FILE* err);

// The queue's state as `sandock-queue QUEUE status` and `sandock-submit QUEUE --status` print it: the
// counts of QueueOverview, then each claim and each failure (texts of rows through the printable
// mask); with json one JSON object for monitoring. 0, or 1 when the queue could not be read.
int PrintQueueStatus(SampleQueue& queue, bool json, const char* program, std::FILE* out, std::FILE* err);

// What a sample the queue knows is, for "already known (...)": its rows' states, a failed one with its
// reason; "" when there is none. The untyped submission's own row counts only until it is typed.
std::string KnownSampleText(const std::vector<SampleRow>& rows);

}  // namespace sandock::queue
