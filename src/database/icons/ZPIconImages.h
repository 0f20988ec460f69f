#pragma once
// Icons made for the rows that show them, never on the main thread. A load runs the icon
// look-up (the provider's answer: a cached download, a resource, a placeholder) on a background
// queue; every image the look-up decodes there is scaled once to the pixel size the row shows
// and kept in a memory cache bounded by bytes, so scrolling back to a row costs no decode. The
// result comes back on the main thread, unless the place it was meant for has asked for
// another icon meanwhile (a row reused for another package): that result is dropped.

#include "platform/image/Image.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tessaline {

class ZPIconImages {
public:
    // The size an icon is shown at, in pixels (points times the screen's scale).
    struct PixelSize {
        int width = 0;
        int height = 0;
        bool operator==(const PixelSize&) const = default;
    };

    // One place icons are shown in. Each request takes a new ticket; a result is delivered only
    // while its ticket is still the newest. Copies share the count.
    class Slot {
    public:
        Slot() : m_generation(std::make_shared<std::atomic<std::uint64_t>>(0)) { }
        std::uint64_t nextTicket() { return ++*m_generation; }
        bool isCurrent(std::uint64_t ticket) const { return m_generation->load() == ticket; }

    private:
        std::shared_ptr<std::atomic<std::uint64_t>> m_generation;
    };

    using LookUp = std::function<Image()>;
    using Delivery = std::function<void(const Image&)>;

    static constexpr std::size_t kDefaultMemoryLimit = std::size_t(32) << 20;
    // Decodes run on at most this many background threads at once.
    static constexpr int kDecodingThreads = 2;

    ZPIconImages() = delete;

    // What the request answered last at that size, when the memory cache still holds it (main
    // thread, no decode): a row shown again gets its icon at once.
    static std::optional<Image> lastAnswer(const std::string& request, PixelSize size);
    // Runs `lookUp` on the background queue with its decodes made at `size`, then `done` on the
    // main thread with the answer, if `ticket` is still the slot's newest by then. Requests
    // still waiting when their slot moves on are skipped without a look-up; the newest requests
    // are served first (the rows in view now).
    static void load(std::string request, PixelSize size, LookUp lookUp, const Slot& slot, std::uint64_t ticket, Delivery done);

    // For look-ups: the image of a file, within the limits. During a load it is made at the
    // load's size through the memory cache (`origin` names it there); otherwise at full size.
    static std::optional<Image> imageOfFile(const std::string& path, const std::string& origin, const ImageLimits& limits);
    // Drops what was made from a file that has changed or gone.
    static void forgetOrigin(const std::string& origin);

    static void setMemoryLimit(std::size_t bytes);
    static std::size_t memoryInUse();
    static std::size_t cachedImageCount();
    // Empties the memory cache and the record of last answers.
    static void removeAll();
    // How many files look-ups decoded (rather than found in the memory cache) since the start.
    static std::uint64_t decodeCount();
    // Loads whose look-up has not ended yet, and answers not yet handed to the main thread.
    static std::size_t pendingLookUps();
    static std::size_t pendingDeliveries();
    // Tests: while held, look-ups wait before they start (the main thread carries on).
    static void holdLookUpsForTesting(bool held);
};

} // namespace tessaline
