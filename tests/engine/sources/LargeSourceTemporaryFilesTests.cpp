// Refreshing and removing a source of 200,000 packages writes nothing outside the device root:
// the temporary folder SQLite and every other library would pick ($TMPDIR, $SQLITE_TMPDIR) is
// watched for any file created in it, even one unlinked at once as SQLite's temporary files are.

#include "engine/sources/SourcesFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/inotify.h>
#include <unistd.h>

using namespace tessaline;
using namespace tessaline::test;

namespace {

class LargeSourceTest : public SourcesTest {
protected:
    void SetUp() override
    {
        // Before the store opens: SQLite reads the variables once, when it starts.
        m_watched = m_folder.path() / "host-tmp";
        std::filesystem::create_directories(m_watched);
        for (const char* variable : { "TMPDIR", "SQLITE_TMPDIR" }) {
            if (const char* value = std::getenv(variable))
                m_saved.emplace_back(variable, value);
            ::setenv(variable, m_watched.c_str(), 1);
        }
        m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(m_inotify, 0);
        ASSERT_GE(::inotify_add_watch(m_inotify, m_watched.c_str(), IN_CREATE | IN_MOVED_TO), 0);
        SourcesTest::SetUp();
    }

    void TearDown() override
    {
        SourcesTest::TearDown();
        ::unsetenv("TMPDIR");
        ::unsetenv("SQLITE_TMPDIR");
        for (const auto& [variable, value] : m_saved)
            ::setenv(variable.c_str(), value.c_str(), 1);
        if (m_inotify >= 0)
            ::close(m_inotify);
    }

    // The names of the files created in the watched folder since the last call.
    std::vector<std::string> created()
    {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[8192];
        for (ssize_t length; (length = ::read(m_inotify, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                names.emplace_back(event->len ? event->name : "?");
                at += sizeof(inotify_event) + event->len;
            }
        }
        return names;
    }

    std::filesystem::path m_watched;
    std::vector<std::pair<std::string, std::string>> m_saved;
    int m_inotify = -1;
};

TEST_F(LargeSourceTest, RefreshingAndRemovingCreateNoTemporaryFileOnTheHost)
{
    // A Debian-sized source: its sorts and statement journals are many times the page cache, so
    // any of them that could spill to a temporary file would.
    constexpr int kPackages = 64000;
    std::vector<std::string> names;
    names.reserve(kPackages);
    for (int i = 0; i < kPackages; ++i)
        names.push_back("large-package-" + std::to_string(i));
    FixtureRepository repository(names);
    const std::string location = repository.location();
    addStoredSource(location);

    ZPRSources::sharedSources().refreshSource(location);
    waitForPipeline(600);
    ASSERT_EQ(m_store->objects("ZPRPackage", "sourceLocation = %@", { Value(location) }).count(), static_cast<size_t>(kPackages));
    EXPECT_EQ(created(), std::vector<std::string> {}) << "the refresh";

    std::atomic<bool> removed = false;
    EXPECT_TRUE(ZPRSources::sharedSources().removeSourceWithLocation(location, [&] { removed = true; }));
    ASSERT_TRUE(runMainLoopUntil([&] { return removed.load(); }, 600));
    waitForPipeline(600);
    EXPECT_EQ(m_store->objects("ZPRPackage", "sourceLocation = %@", { Value(location) }).count(), 0u);
    EXPECT_EQ(created(), std::vector<std::string> {}) << "the removal";
}

} // namespace
