// What a command that prints much costs the application: one command printing 64 MiB (lines of
// 1 KiB) through the runner (kestrov, its sandbox) into ZPAPTManager::runAsRoot, as an install's
// maintainer script would. The application keeps a bounded tail of the output and hands every
// line to the caller's block; the figures are the wall time, the bytes the block saw, the size of
// the kept output and the process's peak resident memory before and after.
#include "engine/apt/ZPAPTManager.h"
#include "engine/apt/ZPStreamingTask.h"
#include "platform/DeviceRoot.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>

namespace {

long peakKilobytes()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main()
{
    using namespace tessaline;
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "tessaline-bench-output";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "device root");
    std::filesystem::create_directories(folder / "state");
    ::setenv("TESSALINE_KESTROV", TESSALINE_KESTROV_BUILD_PATH, 1);
    // The runner's own output cap is set out of the way: this measures the application's side.
    ::setenv("TESSALINE_RUNNER_OUTPUT_LIMIT", "1073741824", 1);
    DeviceRoot::setStateFolder((folder / "state").string());
    DeviceRoot::setRoot((folder / "device root").string());
    if (auto error = DeviceRoot::seed()) {
        std::fprintf(stderr, "FAILED: the device root cannot be seeded: %s\n", error->localizedDescription.c_str());
        return 1;
    }
    ZPAPTManager::createAPTSandboxIfNeeded();
    // The runner's first start prepares the root; not measured.
    if (ZPAPTManager::runAsRoot("true").status != 0) {
        std::fprintf(stderr, "FAILED: the runner does not run\n");
        return 1;
    }

    constexpr long long kBytes = 64ll * 1024 * 1024;
    const std::string line(1023, 'o');
    const long before = peakKilobytes();
    size_t seen = 0;
    const auto start = std::chrono::steady_clock::now();
    auto result = ZPAPTManager::runAsRoot("yes '" + line + "' | head -c " + std::to_string(kBytes) + "; echo; echo done",
        [&](const std::string& chunk, const std::string&, bool finished, int) {
            if (!finished)
                seen += chunk.size() + 1;
        });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long after = peakKilobytes();
    if (result.status != 0 || seen < static_cast<size_t>(kBytes)) {
        std::fprintf(stderr, "FAILED: status %d, %zu bytes seen\n", result.status, seen);
        return 1;
    }
    std::printf("64 MiB of output (1 KiB lines) through the runner into runAsRoot:\n");
    std::printf("  wall time: %.2f s (%.0f MiB/s)\n", seconds, 64 / seconds);
    std::printf("  bytes handed to the block: %zu\n", seen);
    std::printf("  output kept: %zu bytes (bound %zu)\n", result.output.size(), ZPStreamingTask::kKeptOutputBytes);
    std::printf("  peak resident memory: %.1f MiB before, %.1f MiB after (+%.1f MiB)\n", before / 1024.0, after / 1024.0, (after - before) / 1024.0);
    std::filesystem::remove_all(folder);
    return 0;
}
