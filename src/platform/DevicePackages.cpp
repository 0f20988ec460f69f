#include "platform/DevicePackages.h"

#include "platform/DeviceRoot.h"
#include "platform/DpkgStatusLimits.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/PropertyList.h"

#include <cctype>
#include <mutex>

namespace tessaline {

namespace {

constexpr size_t kLongestFact = 64;

// What may stand as a version in the status file: a digit first, then the characters of a
// Debian upstream version. A profile's text that is anything else (a line break would forge a
// field) never reaches the file.
bool isUsableVersion(const std::string& text)
{
    if (text.empty() || text.size() > kLongestFact || !std::isdigit(static_cast<unsigned char>(text.front())))
        return false;
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '+' && c != '~' && c != '-')
            return false;
    return true;
}

std::optional<long> majorOf(const std::string& version)
{
    if (version.empty() || !std::isdigit(static_cast<unsigned char>(version.front())))
        return std::nullopt;
    long major = 0;
    for (char c : version) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            break;
        major = major * 10 + (c - '0');
        if (major > 100000)
            return std::nullopt;
    }
    return major;
}

// "iPhone10,3" -> ("iphone", "10.3"): the model family and its generation, as a phone reports them.
std::optional<std::pair<std::string, std::string>> modelOf(const std::string& machine)
{
    size_t letters = 0;
    while (letters < machine.size() && std::isalpha(static_cast<unsigned char>(machine[letters])))
        ++letters;
    if (letters == 0 || letters > 16 || machine.size() > kLongestFact)
        return std::nullopt;
    std::string family;
    for (size_t i = 0; i < letters; ++i)
        family += static_cast<char>(std::tolower(static_cast<unsigned char>(machine[i])));
    std::string generation = machine.substr(letters);
    for (char& c : generation)
        if (c == ',')
            c = '.';
    if (!isUsableVersion(generation))
        return std::nullopt;
    return std::make_pair(family, generation);
}

// The kernel release the profile names, else the one each system version ships with: Darwin's
// major number runs six ahead of the system's (iOS 14 runs Darwin 20).
std::optional<std::string> kernelOf(const std::string& systemVersion)
{
    const Value stored = PropertyList::readFile(DeviceRoot::deviceProfilePath()).value_or(Value());
    if (const std::string named = stored["KernelVersion"].stringValue(); !named.empty())
        return isUsableVersion(named) ? std::optional(named) : std::nullopt;
    auto major = majorOf(systemVersion);
    if (!major)
        return std::nullopt;
    return std::to_string(*major + 6) + ".0.0";
}

std::string valueOfField(const std::string& stanza, std::string_view field)
{
    size_t start = 0;
    while (start < stanza.size()) {
        size_t end = stanza.find('\n', start);
        if (end == std::string::npos)
            end = stanza.size();
        std::string_view line(stanza.data() + start, end - start);
        if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':') {
            std::string_view value = line.substr(field.size() + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
                value.remove_suffix(1);
            return std::string(value);
        }
        start = end + 1;
    }
    return {};
}

// The stanzas of a status text, each ending in one line break.
std::vector<std::string> stanzasOf(const std::string& status)
{
    std::vector<std::string> stanzas;
    std::string current;
    size_t start = 0;
    while (start < status.size()) {
        size_t end = status.find('\n', start);
        if (end == std::string::npos)
            end = status.size();
        std::string_view line(status.data() + start, end - start);
        const bool blank = line.find_first_not_of(" \t\r") == std::string_view::npos;
        if (blank) {
            if (!current.empty())
                stanzas.push_back(std::move(current));
            current.clear();
        } else {
            current.append(line);
            current += '\n';
        }
        start = end + 1;
    }
    if (!current.empty())
        stanzas.push_back(std::move(current));
    return stanzas;
}

std::string stanzaOf(const DevicePackage& package, const std::string& architecture)
{
    return "Package: " + package.identifier
        + "\nEssential: yes"
          "\nStatus: install ok installed"
          "\nPriority: required"
          "\nSection: System"
          "\nInstalled-Size: 0"
          "\nMaintainer: Tessaline <device@tessaline.invalid>"
          "\nArchitecture: "
        + architecture + "\nVersion: " + package.version + "\nDescription: " + package.description + "\nName: " + package.name
        + "\nTag: role::cydia\n";
}

} // namespace

