/*
 * Checks the keychain at two levels: the file store on its own, and the shared bindings that put a
 * buffer in front of it. For the bindings, a counting wrapper around a file store is installed
 * before each test, and its counter and refusal switch live in the fixture. Calls go from the
 * bindings through the wrapper to the file, so a test can see which writes get through and can
 * make them fail. The bindings object is shared by the whole process, so the tests that use it
 * keep to different keys.
 */
#include "platform/FileSystem.h"
#include "platform/Keychain.h"
#include "platform/UserPrompts.h"
#include "support/MainLoop.h"
#include "support/TemporaryFolder.h"
#include "webservices/keychain/ZPKeychainBindings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tessaline;

namespace {
// Counts the writes that reach the store and can refuse them.
class CountingKeychain final : public KeychainBackend {
public:
    // The keychain takes ownership of the backend, so the counter and the switch are held by
    // reference. The fixture can then read and change them after handing the backend over.
    CountingKeychain(std::string folder, std::atomic<int>& writes, std::atomic<bool>& refuse)
        : m_inner(Keychain::fileBackend(std::move(folder))), m_writes(writes), m_refuse(refuse) { }
    // Reads are passed on without being counted and work even while writes are refused.
    int copy(const std::string& s, const std::string& a, std::string& v) override { return m_inner->copy(s, a, v); }
    int add(const std::string& s, const std::string& a, const std::string& v) override { return write([&] { return m_inner->add(s, a, v); }); }
    int update(const std::string& s, const std::string& a, const std::string& v) override { return write([&] { return m_inner->update(s, a, v); }); }
    int remove(const std::string& s, const std::string& a) override { return write([&] { return m_inner->remove(s, a); }); }

private:
    // Attempts are counted before the refusal is looked at, so a refused write counts too. When
    // refused, f is not called and the inner store stays as it was.
    template<typename F> int write(F f)
    {
        ++m_writes;
        return m_refuse ? errSecNotAvailable : f();
    }
    std::unique_ptr<KeychainBackend> m_inner;
    std::atomic<int>& m_writes;
    std::atomic<bool>& m_refuse;
};

class KeychainTest : public ::testing::Test {
protected:
    void SetUp() override { Keychain::setBackend(std::make_unique<CountingKeychain>(folder.file("keychain"), writes, refuse)); }
    test::TemporaryFolder folder;
    std::atomic<int> writes = 0;
    std::atomic<bool> refuse = false;
};
} // namespace

