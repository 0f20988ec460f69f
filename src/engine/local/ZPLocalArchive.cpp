/*
 * Checks, copies and reads a .deb file, and both the copying and the reading begin with
 * isArchivePath. makePrivateCopy puts the copy into a new, randomly named folder under the device
 * root's temporary folder; removePrivateCopy recognises a copy by the shape of its path alone, so
 * the prefix and the depth must stay the same in both. controlOfArchiveAtPath runs dpkg-deb as a
 * child process and collects its output through a pipe until the output ends or a limit is
 * reached.
 */
#include "engine/local/ZPLocalArchive.h"

#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"
#include "platform/RootDirectory.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tessaline {

bool ZPLocalArchive::isArchivePath(const std::string& path)
{
    // The shortest path that passes this line is "/.deb", five characters. A NUL inside is refused
    // because c_str() would end there: stat would look at another file than the one whose suffix
    // was checked.
    if (path.empty() || path.front() != '/' || path.size() < 5 || path.find('\0') != std::string::npos)
        return false;
    std::string suffix = path.substr(path.size() - 4);
    for (auto& c : suffix)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (suffix != ".deb")
        return false;
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

namespace {
constexpr const char* kCopyFolderPrefix = "tessaline-import-";

// The host path of the copies' folder, by which dpkg, in the runner's sandbox, is given a copy.
std::string copiesFolder() { return DeviceRoot::path(DeviceRoot::kTemporary); }

// The folder of a copy, when the path has the shape makePrivateCopy gives it.
std::optional<std::string> copyFolderOf(const std::string& path)
{
    // With T as the copies' folder, "T/tessaline-import-Ab12Cd/x.deb" gives
    // "T/tessaline-import-Ab12Cd", while "T/x.deb" and a file one level deeper give nothing.
    const std::string folder = FileSystem::deletingLastPathComponent(path);
    if (FileSystem::deletingLastPathComponent(folder) != copiesFolder() || !FileSystem::lastPathComponent(folder).starts_with(kCopyFolderPrefix))
        return std::nullopt;
    const std::string name = FileSystem::lastPathComponent(path);
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    return folder;
}
} // namespace

bool ZPLocalArchive::isPrivateCopy(const std::string& path)
{
    return copyFolderOf(path).has_value();
}

std::optional<std::string> ZPLocalArchive::makePrivateCopy(const std::string& path)
{
    if (!isArchivePath(path))
        return std::nullopt;
    // The device root is a hostile tree: its temporary folder is opened once, from the root's own
    // descriptor, refusing any link on the way, and the copy's folder and file are made in that
    // open folder, so nothing a package put at /var or /var/tmp (or puts there meanwhile) can put
    // the copy elsewhere on the host.
    const auto root = DeviceRoot::directory();
    const int temporary = root->valid() ? root->open(DeviceRoot::kTemporary, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, RootDirectory::Links::Refuse) : -1;
    if (temporary < 0)
        return std::nullopt;
    std::string folderName;
    // A name already taken (EEXIST) leads to another try with new random bytes, up to 100 in all;
    // any other mkdirat error ends the loop with folderName still empty.
    for (int attempt = 0; attempt < 100 && folderName.empty(); ++attempt) {
        static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            break;
        std::string name = kCopyFolderPrefix;
        // sizeof counts the closing NUL, so the divisor is 62: byte 200 gives index 14, the letter
        // "o".
        for (unsigned char byte : random)
            name += kLetters[byte % (sizeof kLetters - 1)];
        if (::mkdirat(temporary, name.c_str(), 0700) == 0)
            folderName = name;
        else if (errno != EEXIST)
            break;
    }
    if (folderName.empty()) {
        ::close(temporary);
        return std::nullopt;
    }
    // Each of the three descriptors is opened only if the one before it was, and is -1 otherwise;
    // the clean-up below tests each one for that reason.
    const int folder = ::openat(temporary, folderName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const std::string name = FileSystem::lastPathComponent(path);
    const int in = folder < 0 ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = in < 0 ? -1 : ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool copied = in >= 0 && out >= 0;
    char buffer[64 * 1024];
    while (copied) {
        const ssize_t count = ::read(in, buffer, sizeof buffer);
        if (count == 0)
            break;
        if (count < 0) {
            if (errno == EINTR)
                continue;
            copied = false;
            break;
        }
        // write may take less than asked: of 65536 bytes read it may take 40000, and the next
        // round sends the other 25536. An interrupted write changes neither variable and is tried
        // again.
        for (ssize_t written = 0; copied && written < count;) {
            const ssize_t step = ::write(out, buffer + written, size_t(count - written));
            if (step < 0 && errno != EINTR)
                copied = false;
            else if (step > 0)
                written += step;
        }
    }
    if (in >= 0)
        ::close(in);
    // close can report a write error that came late, so the copy counts as made only once it has
    // succeeded.
    if (out >= 0 && ::close(out) != 0)
        copied = false;
    // The file goes first: AT_REMOVEDIR removes only an empty folder, and this call needs the
    // folder's descriptor still open.
    if (!copied && out >= 0)
        ::unlinkat(folder, name.c_str(), 0);
    if (folder >= 0)
        ::close(folder);
    if (!copied)
        ::unlinkat(temporary, folderName.c_str(), AT_REMOVEDIR);
    ::close(temporary);
    if (!copied)
        return std::nullopt;
    return copiesFolder() + "/" + folderName + "/" + name;
}

void ZPLocalArchive::removePrivateCopy(const std::string& copyPath)
{
    // Removed from the root's open folder: the copy's name says which folder, never where it is.
    if (auto folder = copyFolderOf(copyPath))
        FileSystem::removeAll(DeviceRoot::location(std::string(DeviceRoot::kTemporary) + "/" + FileSystem::lastPathComponent(*folder)));
}

ZPLocalArchive::Control ZPLocalArchive::controlOfArchiveAtPath(const std::string& path)
{
    Control control;
    if (!isArchivePath(path)) {
        control.error = "The file is not a Debian archive";
        return control;
    }
    // O_CLOEXEC keeps both ends out of programs started elsewhere in the process; a stray copy of
    // the write end would hold back the end of the output. The child's stdout, made by dup2, does
    // not carry that flag.
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        control.error = std::string("Cannot read the archive: ") + std::strerror(errno);
        return control;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The program of the host with a plain environment: messages in English, no pager.
    std::vector<std::string> environment { "LC_ALL=C", "PATH=/usr/bin:/bin:/usr/sbin:/sbin" };
    std::vector<char*> environmentPointers;
    for (auto& entry : environment)
        environmentPointers.push_back(entry.data());
    environmentPointers.push_back(nullptr);
    // The path begins with "/", as isArchivePath checked, so dpkg-deb cannot take it for an
    // option.
    std::string program = "dpkg-deb", info = "--info", member = "control", file = path;
    char* arguments[] = { program.data(), info.data(), file.data(), member.data(), nullptr };
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "dpkg-deb", &actions, nullptr, arguments, environmentPointers.data());
    // The parent's own write end must be closed as well, or read would never see the end of the
    // output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    if (spawned != 0) {
        ::close(pipeEnds[0]);
        control.error = std::string("Cannot run dpkg-deb: ") + std::strerror(spawned);
        return control;
    }

    std::string output;
    bool tooLarge = false;
    bool timedOut = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeoutSeconds);
    char buffer[16384];
    for (;;) {
        // The time left is worked out again in each round, so slow output cannot stretch the
        // limit: data after 15 seconds leaves poll 5000 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd poller { pipeEnds[0], POLLIN, 0 };
        const int ready = ::poll(&poller, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            timedOut = ready == 0;
            break;
        }
        const ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        output.append(buffer, static_cast<std::size_t>(got));
        if (output.size() > kMaximumControlSize) {
            tooLarge = true;
            break;
        }
    }
    ::close(pipeEnds[0]);
    // The child may still be running after either limit; it is killed so that waitpid below does
    // not wait for it to finish by itself.
    if (timedOut || tooLarge)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }

    // The two limits are tested before the exit status because a killed child would fail that test
    // too and get the general message.
    if (timedOut)
        control.error = "Reading the archive took too long";
    else if (tooLarge)
        control.error = "The archive's control data is too large";
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        control.error = "dpkg-deb could not read the archive";
    else
        control.text = std::move(output);
    return control;
}

} // namespace tessaline
