#pragma once
// The pipeline task that carries out the confirmed install queue: one apt-get run of the whole
// queue string through the runner, its output filtered and classified into the verbose log with
// package identifiers shown as names. At the end the queue marks are cleared, the archive folder
// is emptied and the dpkg status re-read, whatever apt's outcome; success, or error 34 built from
// what apt, dpkg and the runner reported (ZPRunReport), never from a line a maintainer script
// printed.

#include "engine/apt/ZPRunReport.h"
#include "engine/pipeline/ZPTask.h"
#include "platform/ZPError.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

inline constexpr long ZPAPTOperationErrorCode = 34;

class ZPPackageAPTOperationTask : public ZPTask {
public:
    // `packages`: the install queue string, whose entries are what its blanks separate.
    explicit ZPPackageAPTOperationTask(std::string packages);
    // `entries`: the install queue's entries ("x", "x=1.0", "x-"), each one word of apt's command.
    explicit ZPPackageAPTOperationTask(std::vector<std::string> entries);
    static std::shared_ptr<ZPPackageAPTOperationTask> taskWithPackages(std::string packages)
    {
        return std::make_shared<ZPPackageAPTOperationTask>(std::move(packages));
    }
    static std::shared_ptr<ZPPackageAPTOperationTask> taskWithEntries(std::vector<std::string> entries)
    {
        return std::make_shared<ZPPackageAPTOperationTask>(std::move(entries));
    }

    void taskStart() override;
    std::string taskID() const override { return "Install-" + m_packageIdentifiers; }
    std::string pipelineID() const override;
    void taskCancel() override;
    bool taskCanCancel() const override { return m_canCancel; }

    const std::string& packageIdentifiers() const { return m_packageIdentifiers; }
    std::vector<std::string> identifiersArray() const;
    // The first identifier of the queue string, whose icon the task screens show.
    std::string iconIdentifier() const;

    // One chunk of apt's output as the log shows it; nothing when the chunk is dropped whole.
    struct FilteredChunk {
        std::string text;
        bool isError = false;
        bool isWarning = false;
    };
    // `packaging`: set once dpkg has started (see ZPAPTManager::packagingPackage), the package it
    // works on. From then on an "E: " or "W: " line may be a maintainer script's: it is shown as
    // that package's output, never marked as apt's error or warning.
    static std::optional<FilteredChunk> filterChunk(const std::string& chunk, const std::map<std::string, std::string>& namesForKeys,
        const std::optional<std::string>& packaging = std::nullopt);
    // Replaces whole package tokens only: an identifier inside a longer name or word stays.
    static std::string replaceIdentifiers(const std::string& text, const std::map<std::string, std::string>& namesForKeys);
    // The text of error 34 for what apt, dpkg and the runner reported.
    static std::string errorTextForReport(const ZPRunReport& report);

    // The last line of a successful run, naming what apt did by its summary line ("Done
    // Installing", "Done Removing", "Done Upgrading and Removing"...).
    static std::string doneTextForOutput(const std::string& output);
    // The packages dpkg set up or removed in this output: what the run actually changed.
    static std::vector<std::string> changedIdentifiersInOutput(const std::string& output);
    // Those of this task's run, once it has ended (none before, none when apt changed nothing).
    std::vector<std::string> changedIdentifiers() const;

    // Posts "UpdateQueueStateNotification-<identifier>" ("Finished Operation") for each identifier.
    void updateGetButton();

private:
    void end(int status, const std::string& output, const ZPRunReport& report);

    std::string m_packageIdentifiers;
    std::vector<std::string> m_entries;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_identifiersArray;
    std::vector<std::string> m_changedIdentifiers;
    std::atomic<bool> m_canCancel { true };
};

} // namespace tessaline
