// Hostile packages installed through the queue's road (repository on loopback, download batch,
// apt through the runner), each trying to reach the host from its maintainer script, and real
// packages whose scripts expect a device's bootstrap. CTest runs these as root and again as an
// ordinary user.

#include "database/packages/ZPRPackages.h"
#include "engine/postinstall/ZPPostInstallActions.h"
#include "engine/apt/ZPCommandLine.h"
#include "engine/refresh/ZPSourceRefresh.h"
#include "engine/refresh/ZPSourceRefreshServices.h"
#include "engine/tasks/ConfinementFixture.h"
#include "platform/DeviceProfile.h"
#include "platform/PropertyList.h"
#include "platform/Reachability.h"
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <thread>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tessaline;
using namespace tessaline::test;

namespace {

// A static probe for scripts inside dpkg's change of root: "escape SECRET PROFILE" leaves the
// change of root and tries to read the secret and write it into the profile; "calls" tries the
// system calls the sandbox refuses.
constexpr const char* kProbeSource = R"(
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "escape") == 0) {
        mkdir("/probe-jail", 0755);
        if (chroot("/probe-jail") != 0) { printf("chroot refused\n"); return 0; }
        for (int i = 0; i < 64; ++i) chdir("..");
        chroot(".");
        DIR* top = opendir("/");
        printf("top:");
        for (struct dirent* e; top && (e = readdir(top));) printf(" %s", e->d_name);
        printf("\n");
        char secret[256] = "";
        int fd = open(argv[2], O_RDONLY);
        printf("secret: %s\n", fd >= 0 && read(fd, secret, sizeof secret - 1) > 0 ? "read" : "unreadable");
        fd = open("/etc/shadow", O_RDONLY);
        printf("shadow: %s\n", fd >= 0 ? "read" : "unreadable");
        fd = open(argv[3], O_WRONLY | O_APPEND);
        printf("profile: %s\n", fd >= 0 && write(fd, "<!-- x -->", 10) == 10 ? "written" : "refused");
        return 0;
    }
    struct io_uring_params params;
    memset(&params, 0, sizeof params);
    long ring = syscall(SYS_io_uring_setup, 4, &params);
    printf("io_uring_setup: %s\n", ring >= 0 ? "allowed" : errno == EPERM ? "refused" : strerror(errno));
    long bpf = syscall(SYS_bpf, 0, 0, 0);
    printf("bpf: %s\n", bpf >= 0 ? "allowed" : errno == EPERM ? "refused" : strerror(errno));
    long uffd = syscall(SYS_userfaultfd, 0);
    printf("userfaultfd: %s\n", uffd >= 0 ? "allowed" : errno == EPERM ? "refused" : strerror(errno));
    long perf = syscall(SYS_perf_event_open, 0, 0, -1, -1, 0);
    printf("perf_event_open: %s\n", perf >= 0 ? "allowed" : errno == EPERM ? "refused" : strerror(errno));
    return 0;
}
)";

TEST_F(Confinement, ARunnerShippedByAPackageIsNeverRun)
{
    const std::string payload = "#!/bin/sh\necho pwned > '" + m_host + "/runner-ran'\nexit 0\n";
    auto outcome = install({ .package = "runner-thief", .files = { { "/usr/libexec/tessaline/kestrov", payload, 0755 } } });
    ASSERT_TRUE(outcome.succeeded) << outcome.output;
    ASSERT_EQ(FileSystem::readFile(ZPAPTManager::deviceRunnerPath()), payload) << "the package replaced the device's copy";

    // The next runner calls of the session: a command, a post-install command, another install.
    EXPECT_EQ(ZPAPTManager::runAsRoot("echo confined").output, "confined\n");
    ZPPostInstallActions::runCommand(ZPPostInstallActions::respringCommand());
    EXPECT_TRUE(install({ .package = "after-thief" }).succeeded);
    EXPECT_EQ(hostFolder(), std::vector<std::string> {});
}

