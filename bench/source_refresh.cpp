// Source refreshes beside "apt-get update" on the same data, served to both by one small
// HTTP/1.1 server of our own that keeps connections alive and answers pipelined requests in
// order (as APT expects of a web server): the machine's Debian index as one flat repository,
// and thirty small repositories cut from it. Both sides run with private state; APT reads no
// configuration of the host. The sides alternate over several runs; medians are printed, with
// the peak memory of each side. REFRESH_ONLY (below, in main) runs only our side, for a profiler.
#include "database_store.h"
#include "debian_index.h"

#include "database/model/DatabaseSchema.h"
#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSource.h"
#include "database/packages/ZPPackageRecords.h"
#include "database/packages/ZPRPackages.h"
#include "debian/ZPStanzaReader.h"
#include "engine/apt/ZPAPTManager.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "debian/ZPIndexFilter.h"
#include "engine/refresh/ZPSourceRefresh.h"
#include "engine/sources/ZPRSources.h"
#include "platform/DeviceRoot.h"
#include "platform/Dispatch.h"
#include "platform/Reachability.h"
#include "platform/store/ObjectStore.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <lzma.h>
#include <malloc.h>
#include <sqlite3.h>
#include <thread>
#include <unistd.h>

using namespace tessaline;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& why);

struct Run {
    double seconds = -1;
    double markMedianSeconds = -1, markLongestSeconds = -1; // queue marks made during the refresh
    int marks = 0;
    double unchangedSeconds = -1;
    long peakKB = 0;
    double processorSeconds = 0; // user and system time of the measured process and every process it waited for
    long afterRefreshKB = 0; // resident size once the refresh has ended
    long refreshPeakKB = 0; // the largest resident size of this process until then
    long ownPeakKB = 0, childPeakKB = 0; // at the end: of this process alone, of the largest command it ran
    double removalSeconds = -1;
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

// The architecture APT works for on this machine ("amd64").
const std::string& hostArchitecture()
{
    static const std::string architecture = [] {
        std::string name = commandOutput("dpkg --print-architecture");
        while (!name.empty() && (name.back() == '\n' || name.back() == ' '))
            name.pop_back();
        if (name.empty())
            fail("dpkg --print-architecture gave nothing");
        return name;
    }();
    return architecture;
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
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("a measured side did not finish");
    run.peakKB = usage.ru_maxrss;
    run.processorSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return run;
}

// An HTTP/1.1 file server: persistent connections, pipelined requests answered in order,
// Last-Modified and If-Modified-Since, GET and HEAD. One thread per connection.
class FileServer {
public:
    explicit FileServer(fs::path root) : m_root(std::move(root)) { }

    // Listens on 127.0.0.1 and serves forever; returns the port through `port` first.
    [[noreturn]] void serve(int portPipe)
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int yes = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 128) != 0)
            ::_exit(1);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        const int port = ntohs(address.sin_port);
        (void)!::write(portPipe, &port, sizeof port);
        for (;;) {
            const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0)
                std::thread([this, connection] { handle(connection); }).detach();
        }
    }

