// Source refreshes against the machine's Debian index served as flat repositories over
// loopback, beside "apt-get update" of the same repositories with a private configuration:
// a cold refresh of the whole index, an unchanged refresh, thirty small sources at once, and
// the peak memory of the cold refresh.
#include "database_store.h"
#include "debian_index.h"

#include "database/model/DatabaseSchema.h"
#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSource.h"
#include "engine/apt/ZPAPTManager.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/refresh/ZPSourceRefresh.h"
#include "platform/DeviceRoot.h"
#include "platform/Dispatch.h"
#include "platform/Reachability.h"
#include "platform/store/ObjectStore.h"

// The same options the system's cpp-httplib library was built with.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include <httplib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <sys/resource.h>
#include <thread>
#include <atomic>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tessaline;
namespace fs = std::filesystem;

namespace {

struct Run {
    double seconds = -1;
    double unchangedSeconds = -1;
    long peakKB = 0;
    long peakAnonKB = 0;
    long long packages = 0;
};

void writeFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string commandOutput(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    std::size_t n;
    while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    if (pipe)
        ::pclose(pipe);
    return output;
}

// A flat repository: Packages.xz and a Release that lists its hashes, as APT wants them.
void makeRepository(const fs::path& folder, const std::string& packages)
{
    writeFile(folder / "Packages", packages);
    std::system(("xz -T0 -6 -kf '" + (folder / "Packages").string() + "'").c_str());
    std::string release = "Origin: Bench\nLabel: Bench\nSuite: bench\nCodename: bench\nDate: Sat, 12 Dec 2026 00:00:00 UTC\nSHA256:\n";
    for (const char* name : { "Packages", "Packages.xz" }) {
        auto hash = commandOutput("sha256sum '" + (folder / name).string() + "' | cut -d' ' -f1");
        hash.erase(hash.find_last_not_of("\n") + 1);
        release += " " + hash + " " + std::to_string(fs::file_size(folder / name)) + " " + name + "\n";
    }
    writeFile(folder / "Release", release);
    fs::remove(folder / "Packages"); // only the compressed index is served
}

// Runs `work` in a child process; its figures come back through a pipe, the peak memory of
// the child (and of every process it waited for) from the kernel.
Run inChild(const std::function<Run()>& work)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Run run = work();
        (void)!::write(fds[1], &run, sizeof run);
        ::_exit(0);
    }
    ::close(fds[1]);
    Run run;
    if (::read(fds[0], &run, sizeof run) != sizeof run)
        run = {};
    ::close(fds[0]);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    run.peakKB = usage.ru_maxrss;
    return run;
}

// apt-get update with everything private: lists, caches, status and source list.
Run aptUpdate(const fs::path& folder, const std::vector<std::string>& locations, bool twice)
{
    fs::remove_all(folder);
    fs::create_directories(folder / "lists/partial");
    fs::create_directories(folder / "cache/archives/partial");
    writeFile(folder / "status", "");
    std::string list;
    for (const auto& location : locations)
        list += "deb [trusted=yes] " + location + " ./\n";
    writeFile(folder / "sources.list", list);
    const std::string f = folder.string();
    const std::string command = "apt-get update -qq -o Dir::Etc::sourcelist='" + f + "/sources.list' -o Dir::Etc::sourceparts=/nonexistent"
        + " -o Dir::State::lists='" + f + "/lists' -o Dir::Cache='" + f + "/cache' -o Dir::State::status='" + f + "/status'"
        + " -o Debug::NoLocking=1 -o APT::Sandbox::User=root -o Acquire::Languages=none -o APT::Get::List-Cleanup=0 > /dev/null 2>&1";
    return inChild([&] {
        Run run;
        run.seconds = bench::timeCommand(command);
        if (twice)
            run.unchangedSeconds = bench::timeCommand(command);
        return run;
    });
}

double refreshTogether(const std::vector<std::string>& locations)
{
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<ZPSourceRefresh>> tasks;
    for (const auto& location : locations) {
        tasks.push_back(ZPSourceRefresh::make(location));
        ZPPipelineManager::sharedManager().queueTask(tasks.back());
    }
    // The pipeline reports each ending on the main queue and waits for it: keep it running.
    Dispatch::main().runUntil([&] {
        for (auto& task : tasks)
            if (!task->isFinished())
                return false;
        return true;
    }, 600);
    return bench::secondsSince(start);
}

