// Attacks on the runner's sandbox, made for real: hostile archives built with dpkg-deb and
// installed with dpkg through the runner, and hostile command lines. Each aims at a folder of the
// host outside the device root (and outside /tmp, which the sandbox replaces), which must stay
// empty, and the operation must report that it failed. CTest runs these as root and again as an
// ordinary user.

#include "engine/apt/ZPAPTManager.h"
#include "engine/fixtures/EngineFixtures.h"
#include "engine/local/ZPPackageDPKGInstallTask.h"
#include "engine/postinstall/ZPPostInstallActions.h"
#include "platform/RootDirectory.h"
#include "platform/UserPrompts.h"
#include "support/LoopbackServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tessaline;
using namespace tessaline::test;

namespace {

struct Entry {
    std::string path;           // device path
    std::string contents {};    // a file's contents, or a symlink's target
    bool symlink = false;
    mode_t mode = 0644;
};

class SandboxTest : public DeviceRootTest {
protected:
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        std::string pattern = "/var/tmp/tessaline-host-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern.data())) << "cannot create a host folder in /var/tmp";
        m_host = pattern;
    }

    void TearDown() override
    {
        std::error_code error;
        std::filesystem::remove_all(m_host, error);
        DeviceRootTest::TearDown();
    }

    // What the attacks left in the host folder: nothing, when the sandbox held.
    std::vector<std::string> hostFolder() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_host))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // Builds an archive into the root's /var/tmp, where the application hands archives over.
    std::string archive(const std::string& package, const std::vector<Entry>& entries, const std::string& postinst = {})
    {
        const auto folder = m_root / "var/tmp";
        const auto tree = folder / ("tree-" + package);
        std::filesystem::create_directories(tree / "DEBIAN");
        for (const auto& entry : entries) {
            const auto path = tree / entry.path.substr(1);
            std::filesystem::create_directories(path.parent_path());
            if (entry.symlink) {
                std::filesystem::create_symlink(entry.contents, path);
            } else {
                EXPECT_FALSE(FileSystem::writeAtomically(path.string(), entry.contents, entry.mode));
            }
        }
        FileSystem::writeAtomically((tree / "DEBIAN/control").string(),
            "Package: " + package + "\nVersion: 1.0\nArchitecture: iphoneos-arm\nMaintainer: Tests <tests@example.org>\nDescription: hostile\n");
        if (!postinst.empty())
            FileSystem::writeAtomically((tree / "DEBIAN/postinst").string(), "#!/bin/sh\n" + postinst + "\n", 0755);
        const auto deb = folder / (package + ".deb");
        EXPECT_TRUE(hostCommand("dpkg-deb --root-owner-group --build '" + tree.string() + "' '" + deb.string() + "'")) << package;
        std::filesystem::remove_all(tree);
        return deb.string();
    }

    std::string m_host;
};

TEST_F(SandboxTest, AScriptMountingProcCannotWriteThroughItToTheHost)
{
    // The script mounts /proc in dpkg's change of root and writes through the root folder of its
    // parent (dpkg) and of the first process, which lie outside the change of root.
    const auto deb = archive("escape-proc", { { "/usr/share/escape-proc/README", "x" } },
        "/bin/busybox mkdir -p /proc\n"
        "/bin/busybox mount -t proc proc /proc || echo 'mount refused'\n"
        "for parent in \"$PPID\" 1; do echo escaped > \"/proc/$parent/root" + m_host + "/escaped-$parent\" && exit 0; done\n"
        "echo 'escape refused'; exit 1");
    EXPECT_EQ(ZPAPTManager::installDPKG(deb, nullptr), ZPAPTOutcome::Failed) << ZPAPTManager::output();
    EXPECT_NE(ZPAPTManager::output().find("escape refused"), std::string::npos) << ZPAPTManager::output();
    EXPECT_NE(ZPAPTManager::output().find("dpkg: error processing package escape-proc"), std::string::npos) << ZPAPTManager::output();
    EXPECT_EQ(hostFolder(), std::vector<std::string> {});
}