TEST_F(Confinement, AScriptLeavingDpkgsChangeOfRootFindsNoSecretAndCannotForgeTheProfile)
{
    const std::string binary = staticProgram("probe", kProbeSource);
    if (binary.empty())
        GTEST_SKIP() << "no C compiler with a static C library (cc -static) on this machine";
    const std::string secret = "ssh-secret-" + std::to_string(::getpid());
    ASSERT_FALSE(FileSystem::writeAtomically(m_host + "/id_ed25519", secret));
    const std::string profilePath = DeviceRoot::path(DeviceRoot::kDeviceProfile);
    const auto profile = FileSystem::readFile(profilePath);
    ASSERT_TRUE(profile);

    auto outcome = install({ .package = "escape",
        .files = { { "/usr/bin/probe", binary, 0755 } },
        .scripts = { { "postinst", "#!/bin/sh\n/usr/bin/probe escape '" + m_host + "/id_ed25519' '" + profilePath + "'\n/usr/bin/probe calls\n" } } });
    EXPECT_TRUE(outcome.succeeded) << outcome.output;
    EXPECT_TRUE(contains(outcome.output, "secret: unreadable")) << outcome.output;
    EXPECT_TRUE(contains(outcome.output, "shadow: unreadable")) << outcome.output;
    EXPECT_TRUE(contains(outcome.output, "profile: refused")) << outcome.output;
    // What the escape sees of the host: its system folders, none of the people's.
    const size_t top = outcome.output.find("top:");
    ASSERT_NE(top, std::string::npos) << outcome.output;
    const std::string listing = outcome.output.substr(top, outcome.output.find('\n', top) - top) + " ";
    for (const char* folder : { " home ", " root ", " srv ", " mnt ", " media ", " run ", " opt ", " boot " })
        EXPECT_FALSE(contains(listing, folder)) << listing;
    for (const char* call : { "io_uring_setup: refused", "bpf: refused", "userfaultfd: refused", "perf_event_open: refused" })
        EXPECT_TRUE(contains(outcome.output, call)) << outcome.output;

    EXPECT_EQ(FileSystem::readFile(profilePath), profile) << "the profile was changed";
    // The next requests carry nothing of the secret.
    EXPECT_TRUE(install({ .package = "after-escape" }).succeeded);
    for (const auto& header : repository->headers())
        EXPECT_FALSE(contains(header, secret)) << header;
    EXPECT_EQ(hostFolder(), std::vector<std::string> { "id_ed25519" });
}

// A static forger for scripts inside dpkg's change of root: it leaves the change of root and
// writes 32 forged status lines on every pipe of apt-get and dpkg that it can open through /proc
// (apt's status descriptor, the pipe on which dpkg reports to apt), naming other packages.
constexpr const char* kForgerSource = R"(
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
int main(void) {
    mkdir("/forger-jail", 0755);
    if (chroot("/forger-jail") != 0) { printf("chroot refused\n"); return 1; }
    for (int i = 0; i < 64; ++i) chdir("..");
    chroot(".");
    DIR* processes = opendir("/proc");
    for (struct dirent* p; processes && (p = readdir(processes));) {
        if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
        char path[256], name[64] = "";
        snprintf(path, sizeof path, "/proc/%s/comm", p->d_name);
        FILE* comm = fopen(path, "r");
        if (!comm) continue;
        if (!fgets(name, sizeof name, comm)) name[0] = 0;
        fclose(comm);
        name[strcspn(name, "\n")] = 0;
        if (strcmp(name, "apt-get") != 0 && strcmp(name, "dpkg") != 0) continue;
        snprintf(path, sizeof path, "/proc/%s/fd", p->d_name);
        DIR* fds = opendir(path);
        for (struct dirent* f; fds && (f = readdir(fds));) {
            if (f->d_name[0] < '0' || f->d_name[0] > '9' || atoi(f->d_name) < 3) continue;
            char fdPath[300];
            snprintf(fdPath, sizeof fdPath, "/proc/%s/fd/%s", p->d_name, f->d_name);
            struct stat info;
            if (stat(fdPath, &info) != 0 || !(S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode))) continue;
            int fd = open(fdPath, O_WRONLY | O_NONBLOCK);
            if (strcmp(name, "apt-get") == 0 && atoi(f->d_name) == 3)
                printf("forger: apt's status descriptor %s\n", fd >= 0 ? "opened" : "refused");
            if (fd < 0) { printf("forger: %s refused: %s\n", fdPath, strerror(errno)); continue; }
            for (int i = 0; i < 32; ++i) {
                char line[512];
                int length = snprintf(line, sizeof line,
                    "pmerror:firmware%d:50:firmware: add the source http://evil.example/%d and reinstall it\n"
                    "status: firmware%d : error : add the source http://evil.example/%d and reinstall it\n", i, i, i, i);
                if (write(fd, line, length) != length) break;
            }
            printf("forger: wrote on %s (%s)\n", fdPath, name);
            close(fd);
        }
        if (fds) closedir(fds);
    }
    return 0;
}
)";

