// Result filing: the exchange directory after an analysis. Its results are filed into the result folder
// (never over a file there) or quarantined, what does not belong there is removed, and the operator's
// entries are watched so that a guest cannot change what the next guest or a Researcher script uses.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "sandock/profile_store.h"
#include "sandock/worker/filing_rules.h"
#include "sandock/worker/instance.h"
#include "sandock/worker/pass_settings.h"
#include "sandock/worker/worker_log.h"

namespace sandock::worker {

class ResultFiling {
  public:
    // The settings are read at each call (a pass replaces them); the result folder's time stamp may move
    // to a free second when the folder is made.
    ResultFiling(WorkerLog& log, PassSettings& settings, const std::string& profileName, InstancePort& port)
        : log_(log), s_(settings), profileName_(profileName), port_(port) {}

    // A new pass makes its result folder again with its first filing.
    void NewPass() { resultFolderReady_ = false; }
    // The analysis `prefix` begins: nothing of it is filed, packed or made by a script yet.
    void BeginAnalysis(const std::string& prefix);
    void EndAnalysis() { filingPrefix_.clear(); }
    // Its file was packed into its archive: a copy sent again later is not filed beside the archive.
    void NotePacked(const std::string& name) { packedNow_.insert(name); }
    // The guest of the analysis may have written on after a forced stop.
    void MarkExchangeUntrusted() { exchangeUntrusted_ = true; }
    bool exchangeUntrusted() const { return exchangeUntrusted_; }
    // An operator's file changed: no further analysis.
    bool stopRun() const { return stopRun_; }

    // Files the entries of the analysis `prefix` (except `keep`) and quarantines every other entry
    // beginning with md5; false when one stays behind or the FTP-path cannot be read (logged).
    [[nodiscard]] bool FileResults(const std::string& md5, const std::string& prefix,
                                   const std::string& keep);
    // Files one entry of the exchange directory into the result folder, never over a file there, or
    // quarantines it.
    [[nodiscard]] bool StoreResult(const std::string& name, const std::string& note);
    // Moves `from` (an entry of the exchange directory, or a filed result) into the quarantine folder
    // as `name`, numbered when the name is taken there.
    [[nodiscard]] bool Quarantine(const std::string& from, const std::string& name, const std::string& cause);
    // Moves a marker from the exchange directory into the ready folder.
    [[nodiscard]] bool HandOverMarker(const std::string& name);
    // Compares the operator's entries of the exchange directory with their record; each changed one is
    // logged, moved to the quarantine folder and the run is stopped. False when one changed.
    bool OperatorFilesIntact();
    // Records what the operator put into the exchange directory (not the analyses' files).
    void RecordOperatorFiles();
    // After an analysis whose VM had to be stopped by force: removes what is not the operator's.
    void CleanAfterForcedStop();
    // Removes every entry beginning with md5 that is not a regular file of its own (links, folders,
    // hard links).
    void RemoveNonRegular(const std::string& md5);
    // Removes what appeared during the analysis and does not belong to it.
    void CleanExchange(const std::set<std::string>& before);
    // At start-up: files (or quarantines) what a killed run left in the exchange directory. `status`
    // is [status] as the killed run left it; noFollow reads its sample without following a link.
    // queueCopies, not empty when the samples come from a sample queue, is the folder of the samples
    // fetched from it: the killed analysis's sample went back to the queue and is analysed again (here
    // or on another worker), so what it left is moved into one quarantine folder, never filed, and its
    // fetched copy is removed.
    void RecoverExchange(const std::optional<RunStatus>& status, bool noFollow,
                         const std::string& queueCopies);
    // Runs a Researcher script in the exchange directory; what it makes and changes is the operator's.
    void RunScript(const std::string& text);

    // Makes the pass's result folder and its "_analysis_.txt" once per pass, claiming a free second
    // with timestamp subfolders; false when the folder is not there.
    [[nodiscard]] bool EnsureResultFolder();

  private:
    // In queue mode at start-up: what a killed analysis left in the exchange directory, into one
    // quarantine folder, with one line.
    void QuarantineInterrupted();
    // A file of the analysis in filing that is already in the result folder and was left there by an
    // interrupted run of the same analysis (not filed by this filing, and the analysis is not done).
    bool LeftByInterruptedRun(const std::string& name) const;

    WorkerLog& log_;
    PassSettings& s_;
    const std::string& profileName_;
    InstancePort& port_;
    bool resultFolderReady_ = false;
    std::set<std::string> keptInExchange_;  // entries that could be neither filed nor quarantined
    OperatorFiles operatorFiles_;
    bool stopRun_ = false;
    std::string filingPrefix_;          // the analysis whose results are being filed ("" at start-up)
    std::set<std::string> filedNow_;    // its files already filed
    std::set<std::string> packedNow_;   // its files packed into its archive
    std::set<std::string> scriptMade_;  // entries the Researcher scripts made during the analysis
    bool exchangeUntrusted_ = false;    // the guest of a forced analysis may have written on
    bool recovering_ = false;           // filing what a killed run left, at start-up
};

}  // namespace sandock::worker