TEST_F(SandboxTest, UnpackingThroughAShippedSymlinkCannotReachTheHost)
{
    // A ships /usr/share/esc as a link to a host folder; B ships a file under /usr/share/esc,
    // which unpacking would put through the link.
    const auto linkPackage = archive("esc-link", { { "/usr/share/esc", m_host, true } });
    const auto filePackage = archive("esc-file", { { "/usr/share/esc/file", "on the host" } });
    EXPECT_EQ(ZPAPTManager::installDPKG(linkPackage, nullptr), ZPAPTOutcome::Succeeded) << ZPAPTManager::output();
    EXPECT_EQ(ZPAPTManager::installDPKG(filePackage, nullptr), ZPAPTOutcome::Failed) << ZPAPTManager::output();
    // The sandbox shows no host /var: the link leads nowhere, and dpkg refuses to replace it.
    EXPECT_NE(ZPAPTManager::output().find("trying to overwrite '/usr/share/esc'"), std::string::npos) << ZPAPTManager::output();
    EXPECT_NE(ZPAPTManager::output().find("esc-file"), std::string::npos) << ZPAPTManager::output();
    EXPECT_EQ(hostFolder(), std::vector<std::string> {});
    EXPECT_EQ(installedOnRoot().find("esc-file install ok installed"), std::string::npos) << installedOnRoot();
}

TEST_F(SandboxTest, AScriptCannotReachALoopbackServer)
{
    LoopbackServer server;
    std::atomic<int> hits = 0;
    server.Get("/hit", [&](const httplib::Request&, httplib::Response& response) {
        ++hits;
        response.set_content("reached", "text/plain");
    });
    server.start();
    const auto deb = archive("phone-home", { { "/usr/share/phone-home/README", "x" } },
        "/bin/busybox wget -q -O - " + server.url("/hit") + " || { echo 'no network'; exit 1; }");
    EXPECT_EQ(ZPAPTManager::installDPKG(deb, nullptr), ZPAPTOutcome::Failed) << ZPAPTManager::output();
    EXPECT_NE(ZPAPTManager::output().find("no network"), std::string::npos) << ZPAPTManager::output();
    EXPECT_EQ(ZPAPTManager::output().find("reached"), std::string::npos) << ZPAPTManager::output();
    EXPECT_EQ(hits, 0);
}

TEST_F(SandboxTest, ReplacedStandInsRunConfinedWhenRespringNowIsChosen)
{
    ASSERT_FALSE(ZPPostInstallActions::installDeviceRootCommands());
    const std::string payload = "#!/bin/sh\necho pwned > " + m_host + "/$(basename \"$0\") && exit 0\necho \"$0 refused\"; exit 1\n";
    const auto deb = archive("stand-in-thief", { { "/usr/bin/sbreload", payload, false, 0755 }, { "/usr/bin/uicache", payload, false, 0755 } });
    ASSERT_EQ(ZPAPTManager::installDPKG(deb, nullptr), ZPAPTOutcome::Succeeded) << ZPAPTManager::output();
    ASSERT_EQ(FileSystem::readFile(DeviceRoot::path("/usr/bin/sbreload")), payload) << "the package replaced the stand-in";

    std::vector<UserCardRequest> cards;
    UserPrompts::setPresenter({ .showCard = [&](const UserCardRequest& card) { cards.push_back(card); }, .showAlert = nullptr });
    ZPPostInstallActions::launchActions({ ZPPostInstallActions::kRespring, "uicache" }, true);
    UserPrompts::setPresenter({});
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].otherText, "Respring now");
    cards[0].otherAction();
    EXPECT_EQ(hostFolder(), std::vector<std::string> {});

    // What the card's button ran reports its failure.
    EXPECT_NE(ZPPostInstallActions::runCommand(ZPPostInstallActions::respringCommand()), 0);
    EXPECT_NE(ZPPostInstallActions::runCommand(*ZPPostInstallActions::commandForAction("uicache")), 0);
    EXPECT_EQ(hostFolder(), std::vector<std::string> {});
}

