#pragma once
// One downloadable version of a package in one source.

#include "database/model/ObjectClass.h"

#include <optional>
#include <string>

namespace tessaline {

class ZPRPackageVersion : public ObjectClass<ZPRPackageVersion> {
public:
    std::optional<std::string> source;       // the source location
    std::optional<std::string> fileLocation; // absolute URL of the archive
    std::optional<std::string> version;

    static const char* className() { return "ZPRPackageVersion"; }
    static const ClassSchema& schema();
    template<typename Self, typename Visitor> static void visitProperties(Self& self, Visitor&& visit)
    {
        visit("source", self.source);
        visit("fileLocation", self.fileLocation);
        visit("version", self.version);
    }

    // Nothing when any argument is missing; otherwise an unstored version whose file location
    // is the source location with the file name appended as a path component.
    static std::optional<ZPRPackageVersion> packageVersionWithSourceLocation(const std::optional<std::string>& sourceLocation,
        const std::optional<std::string>& fileName, const std::optional<std::string>& version);

    // "version: <version>, source: <source> fileLocation: <fileLocation>"
    std::string description() const;

    bool operator==(const ZPRPackageVersion& other) const
    {
        return source == other.source && fileLocation == other.fileLocation && version == other.version;
    }
};

} // namespace tessaline
