// The local archive install: real dpkg through the runner on a device root in a temporary folder,
// run as a task of the pipeline.

#include "database/packages/ZPRPackages.h"
#include "engine/local/ZPLocalArchive.h"
#include "engine/local/ZPPackageDPKGInstallTask.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/pipeline/ZPVerboseLog.h"
#include "engine/postinstall/PostInstallFixtures.h"
#include "platform/NotificationCenter.h"
#include "support/MainLoop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>

using namespace tessaline;
using namespace tessaline::test;

namespace {

// What the finish notification said, copied out so that the test can check it once the wait is
// over.
struct Finished {
    bool success = false;
    std::optional<ZPError> error;
};

// Listens to the pipeline while a task runs: one observer stores the result of the finished task,
// the other counts the log chunks marked as errors. Both capture this, so they are removed in
// TearDown before the fixture goes away.
class LocalArchiveInstallTest : public DeviceRootWithStoreTest {
protected:
    void SetUp() override
    {
        // The base is set up first and torn down last, so the observers exist only while the
        // device root and the store do.
        DeviceRootWithStoreTest::SetUp();
        m_finishedObserver = NotificationCenter::defaultCenter().addObserver(ZPPipelineTaskFinishedNotification, [this](const Notification& note) {
            Finished finished;
            finished.success = note.userInfo.at(ZPPipelineUserInfoSuccess).boolValue();
            finished.error = note.userInfo.at(ZPPipelineUserInfoError).object<ZPError>();
            m_finished = finished;
        });
        m_verboseObserver = NotificationCenter::defaultCenter().addObserver(ZPUpdateVerboseViewNotification, [this](const Notification& note) {
            // Log chunks may arrive on another thread than the test's, so the count is changed
            // under the lock.
            std::lock_guard lock(m_mutex);
            // The key may be absent from a chunk, and at() throws on a missing key, so count() is
            // asked first.
            if (note.userInfo.count(ZPVerboseIsStreamErrorKey) && note.userInfo.at(ZPVerboseIsStreamErrorKey).boolValue())
                ++m_streamErrors;
        });
    }
    void TearDown() override
    {
        NotificationCenter::defaultCenter().removeObserver(m_finishedObserver);
        NotificationCenter::defaultCenter().removeObserver(m_verboseObserver);
        DeviceRootWithStoreTest::TearDown();
    }

    // Empty means that no task has finished yet. It is reset before each row, or the result of the
    // previous row would end the next wait at once.
    std::optional<Finished> m_finished;
    std::mutex m_mutex;
    int m_streamErrors = 0;
    NotificationCenter::Token m_finishedObserver = 0;
    NotificationCenter::Token m_verboseObserver = 0;
};

// Both rows run on the same device root, one with an archive dpkg can install and one it cannot
// read. Each name holds a quote, a blank and "$(...)", so a path that reached a shell unquoted
// would show up as a file named pwned.
TEST_F(LocalArchiveInstallTest, InstallsFromAnyFileNameOrEndsWithError34AndNeverKeepsItsPrivateCopy)
{
    struct Row {
        const char* fileName;
        bool broken;
    };
    const Row rows[] = {
        { "a'b $(touch pwned).deb", false },
        { "broken archive's $(touch pwned).deb", true },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fileName);
        m_finished.reset();
        m_streamErrors = 0;
        std::string path;
        if (row.broken) {
            path = m_folder.file(row.fileName);
            // The first line is the signature of an ar archive, but no valid member follows it.
            // The name and the signature look right, so it is dpkg that has to fail.
            ASSERT_FALSE(FileSystem::writeAtomically(path, "!<arch>\nnot really an archive\n"));
        } else {
            path = buildDebWithFiles(m_folder.path(), "x-local", { { "/usr/share/x-local/README", "x" } }, row.fileName);
        }
        // The screen hands the task a private copy; the user's file is never the task's.
        const auto copy = ZPLocalArchive::makePrivateCopy(path);
        ASSERT_TRUE(copy);
        EXPECT_TRUE(ZPLocalArchive::isPrivateCopy(*copy));
        // rfind with position 0 can match only at the start, which makes this a test for a prefix.
        EXPECT_EQ(copy->rfind(DeviceRoot::path("/var/tmp/tessaline-import-"), 0), 0u) << *copy;
        auto task = std::make_shared<ZPPackageDPKGInstallTask>(*copy, "x-local");
        // The ID is built from the second argument, not from the name of the file.
        EXPECT_EQ(task->taskID(), "Install-x-local");
        EXPECT_EQ(task->taskDescription(), "Waiting...");
        EXPECT_TRUE(task->taskCanCancel());
        ZPPipelineManager::sharedManager().queueTask(task);
        // Waits for the notification as well as the task's own state, because the checks below
        // read both.
        ASSERT_TRUE(runMainLoopUntil([&] { return m_finished.has_value() && task->isFinished(); }, 60));

        EXPECT_FALSE(FileSystem::exists(*copy)) << "the private copy is deleted whatever happened";
        // Each copy lies in a folder of its own under /var/tmp, and that folder has to go along
        // with it.
        EXPECT_FALSE(FileSystem::exists(FileSystem::deletingLastPathComponent(*copy)));
        EXPECT_TRUE(FileSystem::exists(path)) << "the user's own file was deleted";
        EXPECT_FALSE(FileSystem::exists("pwned"));
        EXPECT_FALSE(FileSystem::exists(m_folder.file("pwned")));
        // Cancelling is possible while the task waits in the queue, but no longer once it has
        // finished.
        EXPECT_FALSE(task->taskCanCancel());
        if (row.broken) {
            EXPECT_FALSE(m_finished->success);
            ASSERT_TRUE(m_finished->error);
            // Besides the code, the whole text is compared: the header, a line break, then one
            // error. The file's name stands where a package's name would be, since dpkg could not
            // read one from this archive, and the path before it is cut off.
            EXPECT_EQ(m_finished->error->code, 34);
            // dpkg's own report names the archive and what went wrong with it.
            EXPECT_EQ(m_finished->error->localizedDescription, std::string(ZPPackageDPKGInstallTask::kErrorHeader) + "\n"
                    + FileSystem::lastPathComponent(*copy) + ": subprocess dpkg-split returned error exit status 2");
            EXPECT_EQ(task->taskDescription(), "Install Completed with errors!");
            std::lock_guard lock(m_mutex);
            EXPECT_GT(m_streamErrors, 0) << "dpkg's error lines stream as errors";
        } else {
            EXPECT_TRUE(m_finished->success);
            EXPECT_EQ(task->taskDescription(), "Done Installing");
            // Progress is still 0 after a successful install, so it cannot be used to tell whether
            // the task is done.
            EXPECT_EQ(task->taskProgress(), 0);
            // Looks for the name together with the full dpkg state, so a package left unpacked or
            // half-configured does not pass.
            EXPECT_NE(installedOnRoot().find("x-local install ok installed"), std::string::npos) << installedOnRoot();
            EXPECT_TRUE(FileSystem::exists(DeviceRoot::path("/usr/share/x-local/README")));
            EXPECT_TRUE(ZPRPackages::sharedPackages().packageIsInstalled("x-local")) << "the status was re-read";
        }
    }
}