// Uses a store of its own, not the fixture's backend, so the status codes come straight from the
// file store. An update needs an existing item and an add refuses one that exists, so a caller has
// to choose between them.
TEST_F(KeychainTest, TheFileStoreIsPrivateToTheUserAndKeepsOneItemPerKey)
{
    auto store = Keychain::fileBackend(folder.file("private"));
    std::string value;
    EXPECT_EQ(store->copy("svc", "https://repo.example/_token", value), errSecItemNotFound);
    EXPECT_EQ(store->update("svc", "k", "v"), errSecItemNotFound);
    EXPECT_EQ(store->add("svc", "k", "v1"), errSecSuccess);
    EXPECT_EQ(store->add("svc", "k", "v2"), errSecDuplicateItem);
    EXPECT_EQ(store->update("svc", "k", "v3"), errSecSuccess);
    // The same key under another service is a separate item. It is still there after "k" is
    // removed from "svc", as the last copy shows.
    EXPECT_EQ(store->add("other", "k", "elsewhere"), errSecSuccess);
    ASSERT_EQ(store->copy("svc", "k", value), errSecSuccess);
    EXPECT_EQ(value, "v3");
    EXPECT_EQ(store->remove("svc", "k"), errSecSuccess);
    EXPECT_EQ(store->remove("svc", "k"), errSecItemNotFound);
    EXPECT_EQ(store->copy("other", "k", value), errSecSuccess);

    struct stat info;
    ASSERT_EQ(stat(folder.file("private").c_str(), &info), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions. Both the folder and
    // the file are open to their owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(folder.file("private/items.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(KeychainTest, AFileThatCannotBeReadIsKeptAsideAndNeverOverwritten)
{
    std::vector<std::string> alerts;
    // The presenter refers to the local list of alerts, so it is taken out again at the end of the
    // test.
    UserPrompts::setPresenter({ nullptr, [&](const UserAlertRequest& request) { alerts.push_back(request.message); } });
    const std::string saved = "{\"svc\": {\"https://repo.example/_token\": \"t0k3n\", \"https://repo.example/_payment\": \"s3cr3t\", \"username\": \"alice\"}}";
    struct Row {
        const char* name;
        std::string contents;
        mode_t mode;
    };
    // Covers contents that do not parse, valid JSON of the wrong shape, and sound contents that
    // may not be read. The noise is given with its length of 10 because it begins with a zero
    // byte, which would otherwise end the string at once.
    const Row rows[] = {
        { "cut short", saved.substr(0, saved.size() / 2), 0600 },
        { "not an object", "[\"svc\"]", 0600 },
        { "overwritten with noise", std::string("\x00\xff\x13garbage", 10), 0600 },
        { "unreadable", saved, 0000 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.mode == 0000 && geteuid() == 0)
            continue; // the superuser reads any file
        const std::string folderPath = folder.file(std::string("damaged-") + row.name);
        ASSERT_TRUE(FileSystem::createDirectories(folderPath, 0700));
        const std::string file = folderPath + "/items.json";
        // Written with a usable mode first and changed afterwards, so that the row with mode 0000
        // has its contents in place before access is taken away.
        ASSERT_FALSE(FileSystem::writeAtomically(file, row.contents, 0600));
        ::chmod(file.c_str(), row.mode);
        alerts.clear();

        auto store = Keychain::fileBackend(folderPath);
        std::string value;
        // A damaged file acts as an empty store. In the "unreadable" row the user name is really
        // in the file and still is not found.
        EXPECT_EQ(store->copy("svc", "username", value), errSecItemNotFound);
        EXPECT_EQ(store->add("svc", "email", "alice@example.org"), errSecSuccess);
        ASSERT_EQ(store->copy("svc", "email", value), errSecSuccess);
        EXPECT_EQ(value, "alice@example.org");

        // The old file is kept, byte for byte, under another name beside the new one.
        std::vector<std::string> aside;
        for (const auto& name : FileSystem::contentsOfDirectory(folderPath))
            if (name.rfind("items.json.unreadable-", 0) == 0)
                aside.push_back(name);
        // Exactly one: the file is set aside once, and the later calls on the same store do not
        // move the new file as well.
        ASSERT_EQ(aside.size(), 1u);
        ::chmod((folderPath + "/" + aside[0]).c_str(), 0600);
        // The mode is opened just above because the kept file may still carry the 0000 of its row,
        // and the test could not read it either.
        EXPECT_EQ(FileSystem::readFile(folderPath + "/" + aside[0]), std::optional<std::string>(row.contents));
        // The new file holds only the item added after the damage. Nothing is salvaged from the
        // old contents.
        EXPECT_EQ(FileSystem::readFile(file), std::optional<std::string>("{\"svc\":{\"email\":\"alice@example.org\"}}"));
        // The user is told where it went, without any secret.
        ASSERT_TRUE(test::runMainLoopUntil([&] { return !alerts.empty(); }));
        // The alert has to name the kept file, since its suffix is not fixed and the user could
        // not tell it otherwise.
        EXPECT_NE(alerts[0].find(aside[0]), std::string::npos);
        EXPECT_EQ(alerts[0].find("s3cr3t"), std::string::npos);
    }

    // A damaged file that cannot be moved aside is left alone: nothing is written over it.
    if (geteuid() != 0) {
        // With mode 0500 the folder can be listed but no entry can be added, renamed or removed,
        // so the damaged file cannot be moved. The add must then fail with errSecIO, and the 20
        // characters must remain. The mode is put back so that the folder can be cleaned up. The
        // superuser is not bound by modes, hence the condition.
        const std::string locked = folder.file("locked");
        ASSERT_TRUE(FileSystem::createDirectories(locked, 0700));
        ASSERT_FALSE(FileSystem::writeAtomically(locked + "/items.json", saved.substr(0, 20), 0600));
        ::chmod(locked.c_str(), 0500);
        auto store = Keychain::fileBackend(locked);
        EXPECT_EQ(store->add("svc", "email", "alice@example.org"), errSecIO);
        ::chmod(locked.c_str(), 0700);
        EXPECT_EQ(FileSystem::readFile(locked + "/items.json"), std::optional<std::string>(saved.substr(0, 20)));
    }
    UserPrompts::setPresenter({});
}

TEST_F(KeychainTest, BindingsWriteOnlyWhatChangedAndNeverLogSecrets)
{
    auto& bindings = ZPKeychainBindings::sharedKeychainBindings();
    EXPECT_FALSE(bindings.objectForKey("never-stored"));

    // Standard error is captured from here up to the last removal, so the log searched below
    // covers storing, repeating, changing and deleting.
    testing::internal::CaptureStderr();
    bindings.setObject(std::string("s3cr3t-token"), "https://repo.example/_token");
    EXPECT_EQ(writes, 1);
    bindings.setObject(std::string("s3cr3t-token"), "https://repo.example/_token");
    EXPECT_EQ(writes, 1); // the same value is not written again
    EXPECT_EQ(bindings.objectForKey("https://repo.example/_token"), "s3cr3t-token");
    // A different value does reach the store, so the count goes from 1 to 2, after the repeated
    // value had left it at 1.
    bindings.setObject(std::string("n3w-s3cr3t"), "https://repo.example/_token");
    EXPECT_EQ(writes, 2);
    bindings.removeObjectForKey("https://repo.example/_token");
    EXPECT_FALSE(bindings.objectForKey("https://repo.example/_token"));

    // Deleting what is not there logs the keychain's not-found status and changes nothing.
    bindings.removeObjectForKey("missing");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Could not store(Delete) string. Error was:-25300"), std::string::npos) << log;
    // Both stored values, "s3cr3t-token" and "n3w-s3cr3t", contain this piece, so one search
    // covers them both.
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
}

TEST_F(KeychainTest, AValueTheKeychainRefusedStillReadsBackFromTheBuffer)
{
    auto& bindings = ZPKeychainBindings::sharedKeychainBindings();
    // Switched on before the first write of this key, so the value can be in the buffer only. The
    // status in the log is that of errSecNotAvailable, which the wrapper returns.
    refuse = true;
    testing::internal::CaptureStderr();
    bindings.setObject(std::string("alice"), "username");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Could not store(Add) string. Error was:-25291"), std::string::npos) << log;
    EXPECT_EQ(bindings.objectForKey("username"), "alice");
    // The keychain itself has nothing: a new process would read nothing.
    EXPECT_FALSE(ZPKeychainBindingsController::sharedKeychainBindingsController().stringForKey("username"));
}

// Each thread has three keys of its own, so the threads compete for the shared buffer but not for
// a value, and the result does not depend on their timing.
TEST_F(KeychainTest, TheBufferToleratesWritersOnManyThreads)
{
    auto& bindings = ZPKeychainBindings::sharedKeychainBindings();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const std::string key = "key" + std::to_string(t) + "_" + std::to_string(i % 3);
                bindings.setObject(std::to_string(i), key);
                bindings.objectForKey(key);
            }
        });
    }
    // All writers have to end before the values are read, or a thread could still be on its way to
    // its last one.
    for (auto& thread : threads)
        thread.join();
    // Key 1 of a thread is written whenever i % 3 is 1, that is for 1, 4 and so on up to 19, the
    // last value of the loop. So "19" must remain for every thread.
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(bindings.objectForKey("key" + std::to_string(t) + "_1"), "19");
}