// Our refreshes in a fresh device root and store.
Run ourRefresh(const fs::path& folder, const std::vector<std::string>& locations, bool twice)
{
    return inChild([&] {
        fs::remove_all(folder);
        fs::create_directories(folder / "root");
        DeviceRoot::setRoot((folder / "root").string());
        DeviceRoot::seed();
        ZPAPTManager::createAPTSandboxIfNeeded();
        // The host of a benchmark may have no default route; loopback is all it needs.
        Reachability::setTestFlags(Reachability::Reachable);
        auto store = bench::openFreshDatabaseStore((folder / "store.realm").string());
        ObjectStore::setDefaultStore(store);
        store->write([&](WriteTransaction& transaction) {
            for (const auto& location : locations)
                transaction.add(ZPRSource::newSourceWithLocation(location));
        });
        Run run;
        // The peak of private memory, beside the kernel's peak resident size (which also counts
        // the pages of the store file that SQLite maps).
        std::atomic<bool> sampling { true };
        std::thread sampler([&] {
            while (sampling) {
                std::ifstream status("/proc/self/status");
                std::string line;
                while (std::getline(status, line))
                    if (line.rfind("RssAnon:", 0) == 0)
                        run.peakAnonKB = std::max(run.peakAnonKB, std::atol(line.c_str() + 8));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        run.seconds = refreshTogether(locations);
        sampling = false;
        sampler.join();
        if (twice)
            run.unchangedSeconds = refreshTogether(locations);
        run.packages = (long long)store->objects<ZPRPackage>().count();
        bool failed = false;
        for (const auto& location : locations)
            if (auto source = store->objectForPrimaryKey<ZPRSource>(Value(location)); !source || source->hasErrors.value_or(true))
                failed = true;
        if (failed)
            run.seconds = -1;
        ObjectStore::setDefaultStore(nullptr);
        return run;
    });
}

void printRow(const char* what, double ours, double apt, double goal)
{
    const double ratio = apt > 0 && ours > 0 ? ours / apt : -1;
    std::printf("%-34s ours %8.3f   apt %8.3f   ratio %5.2fx   goal <= %.2fx %s\n", what, ours, apt, ratio, goal, ratio >= 0 && ratio <= goal ? "(met)" : "(NOT met)");
}

} // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bench::DebianIndex index;
    if (!index.ok())
        return 1;
    const fs::path work = fs::path(index.folder());
    const fs::path served = work / "served";

    // The big repository, and thirty small ones cut from the same index.
    std::string text = index.text();
    std::size_t stanzas = 0;
    for (std::size_t at = 0; (at = text.find("\n\n", at)) != std::string::npos; at += 2)
        ++stanzas;
    makeRepository(served / "big", text);
    const int kSmall = 30;
    const std::size_t perSource = 2100;
    {
        std::size_t at = 0;
        for (int i = 0; i < kSmall; ++i) {
            std::size_t end = at;
            for (std::size_t n = 0; n < perSource && end != std::string::npos; ++n) {
                end = text.find("\n\n", end);
                if (end != std::string::npos)
                    end += 2;
            }
            if (end == std::string::npos)
                end = text.size();
            makeRepository(served / ("s" + std::to_string(i)), text.substr(at, end - at));
            at = end;
        }
    }
    text.clear();
    text.shrink_to_fit();

    int portPipe[2];
    if (::pipe(portPipe) != 0)
        return 1;
    const pid_t server = ::fork();
    if (server == 0) {
        httplib::Server http;
        // Thirty clients keep their connections open: give each a thread, as a real server would.
        http.new_task_queue = [] { return new httplib::ThreadPool(96); };
        // Answer If-Modified-Since as the usual web servers do, for both clients alike.
        http.set_pre_routing_handler([&](const httplib::Request& request, httplib::Response& response) {
            const std::string since = request.get_header_value("If-Modified-Since");
            std::error_code error;
            const auto path = served / request.path.substr(1);
            if (since.empty() || !fs::is_regular_file(path, error))
                return httplib::Server::HandlerResponse::Unhandled;
            struct tm parsed {};
            if (!::strptime(since.c_str(), "%a, %d %b %Y %H:%M:%S", &parsed))
                return httplib::Server::HandlerResponse::Unhandled;
            struct stat info {};
            if (::stat(path.c_str(), &info) != 0 || info.st_mtime > ::timegm(&parsed))
                return httplib::Server::HandlerResponse::Unhandled;
            response.status = 304;
            return httplib::Server::HandlerResponse::Handled;
        });
        http.set_mount_point("/", served.string());
        int port = http.bind_to_any_port("127.0.0.1");
        (void)!::write(portPipe[1], &port, sizeof port);
        http.listen_after_bind();
        ::_exit(0);
    }
    int port = 0;
    if (::read(portPipe[0], &port, sizeof port) != sizeof port || port <= 0)
        return 1;
    const std::string origin = "http://127.0.0.1:" + std::to_string(port) + "/";
    std::vector<std::string> small;
    for (int i = 0; i < kSmall; ++i)
        small.push_back(origin + "s" + std::to_string(i) + "/");

    std::printf("Index: %zu stanzas (%s), Packages.xz %.1f MB\n", stanzas, index.sourceList().c_str(),
        fs::file_size(served / "big/Packages.xz") / 1e6);

    std::fprintf(stderr, "apt cold and unchanged...\n");
    const Run aptBig = aptUpdate(work / "apt-big", { origin + "big/" }, true);
    std::fprintf(stderr, "apt: %.3f s, %.3f s\nours cold and unchanged...\n", aptBig.seconds, aptBig.unchangedSeconds);
    const Run oursBig = ourRefresh(work / "ours-big", { origin + "big/" }, true);
    std::fprintf(stderr, "ours: %.3f s, %.3f s\n", oursBig.seconds, oursBig.unchangedSeconds);
    const Run aptSmall = aptUpdate(work / "apt-small", small, false);
    const Run oursSmall = ourRefresh(work / "ours-small", small, false);

    std::printf("Packages written: big %lld, 30 sources %lld\n", oursBig.packages, oursSmall.packages);
    printRow("cold refresh, 1 source (s)", oursBig.seconds, aptBig.seconds, 1.0);
    printRow("unchanged refresh, 1 source (s)", oursBig.unchangedSeconds, aptBig.unchangedSeconds, 0.15);
    printRow("cold refresh, 30 sources (s)", oursSmall.seconds, aptSmall.seconds, 1.0);
    printRow("peak memory, cold refresh (MB)", oursBig.peakKB / 1024.0, aptBig.peakKB / 1024.0, 1.0);
    std::printf("peak private memory of our cold refresh: %.1f MB (the rest of its peak is mapped files: libraries and the store)\n", oursBig.peakAnonKB / 1024.0);
    std::printf("(stretch goal for the cold refresh: 0.60x)\n");

    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    return 0;
}
