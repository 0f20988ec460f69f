// Post-install actions on a device root in a temporary folder: packages installed for real with
// dpkg through the runner, the pipeline emptying, the card and the verbose action button seen
// through recording doubles, and the commands run as the root's stand-ins, which record their calls.

#include "engine/apt/ZPAPTManager.h"
#include "engine/apt/ZPCommandLine.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/pipeline/ZPVerboseLog.h"
#include "engine/postinstall/PostInstallFixtures.h"
#include "engine/postinstall/ZPPostInstallActions.h"
#include "engine/tasks/ZPPackageAPTOperationTask.h"
#include "platform/NotificationCenter.h"
#include "platform/Strings.h"
#include "platform/UserPrompts.h"
#include "support/MainLoop.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>

using namespace tessaline;
using namespace tessaline::test;

namespace {

// A task of the apt operation's pipeline (or any other) that ends at once with success.
class FinishedTask : public ZPTask {
public:
    FinishedTask(std::string taskID, std::string pipelineID) : m_taskID(std::move(taskID)), m_pipelineID(std::move(pipelineID)) { }
    std::string taskID() const override { return m_taskID; }
    std::string pipelineID() const override { return m_pipelineID; }
    // Reports before completing, in the same order as a real task must, so the manager handles the
    // end while the operation still counts as running.
    void taskStart() override
    {
        ZPPipelineManager::sharedManager().taskDoneWithSuccess(*this);
        completeOperation();
    }

private:
    std::string m_taskID;
    std::string m_pipelineID;
};

class PostInstallTest : public DeviceRootWithStoreTest {
protected:
    void SetUp() override
    {
        DeviceRootWithStoreTest::SetUp();
        // Comes after the base SetUp(), which prepares the root the commands are put into. The
        // call returns an error on failure, hence ASSERT_FALSE.
        ASSERT_FALSE(ZPPostInstallActions::installDeviceRootCommands());
        // Cards are stored with their actions and not shown, so a test can press a button later by
        // calling otherAction().
        UserPrompts::setPresenter({ .showCard = [this](const UserCardRequest& card) { m_cards.push_back(card); }, .showAlert = nullptr });
        m_buttonObserver = NotificationCenter::defaultCenter().addObserver(ZPUpdateVerboseActionButtonNotification, [this](const Notification& note) {
            m_buttons.push_back(note.userInfo.at(ZPVerboseActionKey).stringValue());
        });
    }

    // The observer and the presenter hold a pointer to this fixture, so both go first. The base
    // TearDown() comes last, after the shared state has been reset.
    void TearDown() override
    {
        NotificationCenter::defaultCenter().removeObserver(m_buttonObserver);
        UserPrompts::setPresenter({});
        ZPPipelineManager::sharedManager().setHooks({});
        ZPPipelineManager::sharedManager().setPiaArray({});
        ZPAPTManager::setQueue("");
        DeviceRootWithStoreTest::TearDown();
    }

    // The calls the root's stand-ins recorded, one a line.
    std::vector<std::string> recorded()
    {
        // A log that doesn't exist reads as empty text, so "no command ran" and "log removed" both
        // give an empty list.
        auto text = FileSystem::readFile(ZPPostInstallActions::commandLogPath()).value_or("");
        std::vector<std::string> lines;
        for (auto& line : componentsSeparatedBy(text, '\n')) {
            // Splitting text that ends in a newline leaves an empty piece at the end, which is not
            // a call.
            if (!line.empty())
                lines.push_back(line);
        }
        return lines;
    }
    // Removing a file that isn't there is no error for std::filesystem::remove, so this can be
    // called before any command has run.
    void forgetRecorded() { std::filesystem::remove(ZPPostInstallActions::commandLogPath()); }
    // The file's presence is what counts, so it is written empty. With it, an action for one app
    // keeps its path; without it, the same action becomes a plain "uicache".
    void markJailbreak() { ASSERT_FALSE(FileSystem::writeAtomically(DeviceRoot::path("/.bootstrapped"), "")); }