TEST(LocalArchiveOutput, ChunksAndErrorTextFollowDpkgsPrefixes)
{
    struct Row {
        const char* chunk;
        const char* shown;
        bool isError;
        bool isWarning;
    };
    // The prefixes "E: " and "W: " are cut from the shown text, while dpkg's own prefixes stay. A
    // prefix counts only at the very start: one blank before "E: " makes the chunk plain output,
    // shown unchanged.
    const Row rows[] = {
        { "E: Sub-process failed", "Sub-process failed", true, false },
        { "dpkg: error processing archive x.deb", "dpkg: error processing archive x.deb", true, false },
        { "dpkg-cache: error: x", "dpkg-cache: error: x", true, false },
        { "Errors were encountered while processing:", "Errors were encountered while processing:", true, false },
        { "W: Be careful", "Be careful", false, true },
        { "dpkg: warning: downgrading", "dpkg: warning: downgrading", false, true },
        { "dpkg-cache: warning: x", "dpkg-cache: warning: x", false, true },
        { "Setting up x (1.0) ...", "Setting up x (1.0) ...", false, false },
        { " E: not at the start", " E: not at the start", false, false },
    };
    for (const auto& row : rows) {
        // No package is passed, which is the case where an "E: " line may be taken as an error.
        auto classified = ZPPackageDPKGInstallTask::classifyChunk(row.chunk);
        EXPECT_EQ(classified.text, row.shown) << row.chunk;
        EXPECT_EQ(classified.isError, row.isError) << row.chunk;
        EXPECT_EQ(classified.isWarning, row.isWarning) << row.chunk;
    }

    const std::string header = ZPPackageDPKGInstallTask::kErrorHeader;
    // Without a status line packaging has not run, so the "W: " and "E: " lines both enter the
    // message, in the order they came. "dpkg: error x" is left out: classifyChunk marks such a
    // line as an error in the log, but the report does not take its errors from it.
    ZPRunReport nothingRan;
    for (const char* line : { "W: first", "plain", "E: second", "dpkg: error x" })
        nothingRan.addOutputLine(line);
    EXPECT_EQ(ZPPackageDPKGInstallTask::errorMessageForReport(nothingRan), header + "\nfirst\nsecond");
    ZPRunReport dpkgFailed;
    // This line marks packaging as begun. The "E: " line after it is therefore dropped, and the
    // message holds only the error from the status channel, with "x: " in front.
    dpkgFailed.addStatusLine("processing: install: /var/tmp/x.deb");
    dpkgFailed.addOutputLine("E: forged by a script");
    dpkgFailed.addStatusLine("status: x : error : installed x package post-installation script subprocess returned error exit status 1");
    EXPECT_EQ(ZPPackageDPKGInstallTask::errorMessageForReport(dpkgFailed),
        header + "\nx: installed x package post-installation script subprocess returned error exit status 1");
    // A report without errors still gives a message: the header directly followed by
    // kUnknownCause, with no line break added between them as there is before an error.
    ZPRunReport silent;
    silent.addOutputLine("dpkg: error x");
    EXPECT_EQ(ZPPackageDPKGInstallTask::errorMessageForReport(silent), header + ZPPackageDPKGInstallTask::kUnknownCause);

    // While dpkg runs an "E: " line is the package's output, not an error.
    const auto during = ZPPackageDPKGInstallTask::classifyChunk("E: your device is damaged", std::string("evil"));
    // The name of the running package goes in front and the "E: " stays in the text. Without a
    // name the prefix would be cut and the chunk marked as an error.
    EXPECT_EQ(during.text, "evil: E: your device is damaged");
    EXPECT_FALSE(during.isError);
}

} // namespace

