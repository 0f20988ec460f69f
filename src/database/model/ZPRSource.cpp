/*
 * Builds the source class's schema once, on first use, and fills in the starting values of a
 * source that has just been added.
 */
#include "database/model/ZPRSource.h"

#include <ctime>

namespace tessaline {

const ClassSchema& ZPRSource::schema()
{
    static const ClassSchema schema = ObjectCoding::schemaOf<ZPRSource>(className(), "location");
    return schema;
}

ZPRSource ZPRSource::newSourceWithLocation(const std::string& location)
{
    ZPRSource source;
    source.location = location;
    source.name = location;
    source.Description = " ";
    source.totalPackages = " ";
    source.isUsingInfoJson = false;
    // Formatted text has 19 characters for a four-digit year, so it fits the buffer with its
    // terminator.
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    source.addingDate = text;
    return source;
}

} // namespace tessaline
