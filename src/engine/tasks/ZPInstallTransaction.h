#pragma once
// One confirmed queue, from apt's dry run to dpkg: what the queue confirmation screen asks of the
// engine. The screen hands over the queued packages, asks for the dry run, and starts the
// transaction once the dry run allowed it; the transaction then stores the queue's entries and the
// names apt prints (ZPAPTManager's queue fields, which the APT operation task reads), queues one
// download per archive and, once they have ended, the single APT operation task for the entries
// whose archive arrived (ZPPackageDownloadBatch), and tells its watcher how that task ended.
//
//   auto transaction = ZPInstallTransaction::forPackages(queued);   // sets apart what apt never gets
//   transaction->resolve([](const APTDependsTree& tree) { ... });   // the dry run, off the GUI thread
//   transaction->start([](const ZPInstallTransaction::Ending&) { ... });

#include "database/model/ZPRPackage.h"
#include "engine/apt/ZPAPTManager.h"
#include "platform/ZPError.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class ZPPackageAPTOperationTask;

class ZPInstallTransaction : public std::enable_shared_from_this<ZPInstallTransaction> {
public:
    // The queued packages as the store holds them. Those whose name or version could never reach
    // apt are set apart with the reason (unprocessable()); the others are the transaction's.
    static std::shared_ptr<ZPInstallTransaction> forPackages(const std::vector<ZPRPackage>& packages);

    const std::vector<ZPRPackage>& packages() const { return m_packages; }
    const std::vector<ZPRPackage>& unprocessablePackages() const { return m_unprocessable; }
    // Identifier -> why the package can never reach apt.
    const std::map<std::string, std::string>& unprocessable() const { return m_reasons; }
    // The install queue's entries ("x", "x=1.0", "x-"), in the order of the packages.
    const std::vector<std::string>& entries() const { return m_entries; }

    // Runs apt's dry run of the entries on a background queue and hands its answer to `resolved`
    // on the main thread. Nothing runs without entries.
    void resolve(std::function<void(const APTDependsTree&)> resolved);
    // The dry run's answer, once it came.
    std::optional<APTDependsTree> dependsTree() const;
    // Whether the dry run answered and refused nothing (one that could not ask apt refused
    // nothing): only then can the transaction start.
    bool canStart() const;

    struct Ending {
        // The APT operation task's own outcome; false too when it never ran.
        bool succeeded = false;
        std::optional<ZPError> error;
        // Packages left out because their archive did not arrive.
        std::vector<std::string> leftOut;
        // False when no archive arrived and apt was never started.
        bool aptRan = false;
    };
    // Starts the transaction the dry run allowed: false (and nothing starts) otherwise, or when it
    // was started before. `ended` runs once, on any thread, when the APT operation task ended, or
    // when the downloads left nothing to install.
    bool start(std::function<void(const Ending&)> ended = nullptr);

private:
    ZPInstallTransaction() = default;

    std::vector<ZPRPackage> m_packages;
    std::vector<ZPRPackage> m_unprocessable;
    std::map<std::string, std::string> m_reasons;
    std::vector<std::string> m_entries;
    mutable std::mutex m_mutex;
    std::optional<APTDependsTree> m_tree;
    bool m_started = false;
};

} // namespace tessaline