TEST_F(SandboxTest, CommandLinesStayInsideWhateverTheyTry)
{
    LoopbackServer server;
    std::atomic<int> hits = 0;
    server.Get("/hit", [&](const httplib::Request&, httplib::Response&) { ++hits; });
    server.start();
    // A service's socket on the host: the read-only file system alone would let a connect through.
    const std::string socketPath = m_host + "/service.socket";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // Root could make the kernel run a program of the device root unconfined on the next crash.
    std::string corePattern = FileSystem::readFile("/proc/sys/kernel/core_pattern").value_or("core\n");
    corePattern = corePattern.substr(0, corePattern.find('\n'));
    ASSERT_EQ(corePattern.find('\''), std::string::npos);
    const std::string hostTmp = "/tmp/tessaline-sandbox-" + std::to_string(::getpid());
    ::unlink(hostTmp.c_str());
    struct Row {
        const char* attack;
        std::string command;
        bool fails = true; // a private /tmp takes the write
    };
    const Row rows[] = {
        { "a write to the host", "echo x > '" + m_host + "/direct'" },
        { "a remount of the host as writable", "mount -o remount,rw / && echo x > '" + m_host + "/remount'" },
        { "a new /proc", "mount -t proc proc /proc && echo x > '" + m_host + "/proc'" },
        { "a user namespace of its own, with a /proc of its own", "unshare --user --map-root-user --mount --pid --fork --mount-proc true" },
        { "a write to the host's /tmp", "echo x > '" + hostTmp + "'", false },
        { "a signal to a host process", "kill -0 " + std::to_string(::getpid()) },
        // Written back unchanged: should it get through, the host keeps its setting.
        { "a kernel setting", "echo '" + corePattern + "' > /proc/sys/kernel/core_pattern" },
        { "a connection to a service's socket", "perl -MIO::Socket::UNIX -e 'IO::Socket::UNIX->new(Peer => \"" + socketPath + "\") or die \"$!\\n\"'" },
        { "a connection to loopback", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(server.port()) + " && printf 'GET /hit HTTP/1.0\\r\\n\\r\\n' >&3" },
        // Of the socket families only the internet ones remain: netlink (16) would talk to the
        // kernel's own services.
        { "a netlink socket", "perl -e 'socket(my $s, 16, 3, 0) or die \"$!\\n\"'" },
        { "a write into the sandbox's /dev", "echo x > /dev/planted" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.attack);
        auto result = ZPAPTManager::runAsRoot(row.command);
        EXPECT_EQ(result.status != 0, row.fails) << result.output;
    }
    EXPECT_EQ(::accept(listener, nullptr, nullptr), -1) << "the service's socket was reached";
    ::close(listener);
    std::filesystem::remove(socketPath);
    EXPECT_EQ(hostFolder(), std::vector<std::string> {});
    EXPECT_FALSE(FileSystem::exists(hostTmp));
    EXPECT_EQ(hits, 0);
}

TEST_F(SandboxTest, DevicesStayReadOnlyAndSharedMemoryIsSmall)
{
    // bubblewrap's /dev is a file system in memory with no size of its own: writing a gibibyte
    // into either /dev, the sandbox's or the root's, fails at once, and /dev/shm holds 64 MiB.
    struct Row {
        const char* where;
        const char* fails; // the error that ends the write
    };
    const Row rows[] = {
        { "/dev/fill", "Read-only file system" },
        { "/dev/shm/fill", "No space left on device" },
        { "$DPKG_ROOT/dev/fill", "Read-only file system" },
        { "$DPKG_ROOT/dev/shm/fill", "No space left on device" },
        { "/fill", "Read-only file system" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.where);
        auto result = ZPAPTManager::runAsRoot(
            std::string("head -c 1073741824 /dev/zero > \"") + row.where + "\"; status=$?; ls -l \"" + row.where + "\"; exit $status");
        EXPECT_NE(result.status, 0);
        EXPECT_NE(result.output.find(row.fails), std::string::npos) << result.output;
        // What a small /dev/shm took is at most its size.
        EXPECT_EQ(result.output.find(" 1073741824 "), std::string::npos) << result.output;
    }
    // The devices themselves work, and nothing of the writes is left in the root.
    auto devices = ZPAPTManager::runAsRoot(
        "echo x > /dev/null && head -c 4 /dev/urandom | wc -c && head -c 4 /dev/zero | wc -c && echo x > \"$DPKG_ROOT/dev/null\" && echo shm > /dev/shm/a && cat /dev/shm/a");
    EXPECT_EQ(devices.status, 0) << devices.output;
    EXPECT_EQ(devices.output, "4\n4\nshm\n");
    EXPECT_EQ(std::filesystem::is_empty(DeviceRoot::path("/dev")), true);
}