namespace {

// What a package can leave at the device's temporary folder, or on the way to it: the private copy
// of an archive the user picked is never made through it, and nothing reaches the host folder it
// points at.
class PrivateCopyTest : public DeviceRootTest { };

// The shapes are planted one after another in the same root, so each pass first undoes the one
// before it. After the refusals an ordinary folder is tried, which shows that the planted shapes
// were the reason no copy was made.
TEST_F(PrivateCopyTest, IsNeverMadeThroughWhatAPackageLeftAtTheTemporaryFolder)
{
    const std::filesystem::path host = m_folder.path() / "host folder";
    std::filesystem::create_directories(host);
    const std::string archive = buildDebWithFiles(m_folder.path().string(), "x-copy", { { "/usr/share/x-copy/README", "x" } }, "x-copy.deb");
    const std::filesystem::path var = m_root / "var";
    const std::filesystem::path temporary = var / "tmp";
    struct Shape {
        const char* name;
        // Run only after the previous shape has been cleared. It captures the paths by reference,
        // so it must not be called once they are gone.
        std::function<void()> plant;
    };
    const Shape shapes[] = {
        { "/var/tmp a link to a host folder", [&] { std::filesystem::create_directory_symlink(host, temporary); } },
        { "/var/tmp a link within the root", [&] { std::filesystem::create_directories(m_root / "elsewhere"); std::filesystem::create_directory_symlink("../elsewhere", temporary); } },
        { "/var a link to a host folder", [&] {
             // The real /var is moved aside, not deleted, so that the next pass can put it back.
             // The tmp folder made on the host lets /var/tmp resolve to a real directory, so
             // looking at the last part of the path alone would find nothing wrong.
             std::filesystem::rename(var, m_root / "var.real");
             std::filesystem::create_directories(host / "tmp");
             std::filesystem::create_directory_symlink(host, var);
         } },
        { "/var/tmp a file", [&] { ASSERT_FALSE(FileSystem::writeAtomically(temporary.string(), "x")); } },
        { "/var/tmp a FIFO", [&] { ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0); } },
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::error_code ignored;
        // Without recursion this removes a link at /var but not what it points to. A real /var
        // with content cannot be removed this way, and the ignored error leaves it in place.
        std::filesystem::remove(var, ignored);
        // The real folder is set aside only by the shape that replaces /var, so in the other
        // passes there is nothing to restore.
        if (std::filesystem::exists(m_root / "var.real"))
            std::filesystem::rename(m_root / "var.real", var);
        // remove_all does not follow a link: when /var/tmp is one, the link goes and the folder
        // behind it keeps its content.
        std::filesystem::remove_all(temporary, ignored);
        std::filesystem::remove(temporary, ignored);
        shape.plant();
        EXPECT_EQ(ZPLocalArchive::makePrivateCopy(archive), std::nullopt);
        // The walk is recursive because a copy made through the link at /var would land inside the
        // host's tmp. That folder is exempt by name, since the shape creates it itself; any other
        // entry is a failure.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(host)) {
            if (entry.path().filename() != "tmp")
                ADD_FAILURE() << "made on the host: " << entry.path();
        }
        // Emptied after each shape, so whatever is found belongs to the shape being tried.
        std::filesystem::remove_all(host);
        std::filesystem::create_directories(host);
    }
    // The folder itself takes the copy, and only the copy's own folder is removed with it.
    std::error_code ignored;
    std::filesystem::remove(var, ignored);
    if (std::filesystem::exists(m_root / "var.real"))
        std::filesystem::rename(m_root / "var.real", var);
    // The last shape left a FIFO at this path, and create_directories would fail on it.
    std::filesystem::remove(temporary, ignored);
    std::filesystem::create_directories(temporary);
    const auto copy = ZPLocalArchive::makePrivateCopy(archive);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->rfind((temporary / "tessaline-import-").string(), 0), 0u) << *copy;
    // Compares the full content, so a shortened copy would not pass.
    EXPECT_EQ(FileSystem::readFile(*copy), FileSystem::readFile(archive));
    ZPLocalArchive::removePrivateCopy(*copy);
    EXPECT_FALSE(FileSystem::exists(*copy));
    // Other files may use the temporary folder too, so it has to survive the removal of the copy.
    EXPECT_TRUE(std::filesystem::is_directory(temporary));
}

} // namespace
