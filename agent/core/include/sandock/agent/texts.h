// Fixed names and texts of the agent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sandock/exchange.h"
#include "sandock/version.h"

// The maker's web host and the address of the newest agent build; set at configure time.
#ifndef SANDOCK_WEB_HOST
#define SANDOCK_WEB_HOST "sandock.example.org"
#endif
#ifndef SANDOCK_AGENT_DOWNLOAD
#define SANDOCK_AGENT_DOWNLOAD "https://" SANDOCK_WEB_HOST "/download/sandock_cpp.exe"
#endif

namespace sandock::agent {

// The line end of every text file the agent writes for Windows programs and for the worker.
inline constexpr const char* kCrLf = "\r\n";

inline constexpr std::string_view kBuild = SANDOCK_AGENT_BUILD;
inline constexpr std::string_view kVersion = version::kVersion;
inline constexpr std::string_view kTitle = "Sandock-Proband (sandock-cpp)";
inline constexpr std::string_view kWebHost = SANDOCK_WEB_HOST;
inline constexpr std::string_view kAgentDownload = SANDOCK_AGENT_DOWNLOAD;

// Settings file and its defaults.
inline constexpr std::string_view kSettingsFile = "sandock-cpp.ini";
inline constexpr std::string_view kDefaultServer = "researcher";
inline constexpr std::string_view kDefaultUser = "sandock";

// Files in the work directory.
inline constexpr std::string_view kLogFile = exchange::kAgentLog;
inline constexpr std::string_view kFtpScript = "sandock-cpp.ftp";
inline constexpr std::string_view kFtpBatch = "sandock-cpp.bat";
inline constexpr std::string_view kFtpOut = "sandock-cpp.out";
inline constexpr std::string_view kFtpErr = "sandock-cpp.out2";
inline constexpr std::string_view kFtpBatchLine =
    "ftp -s:sandock-cpp.ftp > sandock-cpp.out 2> sandock-cpp.out2";
inline constexpr std::string_view kRunBatch = "sandock.bat";
// The sample's script runs on while the after-actions run: it must never share their batch file, or
// the command interpreter would read on at its old offset in the rewritten file.
inline constexpr std::string_view kSampleBatch = "sandock-sample.bat";
inline constexpr std::string_view kProfileCopy = exchange::kProfileCopy;
inline constexpr std::string_view kCheckFile = "sandock-cpp-check.pref";

// Carried tool programs, in the order they are written out.
inline constexpr std::string_view kToolNames[] = {"minimize.exe", "sleep.exe", "screenshot.exe"};

// Window texts.
inline constexpr std::string_view kQuitQuestion =
    "Do you really want to quit Sandock-Proband controller process (sandock-cpp)?";
inline constexpr std::string_view kGoButton = "Prepare Proband for snapshot (GO!)";
inline constexpr std::string_view kCheckButton = "Check Proband's config";
inline constexpr std::string_view kSetupButton = "Setup Proband";
inline constexpr std::string_view kExitWindowText = "Close window to exit!";
inline constexpr std::string_view kToolsHint =
    "Doubleclick on an entry to browse the according download-page ...";
inline constexpr std::string_view kToolsLegend = "Legend: Green entries seem to be installed properly.";

std::string UpdateButtonText();
std::string UpdateMessage();
std::string DownloadMessage(const std::string& address, const std::string& workDirectory);
std::string StartPictureText();
std::string BannerText(bool sampleRunning, uint32_t runSeconds);

}  // namespace sandock::agent
