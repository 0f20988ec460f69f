#pragma once
// What one command of the runner reported about its own failure, read from sources a package's
// maintainer script does not write to:
// - the status descriptor, on which apt ("pmerror:PKG:PERCENT:MESSAGE", "pmstatus:...") and
//   dpkg ("status: PKG : error : MESSAGE", "processing: ACTION: PKG") report, and on which the
//   runner reports why it stopped a command or refused to run one ("kestrov-error: MESSAGE");
// - the "E: " and "W: " lines of the output, but only when dpkg never ran: apt prints them before
//   it hands over to dpkg (a package it cannot locate, an archive it cannot fetch), and no
//   maintainer script runs before dpkg does. Once dpkg has run, the output's error lines may be
//   a script's, and only apt's fixed report of dpkg's exit status is taken from it.
//
// The status descriptor reaches apt, dpkg and the runner; dpkg hands it to no maintainer script
// (it is closed on exec there), and it is a socket, which no process can open again through
// /proc. A script running as root that breaks out of dpkg's change of root can still open the
// pipe on which dpkg reports to apt and have apt pass lines of its own on. So however many errors
// come, the last ones are always kept: dpkg reports a failed script after the script ended, and
// that report is never pushed out by what came before it. Each line is bounded in length, and
// the error card shows it as text only.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

class ZPRunReport {
public:
    // The most error lines of each kind kept: apt's and dpkg's, the runner's, the output's. Of
    // apt's and dpkg's, the first half and the latest half of that.
    static constexpr size_t kMostErrors = 32;
    static constexpr size_t kLongestError = 1024;

    // One line of the status descriptor, without its line break.
    void addStatusLine(std::string_view line);
    // One line of the command's output, without its line break.
    void addOutputLine(std::string_view line);

    // The operation's error lines, in the words of apt, dpkg and the runner: the runner's own
    // first, then dpkg's, which name their package ("foo: installed foo package post-installation
    // script subprocess returned error exit status 1"), then apt's. Each message once, in the
    // order it came; the last of dpkg's errors is always among them.
    std::vector<std::string> errors() const;
    // `header`, then the error lines one a line, or `unknownCause` when there are none.
    std::string errorMessage(const std::string& header, const std::string& unknownCause) const;
    // True once apt or dpkg reported that dpkg started working on a package.
    bool packagingRan() const { return m_packagingRan; }
    // apt's own line once dpkg has failed, without its "E: ": "Sub-process /usr/bin/dpkg
    // returned an error code (1)". It carries no text of a package's.
    static bool isAptSubprocessReport(std::string_view message);
    // The package apt or dpkg last named as the one they work on ("" before any).
    const std::string& currentPackage() const { return m_currentPackage; }
    // The runner's own reports (a stop, a refusal).
    const std::vector<std::string>& runnerErrors() const { return m_runnerErrors; }

private:
    // The first packaging errors, and the latest ones after those, oldest first.
    std::vector<std::string> m_packagingErrors;
    std::vector<std::string> m_latestPackagingErrors;
    std::vector<std::string> m_runnerErrors;
    std::vector<std::string> m_outputErrors;
    std::string m_currentPackage;
    bool m_packagingRan = false;
};

} // namespace tessaline
