#include "database/model/ZPRPackageVersion.h"

namespace tessaline {

namespace {

// A file name as one URL path component sequence: its slashes stay, anything a URL path cannot
// hold literally (blanks, '%', '?', '#', non-ASCII bytes) is percent-encoded.
std::string percentEncodedPath(const std::string& text)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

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
        while (!name.empty() && name.front() == '/')
            name.erase(0, 1);
    } else if (name.empty() || name.front() != '/') {
        location += '/';
    }
    packageVersion.fileLocation = location + percentEncodedPath(name);
    return packageVersion;
}

std::string ZPRPackageVersion::description() const
{
    auto text = [](const std::optional<std::string>& s) { return s ? *s : std::string("(null)"); };
    return "version: " + text(version) + ", source: " + text(source) + " fileLocation: " + text(fileLocation);
}

} // namespace tessaline