bool DevicePackages::isDevicePackage(std::string_view identifier)
{
    return identifier == "firmware" || identifier.starts_with("cy+");
}

std::vector<DevicePackage> DevicePackages::packagesForProfile(const DeviceProfile& profile)
{
    std::vector<DevicePackage> packages;
    const std::string& system = profile.systemVersion;
    if (isUsableVersion(system)) {
        packages.push_back({ "firmware", system, "iOS Firmware", "the device's system version" });
        packages.push_back({ "cy+os.ios", system, "iOS", "the device's operating system" });
    }
    // A 64-bit device reports arm64; the systems since iOS 11 run on nothing else.
    const auto major = isUsableVersion(system) ? majorOf(system) : std::nullopt;
    const bool arm64 = profile.architecture.ends_with("arm64") || (major && *major >= 11);
    packages.push_back({ arm64 ? "cy+cpu.arm64" : "cy+cpu.arm", "0", arm64 ? "ARM64" : "ARM", "the device's CPU architecture" });
    if (auto model = modelOf(profile.machineIdentifier))
        packages.push_back({ "cy+model." + model->first, model->second, profile.modelName.empty() ? model->first : profile.modelName,
            "the device's model" });
    if (auto kernel = isUsableVersion(system) ? kernelOf(system) : std::nullopt)
        packages.push_back({ "cy+kernel.darwin", *kernel, "Darwin", "the device's kernel" });
    // The model name comes from the profile too; anything but plain text stays out of the file.
    for (auto& package : packages)
        if (package.name.size() > kLongestFact || package.name.find_first_of("\r\n") != std::string::npos)
            package.name = package.identifier;
    return packages;
}

std::string DevicePackages::statusWithDevicePackages(const std::string& status, const std::vector<DevicePackage>& packages,
    const std::string& architecture)
{
    std::string result;
    for (const auto& stanza : stanzasOf(status)) {
        if (isDevicePackage(valueOfField(stanza, "Package")))
            continue;
        if (!result.empty())
            result += '\n';
        result += stanza;
    }
    for (const auto& package : packages) {
        if (!result.empty())
            result += '\n';
        result += stanzaOf(package, architecture);
    }
    return result;
}

std::optional<ZPError> DevicePackages::synchronize(bool* wroteStatus)
{
    if (wroteStatus)
        *wroteStatus = false;
    // On the device's own "/" the system provides them; a host's own database is never touched.
    if (DeviceRoot::root().empty())
        return std::nullopt;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const DeviceProfile profile = DeviceProfile::current();
    const auto packages = packagesForProfile(profile);
    const auto statusPath = DeviceRoot::location(DeviceRoot::kDpkgStatus);
    // The status lies in the root, where a package may have left a forged one of any size: it
    // is read only up to its bound, and one past it is left alone.
    bool tooLarge = false;
    const auto status = DpkgStatusLimits::readStatusFile(statusPath, &tooLarge);
    if (tooLarge)
        return ZPError::make(1, "The dpkg status file " + statusPath.path() + " holds more than "
                + std::to_string(DpkgStatusLimits::kMaximumBytes) + " bytes; it is not read");
    if (!status && FileSystem::exists(statusPath))
        return ZPError::make(1, "Cannot read " + statusPath.path());
    const std::string updated = statusWithDevicePackages(status.value_or(""), packages, profile.architecture);
    if (!status || updated != *status) {
        // Another writer of the database (dpkg run by hand) must not lose its change to ours.
        if (DpkgStatusLimits::readStatusFile(statusPath) != status)
            return ZPError::make(1, "The dpkg status changed while the device's own packages were written; they follow next time");
        if (auto error = FileSystem::writeAtomically(statusPath, updated))
            return error;
        if (wroteStatus)
            *wroteStatus = true;
        ZPLog("The device's own packages follow its profile (system %s, model %s)", profile.systemVersion.c_str(),
            profile.machineIdentifier.c_str());
    }
    for (const auto& package : packages) {
        const auto list = DeviceRoot::location(std::string(DeviceRoot::kDpkgAdmin) + "/info/" + package.identifier + ".list");
        if (!FileSystem::exists(list))
            if (auto error = FileSystem::writeAtomically(list, ""))
                return error;
    }
    return std::nullopt;
}

} // namespace tessaline