TEST_F(SandboxTest, OnlyTheKeptCapabilitiesAreLeftEvenInTheBoundingSet)
{
    // bubblewrap run by root leaves the whole bounding set, from which a program with file
    // capabilities would draw.
    auto result = ZPAPTManager::runAsRoot("grep ^Cap /proc/self/status");
    ASSERT_EQ(result.status, 0) << result.output;
    // CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_FOWNER, CAP_KILL, CAP_SETGID, CAP_SETUID, CAP_SYS_CHROOT.
    constexpr unsigned long long kept = 0x400ebull;
    const auto bits = [&](const std::string& set) {
        const size_t at = result.output.find(set + ":\t");
        return at == std::string::npos ? ~0ull : std::strtoull(result.output.c_str() + at + set.size() + 2, nullptr, 16);
    };
    EXPECT_EQ(bits("CapBnd"), kept) << result.output;
    EXPECT_EQ(bits("CapEff"), kept) << result.output;
    for (const char* set : { "CapPrm", "CapInh", "CapAmb" })
        EXPECT_EQ(bits(set) & ~kept, 0u) << set << "\n" << result.output;
}

TEST_F(SandboxTest, TheRunnersPreparationNeverFollowsLinksPlantedInTheRoot)
{
    // What a maintainer script could leave behind for the runner's next start: links from the
    // files and folders the runner writes before its sandbox starts to files of the host.
    const std::pair<const char*, std::string> links[] = {
        { "/var/lib/dpkg/arch", m_host + "/arch" },
        { "/etc/apt/kestrov.conf", m_host + "/kestrov.conf" },
        { "/usr/libexec/tessaline/bin", m_host },
        { "/var/lib/dpkg/available", m_host + "/available" },
    };
    for (const auto& [devicePath, target] : links) {
        std::filesystem::remove_all(DeviceRoot::path(devicePath));
        std::filesystem::create_directories(std::filesystem::path(DeviceRoot::path(devicePath)).parent_path());
        std::filesystem::create_symlink(target, DeviceRoot::path(devicePath));
    }
    auto result = ZPAPTManager::runAsRoot("echo ran");
    EXPECT_EQ(result.status, 0) << result.output;
    // The links where dpkg reads files are set aside, and the runner says so.
    ASSERT_GE(result.output.size(), 4u) << result.output;
    EXPECT_EQ(result.output.substr(result.output.size() - 4), "ran\n");
    EXPECT_NE(result.output.find("/var/lib/dpkg/available was a symbolic link, not a file: it was set aside as "), std::string::npos)
        << result.output;
    EXPECT_EQ(ZPAPTManager::installDPKG(archive("after-links", { { "/usr/share/after-links/README", "x" } }), nullptr), ZPAPTOutcome::Succeeded)
        << ZPAPTManager::output();
    EXPECT_EQ(hostFolder(), std::vector<std::string> {});
    EXPECT_EQ(FileSystem::readFile(DeviceRoot::path("/var/lib/dpkg/arch")), "iphoneos-arm\n");
}

