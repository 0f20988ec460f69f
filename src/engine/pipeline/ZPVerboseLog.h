#pragma once
// The verbose log: a channel of notifications (default center, no object) through which tasks
// show what they do and the command output they stream, and the verbose-log screen answers.

#include <string>

namespace tessaline {

inline constexpr const char* ZPUpdateVerboseViewNotification = "UpdateVerboseView";
inline constexpr const char* ZPUpdateVerboseActionButtonNotification = "UpdateVerboseActionButton";
// ZPChangeShowPIAAlertStatusNotification ("ChangeShowPIAAlertStatus") is in ZPPipelineManager.h.

inline constexpr const char* ZPVerboseMessageKey = "Message";
inline constexpr const char* ZPVerboseErrorKey = "Error";
inline constexpr const char* ZPVerboseIsForCommandKey = "isForCommand";
inline constexpr const char* ZPVerboseIsForStreamKey = "isForStream";
inline constexpr const char* ZPVerboseIsStreamErrorKey = "isStreamError";
inline constexpr const char* ZPVerboseIsStreamWarningKey = "isStreamWarning";
inline constexpr const char* ZPVerboseActionKey = "action";
inline constexpr const char* ZPShowPIAAlertStatusKey = "showPIAAlertStatus";

struct ZPVerboseLog {
    // A message of a task itself, posted on the calling thread; `error` marks a failure report.
    // Package tasks also send the four stream flags, all NO.
    static void postMessage(const std::string& message, bool error, bool fromPackageTask = false);
    // A chunk of command output streamed by a package task, posted on the calling thread.
    static void postStreamChunk(const std::string& chunk, bool isStreamError, bool isStreamWarning);
    // "Reboot", "Respring" or "None", posted on the main thread.
    static void postActionButton(const std::string& action);
};

} // namespace tessaline
