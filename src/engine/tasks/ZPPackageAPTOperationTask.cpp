/*
 * Runs the install queue as one apt command and turns its output into task descriptions, verbose
 * log lines and a final outcome. taskStart() repeats ZPAPTManager::install while another command
 * holds the runner, up to a deadline, and passes the output line by line through filterChunk().
 * Once a command has ended, end() resets the queue, cleans up the archives and has the dpkg status
 * checked, in that order, before it reports to the pipeline. The text functions are static and
 * work only on their arguments, so the log is filtered while the closing texts are built from the
 * complete output and the run's report. m_mutex guards the two identifier lists, and m_canCancel
 * settles whether the start or a cancel came first.
 */
#include "engine/tasks/ZPPackageAPTOperationTask.h"

#include "database/packages/ZPPackageRecords.h"
#include "database/packages/ZPRPackages.h"
#include "engine/apt/ZPAPTManager.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/pipeline/ZPVerboseLog.h"
#include "engine/tasks/ZPPackageRepairTask.h"
#include "platform/LocalizedBundle.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Strings.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <thread>

namespace tessaline {

namespace {

// Matched anywhere in a line, with exact capitals, and before identifiers are replaced by names.
// The " newly installed, " entry keeps apt's summary out of the log; doneTextForOutput() still
// finds it because it reads the complete output.
constexpr std::array kDroppedTexts {
    "WARNING: The following packages cannot be authenticated!",
    "WARNING: apt does not have a stable CLI interface. Use with caution in scripts.",
    "Authentication warning overridden.",
    "Preparing to unpack ",
    "Selecting previously unselected package",
    " newly installed, ",
    "(Reading database",
    "Reading package lists",
    "Building dependency tree",
    "Reading state information",
};

// Three of the replacements begin with a text of kSeparatedBeginnings, so filterChunk() also puts
// an empty line before them; "Upgrading:" gets none.
constexpr std::array<std::pair<const char*, const char*>, 4> kHeadings { {
    { "The following NEW packages will be installed:", "Installing:" },
    { "The following packages will be upgraded:", "Upgrading:" },
    { "The following packages will be REMOVED:", "Removing:" },
    { "The following additional packages will be installed:", "Additional Required Packages:" },
} };

constexpr std::array kSeparatedBeginnings { "Installing", "Removing", "Unpacking", "Processing", "Setting up", "Additional Required Packages" };

// A line that starts with `prefix` takes these marks. `strip` cuts exactly three characters, so it
// suits only prefixes of that length, such as "E: ".
struct Classification {
    const char* prefix;
    bool error;
    bool warning;
    bool strip;
};
constexpr std::array<Classification, 7> kClassifications { {
    { "E: ", true, false, true },
    { "dpkg: error", true, false, false },
    { "dpkg-cache: error", true, false, false },
    { "Errors were encountered while processing:", true, false, false },
    { "W: ", false, true, true },
    { "dpkg: warning", false, true, false },
    { "dpkg-cache: warning", false, true, false },
} };

// Ends in a line break, and each cause is added with another one before it, which leaves an empty
// line between this introduction and the first cause.
constexpr const char* kErrorIntroduction = "APT returned an error while performing operations:\n";
constexpr const char* kUnknownCause = "\nTessaline was unable to determine the cause of this error. Please view the log output for more information.";

// How long the task waits for another command to free the runner before it gives up.
constexpr auto kBusyPatience = std::chrono::seconds(300);
// With a patience of 300 seconds, a pause of 250 ms allows at most about 1200 tries.
constexpr auto kBusyPoll = std::chrono::milliseconds(250);

// A text shorter than the prefix is compared as far as it goes and comes out unequal, so short and
// empty lines need no length check first.
bool startsWith(const std::string& text, std::string_view prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// `from` must not be empty: an empty text is found at every position and the loop would never end.
std::string replaceAllOccurrences(std::string text, const std::string& from, const std::string& to)
{
    // The search goes on behind the inserted text, so a replacement that contains `from` is not
    // replaced again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The characters a Debian package name is made of, plus the "_" some repositories use.
bool isTokenCharacter(char c)
{
    // ":" is not included, so "foo:iphoneos-arm" reads as two tokens and "foo" can still be found
    // in the names. Bytes of multi-byte UTF-8 characters are outside these ranges too.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == '_';
}

// Only the blank separates; a tab or line break would stay inside an entry.
std::vector<std::string> splitAtBlanks(const std::string& text)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos)
            end = text.size();
        // Leading, trailing and repeated blanks yield no empty entry: "a  b-" gives "a" and "b-".
        if (end > start)
            parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

} // namespace

// The split only reads `packages`, so the string is still whole when the body moves it over the
// joined text the other constructor made.
ZPPackageAPTOperationTask::ZPPackageAPTOperationTask(std::string packages)
    : ZPPackageAPTOperationTask(splitAtBlanks(packages))
{
    // The string as it was given stays the task's identity, blanks and all.
    m_packageIdentifiers = std::move(packages);
}

ZPPackageAPTOperationTask::ZPPackageAPTOperationTask(std::vector<std::string> entries)
    : m_entries(std::move(entries))
{
    // Joins with single blanks: { "a", "b-" } becomes "a b-", and taskID() returns "Install-a b-".
    for (const auto& entry : m_entries)
        m_packageIdentifiers += m_packageIdentifiers.empty() ? entry : " " + entry;
    setTaskDescription(ZPLocalizedString("Waiting..."), false);
    setTaskProgress(-1, false);
}

std::string ZPPackageAPTOperationTask::pipelineID() const { return ZPPipelinePackageAPTInstallOperation; }

// Empty until taskStart() has taken its copy of the queue. The caller gets a copy, so it can go
// through the list without holding the mutex.
std::vector<std::string> ZPPackageAPTOperationTask::identifiersArray() const
{
    std::lock_guard lock(m_mutex);
    return m_identifiersArray;
}

// An empty queue has no front element to read, hence the empty string.
std::string ZPPackageAPTOperationTask::iconIdentifier() const
{
    return m_entries.empty() ? std::string() : m_entries.front();
}

// Makes one pass from left to right and looks up whole tokens. With "foo" named "Foo Tool", "foo
// (1.0)" becomes "Foo Tool (1.0)" while "foo-bar" stays. Inserted names are not scanned again, so
// a name that contains another identifier is left as it is.
std::string ZPPackageAPTOperationTask::replaceIdentifiers(const std::string& text, const std::map<std::string, std::string>& namesForKeys)
{
    if (namesForKeys.empty())
        return text;
    std::string result;
    result.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        if (!isTokenCharacter(text[at])) {
            result += text[at++];
            continue;
        }
        size_t end = at;
        while (end < text.size() && isTokenCharacter(text[end]))
            ++end;
        // A sentence's full stop after a name is not part of the name.
        size_t tokenEnd = end;
        // "foo..." is looked up as "foo", while the dot inside "com.foo" stays. A token made only
        // of dots shrinks to nothing, which is why the lookup below also checks for an empty
        // token.
        while (tokenEnd > at && text[tokenEnd - 1] == '.')
            --tokenEnd;
        const std::string token = text.substr(at, tokenEnd - at);
        auto found = namesForKeys.find(token);
        result += found != namesForKeys.end() && !token.empty() ? found->second : token;
        // Puts back the full stops cut off for the lookup, so punctuation comes through unchanged.
        result.append(text, tokenEnd, end - tokenEnd);
        at = end;
    }
    return result;
}

// The order of steps matters: the check for lines printed during packaging comes first, dropping
// sees apt's raw wording, and the marks are set last on the rewritten text. An empty result means
// the line is not shown at all.
std::optional<ZPPackageAPTOperationTask::FilteredChunk> ZPPackageAPTOperationTask::filterChunk(const std::string& chunk,
    const std::map<std::string, std::string>& namesForKeys, const std::optional<std::string>& packaging)
{
    // apt's report that dpkg failed comes after dpkg has ended: it is apt's own error, of no
    // package in particular.
    const bool aptReport = startsWith(chunk, "E: ") && ZPRunReport::isAptSubprocessReport(std::string_view(chunk).substr(3));
    // This exit comes before the dropped texts and the marks, so such a line is always shown, with
    // its "E: " or "W: " kept. Lines that begin with "dpkg: error" do not leave here and are still
    // marked as errors below.
    if (packaging && !aptReport && (startsWith(chunk, "E: ") || startsWith(chunk, "W: "))) {
        // Whoever printed it while dpkg ran, it is not apt's own error: it shows as plain output
        // of the package dpkg works on.
        FilteredChunk filtered;
        // An empty `packaging` means there is no package to name, so the line goes out without a
        // "name: " in front.
        filtered.text = packaging->empty() ? chunk : replaceIdentifiers(*packaging, namesForKeys) + ": " + chunk;
        return filtered;
    }
    for (const char* dropped : kDroppedTexts)
        if (chunk.find(dropped) != std::string::npos)
            return std::nullopt;

    std::string text = replaceIdentifiers(chunk, namesForKeys);
    for (const auto& [heading, replacement] : kHeadings)
        text = replaceAllOccurrences(std::move(text), heading, replacement);
    // Stops at the first match, so a line gets one line break at most.
    for (const char* beginning : kSeparatedBeginnings) {
        if (startsWith(text, beginning)) {
            text = "\n" + text;
            break;
        }
    }

    FilteredChunk filtered;
    filtered.text = text;
    // The first matching rule decides. "W: low space" becomes "low space" marked as a warning,
    // while "dpkg: error ..." is marked as an error and keeps its text.
    for (const auto& rule : kClassifications) {
        if (startsWith(text, rule.prefix)) {
            filtered.isError = rule.error;
            filtered.isWarning = rule.warning;
            if (rule.strip)
                filtered.text = text.substr(3);
            break;
        }
    }
    return filtered;
}

// The unknown-cause text stands in only when the report holds no error, so the user never gets the
// introduction alone.
std::string ZPPackageAPTOperationTask::errorTextForReport(const ZPRunReport& report)
{
    std::string text = kErrorIntroduction;
    const auto errors = report.errors();
    for (const auto& error : errors)
        text += "\n" + error;
    if (errors.empty())
        text += kUnknownCause;
    return text;
}

// Only the first line holding " newly installed, " counts. The example below gives "Done
// Installing, Upgrading and Removing": 2, 1 and 1 are above zero, and the 0 for downgraded is left
// out. With no summary line, or with zeros throughout, the text is "Done Installing".
std::string ZPPackageAPTOperationTask::doneTextForOutput(const std::string& output)
{
    // apt's summary: "1 upgraded, 2 newly installed, 0 downgraded, 1 to remove and 3 not upgraded."
    std::vector<const char*> done;
    for (const auto& line : componentsSeparatedBy(output, '\n')) {
        if (line.find(" newly installed, ") == std::string::npos)
            continue;
        // Finds the words, then walks back over the digits before them: for " to remove" in "1 to
        // remove" it reads 1. Missing words or no digits count as 0, so parts apt leaves out of
        // its summary do no harm.
        const auto count = [&](std::string_view what) {
            const size_t at = line.find(what);
            if (at == std::string::npos)
                return 0L;
            size_t start = at;
            while (start > 0 && std::isdigit(static_cast<unsigned char>(line[start - 1])))
                --start;
            return start == at ? 0L : std::strtol(line.c_str() + start, nullptr, 10);
        };
        if (count(" newly installed") > 0)
            done.push_back("Installing");
        // The comma matters: it keeps the "3 not upgraded." at the end of the summary from being
        // taken for upgrades.
        if (count(" upgraded,") > 0)
            done.push_back("Upgrading");
        if (count(" downgraded") > 0)
            done.push_back("Downgrading");
        if (count(" reinstalled") > 0)
            done.push_back("Reinstalling");
        if (count(" to remove") > 0)
            done.push_back("Removing");
        break;
    }
    if (done.empty())
        return "Done Installing";
    std::string text = "Done ";
    for (size_t i = 0; i < done.size(); ++i) {
        // Two parts read "A and B", three read "A, B and C".
        if (i > 0)
            text += i + 1 == done.size() ? " and " : ", ";
        text += done[i];
    }
    return text;
}

// Lists each package once, in the order of its first appearance, even when it is removed and then
// set up in the same run.
std::vector<std::string> ZPPackageAPTOperationTask::changedIdentifiersInOutput(const std::string& output)
{
    std::vector<std::string> identifiers;
    for (const auto& line : componentsSeparatedBy(output, '\n')) {
        std::string_view rest;
        for (std::string_view prefix : { "Setting up ", "Removing " }) {
            if (line.starts_with(prefix)) {
                rest = std::string_view(line).substr(prefix.size());
                break;
            }
        }
        // "Setting up a:iphoneos-arm (1.0) ...": the name up to the architecture or the version.
        const size_t end = rest.find_first_of(" :");
        // `rest` is empty when neither prefix matched. A name with no blank or colon after it is
        // skipped as well, since nothing shows that it is complete.
        if (rest.empty() || end == std::string_view::npos || end == 0)
            continue;
        std::string identifier(rest.substr(0, end));
        if (std::find(identifiers.begin(), identifiers.end(), identifier) == identifiers.end())
            identifiers.push_back(std::move(identifier));
    }
    return identifiers;
}

std::vector<std::string> ZPPackageAPTOperationTask::changedIdentifiers() const
{
    std::lock_guard lock(m_mutex);
    return m_changedIdentifiers;
}

// Goes through a copy of the identifiers, so m_mutex is free while observers run and they may call
// back into this task. A task that never started has none and posts nothing.
void ZPPackageAPTOperationTask::updateGetButton()
{
    for (const auto& identifier : identifiersArray())
        NotificationCenter::defaultCenter().post(ZPRPackages::queueStateNotificationName(identifier), {}, Dictionary { { "Message", "Finished Operation" } });
}

// Holds its thread for the whole run, including the sleeps while the runner is busy.
void ZPPackageAPTOperationTask::taskStart()
{
    // From here the task runs to its end: a cancel that came first has already ended it.
    if (!m_canCancel.exchange(false))
        return;
    {
        // This copy is what updateGetButton() posts for at the end, when the queue itself has
        // already been reset.
        std::lock_guard lock(m_mutex);
        m_identifiersArray = ZPAPTManager::queueArray();
    }
    setTaskProgress(0.0);
    const std::string preparing = "Preparing Package Queue ...\n";
    setTaskDescription(preparing);
    ZPVerboseLog::postMessage(preparing, false, true);

    const auto names = ZPAPTManager::packageNamesForKeys();
    // The closing call may bring no new text; without this check it could add an empty line to the
    // log.
    auto block = [this, &names](const std::string& chunk, const std::string&, bool finished, int) {
        if (finished && chunk.empty())
            return;
        // A chunk holds whatever lines the pipe had ready: each line is dropped, rewritten and
        // marked on its own, or one warning would take apt's other lines with it.
        for (auto line : componentsSeparatedBy(chunk, '\n')) {
            // dpkg writes to apt's terminal: its lines end in "\r\n", and the "\r" is no text.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // The package is asked for on each line, because it changes while dpkg works through
            // the queue.
            auto filtered = filterChunk(line, names, ZPAPTManager::packagingPackage());
            if (!filtered)
                continue;
            setTaskDescription(filtered->text);
            ZPVerboseLog::postStreamChunk(filtered->text, filtered->isError, filtered->isWarning);
        }
    };

    // The runner takes one command at a time; a command of another part (a dry run, a cache
    // rebuild) is short, so wait for it rather than fail the user's whole queue.
    const auto deadline = std::chrono::steady_clock::now() + kBusyPatience;
    // One pass is one attempt, with fresh variables so that nothing from a busy attempt reaches
    // the next. The deadline is checked after an attempt, so at least one is made.
    for (;;) {
        bool busy = false;
        int status = 0;
        std::string output;
        ZPRunReport report;
        const ZPAPTOutcome outcome = ZPAPTManager::install(m_entries, [&](const std::string& chunk, const std::string& complete,
                                                                                       bool finished, int exitStatus) {
            // After the busy message, the rest of that attempt's calls are ignored; otherwise the
            // log would repeat the message at every poll.
            if (busy)
                return;
            // The status and the exact text must both match on the closing call, so ordinary
            // output that merely contains the busy text is still logged.
            if (finished && exitStatus == ZPAPTManager::kStatusRunning && complete == ZPAPTManager::kBusyText) {
                busy = true;
                return;
            }
            block(chunk, complete, finished, exitStatus);
            if (finished) {
                status = exitStatus;
                output = complete;
            }
        }, &report);
        if (outcome == ZPAPTOutcome::Busy) {
            if (std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(kBusyPoll);
                continue;
            }
            // Nothing ran: the queue and the archives stay for another try.
            ZPLog("The install queue did not run: %s", ZPAPTManager::kBusyText);
            setTaskDescription("Queue Completed with errors!");
            ZPVerboseLog::postMessage("Queue Completed with errors!", true, true);
            ZPPipelineManager::sharedManager().taskDoneWithError(*this,
                ZPError::make(ZPAPTOperationErrorCode, std::string(kErrorIntroduction) + "\n" + ZPAPTManager::kBusyText));
            updateGetButton();
            completeOperation();
            return;
        }
        if (outcome == ZPAPTOutcome::Refused && output.empty())
            status = 1;
        // The outcome ranks above the exit status: success gives 0 whatever the status, and a
        // failure never passes as 0. A failed run with status 0 ends with 1, one with status 100
        // keeps 100.
        end(outcome == ZPAPTOutcome::Succeeded ? 0 : (status == 0 ? 1 : status), output, report);
        return;
    }
}

// The error text is built right away and captured by value, because `report` and `output` belong
// to taskStart() and may be gone when the completions run.
void ZPPackageAPTOperationTask::end(int status, const std::string& output, const ZPRunReport& report)
{
    const std::string errorText = errorTextForReport(report);
    {
        std::lock_guard lock(m_mutex);
        // Stored after failed runs too, since dpkg may have changed some packages before the
        // error, and before the pipeline is told, so that whoever hears of the end can read the
        // list.
        m_changedIdentifiers = changedIdentifiersInOutput(output);
    }
    // The completions hold this pointer, which keeps the task alive until the last of them has
    // run.
    auto self = std::static_pointer_cast<ZPPackageAPTOperationTask>(sharedTask());
    ZPRPackages::sharedPackages().resetPackagesQueue([self, status, output, errorText] {
        ZPAPTManager::cleanUpArchivesIfNeeded();
        ZPPackageRecords::checkStatusFileWithCompletion([self, status, output, errorText] {
            auto& pipeline = ZPPipelineManager::sharedManager();
            if (status == 0) {
                self->m_canCancel = false;
                self->setTaskProgress(0.0);
                const std::string done = doneTextForOutput(output);
                self->setTaskDescription(done);
                ZPVerboseLog::postMessage(done, false, true);
                pipeline.taskDoneWithSuccess(*self);
            } else {
                self->setTaskDescription("Queue Completed with errors!");
                ZPVerboseLog::postMessage("Queue Completed with errors!", true, true);
                // The status just read says which packages dpkg left half done, named whatever
                // dpkg managed to report.
                pipeline.taskDoneWithError(*self, ZPError::make(ZPAPTOperationErrorCode, errorText + ZPPackageRepairTask::packagesNeedingRepairText()));
            }
            // Buttons are refreshed only after the pipeline has the outcome, and
            // completeOperation() comes last, as on the busy path in taskStart().
            self->updateGetButton();
            self->completeOperation();
        });
    });
}

// Works only before the start: whichever of this and taskStart() clears the flag first goes on,
// and the other returns at once. A cancelled task is reported as a success without apt having run,
// and a second cancel does nothing.
void ZPPackageAPTOperationTask::taskCancel()
{
    if (!m_canCancel.exchange(false))
        return;
    ZPPipelineManager::sharedManager().taskDoneWithSuccess(*this);
    completeOperation();
}

} // namespace tessaline