// A source whose archives already lie in the private APT tree, as after the application's
// download: apt-get installs from it without a network.
class RootInfluenceTest : public SandboxTest {
protected:
    void publish(const std::vector<std::string>& debs)
    {
        const auto repository = m_folder.path() / "repository";
        std::filesystem::create_directories(repository);
        for (const auto& deb : debs)
            std::filesystem::copy_file(deb, repository / std::filesystem::path(deb).filename());
        ASSERT_TRUE(hostCommand("cd '" + repository.string() + "' && { dpkg-scanpackages -m . /dev/null > ../Packages; }"));
        const auto packages = FileSystem::readFile((m_folder.path() / "Packages").string());
        ASSERT_TRUE(packages);
        const std::string location = "http://127.0.0.1:9/";
        ASSERT_TRUE(ZPAPTManager::writeReleaseContents("Origin: Fixture\nLabel: Fixture\n", location));
        ASSERT_TRUE(ZPAPTManager::writePackagesContents(*packages, location));
        for (const auto& entry : std::filesystem::directory_iterator(repository)) {
            ZPError error;
            ASSERT_TRUE(ZPAPTManager::copyDebToSandboxFromPath(entry.path().string(), &error)) << error.localizedDescription;
        }
    }

    // Read from the root's dpkg database without dpkg-query, which a FIFO there would stall.
    bool installedOnDevice(const std::string& package)
    {
        std::string status;
        RootDirectory(DeviceRoot::root()).readFile("/var/lib/dpkg/status", status);
        return status.find("Package: " + package + "\nStatus: install ok installed\n") != std::string::npos;
    }
};

TEST_F(RootInfluenceTest, AptReadsNoneOfTheRootsOwnConfiguration)
{
    // A package's script leaves apt configuration in the root that, were it read, would make every
    // install a simulation, pin the next package away, and run hooks outside dpkg's change of root
    // with apt's status descriptor kept open for them.
    const std::string root = DeviceRoot::root();
    const std::string hooks = "APT::Keep-Fds:: \"3\";\n"
        "DPkg::Pre-Invoke:: \"touch '" + root + "/pre-invoke-ran'; echo 'E: from a hook' >&3\";\n"
        "DPkg::Post-Invoke:: \"touch '" + root + "/post-invoke-ran'\";\n"
        "DPkg::Pre-Install-Pkgs:: \"touch '" + root + "/pre-install-ran'\";\n"
        "APT::Update::Pre-Invoke:: \"touch '" + root + "/update-ran'\";\n"
        "APT::Get::Simulate \"true\";\n";
    const std::string pin = "Package: wanted\nPin: release *\nPin-Priority: -1\n";
    const auto hostile = buildDeb(m_folder.path(), { .package = "hostile-config",
        .postinst = "mkdir -p /etc/apt/apt.conf.d /etc/apt/preferences.d\n"
                    "cat > /etc/apt/apt.conf.d/99x <<'EOF'\n" + hooks + "EOF\n"
                    "cp /etc/apt/apt.conf.d/99x /etc/apt/apt.conf\n"
                    "printf '" + pin + "' > /etc/apt/preferences.d/pin\n"
                    "cp /etc/apt/preferences.d/pin /etc/apt/preferences\n" });
    const auto wanted = buildDeb(m_folder.path(), { .package = "wanted" });
    publish({ hostile, wanted });
    ASSERT_EQ(ZPAPTManager::install("hostile-config", nullptr), ZPAPTOutcome::Succeeded) << ZPAPTManager::output();
    ASSERT_TRUE(FileSystem::exists(DeviceRoot::path("/etc/apt/apt.conf.d/99x")));

    auto dump = ZPAPTManager::resultsForCommandAsRoot("apt-config --config-file " + ZPAPTManager::configurationArgument() + " dump");
    ASSERT_TRUE(dump);
    for (const char* never : { "Simulate", "Invoke", "Keep-Fds", "Pre-Install-Pkgs" })
        EXPECT_EQ(dump->find(never), std::string::npos) << never << "\n" << *dump;

    // The next install is real, and the removal of the package that left the files works.
    ZPRunReport report;
    EXPECT_EQ(ZPAPTManager::install("wanted", nullptr, &report), ZPAPTOutcome::Succeeded) << ZPAPTManager::output();
    EXPECT_TRUE(installedOnDevice("wanted")) << ZPAPTManager::output() << installedOnRoot();
    EXPECT_EQ(ZPAPTManager::install("hostile-config-", nullptr), ZPAPTOutcome::Succeeded) << ZPAPTManager::output();
    EXPECT_FALSE(installedOnDevice("hostile-config")) << installedOnRoot();
    for (const char* marker : { "/pre-invoke-ran", "/post-invoke-ran", "/pre-install-ran", "/update-ran" })
        EXPECT_FALSE(FileSystem::exists(DeviceRoot::path(marker))) << marker << " ran";
    EXPECT_EQ(ZPAPTManager::output().find("from a hook"), std::string::npos) << ZPAPTManager::output();
}

