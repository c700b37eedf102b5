// What the guest's monitoring is expected to send back for one analysis: every define.result of [cpp].
// A result that does not arrive means the sample ran unwatched (no Process Monitor, no capture in the
// guest), which must never pass for a clean sample.
#pragma once

#include <string>
#include <vector>

#include "sandock/profile.h"

namespace sandock::worker {

// Every define.result name of [cpp] (lower-case key, as the GUI writes it), decoded, brackets removed,
// in file order.
std::vector<std::string> LoadExpectedResults(Profile& profile);
// The expected names for which the exchange directory holds no regular file prefix + "++" + name (to be
// asked once the ready marker is there and before anything is packed).
std::vector<std::string> MissingResults(const std::string& exchangeDirectory, const std::string& prefix,
                                        const std::vector<std::string>& expected);

}  // namespace sandock::worker
