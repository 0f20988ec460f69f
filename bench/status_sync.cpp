// Synchronising package records with a dpkg database of 2,000 installed packages (the machine's
// own status file plus generated entries, each with its file list), beside "dpkg-query -W" over
// the same database. The unchanged synchronisation is timed as a start of the application
// meets it: in a new process that opens the store and synchronises once, its whole run against
// dpkg-query's whole run, the two taking turns. Goals: at most 0.05 s, and at most 0.3 of
// dpkg-query's time.
#include "median.h"
#include "database_store.h"
#include "debian_index.h"

#include "database/model/DatabaseSchema.h"
#include "database/model/ZPRPackage.h"
#include "database/packages/ZPPackageRecords.h"
#include "database/parsing/ZPParsingUtility.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

using namespace tessaline;

namespace {

std::string value(const Dictionary& stanza, const char* key)
{
    auto it = stanza.find(key);
    return it != stanza.end() && it->second.string() ? *it->second.string() : std::string();
}

using bench::median;

// Runs a program (no shell), its output kept when asked for; its wall time in seconds, or a
// negative number when it did not exit with 0.
double runProgram(const std::vector<std::string>& arguments, std::string* output)
{
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output)
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    if (spawned == 0 && output) {
        char buffer[256];
        ssize_t n;
        while ((n = read(pipeEnds[0], buffer, sizeof buffer)) > 0)
            output->append(buffer, std::size_t(n));
    }
    close(pipeEnds[0]);
    if (spawned != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = bench::secondsSince(start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

// The child: opens the store and synchronises once; prints the synchronisation's own time.
int synchroniseOnce(const std::string& admin, const std::string& storePath)
{
    StoreConfiguration configuration;
    configuration.path = storePath;
    configuration.schemaVersion = kDatabaseSchemaVersion;
    configuration.schema = databaseSchema();
    auto opened = ObjectStore::open(configuration);
    if (!std::holds_alternative<std::shared_ptr<ObjectStore>>(opened))
        return 1;
    auto store = std::get<std::shared_ptr<ObjectStore>>(opened);
    const auto start = std::chrono::steady_clock::now();
    if (!ZPPackageRecords::synchroniseWithStatusFile(*store, admin + "/status", admin + "/info"))
        return 1;
    std::printf("%.6f\n", bench::secondsSince(start));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--sync")
        return synchroniseOnce(argv[2], argv[3]);
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    const std::filesystem::path root = std::filesystem::temp_directory_path() / "tessaline-bench-status";
    std::filesystem::remove_all(root);
    const std::string admin = (root / "var/lib/dpkg").string();
    const std::string info = admin + "/info";
    std::filesystem::create_directories(info);
    std::filesystem::create_directories(admin + "/updates");

    std::ofstream status(admin + "/status", std::ios::binary);
    std::size_t installed = 0;
    std::ifstream machine("/var/lib/dpkg/status", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(machine)), std::istreambuf_iterator<char>());
    for (const auto& stanza : ZPParsingUtility::arrayFromPackagesFromString(text)) {
        const std::string raw = value(stanza, "rawPackage");
        const std::string name = value(stanza, "Package");
        if (name.empty() || !ZPPackageRecords::isInstalledStatus(value(stanza, "Status")))
            continue;
        status << raw << (raw.ends_with("\n") ? "" : "\n") << "\n";
        for (const std::string& candidate : { name, name + ":" + value(stanza, "Architecture") }) {
            std::error_code error;
            if (std::filesystem::copy_file("/var/lib/dpkg/info/" + candidate + ".list", info + "/" + name + ".list", error))
                break;
        }
        ++installed;
    }
    for (std::size_t i = 0; installed < 2000; ++i, ++installed) {
        const std::string name = "bench.fixture" + std::to_string(i);
        status << "Package: " << name << "\nStatus: install ok installed\nPriority: optional\nSection: Tweaks\n"
               << "Maintainer: Bench <bench@example.org>\nArchitecture: all\nVersion: 1." << i << "-1\n"
               << "Depends: mobilesubstrate, firmware (>= 12.0)\nDescription: generated package\n\n";
        std::ofstream list(info + "/" + name + ".list");
        list << "/.\n/Library\n/Library/MobileSubstrate\n/Library/MobileSubstrate/DynamicLibraries\n";
        for (int f = 0; f < 20; ++f)
            list << "/Library/MobileSubstrate/DynamicLibraries/" << name << "." << f << ".dylib\n";
    }
    status.close();

    const std::string storePath = (root / "bench.sqlite").string();
    double first = 0;
    std::size_t records = 0;
    {
        auto store = bench::openFreshDatabaseStore(storePath);
        if (!store) {
            std::fprintf(stderr, "cannot open the store\n");
            return 1;
        }
        auto start = std::chrono::steady_clock::now();
        ZPPackageRecords::synchroniseWithStatusFile(*store, admin + "/status", info);
        first = bench::secondsSince(start);
        records = store->objects<ZPRPackage>().count();
        // The run after a change checks everything once more; from then on nothing changes.
        ZPPackageRecords::synchroniseWithStatusFile(*store, admin + "/status", info);
    }

    // The unchanged synchronisation as the application meets it at a start: a new process
    // opens the store and synchronises once. Beside it, dpkg-query listing the same database.
    std::vector<double> process, inside, dpkg;
    bool dpkgFailed = false;
    const int runs = 9;
    for (int run = 0; run < runs; ++run) {
        auto ours = [&] {
            std::string output;
            const double seconds = runProgram({ self, "--sync", admin, storePath }, &output);
            if (seconds < 0) {
                std::fprintf(stderr, "the synchronising process failed\n");
                std::exit(1);
            }
            process.push_back(seconds);
            inside.push_back(std::atof(output.c_str()));
        };
        auto theirs = [&] {
            const double seconds = runProgram({ "dpkg-query", "--admindir=" + admin, "-W" }, nullptr);
            if (seconds < 0)
                dpkgFailed = true;
            dpkg.push_back(seconds);
        };
        if (run % 2) {
            theirs();
            ours();
        } else {
            ours();
            theirs();
        }
    }
    std::filesystem::remove_all(root);
    if (dpkgFailed) {
        std::fprintf(stderr, "dpkg-query -W FAILED: the comparison is void\n");
        return 1;
    }
    const double processMedian = median(process), insideMedian = median(inside), dpkgMedian = median(dpkg);
    std::printf("dpkg status synchronisation: %zu installed stanzas, %zu records\n", installed, records);
    std::printf("  first sync (records created), in process:        %.3f s\n", first);
    std::printf("  unchanged sync in a new process (median of %d):  %.4f s whole process, %.4f s the sync itself (goal <= 0.05 s)\n",
        runs, processMedian, insideMedian);
    std::printf("  dpkg-query -W over the same database:            %.4f s\n", dpkgMedian);
    const double ratio = processMedian / dpkgMedian;
    std::printf("  ratio (whole processes):                         %.2fx dpkg-query (goal <= 0.30)\n", ratio);
    const bool ok = processMedian <= 0.05 && ratio <= 0.3;
    std::printf("%s\n", ok ? "goals met" : "GOALS MISSED");
    return ok ? 0 : 1;
}