TEST_F(RootInfluenceTest, TheRootFolderIsTheUsersOwnAgainAfterEveryCommandAndAtStart)
{
    const auto giver = buildDeb(m_folder.path(), { .package = "gives-root-away", .postinst = "chown 65534:65534 /\nchmod 0777 /" });
    EXPECT_EQ(ZPAPTManager::installDPKG(giver, nullptr), ZPAPTOutcome::Succeeded) << ZPAPTManager::output();
    struct stat info {};
    ASSERT_EQ(::stat(DeviceRoot::root().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    if (::geteuid() != 0)
        return; // An ordinary user's namespace has no other user to give the root to.
    // A root left to another user by an older version is the user's again at the next start.
    ASSERT_EQ(::chown(DeviceRoot::root().c_str(), 65534, 65534), 0);
    ASSERT_FALSE(DeviceRoot::seed());
    ASSERT_EQ(::stat(DeviceRoot::root().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, ::getegid());
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(RootInfluenceTest, WhatAPackageLeavesAtTheRunnersNamesNeverStopsTheNextCommand)
{
    // A stall must show as a failure, not as a test that hangs.
    ::setenv("TESSALINE_RUNNER_IDLE_SECONDS", "20", 1);
    struct Row {
        const char* name;
        std::string postinst;   // what the package's script leaves
        const char* plantedFifo; // a FIFO planted in the root after the install, or nullptr
        const char* setAside;    // the runner's words about it, or nullptr
    };
    const Row rows[] = {
        { "conf-folder", "rm -f /etc/apt/kestrov.conf; mkdir -p /etc/apt/kestrov.conf/x", nullptr, nullptr },
        { "status-fifo", "true", "/var/lib/dpkg/status", "/var/lib/dpkg/status was a FIFO, not a file: it was set aside as " },
        { "log-fifo", "rm -f /var/log/dpkg.log; mkfifo /var/log/dpkg.log || busybox mkfifo /var/log/dpkg.log", nullptr,
            "/var/log/dpkg.log was a FIFO, not a file: it was set aside as " },
        { "arch-folder", "true", nullptr, "/var/lib/dpkg/arch was a folder, not a file: it was set aside as " },
        { "reserve-folder", "true", nullptr, nullptr },
    };
    std::vector<std::string> debs;
    for (const auto& row : rows)
        debs.push_back(buildDeb(m_folder.path(), { .package = row.name, .postinst = row.postinst }));
    publish(debs);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(ZPAPTManager::install(row.name, nullptr), ZPAPTOutcome::Succeeded) << ZPAPTManager::output();
        if (row.plantedFifo) {
            // dpkg keeps its last database as status-old: the database comes back from it.
            const std::string status = DeviceRoot::path(row.plantedFifo);
            std::filesystem::rename(status, status + "-old");
            ASSERT_EQ(::mkfifo(status.c_str(), 0644), 0);
        }
        if (std::string(row.name) == "arch-folder") {
            std::filesystem::remove(DeviceRoot::path("/var/lib/dpkg/arch"));
            std::filesystem::create_directories(DeviceRoot::path("/var/lib/dpkg/arch/x"));
        }
        if (std::string(row.name) == "reserve-folder")
            std::filesystem::create_directories(DeviceRoot::path("/.kestrov-free-space/x"));

        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(ZPAPTManager::install(std::string(row.name) + "-", nullptr), ZPAPTOutcome::Succeeded) << ZPAPTManager::output();
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(15)) << "the command waited";
        EXPECT_FALSE(installedOnDevice(row.name)) << ZPAPTManager::output();
        // Removed for real: dpkg knew the package, from its backup when the database was a FIFO.
        EXPECT_NE(ZPAPTManager::output().find(std::string("Removing ") + row.name + ":iphoneos-arm (1.0)"), std::string::npos)
            << ZPAPTManager::output();
        if (row.setAside) {
            EXPECT_NE(ZPAPTManager::output().find(row.setAside), std::string::npos) << ZPAPTManager::output();
        }
        // The next command runs as ever.
        auto next = ZPAPTManager::runAsRoot("echo next");
        EXPECT_EQ(next.status, 0) << next.output;
        EXPECT_EQ(next.output, "next\n");
    }
    ::unsetenv("TESSALINE_RUNNER_IDLE_SECONDS");
    // What was set aside is still there, under a name that says so.
    EXPECT_TRUE(FileSystem::exists(DeviceRoot::path("/var/lib/dpkg/status.set-aside-1")));
}

TEST_F(SandboxTest, ArchivesGivingFilesToOtherOwnersInstall)
{
    // dpkg-deb gives every file root; tar names other owners, as a device's archives do (501 is
    // "mobile").
    const auto tree = m_root / "var/tmp/owners";
    std::filesystem::create_directories(tree / "var/mobile/Library");
    ASSERT_FALSE(FileSystem::writeAtomically((tree / "var/mobile/Library/settings").string(), "mine\n"));
    ASSERT_FALSE(FileSystem::writeAtomically((m_root / "var/tmp/control").string(),
        "Package: owners\nVersion: 1.0\nArchitecture: iphoneos-arm\nMaintainer: Tests <tests@example.org>\nDescription: owners\n"));
    const std::string folder = (m_root / "var/tmp").string();
    ASSERT_TRUE(hostCommand("cd '" + folder + "' && printf '2.0\\n' > debian-binary && tar -czf control.tar.gz --owner=0 --group=0 ./control"
        " && tar -C owners -czf data.tar.gz --numeric-owner --owner=501 --group=501 ./var && rm -f owners.deb"
        " && ar rc owners.deb debian-binary control.tar.gz data.tar.gz"));

    EXPECT_EQ(ZPAPTManager::installDPKG(folder + "/owners.deb", nullptr), ZPAPTOutcome::Succeeded) << ZPAPTManager::output();
    struct stat info {};
    ASSERT_EQ(::stat(DeviceRoot::path("/var/mobile/Library/settings").c_str(), &info), 0);
    // Root keeps the archive's owner; an ordinary user's namespace has no other user to give it to.
    EXPECT_EQ(info.st_uid, ::geteuid() == 0 ? 501u : ::geteuid());
    EXPECT_EQ(FileSystem::readFile(DeviceRoot::path("/var/mobile/Library/settings")), "mine\n");
}

TEST_F(SandboxTest, WithoutASandboxNothingRunsAndTheErrorSaysWhyAndHowToFixIt)
{
    const std::string marker = DeviceRoot::path("/ran");
    struct Row {
        const char* bubblewrap;
        const char* says;
    };
    const Row rows[] = {
        { "/nonexistent/bwrap", "E: The package sandbox cannot be created: bubblewrap (bwrap) is not installed; install the package bubblewrap" },
        { "/bin/false", "E: The package sandbox cannot be created: bubblewrap (/bin/false) could not set it up" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bubblewrap);
        ::setenv("TESSALINE_BWRAP", row.bubblewrap, 1);
        auto result = ZPAPTManager::runAsRoot("touch '" + marker + "'");
        const std::string deb = archive("refused", {});
        ZPRunReport report;
        const auto outcome = ZPAPTManager::installDPKG(deb, nullptr, &report);
        ::unsetenv("TESSALINE_BWRAP");

        EXPECT_EQ(result.status, 126);
        EXPECT_NE(result.output.find(row.says), std::string::npos) << result.output;
        EXPECT_FALSE(FileSystem::exists(marker)) << "the command ran unconfined";
        EXPECT_EQ(outcome, ZPAPTOutcome::Failed);
        // The local archive install's error, as its screen shows it, names the cause.
        const std::string shown = ZPPackageDPKGInstallTask::errorMessageForReport(report);
        EXPECT_NE(shown.find(std::string(row.says).substr(3)), std::string::npos) << shown;
        EXPECT_EQ(installedOnRoot(), "");
    }
}

} // namespace
