/*
 * Turns each call into one notification whose dictionary carries the text and its flags; messages
 * and stream chunks share a notification name, so only the flags tell them apart.
 */
#include "engine/pipeline/ZPVerboseLog.h"

#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"

namespace tessaline {

void ZPVerboseLog::postMessage(const std::string& message, bool error, bool fromPackageTask)
{
    Dictionary userInfo { { ZPVerboseMessageKey, message }, { ZPVerboseErrorKey, error } };
    // Other callers send just the message and error keys, so a receiver must cope with absent
    // flags as well as false ones.
    if (fromPackageTask) {
        userInfo[ZPVerboseIsForCommandKey] = false;
        userInfo[ZPVerboseIsForStreamKey] = false;
        userInfo[ZPVerboseIsStreamErrorKey] = false;
        userInfo[ZPVerboseIsStreamWarningKey] = false;
    }
    NotificationCenter::defaultCenter().post(ZPUpdateVerboseViewNotification, {}, std::move(userInfo));
}

void ZPVerboseLog::postStreamChunk(const std::string& chunk, bool isStreamError, bool isStreamWarning)
{
    // Stream errors leave the general error key false: a chunk sent with (true, false) carries
    // Error false and isStreamError true.
    NotificationCenter::defaultCenter().post(ZPUpdateVerboseViewNotification, {},
        Dictionary {
            { ZPVerboseMessageKey, chunk },
            { ZPVerboseErrorKey, false },
            { ZPVerboseIsForCommandKey, false },
            { ZPVerboseIsForStreamKey, true },
            { ZPVerboseIsStreamErrorKey, isStreamError },
            { ZPVerboseIsStreamWarningKey, isStreamWarning },
        });
}

void ZPVerboseLog::postActionButton(const std::string& action)
{
    NotificationCenter::defaultCenter().postOnMain(
        Notification { ZPUpdateVerboseActionButtonNotification, {}, Dictionary { { ZPVerboseActionKey, action } } });
}

} // namespace tessaline
