// What the runner's sandbox costs: one "dpkg -i" of a small archive (one file, a postinst) into a
// device root, through the runner (kestrov: its confinement and bubblewrap), beside the same dpkg
// command line with the same environment run directly, unconfined. The two sides alternate over
// the runs; both reinstall the same archive every time. The root holds a few thousand files, as a
// device's does, and one branch deeper than the runner keeps folders open at once, so the
// runner's checks are counted: the walk by descriptors that leaves no set-id file, the free-space
// and free-inode checks before and while the command runs, and the first step in the sandbox that
// cuts the capabilities' bounding set. The runner running "true" shows the fixed cost of its
// preparation, checks and sandbox.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr int kRuns = 31;

// Runs the program with its output discarded; its exit status (-1 when it did not end normally).
int run(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment = {})
{
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable)
        environment.emplace_back(*variable);
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> envp;
    for (auto& variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void write(const std::filesystem::path& path, const std::string& text, std::filesystem::perms permissions = std::filesystem::perms(0644))
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::permissions(path, permissions);
}

} // namespace

int main()
{
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "tessaline-bench-sandbox";
    std::filesystem::remove_all(folder);
    const std::filesystem::path root = folder / "device root";
    // The application's own runner, as the engine runs it: never the copy inside the root.
    const std::string runner = TESSALINE_KESTROV_BUILD_PATH;
    const std::string rootPath = root.string();
    std::filesystem::create_directories(root);
    for (int package = 0; package < 40; ++package) {
        for (int file = 0; file < 100; ++file)
            write(root / ("Library/bench/" + std::to_string(package) + "/" + std::to_string(file)), "x\n");
    }
    constexpr int kDepth = 100;
    std::filesystem::path deep = root / "Library/deep";
    for (int level = 0; level < kDepth; ++level)
        deep /= "level-" + std::to_string(level);
    write(deep / "tool", "x\n");

    // The archive lies in the root, where the application hands archives to dpkg.
    const std::filesystem::path tree = folder / "tree";
    write(tree / "DEBIAN/control", "Package: bench-small\nVersion: 1.0\nArchitecture: iphoneos-arm\nMaintainer: Bench <bench@example.org>\n"
                                   "Description: small archive\n");
    write(tree / "DEBIAN/postinst", "#!/bin/sh\necho configured > /tmp/bench-small\n", std::filesystem::perms(0755));
    write(tree / "usr/share/bench-small/README", "small\n");
    const std::string archive = (root / "var/tmp/bench-small.deb").string();
    std::filesystem::create_directories(root / "var/tmp");
    if (run({ "/usr/bin/dpkg-deb", "--root-owner-group", "--build", tree.string(), archive }) != 0) {
        std::fprintf(stderr, "dpkg-deb could not build the archive\n");
        return 1;
    }
    // The runner's first start seeds the root (database, busybox, wrappers); not measured.
    if (run({ runner, "--root", rootPath, "dpkg -i '" + archive + "'" }) != 0) {
        std::fprintf(stderr, "FAILED: dpkg -i through the runner reported an error\n");
        return 1;
    }

    const std::string dpkgLine = "dpkg --log='" + rootPath + "/var/log/dpkg.log' -i '" + archive + "'";
    const std::vector<std::string> unconfinedEnvironment = { "LC_ALL=C", "DPKG_ROOT=" + rootPath,
        "DPKG_ADMINDIR=" + rootPath + "/var/lib/dpkg", "TMPDIR=" + rootPath + "/tmp" };

    // dpkg itself refuses an ordinary user ("requires superuser privilege"): there the runner's
    // side is measured alone.
    const bool asRoot = geteuid() == 0;
    std::vector<double> sandboxed, unconfined, empty;
    for (int i = 0; i < kRuns; ++i) {
        for (int side = 0; side < (asRoot ? 3 : 2); ++side) {
            // Each run starts with another side, so no side always follows the same one.
            const int which = asRoot ? (side + i) % 3 : (side + i) % 2;
            const auto start = std::chrono::steady_clock::now();
            const int status = which == 0 ? run({ runner, "--root", rootPath, dpkgLine })
                : which == 1             ? run({ runner, "--root", rootPath, "true" })
                                         : run({ "/bin/bash", "-c", dpkgLine }, unconfinedEnvironment);
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            if (status != 0) {
                std::fprintf(stderr, "FAILED: %s exited with %d\n", which == 0 ? "dpkg -i in the sandbox" : which == 1 ? "true in the sandbox" : "dpkg -i unconfined", status);
                return 1;
            }
            (which == 0 ? sandboxed : which == 1 ? empty : unconfined).push_back(ms);
        }
    }
    std::printf("dpkg -i of a small archive (1 file, a postinst), %d runs each, alternated, as %s:\n", kRuns,
        geteuid() == 0 ? "root" : "an ordinary user");
    std::printf("  through the runner, sandboxed: median %.2f ms\n", median(sandboxed));
    std::printf("  the runner running \"true\":   median %.2f ms (preparation, free space and inodes, the set-id walk of a root of 4000 files"
                " and a branch %d folders deep, sandbox, bounding set)\n",
        median(empty), kDepth);
    if (asRoot) {
        std::printf("  same command, unconfined:     median %.2f ms\n", median(unconfined));
        std::printf("  ratio sandboxed/unconfined:    %.2fx (+%.2f ms)\n", median(sandboxed) / median(unconfined), median(sandboxed) - median(unconfined));
    } else {
        std::printf("  unconfined: not measured, dpkg refuses to run for an ordinary user without the sandbox\n");
    }
    std::filesystem::remove_all(folder);
    return 0;
}
