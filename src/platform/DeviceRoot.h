#pragma once
// The device root: every absolute path of the device (/var/lib/dpkg, the runner, the jailbreak
// markers, /var/tmp, apt's tree) lives under one folder of the Linux host. The application's own
// state, which the phone keeps under /var/mobile, lives in a host folder of the user's beside it
// (the state folder): the device root is a file system that packages write, and a package may
// rename any folder there, so nothing the application trusts can live in it. This class alone
// turns a device path into a host path; nothing else builds absolute paths.

#include "platform/DevicePaths.h"
#include "platform/FileSystem.h"
#include "platform/ZPError.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

class RootDirectory;

class DeviceRoot {
public:
    // Device paths the system uses.
    static constexpr const char* kApplicationSupport = "/var/mobile/Library/Application Support/Tessaline";
    static constexpr const char* kLogs = "/var/mobile/Library/Logs/me.quorvan.tessaline";
    static constexpr const char* kPreferences = "/var/mobile/Library/Preferences";
    static constexpr const char* kDpkgAdmin = devicepaths::kDpkgAdmin;
    static constexpr const char* kDpkgStatus = devicepaths::kDpkgStatus;
    static constexpr const char* kDpkgLibrary = "/Library/dpkg";
    static constexpr const char* kDpkgInfo = "/Library/dpkg/info";
    static constexpr const char* kRunner = devicepaths::kRunner;
    static constexpr const char* kTemporary = "/var/tmp";
    static constexpr const char* kDeviceProfile = devicepaths::kDeviceProfile;
    // apt's own tree (lists, archives, caches) stays in the root, where apt writes it.
    static constexpr const char* kAPTTree = "/var/mobile/Library/Application Support/Tessaline/APT";

    // The host folder of the device root (no trailing "/"; "" for the host's own "/").
    static std::string root();
    // Setting the root sets its default state folder too (unless TESSALINE_STATE names one).
    static void setRoot(std::string hostFolder);
    // Chooses the root from "--root DIR" (or "--root=DIR") in the arguments, else TESSALINE_ROOT,
    // else $XDG_DATA_HOME/tessaline/device (~/.local/share/tessaline/device); and the state folder
    // from "--state DIR" (or "--state=DIR"), else TESSALINE_STATE, else the root's default.
    static void configure(int argc, const char* const* argv);
    static std::string defaultRoot();

    // The root folder, opened once and handed out: every path inside the root is resolved from
    // this descriptor (RootDirectory) instead of opening the root again for each file. Opened again
    // when the root is set anew, or when its path no longer names the folder that was opened (a
    // root made by seed(), a file system mounted on it): the runner, which is given the path,
    // always works on the same folder. Invalid while there is no folder.
    static std::shared_ptr<const RootDirectory> directory();

    // A file of the root by its device path, resolved from the root's open folder (directory()):
    // what the application reads and writes in the root goes through this, so no link a package
    // planted leads out of the root, and no device path, not even one a package named, leads into
    // the state folder.
    static FileSystem::Location location(std::string_view devicePath);

    // The host path of a device path ("/var/lib/dpkg" -> "<root>/var/lib/dpkg"), for what is
    // handed to a program by name (the runner, apt's configuration, dpkg's command line) and for
    // tests that plant files. The device paths of the application's state (kApplicationSupport
    // but apt's tree, kLogs, kPreferences, kDeviceProfile) lead into the state folder instead.
    static std::string path(std::string_view devicePath);

    // The state folder of this root: "--state DIR" or TESSALINE_STATE when given, else the one the
    // user's index of roots ($XDG_STATE_HOME/tessaline/roots) names for the root folder's identity,
    // so any spelling of its path, or the path it was renamed to, finds it; else
    // defaultStateFolder(root).
    static std::string stateFolder();
    static void setStateFolder(std::string hostFolder);
    // $XDG_STATE_HOME/tessaline/<name> (~/.local/state/...): "device" for the default root and
    // "device-<hash of the root's path>" for any other.
    static std::string defaultStateFolder(const std::string& root);
    // A path inside the state folder ("APT/sources.list" -> "<state>/APT/sources.list").
    static std::string statePath(std::string_view relative);
    // The state's folders and files, by what they hold: "<state>/Application Support[/name]",
    // "<state>/Logs", "<state>/Preferences/<name>" and the device profile.
    static std::string supportPath(std::string_view name = {});
    static std::string logsPath();
    static std::string preferencesPath(std::string_view name);
    static std::string deviceProfilePath();
    // Creates the root when missing and the state folder (mode 0700, refused when it lies inside
    // the root or is not the user's own), and records the root's identity in the user's index.
    // A root that never ran this version has what an older version kept inside it imported,
    // checked and bounded (OldStateImport); what could not be is left in the root and named in
    // the log, and the start goes on. Never again for that root, whatever path reaches it.
    static std::optional<ZPError> prepareStateFolder();
    // What the last preparation imported, did not take and left behind, one line each.
    static std::vector<std::string> oldStateReport();

    // Creates the device's folders, an empty dpkg database ("/Library/dpkg" linking to
    // "/var/lib/dpkg") and a device profile, keeping whatever is already there; then brings the
    // device's own packages in the dpkg database in line with the profile (DevicePackages).
    // Closes the root (when it is not the host's "/") to other users, so no setuid file a package
    // left in it can be reached by them: mode 0700, restored with a warning when it was changed.
    static std::optional<ZPError> seed();
    static std::optional<ZPError> closeToOtherUsers();
};

} // namespace tessaline