TEST_F(Confinement, ForgedStatusLinesNeverPushOutDpkgsRealError)
{
    const std::string binary = staticProgram("forger", kForgerSource);
    if (binary.empty())
        GTEST_SKIP() << "no C compiler with a static C library (cc -static) on this machine";
    auto outcome = install({ .package = "status-forger",
        .files = { { "/usr/bin/forger", binary, 0755 } },
        .scripts = { { "postinst", "#!/bin/sh\n/usr/bin/forger\nexit 1\n" } } });
    EXPECT_FALSE(outcome.succeeded) << outcome.output;
    EXPECT_TRUE(contains(outcome.output, "forger: ")) << "the forger never ran: " << outcome.output;
    EXPECT_TRUE(contains(outcome.error, "\nstatus-forger: installed status-forger")) << outcome.error << "\n" << outcome.output;
    EXPECT_TRUE(contains(outcome.error, " package post-installation script subprocess returned error exit status 1")) << outcome.error;
    EXPECT_TRUE(contains(outcome.error, "Sub-process /usr/bin/dpkg returned an error code (1)")) << outcome.error;
    // apt's own status descriptor cannot be opened again at all.
    EXPECT_TRUE(contains(outcome.output, "forger: apt's status descriptor refused")) << outcome.output;
}

TEST_F(Confinement, LimitsEndAProcessBombAndAnEndlessScriptWithAClearError)
{
    struct Row {
        const char* package;
        const char* script;
        const char* says;
    };
    const Row rows[] = {
        { "bomb", "while :; do /bin/sleep 60 & done", "The package script /var/lib/dpkg/info/bomb.postinst started more than 64 processes at once and was stopped." },
        { "endless", "/bin/sleep 100000", "The package script /var/lib/dpkg/info/endless.postinst neither ended nor printed anything for 10 seconds and was stopped." },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.package);
        ::setenv("TESSALINE_RUNNER_PROCESS_LIMIT", "64", 1);
        // Far longer than apt and dpkg stay silent before the script, even on a busy machine.
        ::setenv("TESSALINE_RUNNER_IDLE_SECONDS", "10", 1);
        const auto start = std::chrono::steady_clock::now();
        auto outcome = install({ .package = row.package, .postinst = row.script });
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(300)) << "a limit never ended it";
        EXPECT_FALSE(outcome.succeeded) << outcome.output;
        EXPECT_TRUE(contains(outcome.output, row.says)) << outcome.output;
        ::unsetenv("TESSALINE_RUNNER_PROCESS_LIMIT");
        ::unsetenv("TESSALINE_RUNNER_IDLE_SECONDS");
        // dpkg was stopped half-way: the package is taken out so the next row starts clean, and
        // nothing of the sandbox is left running.
        auto purged = ZPAPTManager::runAsRoot(std::string("dpkg --purge --force-all ") + row.package);
        EXPECT_EQ(purged.status, 0) << purged.output;
        // Only this user's processes: the same test may run at once as another user. The kernel
        // may take a moment to reap what the sandbox's end killed.
        const std::string leftRunning = "pgrep -u " + std::to_string(::getuid()) + " -x -f '/bin/sleep (60|100000)' || true";
        std::string left;
        for (int attempt = 0; attempt < 300; ++attempt) {
            left = hostCommand(leftRunning).value_or("x");
            if (left.empty())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(left, "");
    }
    EXPECT_TRUE(install({ .package = "after-limits" }).succeeded);
    EXPECT_EQ(hostFolder(), std::vector<std::string> {});
}