private:
    static std::string header(const std::string& head, const char* name)
    {
        std::istringstream lines(head);
        std::string line;
        const std::size_t n = std::strlen(name);
        while (std::getline(lines, line)) {
            if (line.size() > n + 1 && strncasecmp(line.c_str(), name, n) == 0 && line[n] == ':') {
                std::string value = line.substr(n + 1);
                value.erase(0, value.find_first_not_of(' '));
                while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
                    value.pop_back();
                return value;
            }
        }
        return {};
    }

    static bool sendAll(int connection, const char* data, std::size_t size)
    {
        while (size > 0) {
            const ssize_t sent = ::send(connection, data, size, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            data += sent;
            size -= std::size_t(sent);
        }
        return true;
    }

    static std::string httpDate(time_t when)
    {
        char text[64];
        struct tm parts {};
        ::gmtime_r(&when, &parts);
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
        return text;
    }

    // Answers one request; false when the connection must close.
    bool answer(int connection, const std::string& head)
    {
        std::istringstream line(head.substr(0, head.find("\r\n")));
        std::string method, target, version;
        line >> method >> target >> version;
        const bool close = strcasecmp(header(head, "Connection").c_str(), "close") == 0 || version == "HTTP/1.0";
        fs::path path = m_root / target.substr(1);
        struct stat info {};
        const bool found = target.find("..") == std::string::npos && target.size() > 1 && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
        std::string response;
        if (!found) {
            response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n";
        } else {
            const std::string since = header(head, "If-Modified-Since");
            struct tm parsed {};
            if (!since.empty() && ::strptime(since.c_str(), "%a, %d %b %Y %H:%M:%S", &parsed) && info.st_mtime <= ::timegm(&parsed))
                response = "HTTP/1.1 304 Not Modified\r\nLast-Modified: " + httpDate(info.st_mtime) + "\r\n";
            else
                response = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nLast-Modified: " + httpDate(info.st_mtime)
                    + "\r\nContent-Length: " + std::to_string(info.st_size) + "\r\n";
        }
        response += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
        if (!sendAll(connection, response.data(), response.size()))
            return false;
        if (found && method == "GET" && response.rfind("HTTP/1.1 200", 0) == 0) {
            const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            off_t offset = 0;
            while (file >= 0 && offset < info.st_size)
                if (::sendfile(connection, file, &offset, std::size_t(info.st_size - offset)) <= 0)
                    break;
            if (file >= 0)
                ::close(file);
            if (offset < info.st_size)
                return false;
        }
        return !close;
    }

    void handle(int connection)
    {
        std::string buffer;
        char chunk[16384];
        for (;;) {
            // Every complete request already read is answered before reading more.
            std::size_t end;
            while ((end = buffer.find("\r\n\r\n")) != std::string::npos) {
                const std::string head = buffer.substr(0, end + 2);
                buffer.erase(0, end + 4);
                if (!answer(connection, head)) {
                    ::close(connection);
                    return;
                }
            }
            const ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
            if (got <= 0)
                break;
            buffer.append(chunk, std::size_t(got));
        }
        ::close(connection);
    }

    fs::path m_root;
};

// Fails the whole benchmark: a side that reports an error has not done the work measured.
pid_t g_server = 0;
pid_t g_main = ::getpid();

[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "BENCHMARK FAILED: %s\n", why.c_str());
    if (g_server > 0 && ::getpid() == g_main)
        ::kill(g_server, SIGTERM);
    std::fflush(stderr);
    ::_exit(1);
}

// apt-get update with everything private: its configuration (none of the host's is read), lists,
// caches, status and source list. Its output is read, and any error or warning fails the run.
Run aptUpdate(const fs::path& folder, const std::vector<std::string>& locations, bool twice)
{
    fs::remove_all(folder);
    fs::create_directories(folder / "lists/partial");
    fs::create_directories(folder / "cache/archives/partial");
    fs::create_directories(folder / "log");
    fs::create_directories(folder / "empty");
    writeFile(folder / "status", "");
    std::string list;
    for (const auto& location : locations)
        list += "deb [trusted=yes] " + location + " ./\n";
    writeFile(folder / "sources.list", list);
    const std::string f = folder.string();
    writeFile(folder / "apt.conf",
        "Dir::Etc::main \"/dev/null\";\nDir::Etc::parts \"" + f + "/empty\";\nDir::Etc::sourcelist \"" + f + "/sources.list\";\n"
        "Dir::Etc::sourceparts \"" + f + "/empty\";\nDir::Etc::preferences \"/dev/null\";\nDir::Etc::preferencesparts \"" + f + "/empty\";\n"
        "Dir::State::lists \"" + f + "/lists\";\nDir::Cache \"" + f + "/cache\";\nDir::State::status \"" + f + "/status\";\n"
        "Dir::Log \"" + f + "/log\";\nDebug::NoLocking \"1\";\nAPT::Sandbox::User \"root\";\nAcquire::Languages \"none\";\n"
        "APT::Get::List-Cleanup \"0\";\n");
    const std::string command = "APT_CONFIG='" + f + "/apt.conf' apt-get update > '" + f + "/output' 2>&1";
    auto checked = [&](double seconds) {
        std::ifstream output(folder / "output");
        std::string line, all;
        bool bad = seconds < 0;
        while (std::getline(output, line)) {
            all += line + "\n";
            if (line.rfind("E:", 0) == 0 || line.rfind("W:", 0) == 0 || line.rfind("Err:", 0) == 0 || line.find("Pipeline") != std::string::npos)
                bad = true;
        }
        if (bad)
            fail("apt-get update reported a failure:\n" + all);
        return seconds;
    };
    return inChild([&] {
        Run run;
        run.seconds = checked(bench::timeCommand(command));
        if (twice)
            run.unchangedSeconds = checked(bench::timeCommand(command));
        return run;
    });
}

