/*
 * Builds a version record from a source location and an archive's file name, joining the two into
 * the download URL, and formats a record as text.
 */
#include "database/model/ZPRPackageVersion.h"

#include "platform/net/PercentEncoding.h"

namespace tessaline {

namespace {

} // namespace

const ClassSchema& ZPRPackageVersion::schema()
{
    static const ClassSchema schema = ObjectCoding::schemaOf<ZPRPackageVersion>(className(), "");
    return schema;
}

std::optional<ZPRPackageVersion> ZPRPackageVersion::packageVersionWithSourceLocation(const std::optional<std::string>& sourceLocation,
    const std::optional<std::string>& fileName, const std::optional<std::string>& version)
{
    if (!sourceLocation || !fileName || !version)
        return std::nullopt;
    ZPRPackageVersion packageVersion;
    packageVersion.version = version;
    packageVersion.source = sourceLocation;
    std::string location = *sourceLocation;
    std::string name = *fileName;
    // Appending a component never doubles the separator: "https://repo/" + "/debs/a.deb".
    if (!location.empty() && location.back() == '/') {
        // Strips every leading slash, so "//debs/a.deb" is appended as "debs/a.deb".
        while (!name.empty() && name.front() == '/')
            name.erase(0, 1);
    } else if (name.empty() || name.front() != '/') {
        location += '/';
    }
    // Only the file name is percent-encoded; the source location goes in as given.
    packageVersion.fileLocation = location + percentEncoded(name, kURLPathCharacters);
    return packageVersion;
}

std::string ZPRPackageVersion::description() const
{
    auto text = [](const std::optional<std::string>& s) { return s ? *s : std::string("(null)"); };
    return "version: " + text(version) + ", source: " + text(source) + " fileLocation: " + text(fileLocation);
}

} // namespace tessaline
