// The web address of a web-address sample, read from its copy filed unpacked or from the copy packed
// into its archive (the first bytes of the archive entry, through unzip under a deadline).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sandock/postproc/plugins.h"
#include "sandock/postproc/result_listing.h"

namespace sandock::postproc {

// The most that is kept of a sample address; a longer one keeps that many bytes followed by kCutMark.
inline constexpr std::size_t kAddressLimit = 4096;

// The web address held by a sample copy: when its first 20 bytes contain "://", its first line (cut
// at kAddressLimit).
std::optional<std::string> AddressInFile(const std::string& path);

// The same for the sample copy packed in an archive: only the first bytes of the first "*++sample.*"
// entry are read, through a pipe from "unzip -p" that is closed as soon as they are in; nothing is
// written to disk, however large the entry or the archive. unzip runs in a session of its own with
// an empty password, so an encrypted entry fails at once instead of asking on the terminal, and is
// ended at the deadline (*overdue set). Empty when there is no such entry, it holds no address, or
// unzip could not be started.
std::optional<std::string> AddressInArchive(const std::string& archive, std::chrono::milliseconds deadline,
                                            bool* overdue = nullptr);

// The web address of the sample whose log file is logName (a name in results, the listing of
// resultsDir): from its copy filed unpacked, or (taking precedence) the copy packed into its archive.
// Empty when the sample is no web address. warn hears of an unzip ended at its deadline.
std::string SampleAddress(const std::string& resultsDir, const Listing& results, const std::string& logName,
                          std::chrono::milliseconds unzipDeadline, const LineSink& warn);

// The sample copy of the analysis whose log file is logName, whole, in pieces to sink: the first
// "*++sample.*" entry of its archive through unzip (under the deadline, *overdue set when it passed),
// else the copy filed unpacked. False when there is none or it could not be read to its end (a damaged
// or encrypted entry): pieces handed over before then are not the whole copy.
bool ReadSampleCopy(const std::string& resultsDir, const Listing& results, const std::string& logName,
                    std::chrono::milliseconds deadline, const std::function<void(std::string_view)>& sink,
                    bool* overdue = nullptr);

}  // namespace sandock::postproc