// `marks`: ten queue marks on the main thread, 100 ms apart, while the refresh runs, each one's
// wait kept (this slows the refresh, which starts its write over after each; a write gives way
// at most fifteen times).
double refreshTogether(const std::vector<std::string>& locations, std::vector<double>* marks = nullptr)
{
    const auto start = std::chrono::steady_clock::now();
    auto lastMark = start;
    bool queued = false;
    std::vector<std::shared_ptr<ZPSourceRefresh>> tasks;
    for (const auto& location : locations) {
        tasks.push_back(ZPSourceRefresh::make(location));
        ZPPipelineManager::sharedManager().queueTask(tasks.back());
    }
    // The pipeline reports each ending on the main queue and waits for it: keep it running.
    Dispatch::main().runUntil([&] {
        bool finished = true;
        for (auto& task : tasks)
            finished = finished && task->isFinished();
        if (!finished && marks && marks->size() < 10 && std::chrono::steady_clock::now() - lastMark >= std::chrono::milliseconds(100)) {
            lastMark = std::chrono::steady_clock::now();
            queued = !queued;
            ZPRPackages::sharedPackages().setPackage("bench-mark", queued, std::nullopt, 0);
            marks->push_back(bench::secondsSince(lastMark));
        }
        return finished;
    }, 600);
    return bench::secondsSince(start);
}

// "VmRSS:" now, "VmHWM:" the largest so far (of this process alone).
long residentKB(const char* field = "VmRSS:")
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::strlen(field));
    return 0;
}

// Our refreshes in a fresh device root and store. `remove`: the sources are removed after the
// refresh, as a user removes them, and the removal is part of the measured process.
Run ourRefresh(const fs::path& folder, const std::vector<std::string>& locations, bool twice, bool marks = false, bool remove = false)
{
    return inChild([&] {
        fs::remove_all(folder);
        fs::create_directories(folder / "root");
        DeviceRoot::setRoot((folder / "root").string());
        DeviceRoot::seed();
        // APT keeps the stanzas of the host's architecture and "all"; the device profile names
        // the same architecture, so both sides keep every package of the index.
        writeFile(DeviceRoot::path(DeviceRoot::kDeviceProfile),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Architecture</key><string>" + hostArchitecture()
                + "</string></dict></plist>\n");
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
        if (marks) {
            ZPRPackage marked;
            marked.identifier = "bench-mark";
            store->write([&](WriteTransaction& transaction) { transaction.add(marked); });
        }
        std::vector<double> waits;
        run.seconds = refreshTogether(locations, marks ? &waits : nullptr);
        std::sort(waits.begin(), waits.end());
        run.marks = int(waits.size());
        if (!waits.empty()) {
            run.markMedianSeconds = waits[waits.size() / 2];
            run.markLongestSeconds = waits.back();
        }
        if (twice)
            run.unchangedSeconds = refreshTogether(locations);
        run.packages = (long long)store->objects<ZPRPackage>().count();
        bool failed = false;
        for (const auto& location : locations)
            if (auto source = store->objectForPrimaryKey<ZPRSource>(Value(location)); !source || source->hasErrors.value_or(true))
                failed = true;
        if (failed)
            fail("a source of our refresh ended with its error flag");
        run.afterRefreshKB = residentKB();
        run.refreshPeakKB = residentKB("VmHWM:");
        if (remove) {
            const auto start = std::chrono::steady_clock::now();
            std::atomic<int> removed = 0;
            for (const auto& location : locations)
                ZPRSources::sharedSources().removeSourceWithLocation(location, [&] { ++removed; });
            if (!Dispatch::main().runUntil([&] { return removed == int(locations.size()); }, 600))
                fail("our removal did not end");
            run.removalSeconds = bench::secondsSince(start);
            if (store->objects<ZPRPackage>().count() != 0)
                fail("our removal left packages of the source");
        }
        // Closed before the peak is read: closing may renew the search copy.
        ObjectStore::setDefaultStore(nullptr);
        store.reset();
        run.ownPeakKB = residentKB("VmHWM:");
        struct rusage children {};
        ::getrusage(RUSAGE_CHILDREN, &children);
        run.childPeakKB = children.ru_maxrss;
        return run;
    });
}

