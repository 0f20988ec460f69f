#include "database/model/ZPRPackage.h"
#include "engine/apt/ZPAPTManager.h"
#include "engine/apt/ZPCommandLine.h"
#include "platform/DeviceRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>

using namespace tessaline;

namespace {

TEST(InstallQueue, EntriesFromQueuedPackages)
{
    struct Row {
        const char* name;
        std::vector<ZPQueueEntry> entries;
        const char* queue;
    } rows[] = {
        { "empty", {}, "" },
        { "fresh install", { { "a", std::nullopt, 1, false, false } }, "a" },
        { "queued version", { { "a", "1.2-1", 1, false, false } }, "a=1.2-1" },
        { "empty version is left out", { { "a", "", 1, false, false } }, "a" },
        { "uninstall with a version", { { "a", "1:2.0", 2, true, false } }, "a=1:2.0-" },
        { "installed, nothing newer", { { "a", std::nullopt, 1, true, false } }, "a-" },
        { "installed, update available", { { "a", std::nullopt, 3, true, true } }, "a" },
        { "three in order", { { "a", std::nullopt, 1, false, false }, { "b", "2", 1, false, false }, { "c", std::nullopt, 2, true, true } },
            "a b=2 c-" },
        // An entry that could never reach apt is left out and keeps no other from it.
        { "a blank in a name", { { "a", std::nullopt, 1, false, false }, { "b c", std::nullopt, 2, true, false }, { "d", std::nullopt, 1, false, false } },
            "a d" },
        { "a shell character in a version", { { "a", "1.0;reboot", 1, false, false }, { "b", std::nullopt, 1, false, false } }, "b" },
        { "an upper-case name", { { "Tweak", std::nullopt, 1, false, false } }, "" },
    };
    for (const auto& row : rows)
        EXPECT_EQ(ZPAPTManager::queueStringForEntries(row.entries), row.queue) << row.name;
}

TEST(InstallQueue, EntriesLeftOutSayWhy)
{
    const std::vector<ZPQueueEntry> entries { { "a", std::nullopt, 1, false, false }, { "b c", std::nullopt, 2, true, false },
        { "d", "1.0;reboot", 1, false, false } };
    const auto reasons = ZPAPTManager::unprocessableQueueEntries(entries);
    ASSERT_EQ(reasons.size(), 2u);
    EXPECT_EQ(reasons.at("b c"), "\"b c\" is not a valid Debian package name.");
    EXPECT_EQ(reasons.at("d"), "\"1.0;reboot\" is not a valid Debian version.");
}

TEST(InstallQueue, FromPackageRecords)
{
    auto package = [](std::string identifier, std::optional<std::string> version, std::optional<std::int64_t> operation, bool installed,
                       std::optional<bool> updated) {
        ZPRPackage record;
        record.identifier = std::move(identifier);
        record.queuedVersion = std::move(version);
        record.queueOperation = operation;
        record.isInstalled = installed;
        record.isUpdated = updated;
        return record;
    };
    EXPECT_EQ(ZPAPTManager::queueStringForATRPackageArray({
                  package("new", std::nullopt, 1, false, std::nullopt),
                  package("pinned", "2.0", 4, true, false),
                  package("gone", "1.0", 2, true, false),
                  package("current", std::nullopt, std::nullopt, true, std::nullopt),
                  package("outdated", std::nullopt, 3, true, true),
              }),
        "new pinned=2.0 gone=1.0- current- outdated");
}

TEST(InstallQueue, StoredQueueKeepsTheIdentifiers)
{
    ZPAPTManager::setQueue("a=1.0 b- c+ d a=1:2.0-");
    EXPECT_EQ(ZPAPTManager::queue(), "a=1.0 b- c+ d a=1:2.0-");
    // A trailing marker is taken off first, so a removal with a version keeps "=version".
    EXPECT_EQ(ZPAPTManager::queueArray(), (std::vector<std::string> { "a", "b", "c", "d", "a=1:2.0" }));
    ZPAPTManager::setQueue("");
    EXPECT_EQ(ZPAPTManager::queue(), "");
    EXPECT_EQ(ZPAPTManager::queueArray().size(), 5u) << "an empty queue leaves the identifiers as they were";
}

TEST(InstallQueue, AQueueOfEntriesIsNeverCutAtBlanks)
{
    // An entry with a blank is refused whole, never split into two packages.
    ZPAPTManager::setQueueEntries({ "a", "b c-", "d=1.0" });
    EXPECT_EQ(ZPAPTManager::queueEntries(), (std::vector<std::string> { "a", "d=1.0" }));
    EXPECT_EQ(ZPAPTManager::queue(), "a d=1.0");
    EXPECT_EQ(ZPAPTManager::queueArray(), (std::vector<std::string> { "a", "d" }));
    // Built from records, a name with a blank never becomes an entry.
    ZPRPackage odd;
    odd.identifier = "b c";
    odd.isInstalled = true;
    ZPRPackage plain;
    plain.identifier = "e";
    EXPECT_EQ(ZPAPTManager::queueEntriesForATRPackageArray({ odd, plain }), std::vector<std::string> { "e" });
    ZPAPTManager::setQueue("");
}

TEST(AptCommands, InnerCommandLines)
{
    const std::string c = ZPAPTManager::configurationArgument();
    ASSERT_EQ(c.front(), '\'');
    const std::string all = " --reinstall --fix-missing --fix-broken --quiet --assume-yes --allow-unauthenticated --allow-downgrades --ignore-hold";
    const std::string older = " --reinstall --fix-missing --fix-broken --quiet --assume-yes --allow-unauthenticated --ignore-hold";
    // apt and dpkg report on the runner's status descriptor, where no maintainer script writes.
    const std::string apt = " -o APT::Status-Fd=3";
    struct Row {
        const char* name;
        std::optional<std::string> command;
        std::optional<std::string> expected;
    } rows[] = {
        { "install on 10.3.3", ZPAPTManager::installCommand("a b=1.0", "10.3.3"), "apt-get install a b=1.0 --config-file " + c + apt + older },
        { "install on 11.0", ZPAPTManager::installCommand("a", "11.0"), "apt-get install a --config-file " + c + apt + all },
        { "install on 12.4", ZPAPTManager::installCommand("a", "12.4"), "apt-get install a --config-file " + c + apt + all },
        { "install on 9.3", ZPAPTManager::installCommand("a", "9.3"), "apt-get install a --config-file " + c + apt + older },
        { "remove", ZPAPTManager::removeCommand("a"), "apt-get remove a --config-file " + c + apt + all },
        { "upgrade", ZPAPTManager::upgradeCommand("a"), "apt-get upgrade a --config-file " + c + apt + all },
        { "hold", ZPAPTManager::holdCommand("a", true), "apt-mark hold a --config-file " + c },
        { "unhold", ZPAPTManager::holdCommand("a", false), "apt-mark unhold a --config-file " + c },
        { "dpkg -i", ZPAPTManager::installDPKGCommand("/x y/a.deb"), "dpkg --status-fd 3 -i '/x y/a.deb'" },
        { "dpkg -I", ZPAPTManager::packageInfoCommand("/x/a.deb"), "dpkg -I '/x/a.deb' control" },
        { "gencaches", ZPAPTManager::generateCachesCommand(), "apt-cache gencaches --config-file " + c },
        { "repair", ZPAPTManager::fixPartiallyInstalledPackagesCommand(),
            "dpkg --status-fd 3 --configure -a && apt-get install -f --config-file " + c + apt + " && dpkg --status-fd 3 --configure -a" },
        { "dry run", ZPAPTManager::dryRunCommand("a b-"),
            "apt-get install a b- --config-file " + c + " --reinstall --fix-missing --fix-broken --show-upgraded --quiet --no-download --assume-no --simulate" },
        { "depends", ZPAPTManager::dependsCommand("a"), "apt-cache --no-generate depends a --config-file " + c },
        { "identifier with a blank", ZPAPTManager::holdCommand("a b", true), std::nullopt },
        { "hostile queue", ZPAPTManager::installCommand("x;touch /tmp/pwned", "14.4"), std::nullopt },
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.command, row.expected) << row.name;
}

TEST(AptCommands, TheRunnerGetsTheInnerLineAsOneArgumentAndAFixedEnvironment)
{
    const std::string inner = "echo 'x' && echo \"$HOME\"";
    const std::string root = DeviceRoot::root().empty() ? "/" : DeviceRoot::root();
    EXPECT_EQ(ZPAPTManager::runnerArguments(inner),
        (std::vector<std::string> { ZPAPTManager::runnerPath(), "--root", root, "--state", DeviceRoot::stateFolder(), "--status-fd", "3", inner }));
    EXPECT_EQ(ZPAPTManager::runnerArguments(inner, -1),
        (std::vector<std::string> { ZPAPTManager::runnerPath(), "--root", root, "--state", DeviceRoot::stateFolder(), inner }));
    EXPECT_EQ(ZPAPTManager::displayCommandForInnerCommand(inner),
        ZPCommandLine::shellQuoted(ZPAPTManager::runnerPath()) + " --root " + ZPCommandLine::shellQuoted(root) + " --state "
            + ZPCommandLine::shellQuoted(DeviceRoot::stateFolder()) + " --status-fd 3 'echo '\\''x'\\'' && echo \"$HOME\"'");

    // Of the application's environment only the runner's own settings go on.
    struct Variable {
        const char* name;
        const char* value;
        bool passed;
    } variables[] = {
        { "TESSALINE_RUNNER_IDLE_SECONDS", "7", true },
        { "TESSALINE_BWRAP", "/usr/bin/bwrap", true },
        { "TESSALINE_TOKEN_FOR_TESTS", "secret-token", false },
        { "http_proxy", "http://user:password@proxy.example:3128", false },
        { "DISPLAY", ":99", false },
        { "HOME", "/home/someone", false },
    };
    std::map<std::string, std::optional<std::string>> saved;
    for (const auto& variable : variables) {
        const char* before = std::getenv(variable.name);
        saved[variable.name] = before ? std::optional<std::string>(before) : std::nullopt;
        ::setenv(variable.name, variable.value, 1);
    }
    const auto environment = ZPAPTManager::runnerEnvironment();
    for (const auto& [name, value] : saved) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    EXPECT_EQ(environment[0], "PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    EXPECT_EQ(environment[1], "LC_ALL=C");
    for (const auto& variable : variables) {
        const std::string entry = std::string(variable.name) + "=" + variable.value;
        EXPECT_EQ(std::find(environment.begin(), environment.end(), entry) != environment.end(), variable.passed) << variable.name;
    }
    for (const auto& entry : environment) {
        const bool allowed = entry.starts_with("PATH=") || entry.starts_with("LC_ALL=") || entry.starts_with("TESSALINE_RUNNER_")
            || entry.starts_with("TESSALINE_BWRAP=") || entry.starts_with("ASAN_OPTIONS=") || entry.starts_with("UBSAN_OPTIONS=")
            || entry.starts_with("LSAN_OPTIONS=");
        EXPECT_TRUE(allowed) << entry;
    }
}

} // namespace
