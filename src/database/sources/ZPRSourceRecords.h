#pragma once
// The stored records of sources as the screens read and change them: look-ups, the list of
// sources that sell packages, and single changes of a source's own settings. (Adding, removing
// and refreshing sources, with their files, is the engine's source manager.)

#include "database/model/ZPRSource.h"
#include "platform/ZPError.h"

#include <optional>
#include <string>

namespace tessaline {

class ZPRSourceRecords {
public:
    // The stored source of exactly this location; nothing while the database is not open.
    static std::optional<ZPRSource> sourceWithLocation(const std::string& location);
    // The sources that name a payment endpoint, by name: live results on the default store.
    static Results<ZPRSource> commercialSources();
    // Whether the source's packages show their own depictions instead of the native page. A
    // source that is not stored (removed meanwhile) is left alone, without a failure.
    static std::optional<ZPError> setSeeOriginalDepictions(const std::string& location, bool on);
};

} // namespace tessaline