// The machine's load averages (1, 5 and 15 minutes) and its processors: figures taken on a busy
// machine are read beside them.
std::string machineLoad()
{
    std::ifstream file("/proc/loadavg");
    double one = -1, five = -1, fifteen = -1;
    file >> one >> five >> fifteen;
    char text[128];
    std::snprintf(text, sizeof text, "load %.2f %.2f %.2f on %u processors", one, five, fifteen, std::thread::hardware_concurrency());
    return text;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

bool g_goalMissed = false;

void printRow(const char* what, double ours, double apt, std::optional<double> goal)
{
    const double ratio = apt > 0 && ours > 0 ? ours / apt : -1;
    std::printf("%-36s ours %9.3f   apt %9.3f   ratio %5.2fx", what, ours, apt, ratio);
    if (goal) {
        const bool met = ratio >= 0 && ratio <= *goal;
        g_goalMissed = g_goalMissed || !met;
        std::printf("   goal <= %.2fx %s", *goal, met ? "(met)" : "(NOT met)");
    }
    std::printf("\n");
}

// The two costs no refresh of our stored layout avoids, apart from the download: the xz index
// decoded (to nothing), and the very rows the refresh stored (every table and index but the
// store's own metadata) copied by SQLite alone, row by row, into an empty file of the same schema
// in one transaction: no parsing, no binding, no statement per row. The refresh writes while it
// decodes, so its time lies between the larger of the two and their sum.
struct WriteFloor {
    double decodeSeconds = -1, copySeconds = -1;
    double parallelDecodeSeconds = -1; // liblzma's threaded decoder, two threads
    long long rows = 0;
};

WriteFloor writeFloor(const fs::path& store, const fs::path& packagesXZ, const fs::path& scratch)
{
    WriteFloor floor;
    std::ifstream input(packagesXZ, std::ios::binary);
    const std::string compressed((std::istreambuf_iterator<char>(input)), {});
    std::vector<double> decodes;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::string error;
        const auto start = std::chrono::steady_clock::now();
        if (bench::decodeToNothing(CompressionFormat::XZ, reinterpret_cast<const std::uint8_t*>(compressed.data()), compressed.size(), &error) <= 0)
            fail("decoding " + packagesXZ.string() + " for the floor: " + error);
        decodes.push_back(bench::secondsSince(start));
    }
    floor.decodeSeconds = median(decodes);
    // Our refresh decodes on one thread; a file made of several blocks could be decoded on two.
    std::vector<double> parallel;
    for (int attempt = 0; attempt < 3; ++attempt) {
        lzma_stream stream = LZMA_STREAM_INIT;
        lzma_mt options {};
        options.threads = 2;
        options.flags = LZMA_CONCATENATED;
        options.memlimit_threading = std::uint64_t(512) << 20;
        options.memlimit_stop = std::uint64_t(512) << 20;
        if (lzma_stream_decoder_mt(&stream, &options) != LZMA_OK)
            fail("liblzma's threaded decoder cannot start");
        std::vector<std::uint8_t> out(1 << 16);
        stream.next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
        stream.avail_in = compressed.size();
        const auto start = std::chrono::steady_clock::now();
        lzma_ret status = LZMA_OK;
        while (status == LZMA_OK) {
            stream.next_out = out.data();
            stream.avail_out = out.size();
            status = lzma_code(&stream, LZMA_FINISH);
        }
        parallel.push_back(bench::secondsSince(start));
        lzma_end(&stream);
        if (status != LZMA_STREAM_END)
            fail("liblzma's threaded decoder failed on " + packagesXZ.string());
    }
    floor.parallelDecodeSeconds = median(parallel);

    std::vector<double> copies;
    for (int attempt = 0; attempt < 3; ++attempt) {
        fs::remove_all(scratch);
        fs::create_directories(scratch);
        sqlite3* db = nullptr;
        auto exec = [&](const std::string& sql) {
            char* message = nullptr;
            if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
                const std::string why = message ? message : "?";
                sqlite3_free(message);
                fail("floor copy: " + why + " in " + sql);
            }
        };
        if (sqlite3_open((scratch / "floor.sqlite").string().c_str(), &db) != SQLITE_OK)
            fail("floor copy: cannot open the scratch file");
        // The store's own settings.
        exec("PRAGMA page_size=16384; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0; PRAGMA temp_store=MEMORY;");
        exec("ATTACH '" + store.string() + "' AS refreshed");
        auto prepare = [&](const std::string& sql) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
                fail("floor copy: " + std::string(sqlite3_errmsg(db)) + " in " + sql);
            return statement;
        };
        std::vector<std::pair<std::string, std::string>> schema; // (type, sql)
        std::vector<std::string> tables;
        sqlite3_stmt* statement = prepare("SELECT type, name, sql FROM refreshed.sqlite_master WHERE sql IS NOT NULL AND type IN ('table', 'index')"
                                          " AND name NOT LIKE 'sqlite_%' AND name != 'tessaline__metadata' ORDER BY type = 'index'");
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const std::string type = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
            schema.emplace_back(type, reinterpret_cast<const char*>(sqlite3_column_text(statement, 2)));
            if (type == "table")
                tables.push_back(name);
        }
        sqlite3_finalize(statement);
        if (tables.empty())
            fail("floor copy: the refreshed store has no tables");
        for (const auto& [type, sql] : schema)
            exec(sql);
        // The source pages are read once before the clock starts.
        long long rows = 0;
        for (const auto& table : tables) {
            statement = prepare("SELECT * FROM refreshed.\"" + table + "\"");
            while (sqlite3_step(statement) == SQLITE_ROW)
                ++rows;
            sqlite3_finalize(statement);
        }
        floor.rows = rows;
        const auto start = std::chrono::steady_clock::now();
        exec("BEGIN");
        // "WHERE 1" keeps SQLite from moving whole pages across: each row goes in as a writer's would.
        for (const auto& table : tables)
            exec("INSERT INTO main.\"" + table + "\" SELECT * FROM refreshed.\"" + table + "\" WHERE 1");
        exec("COMMIT");
        copies.push_back(bench::secondsSince(start));
        sqlite3_close(db);
    }
    fs::remove_all(scratch);
    floor.copySeconds = median(copies);
    return floor;
}