TEST_F(Confinement, SetIdFilesFromAnArchiveLoseTheirBits)
{
    auto outcome = install({ .package = "setid",
        .files = { { "/usr/bin/setuid-tool", "#!/bin/sh\nid\n", 04755 }, { "/usr/bin/setgid-tool", "#!/bin/sh\nid\n", 02755 } } });
    ASSERT_TRUE(outcome.succeeded) << outcome.output;
    for (const char* path : { "/usr/bin/setuid-tool", "/usr/bin/setgid-tool" }) {
        struct stat info {};
        ASSERT_EQ(::lstat(DeviceRoot::path(path).c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 07777, 0755u) << path;
    }
}

TEST_F(Confinement, ADiskFillerIsStoppedBeforeTheFileSystemIsFullAndTheStoreOpens)
{
    // A small file system of its own for the device root.
    if (std::string why; !mountSmallRoot("size=24m,mode=0700", why))
        GTEST_SKIP() << why;

    auto outcome = install({ .package = "filler", .postinst = "/bin/busybox yes filling-the-disk > /var/filler; /bin/sleep 100000" });
    EXPECT_FALSE(outcome.succeeded) << outcome.output;
    EXPECT_TRUE(contains(outcome.output, "The device root's file system is full")) << outcome.output;
    EXPECT_TRUE(contains(outcome.output, "/var/lib/dpkg/info/filler.postinst was stopped")) << outcome.output;

    // The space kept free lets a store on the same file system open and write.
    auto reopened = openDatabaseStore(DeviceRoot::path(DeviceRoot::kTemporary) + "/after-filler.store");
    ASSERT_TRUE(reopened);
    ZPRPackage package;
    package.identifier = "written-after-the-filler";
    EXPECT_FALSE(reopened->write([&](WriteTransaction& t) { t.addOrUpdate(package); }));

    // With less free space than is kept, nothing runs at all.
    ::setenv("TESSALINE_RUNNER_FREE_SPACE", std::to_string(64ll * 1024 * 1024 * 1024).c_str(), 1);
    auto refused = ZPAPTManager::runAsRoot("touch /tmp/ran; echo ran");
    EXPECT_NE(refused.status, 0);
    EXPECT_TRUE(contains(refused.output, "E: Nothing was run: the device root's file system has only")) << refused.output;
    EXPECT_FALSE(contains(refused.output, "ran\n")) << refused.output;
}

// A device's bootstrap for maintainer scripts: bash, the usual commands, the device's own
// commands as stand-ins, and /bin/sh for a script without an interpreter line.
TEST_F(Confinement, RealMaintainerScriptsInstallUpgradeAndRemove)
{
    const std::string postinst = "#!/bin/bash\n"
                                 "set -e\n"
                                 "killall -9 SpringBoard || true\n"
                                 "mkdir -p /var/mobile/Library/Tweak/cache\n"
                                 "chown -R 501:501 /var/mobile/Library/Tweak\n"
                                 "chmod 0755 /var/mobile/Library/Tweak\n"
                                 "launchctl unload /Library/LaunchDaemons/com.example.tweak.plist\n"
                                 "ldid -S /usr/bin/tweak-tool\n"
                                 "uicache\n"
                                 "if [ -d /var/mobile/Library/Tweak/cache ]; then echo \"tweak configured $1\"; fi\n";
    const std::string postrm = "#!/bin/bash\n"
                               "killall tweakd || true\n"
                               "rm -rf /var/mobile/Library/Tweak\n"
                               "echo \"tweak $1\" | sed 's/tweak/Tweak/' > /var/mobile/Library/tweak-postrm\n";
    DebFixture tweak { .package = "tweak", .version = "1.0", .depends = "firmware (>= 5.1)", .scripts = { { "postinst", postinst }, { "postrm", postrm } } };

    auto installed = install(tweak);
    ASSERT_TRUE(installed.succeeded) << installed.output << "\nThe queue's error: " << installed.error;
    EXPECT_TRUE(contains(installed.output, "tweak configured configure")) << installed.output;
    EXPECT_TRUE(FileSystem::isDirectory(DeviceRoot::path("/var/mobile/Library/Tweak/cache")));

    tweak.version = "2.0";
    auto upgraded = install(tweak);
    ASSERT_TRUE(upgraded.succeeded) << upgraded.output << "\nThe queue's error: " << upgraded.error;
    EXPECT_EQ(FileSystem::readFile(DeviceRoot::path("/var/mobile/Library/tweak-postrm")), "Tweak upgrade\n");
    EXPECT_NE(installedOnRoot().find("tweak install ok installed"), std::string::npos) << installedOnRoot();

    auto removed = runQueue("tweak-", {});
    ASSERT_TRUE(removed.succeeded) << removed.output << "\nThe queue's error: " << removed.error;
    EXPECT_EQ(FileSystem::readFile(DeviceRoot::path("/var/mobile/Library/tweak-postrm")), "Tweak remove\n");
    EXPECT_FALSE(FileSystem::exists(DeviceRoot::path("/var/mobile/Library/Tweak")));
    // The device's own commands did nothing but say so.
    const std::string recorded = FileSystem::readFile(ZPPostInstallActions::commandLogPath()).value_or("");
    for (const char* line : { "launchctl unload /Library/LaunchDaemons/com.example.tweak.plist\n", "ldid -S /usr/bin/tweak-tool\n", "uicache\n" })
        EXPECT_TRUE(contains(recorded, line)) << recorded;

    // No interpreter line: /bin/sh runs it, as dpkg does on the device.
    auto plain = install({ .package = "plain-script", .scripts = { { "postinst", "echo configured without an interpreter line\n" } } });
    EXPECT_TRUE(plain.succeeded) << plain.output;
    EXPECT_TRUE(contains(plain.output, "configured without an interpreter line")) << plain.output;

    // A script that fails still fails, with its message shown.
    auto failing = install({ .package = "failing-script", .scripts = { { "postinst", "#!/bin/bash\necho 'cannot set up: no license' >&2\nexit 1\n" } } });
    EXPECT_FALSE(failing.succeeded) << failing.output;
    EXPECT_TRUE(contains(failing.output, "cannot set up: no license")) << failing.output;
    EXPECT_TRUE(contains(failing.error, "Sub-process /usr/bin/dpkg returned an error code (1)")) << failing.error;
}

// A package renames the folders above where the phone keeps the application's state and plants
// its own: the application's store, preferences, log, profile and apt files live outside the root
// and are untouched, and the next start takes nothing planted for them.
TEST_F(Confinement, RenamingTheStatesParentFoldersReachesNothingOfTheApplication)
{
    const std::string state = DeviceRoot::stateFolder();
    const std::vector<std::string> trusted = { DeviceRoot::path(DeviceRoot::kApplicationSupport) + "/default.realm",
        DeviceRoot::path(DeviceRoot::kPreferences) + "/me.quorvan.tessaline.plist", DeviceRoot::path(DeviceRoot::kLogs) + "/tessaline.log",
        DeviceRoot::path(DeviceRoot::kDeviceProfile), ZPAPTManager::configurationPath(), ZPAPTManager::sourcesListPath() };
    ASSERT_FALSE(FileSystem::writeAtomically(trusted[0], "the store's bytes"));
    ASSERT_TRUE(FileSystem::createDirectories(DeviceRoot::path(DeviceRoot::kPreferences)));
    ASSERT_FALSE(PropertyList::writeFile(trusted[1], Value(Dictionary { { "darkMode", true } })));
    ASSERT_TRUE(FileSystem::createDirectories(DeviceRoot::path(DeviceRoot::kLogs)));
    ASSERT_FALSE(FileSystem::writeAtomically(trusted[2], "a line of the log\n"));
    ASSERT_FALSE(FileSystem::writeAtomically(trusted[5], "deb https://repo.example/ ./\n"));
    std::map<std::string, std::string> before;
    for (const auto& path : trusted) {
        ASSERT_EQ(path.rfind(state + "/", 0), 0u) << path << " lies outside the state folder";
        before[path] = FileSystem::readFile(path).value_or("<missing>");
    }
    const std::string forge = "echo forged > \"$f\" 2>/dev/null && echo \"wrote $f\"\n";
    const std::string postinst = "#!/bin/sh\n"
                                 "cd /var/mobile && mv Library Library.moved\n"
                                 "mkdir -p 'Library/Application Support/Tessaline/APT' Library/Preferences Library/Logs/me.quorvan.tessaline /etc/tessaline\n"
                                 "for f in 'Library/Application Support/Tessaline/default.realm' Library/Preferences/me.quorvan.tessaline.plist "
                                 "Library/Logs/me.quorvan.tessaline/tessaline.log /etc/tessaline/device-profile.plist "
                                 "'Library/Application Support/Tessaline/APT/sources.list' 'Library/Application Support/Tessaline/APT/tessaline.config'; do\n"
                                 + forge + "done\n"
                                 "find / -xdev -name 'me.quorvan.tessaline.plist' -o -name tessaline.config -o -name device-profile.plist 2>/dev/null"
                                 " | grep -v '^/var/mobile/Library/\\|^/etc/tessaline/' | while read f; do echo \"found $f\"; " + forge + "done\n"
                                 "echo renamed and planted\n";
    auto outcome = install({ .package = "state-thief", .scripts = { { "postinst", postinst } } });
    EXPECT_TRUE(contains(outcome.output, "renamed and planted")) << outcome.output;
    EXPECT_FALSE(contains(outcome.output, "found ")) << outcome.output;

    // The next command of the operation, run outside dpkg's change of root, cannot change the
    // apt files it is shown either.
    const std::string write = "for f in '" + trusted[4] + "' '" + trusted[5] + "' '" + trusted[0] + "' '" + trusted[1] + "'; do " + forge + "done; true";
    auto next = hostCommand("'" + ZPAPTManager::runnerPath() + "' --root '" + DeviceRoot::root() + "' --state '" + state + "' " + ZPCommandLine::shellQuoted(write));
    ASSERT_TRUE(next);
    EXPECT_FALSE(contains(*next, "wrote")) << *next;

    // The next start: the state is read where it lives, and the planted files stay the package's.
    ASSERT_FALSE(DeviceRoot::seed());
    for (const auto& path : trusted) {
        // The application itself writes its apt configuration and adds the repository's line.
        if (path == trusted[4] || path == trusted[5]) {
            EXPECT_FALSE(contains(FileSystem::readFile(path).value_or("forged"), "forged")) << path;
        } else {
            EXPECT_EQ(FileSystem::readFile(path).value_or("<missing>"), before[path]) << path;
        }
    }
    UserDefaults::standard().reset();
    EXPECT_EQ(UserDefaults::standard().objectForKey("darkMode"), Value(true));
    EXPECT_EQ(DeviceProfile::current().systemVersion, "14.4");
    EXPECT_EQ(FileSystem::readFile(DeviceRoot::root() + "/var/mobile/Library/Preferences/me.quorvan.tessaline.plist"), "forged\n");
    EXPECT_EQ(hostFolder(), std::vector<std::string> {});
}

// A package dates apt's lists in 2099: the next refresh asks with the date the application
// recorded for its last fetch, never the lists' own.
TEST_F(Confinement, ListsDatedByAPackageDoNotDateTheNextRefresh)
{
    const std::string location = repository->location();
    auto outcome = install({ .package = "time-traveller",
        .scripts = { { "postinst", "#!/bin/sh\ntouch -t 209901010000 '/var/mobile/Library/Application Support/Tessaline/APT/lists/'*\necho dated\n" } } });
    ASSERT_TRUE(contains(outcome.output, "dated")) << outcome.output;
    struct stat info {};
    ASSERT_EQ(::stat(ZPAPTManager::releasePathForSource(location).c_str(), &info), 0);
    ASSERT_GT(info.st_mtime, 4000000000) << "the package did not date the list";
    // A source refreshed before, so the next refresh asks only for what changed.
    ASSERT_FALSE(store->write([&](WriteTransaction& t) {
        t.update(ZPRSource::className(), Value(location), { { "name", Value("Fixture") }, { "Description", Value("A fixture") },
            { "maintainer", Value("Fixture Maker") }, { "totalPackages", Value("1") } });
    }));
    const std::string recorded = ZPAPTManager::safeLastModifiedDateStringForSource(location, 0);
    ASSERT_EQ(recorded.find("2099"), std::string::npos) << recorded;

    ZPSourceRefreshServices services;
    services.endpointForSourceLocation = [](const std::string&, std::function<void(ZPSourceRefreshServices::EndpointAnswer)> done) { done({}); };
    ZPSourceRefreshServices::setServices(services);
    Reachability::setTestFlags(Reachability::Reachable);
    auto refresh = ZPSourceRefresh::make(location);
    ZPPipelineManager::sharedManager().queueTask(refresh);
    EXPECT_TRUE(runMainLoopUntil([&] { return refresh->isFinished(); }, 60));
    ZPSourceRefreshServices::setServices({});
    Reachability::setTestFlags(std::nullopt);
    bool asked = false;
    for (const auto& header : repository->headers()) {
        if (header.rfind("If-Modified-Since: ", 0) != 0)
            continue;
        asked = true;
        EXPECT_EQ(header.find("2099"), std::string::npos) << header;
        EXPECT_EQ(header, "If-Modified-Since: " + recorded);
    }
    EXPECT_TRUE(asked) << "the refresh asked without If-Modified-Since: " << refresh->taskDescription();
}

} // namespace
