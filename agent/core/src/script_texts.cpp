// The texts the agent hands to Windows programs: the FTP client's script, the batch file of a command
// list, and a script line with its sample and file tokens replaced.
#include "sandock/agent/agent.h"
#include "sandock/text.h"

namespace sandock::agent {

std::string FtpScript(const AgentSettings& settings, bool fetch, const std::vector<std::string>& names) {
    std::string s = "open " + settings.server + kCrLf + settings.user + kCrLf + settings.password + kCrLf +
                    "binary" + kCrLf;
    for (const std::string& name : names) s += (fetch ? "get " : "put ") + name + kCrLf;
    s += std::string("close") + kCrLf + "bye" + kCrLf;
    return s;
}

std::string BatchText(const std::string& workDir, const std::vector<std::string>& commands) {
    std::string s = workDir.substr(0, 2) + kCrLf + "cd " + workDir + kCrLf;
    for (const std::string& c : commands) s += c + kCrLf;
    return s;
}

bool IsDirectMode(const AgentSampleType& type) {
    return type.script.size() == 1 && ToLowerAscii(TrimBlanks(type.script[0])) == "%sample%";
}

std::string ExpandScriptLine(std::string_view line, const std::string& sampleFile,
                             const std::function<std::string(const std::string&)>& readFirstLine) {
    std::string out = ReplaceAllIgnoreCase(line, "%sample%", sampleFile);
    // File tokens: "{" and the shortest run up to the next "}". All are collected before any is replaced.
    std::vector<std::string> tokens;
    for (size_t pos = 0;;) {
        const size_t open = out.find('{', pos);
        if (open == std::string::npos) break;
        const size_t close = out.find('}', open + 1);
        if (close == std::string::npos) break;
        tokens.push_back(out.substr(open, close - open + 1));
        pos = close + 1;
    }
    for (const std::string& token : tokens) {
        std::string name;
        for (char c : token)
            if (c != '{' && c != '}') name += c;
        out = ReplaceAll(out, token, readFirstLine(name));
    }
    return out;
}

}  // namespace sandock::agent