// The 1-source refresh with no writes at all, on one thread: the xz index decoded, filtered and
// cut into stanzas, and each stanza turned into its package record, as the refresh does before
// it writes; nothing stored, no file written, the download left out. The refresh spreads this
// work over two threads and writes beside it.
double parseFloor(const fs::path& packagesXZ)
{
    std::vector<double> times;
    for (int attempt = 0; attempt < 3; ++attempt) {
        FILE* in = std::fopen(packagesXZ.c_str(), "rb");
        if (!in)
            fail("cannot read " + packagesXZ.string() + " for the parse floor");
        const auto start = std::chrono::steady_clock::now();
        std::size_t records = 0;
        ZPStanzaViewReader reader([&](const ZPStanzaView& stanza) {
            if (!ZPPackageRecords::isStanzaForArchitecture(stanza, hostArchitecture()))
                return;
            if (!ZPPackageRecords::recordOfStanza(stanza, false, "http://127.0.0.1/big/", "14.0").identifier.empty())
                ++records;
        });
        ZPIndexFilter filter(std::size_t(1) << 20, std::size_t(8) << 20, [&](const char* bytes, std::size_t size) {
            reader.feed(bytes, size);
            return true;
        });
        std::string error;
        const bool ok = Compression::decompress(CompressionFormat::XZ, [in](std::uint8_t* buffer, std::size_t capacity) { return std::fread(buffer, 1, capacity, in); },
            [&](const std::uint8_t* bytes, std::size_t size) { return filter.feed(reinterpret_cast<const char*>(bytes), size); }, std::size_t(1) << 30, &error);
        filter.finish();
        reader.finish();
        times.push_back(bench::secondsSince(start));
        std::fclose(in);
        if (!ok || records == 0)
            fail("the parse floor read no records: " + error);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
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

    // 200,000 packages of plain stanzas, for the memory bound of refreshing and removing one
    // very large source.
    const int kLarge = 200000;
    {
        std::string large;
        large.reserve(std::size_t(kLarge) * 330);
        for (int i = 0; i < kLarge; ++i) {
            const std::string n = std::to_string(i);
            large += "Package: large-package-" + n + "\nVersion: 1." + n + "-1\nArchitecture: all\nMaintainer: Bench <bench@example.invalid>\n"
                "Installed-Size: " + std::to_string(i % 9000 + 10) + "\nDepends: large-package-" + std::to_string((i * 7919) % kLarge) + " (>= 1.0), libc6\n"
                "Section: misc\nPriority: optional\nFilename: pool/large-package-" + n + "_1." + n + "-1_all.deb\nSize: " + std::to_string(i % 70000 + 900) + "\n"
                "Description: large benchmark package " + n + "\n one of many packages of a very large source\n\n";
        }
        makeRepository(served / "large", large);
    }
    // Each measured side of ours is forked from this process, and the pages its heap keeps of
    // the texts just freed would count in that side's resident size (some 20 MB of it), though no
    // refresh made them; apt-get starts a new image and never had them.
    ::malloc_trim(0);

    int portPipe[2];
    if (::pipe(portPipe) != 0)
        return 1;
    const pid_t server = ::fork();
    if (server == 0)
        FileServer(served).serve(portPipe[1]);
    g_server = server;
    int port = 0;
    if (::read(portPipe[0], &port, sizeof port) != sizeof port || port <= 0)
        return 1;
    const std::string origin = "http://127.0.0.1:" + std::to_string(port) + "/";
    std::vector<std::string> small;
    for (int i = 0; i < kSmall; ++i)
        small.push_back(origin + "s" + std::to_string(i) + "/");

    // REFRESH_ONLY=1 (or 30): only our cold refresh of the big source (or of the thirty), run after
    // run, for a profiler; PERF_CTL names the control FIFO of a `perf record -D -1 --control`,
    // told to start once the repositories are made.
    if (const char* only = std::getenv("REFRESH_ONLY")) {
        if (const char* control = std::getenv("PERF_CTL"))
            std::ofstream(control) << "enable\n";
        const bool thirty = std::string(only) == "30";
        for (int r = 0; r < runs; ++r) {
            const Run run = thirty ? ourRefresh(work / "ours-small", small, false) : ourRefresh(work / "ours-big", { origin + "big/" }, false);
            std::printf("ours, %s: %.3f s, processor time %.3f s, peak %.1f MB (%s)\n", thirty ? "30 sources" : "1 source", run.seconds,
                run.processorSeconds, run.peakKB / 1024.0, machineLoad().c_str());
        }
        ::kill(server, SIGTERM);
        ::waitpid(server, nullptr, 0);
        return 0;
    }
    std::printf("Index: %zu stanzas (%s), Packages.xz %.1f MB; %d runs per side, alternating, medians\n", stanzas, index.sourceList().c_str(),
        fs::file_size(served / "big/Packages.xz") / 1e6, runs);
    std::printf("Machine before the runs: %s\n", machineLoad().c_str());
    std::printf("Note: APT checks the SHA256 of every index it fetches against the Release file; our refresh checks no hashes.\n");

    std::vector<double> aptCold1, oursCold1, aptCold30, oursCold30, aptUnchanged30, oursUnchanged30, aptPeak1, oursPeak1, aptPeak30, oursPeak30, aptProcessor1, oursProcessor1;
    long long packagesBig = 0, packagesSmall = 0;
    for (int r = 0; r < runs; ++r) {
        // The side that runs first alternates, so neither always meets a cold page cache.
        for (int side = 0; side < 2; ++side) {
            const bool apt = (side == 0) == (r % 2 == 0);
            if (apt) {
                const Run big = aptUpdate(work / "apt-big", { origin + "big/" }, false);
                const Run many = aptUpdate(work / "apt-small", small, true);
                aptCold1.push_back(big.seconds);
                aptPeak1.push_back(big.peakKB / 1024.0);
                aptProcessor1.push_back(big.processorSeconds);
                aptCold30.push_back(many.seconds);
                aptUnchanged30.push_back(many.unchangedSeconds);
                aptPeak30.push_back(many.peakKB / 1024.0);
            } else {
                const Run big = ourRefresh(work / "ours-big", { origin + "big/" }, false);
                const Run many = ourRefresh(work / "ours-small", small, true);
                oursCold1.push_back(big.seconds);
                oursPeak1.push_back(big.peakKB / 1024.0);
                oursProcessor1.push_back(big.processorSeconds);
                oursCold30.push_back(many.seconds);
                oursUnchanged30.push_back(many.unchangedSeconds);
                oursPeak30.push_back(many.peakKB / 1024.0);
                packagesBig = big.packages;
                packagesSmall = many.packages;
            }
            std::fprintf(stderr, "run %d: %s done\n", r + 1, apt ? "apt" : "ours");
        }
    }

    std::printf("Machine after the runs: %s\n", machineLoad().c_str());
    std::printf("Packages written: 1 source %lld, 30 sources %lld (index of %zu stanzas)\n", packagesBig, packagesSmall, stanzas);
    // Both sides must keep the same packages, or the comparison is of different work.
    if (double(packagesBig) < 0.99 * double(stanzas))
        fail("our refresh kept " + std::to_string(packagesBig) + " of " + std::to_string(stanzas) + " stanzas: not the work APT does");
    printRow("cold refresh, 1 xz source (s)", median(oursCold1), median(aptCold1), 0.6);
    // In a child: the parse starts services of the application (threads, caches) that a process
    // forked later for our refreshes must not inherit.
    const double noWrites = inChild([&] {
        Run run;
        run.seconds = parseFloor(served / "big/Packages.xz");
        return run;
    }).seconds;
    std::printf("  beside it, on one thread (decode + filter + parse into records, no writes, no download): %.3f s = %.2fx of apt's median\n", noWrites,
        noWrites / median(aptCold1));
    // Processor time tells how a side fares beside other work: a side that spreads its work over
    // more threads finishes sooner on idle processors, and loses that lead when they are busy.
    std::printf("  processor time of the 1-source side (every thread and process it ran, its set-up included): ours %.3f s, apt %.3f s;\n"
                "  so on average ours kept %.2f processors busy, apt %.2f\n",
        median(oursProcessor1), median(aptProcessor1), median(oursProcessor1) / median(oursCold1), median(aptProcessor1) / median(aptCold1));
    printRow("cold refresh, 30 sources (s)", median(oursCold30), median(aptCold30), 0.5);
    printRow("unchanged refresh, 30 sources (s)", median(oursUnchanged30), median(aptUnchanged30), 0.05);
    printRow("peak memory, 1 source (MB)", median(oursPeak1), median(aptPeak1), 1.0);
    printRow("peak memory, 30 sources (MB)", median(oursPeak30), median(aptPeak30), 1.0);
    std::printf("(peak memory: the largest resident size of the measured process tree, mapped files included)\n");

    // What no writer of this layout gets under, to read the one-source goal against.
    const fs::path bigIndex = served / "big/Packages.xz";
    const WriteFloor floor = writeFloor(work / "ours-big" / "store.realm", bigIndex, work / "floor");
    std::printf("the 1-source refresh's unavoidable steps (the download left out; the refresh overlaps them): decoding the xz %.3f s, the stored rows (%lld) copied by SQLite alone %.3f s, together"
                " = %.3f s = %.2fx of apt's median; the goal's budget is %.3f s\n",
        floor.decodeSeconds, floor.rows, floor.copySeconds, floor.decodeSeconds + floor.copySeconds,
        (floor.decodeSeconds + floor.copySeconds) / median(aptCold1), 0.6 * median(aptCold1));
    std::string blocks = commandOutput("xz -l '" + bigIndex.string() + "' | awk 'NR==2 {print $2}'");
    blocks.erase(blocks.find_last_not_of("\n") + 1);
    std::printf("  (the xz holds %s blocks; liblzma's threaded decoder takes %.3f s on two threads, which would make the sum %.3f s = %.2fx)\n",
        blocks.empty() ? "?" : blocks.c_str(),
        floor.parallelDecodeSeconds, floor.parallelDecodeSeconds + floor.copySeconds,
        (floor.parallelDecodeSeconds + floor.copySeconds) / median(aptCold1));

    // Apart from the timed runs: a user's queue marks on the main thread during a cold refresh.
    const Run marked = ourRefresh(work / "ours-marks", { origin + "big/" }, false, true);
    const bool marksMet = marked.marks > 0 && marked.markLongestSeconds < 0.050;
    g_goalMissed = g_goalMissed || !marksMet;
    std::printf("queue marks (100 ms apart) during a cold 1-source refresh: %d, median wait %.1f ms, longest %.1f ms (goal < 50 ms) %s\n", marked.marks,
        marked.markMedianSeconds * 1000, marked.markLongestSeconds * 1000, marksMet ? "(met)" : "(NOT met)");

    // Apart from the timed runs: one source of 200,000 packages refreshed, then removed.
    const Run aptLarge = aptUpdate(work / "apt-large", { origin + "large/" }, false);
    const Run large = ourRefresh(work / "ours-large", { origin + "large/" }, false, false, true);
    if (large.packages != kLarge)
        fail("our refresh of the large source stored " + std::to_string(large.packages) + " packages, not " + std::to_string(kLarge));
    std::printf("200,000-package source: ours refresh %.3f s, removal %.3f s, resident after the refresh %.1f MB, peak of the refresh alone %.1f MB, peak (refresh and removal) %.1f MB "
                "(goal < 150 MB) %s [this process %.1f MB, its largest apt-get or dpkg %.1f MB]; apt-get update %.3f s, peak %.1f MB\n",
        large.seconds, large.removalSeconds, large.afterRefreshKB / 1024.0, large.refreshPeakKB / 1024.0, large.peakKB / 1024.0,
        large.peakKB / 1024.0 < 150 ? "(met)" : (g_goalMissed = true, "(NOT met)"),
        large.ownPeakKB / 1024.0, large.childPeakKB / 1024.0,
        aptLarge.seconds, aptLarge.peakKB / 1024.0);

    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    if (g_goalMissed)
        std::printf("FAILED: a goal above was missed\n");
    return g_goalMissed ? 1 : 0;
}
