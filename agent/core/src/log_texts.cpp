// Lines of the agent's log "sandock.log2": the elapsed-time header, secrets masked, first lines.
#include "sandock/agent/agent.h"
#include "sandock/text.h"

namespace sandock::agent {

std::string LogHeader(uint32_t elapsedMs) {
    std::string digits = std::to_string(elapsedMs);
    if (digits.size() < 7) digits.insert(0, 7 - digits.size(), '0');
    if (digits.size() > 7) digits.resize(7);
    return "<---- " + digits + " " + std::string(51, '-');
}

std::string MaskSecret(std::string_view text, std::string_view secret) {
    return ReplaceAll(text, secret, "********");
}

std::string FirstLine(std::string_view text) {
    const size_t end = text.find_first_of("\r\n");
    return std::string(text.substr(0, end));
}

}  // namespace sandock::agent