    // Builds a package from a map of device paths to contents and installs it with dpkg. The map
    // may hold several files of one app, as the X.app package does.
    void install(const std::string& package, const std::map<std::string, std::string>& files)
    {
        auto deb = buildDebWithFiles(m_folder.path(), package, files);
        ASSERT_EQ(ZPAPTManager::installDPKG(deb, nullptr), ZPAPTOutcome::Succeeded) << ZPAPTManager::output();
    }

    std::vector<UserCardRequest> m_cards;
    std::vector<std::string> m_buttons;
    NotificationCenter::Token m_buttonObserver = 0;
};

TEST_F(PostInstallTest, FinishedAptOperationOffersRespringAndRebuildsTheAppIconsThroughTheRootsStandIns)
{
    markJailbreak();
    install("x-tweak", { { "/Library/MobileSubstrate/DynamicLibraries/x.dylib", "x" } });
    install("x-app", { { "/Applications/X.app/X", "x" }, { "/Applications/X.app/Info.plist", "p" } });
    // The folder name holds a quote, a space and a command substitution, so it reaches uicache in
    // one piece only if it is quoted for the shell.
    install("x-evil", { { "/Applications/a'b $(touch pwned).app/x", "x" } });
    checkStatusFileAndWait();
    ZPAPTManager::setQueue("x-tweak x-app x-evil");

    ZPPipelineManager::Hooks hooks;
    // The same two functions serve both hooks in the next test as well: one gathers the actions of
    // a finished task, the other launches them when the pipeline empties.
    hooks.postInstallActionsForTask = ZPPostInstallActions::actionsForTask;
    hooks.launchPostInstallActions = ZPPostInstallActions::launchPIA;
    ZPPipelineManager::sharedManager().setHooks(hooks);
    // A download of the same busy period adds nothing of its own.
    ZPPipelineManager::sharedManager().queueTask(std::make_shared<FinishedTask>("Download-x", ZPPipelinePackageDownloadOperation));
    ZPPipelineManager::sharedManager().queueTask(std::make_shared<FinishedTask>("Install-x-tweak x-app x-evil", ZPPipelinePackageAPTInstallOperation));
    ASSERT_TRUE(runMainLoopUntil([&] { return !m_cards.empty(); }));

    EXPECT_EQ(m_cards.front().title, "Post Install Action");
    EXPECT_EQ(m_cards.front().message, "Do you want to respring now or later?");
    EXPECT_EQ(m_cards.front().closeText, "Later");
    EXPECT_EQ(m_cards.front().otherText, "Respring now");
    EXPECT_EQ(m_cards.front().numberOfButtons, 2);
    EXPECT_TRUE(ZPPipelineManager::sharedManager().piaArray().empty()) << "launching empties the pending set";
    auto lines = recorded();
    // The test doesn't depend on the order in which the apps are handled. After sorting, "X.app"
    // comes before "a'b" because capitals precede small letters in ASCII.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string> { "uicache -p /Applications/X.app", "uicache -p /Applications/a'b $(touch pwned).app" }));
    // Had a shell expanded the folder's name, touch would have left a file in the working
    // directory or at the root's top, so both places are checked.
    EXPECT_FALSE(FileSystem::exists("pwned"));
    EXPECT_FALSE(FileSystem::exists(DeviceRoot::path("/pwned")));

    // Drops the uicache calls, so that what is recorded next can come only from pressing the
    // card's button.
    forgetRecorded();
    m_cards.front().otherAction();
    // The respring runs on a global queue, never on the main thread.
    runMainLoopUntil([&] { return !recorded().empty(); });
    EXPECT_EQ(recorded(), std::vector<std::string> { "sbreload" });
}

// One unknown name makes apt refuse the whole queue, so x-tweak is not changed either, although
// its dylib would ask for a respring after a successful run.
TEST_F(PostInstallTest, AQueueAptRefusedOffersNothingEvenWhenItsPackagesAskForARespring)
{
    markJailbreak();
    install("x-tweak", { { "/Library/MobileSubstrate/DynamicLibraries/x.dylib", "x" } });
    checkStatusFileAndWait();
    ZPAPTManager::setQueue("x-tweak no-such-package");
    ZPPipelineManager::Hooks hooks;
    hooks.postInstallActionsForTask = ZPPostInstallActions::actionsForTask;
    hooks.launchPostInstallActions = ZPPostInstallActions::launchPIA;
    ZPPipelineManager::sharedManager().setHooks(hooks);
    auto task = ZPPackageAPTOperationTask::taskWithPackages("x-tweak no-such-package");
    ZPPipelineManager::sharedManager().queueTask(task);
    // Given a longer limit because this task runs apt itself, unlike the FinishedTask used above.
    ASSERT_TRUE(runMainLoopUntil([&] { return task->isFinished(); }, 60));
    // The checks below expect nothing to appear, so the loop is turned a while to let a late card
    // or button arrive first.
    runMainLoopFor(0.3);
    EXPECT_TRUE(task->changedIdentifiers().empty());
    EXPECT_TRUE(m_cards.empty()) << "a respring was offered after apt changed nothing";
    // No button at all passes, and so does "None"; any other label would be an offer.
    for (const auto& button : m_buttons)
        EXPECT_EQ(button, "None");
    EXPECT_TRUE(recorded().empty());
}

TEST_F(PostInstallTest, CommandsOfActionsQuoteTheirWordsAndRefuseForeignPaths)
{
    ASSERT_TRUE(FileSystem::createDirectories(DeviceRoot::path("/Applications/X.app")));
    // The control character is part of a folder that really exists, so its row is refused for the
    // character and not for a missing path.
    ASSERT_TRUE(FileSystem::createDirectories(DeviceRoot::path("/Applications/Y\x01.app")));
    struct Row {
        const char* action;
        bool jailbroken;
        std::vector<std::string> expected; // what the stand-ins record
    };
    // An empty list means that nothing may run. "kill" becomes killall, and two kills joined by a
    // semicolon become two calls, while "$(touch pwned)" arrives as plain words. A path that is
    // missing, contains ".." or has text after ".app" is refused, as are long options and a kill
    // without a name. "Spring\x07" "Board" is split in two because the B would otherwise be read
    // as another hex digit.
    const Row rows[] = {
        { "uicache -p /Applications/X.app", true, { "uicache -p /Applications/X.app" } },
        { "uicache -p /Applications/X.app", false, { "uicache" } },
        { "uicache", true, { "uicache" } },
        { "uicache -p /Applications/Missing.app", true, {} },
        { "uicache -p /Applications/../Applications/X.app", true, {} },
        { "uicache -p /Applications/Y\x01.app", true, {} },
        { "uicache -p /Applications/X.app; touch pwned", true, {} },
        { "echo pwned > pwned #uicache", true, {} },
        { "kill SpringBoard", true, { "killall SpringBoard" } },
        { "kill -9 backboardd; kill SpringBoard", true, { "killall -9 backboardd", "killall SpringBoard" } },
        { "kill $(touch pwned)", true, { "killall $(touch pwned)" } },
        { "kill `touch pwned`", true, { "killall `touch pwned`" } },
        { "kill --exact-path=/x SpringBoard", true, {} },
        { "kill Spring\x07" "Board", true, {} },
        { "kill", true, {} },
        { "respring", true, {} },
    };
    for (const auto& row : rows) {
        forgetRecorded();
        // The marker is removed for every row and put back where the row asks for it, so no row
        // inherits the state of the one before.
        std::filesystem::remove(DeviceRoot::path("/.bootstrapped"));
        if (row.jailbroken)
            markJailbreak();
        // No command comes back for an action that is refused, and the recorded list then stays
        // empty.
        if (auto command = ZPPostInstallActions::commandForAction(row.action)) {
            // rfind() with position 0 matches at the start only. The opening quote followed by the
            // root's path shows that the program is named in full and not looked up through PATH.
            EXPECT_EQ(command->rfind("'" + DeviceRoot::root() + "/", 0), 0u) << "the root's own executable: " << *command;
            ZPPostInstallActions::runCommand(*command);
        }
        // Read without waiting, which relies on runCommand() returning after the command has
        // ended.
        EXPECT_EQ(recorded(), row.expected) << "action: " << row.action;
        EXPECT_FALSE(FileSystem::exists("pwned")) << row.action;
    }
}

TEST_F(PostInstallTest, LaunchOffersTheRebootOverTheRespringAsCardOrVerboseButton)
{
    struct Row {
        std::set<std::string> actions;
        bool showAlert;
        bool withoutSbreload;
        const char* otherText;     // the card's second button, "" for no card
        const char* button;        // the verbose action button, "" when none is posted
        std::vector<std::string> afterButton; // what the card's second button has the root run
    };
    // With both actions the reboot wins and the respring is not offered. With the alert off, the
    // same choice becomes a verbose button. A lone uicache needs no answer from the user: it posts
    // "None" with the alert off and shows nothing with it on.
    const Row rows[] = {
        { { "respring" }, true, false, "Respring now", "", { "sbreload" } },
        { { "respring" }, true, true, "Respring now", "", { "killall SpringBoard" } },
        { { "respring", "reboot" }, true, false, "Reboot now", "", { "reboot" } },
        { { "respring", "reboot" }, false, false, "", "Reboot", {} },
        { { "respring" }, false, false, "", "Respring", {} },
        { { "uicache" }, false, false, "", "None", {} },
        { { "uicache" }, true, false, "", "", {} },
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE("row " + std::to_string(index++));
        m_cards.clear();
        m_buttons.clear();
        ZPPostInstallActions::launchActions(row.actions, row.showAlert);
        // sbreload is taken away after launchActions() has returned, and the row still expects
        // killall, so the choice between the two commands must be made later than that.
        if (row.withoutSbreload)
            std::filesystem::remove(DeviceRoot::path("/usr/bin/sbreload"));
        // Rows that expect a card or a button get a limit of 10 and stop as soon as one appears.
        // The row that expects neither has no event to wait for, so it is given 0.3.
        runMainLoopUntil([&] { return !m_cards.empty() || !m_buttons.empty(); }, *row.otherText || *row.button ? 10 : 0.3);
        // Launching may itself have run uicache, so the log is cleared before the card's button is
        // pressed.
        forgetRecorded();
        if (*row.otherText) {
            ASSERT_EQ(m_cards.size(), 1u);
            EXPECT_EQ(m_cards[0].otherText, row.otherText);
            m_cards[0].otherAction();
            // The command runs on a global queue, never on the main thread.
            runMainLoopUntil([&] { return recorded() == row.afterButton; }, 30);
            EXPECT_EQ(recorded(), row.afterButton);
        } else {
            EXPECT_TRUE(m_cards.empty());
        }
        // Checked for card rows too, where the list must be empty: an offer is made in one place,
        // not in both.
        EXPECT_EQ(m_buttons, *row.button ? std::vector<std::string> { row.button } : std::vector<std::string> {});
        // Puts sbreload back, so the later rows start with the full set of commands.
        if (row.withoutSbreload) {
            ASSERT_FALSE(ZPPostInstallActions::installDeviceRootCommands());
        }
    }
}

} // namespace

namespace {

// Each device command the post-install actions run is the device's own program at its device
// path, where the stand-ins are put when the root has none: a reboot runs the root's /sbin/reboot.
TEST_F(PostInstallTest, TheDeviceCommandsAreTheRootsOwnProgramsAtTheirDevicePaths)
{
    const struct {
        const char* devicePath;
        std::string command;
    } rows[] = {
        { "/sbin/reboot", ZPPostInstallActions::rebootCommand() },
        { "/usr/bin/sbreload", ZPPostInstallActions::respringCommand() },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.devicePath);
        // The command is exactly the quoted device path inside the root, with no arguments, so a
        // change of place or of quoting shows up here.
        EXPECT_EQ(row.command, ZPCommandLine::shellQuoted(DeviceRoot::path(row.devicePath)));
        struct stat info {};
        // The bit 0100 is the owner's right to execute. A plain file without it, or a folder at
        // that path, fails the check.
        EXPECT_TRUE(::stat(DeviceRoot::path(row.devicePath).c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0100)) << "no stand-in at the device path";
    }
    EXPECT_FALSE(FileSystem::exists(DeviceRoot::path("/reboot"))) << "a stand-in was put at the root's top";
}

} // namespace
