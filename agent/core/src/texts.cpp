/*
 * Texts shown to the user: the update button label, the confirmation questions before a download
 * page is opened in the browser, the start picture's title line with version and build, and the
 * window banner.
 */
#include "sandock/agent/texts.h"

namespace sandock::agent {

std::string UpdateButtonText() {
    return "Update Proband via " + std::string(kWebHost);
}

std::string UpdateMessage() {
    const std::string q = "\"";
    return "Please note that by clicking on " + q + "Yes" + q + " the URL " + q +
           std::string(kAgentDownload) + q + " will be directly opened in your standard web-browser.\n\n" +
           "Further note that this is the latest build of sandock-cpp which means that it's supposed to "
           "run " +
           "in combination with the latest builds of sandock-cpr and sandock-gui either. However, just keep "
           "this in " +
           "mind if you're certainly facing problems between Proband and Researcher communications." +
           "\n\nDo you want to continue?";
}

std::string DownloadMessage(const std::string& address, const std::string& workDirectory) {
    const std::string q = "\"";
    return "Please note that by clicking on " + q + "Yes" + q + " the URL " + q + address + q +
           " will be directly opened in your standard web-browser.\n\n" +
           "Further note that Sandock expects any tool to be installed under " + q + workDirectory + q +
           " otherwise your scripts won't function correctly.\n\nDo you want to continue?";
}

std::string StartPictureText() {
    return std::string(kTitle) + " Version " + std::string(kVersion) + " (Build " + std::string(kBuild) + ")";
}

// While a sample runs, its runtime is appended, so runSeconds 12 adds " | sample-runtime: 12 sec".
std::string BannerText(bool sampleRunning, uint32_t runSeconds) {
    std::string text =
        "sandock_cpp.exe (build " + std::string(kBuild) + ")" + " | Sandock sandbox - Proband under analysis";
    if (sampleRunning) text += " | sample-runtime: " + std::to_string(runSeconds) + " sec";
    return text;
}

}  // namespace sandock::agent
