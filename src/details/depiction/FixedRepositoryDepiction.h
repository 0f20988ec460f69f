#pragma once
// The HTML depiction pages of five long-standing repositories, read for the name, description,
// price, release notes and screenshots they show. Those repositories publish no native
// depiction, so their own web pages are scraped: each has its fixed page shape (and some link
// secondary pages for the changelog or the screenshots). Pages are hostile input like any other
// repository bytes: they are size-limited, read with a recovering parser, and every element
// that is missing only leaves its key out.

#include "platform/Value.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tessaline {

enum class FixedRepository { BigBoss, Kelbrin, Packix, Morvel };

// Where the five repositories and their web pages live. Tests point the page origins at a
// loopback server.
struct FixedRepositoryConfiguration {
    std::string bigBossSource;
    std::string kelbrinSource;
    std::string modMyiSource;
    std::string packixSource;
    std::string morvelSource;
    // The store's information pages, read for Kelbrin and ModMyi packages ("/info/<id>/").
    std::string storeOrigin;
    // Packix's web pages and the origin of its screenshot sources.
    std::string packixOrigin;
    // How BigBoss page titles spell the site between the package name and the site name.
    std::string bigBossTitleDomain;

    static FixedRepositoryConfiguration defaults();
};

const FixedRepositoryConfiguration& fixedRepositoryConfiguration();
void setFixedRepositoryConfiguration(FixedRepositoryConfiguration configuration);

// The reader for a source location (exact match); ModMyi uses the Kelbrin reader.
std::optional<FixedRepository> fixedRepositoryForSource(const std::string& sourceLocation);
// The page to read for a package ("sourceLocation", "identifier", "website"); none when the
// package is not of the five repositories or has no usable address.
std::optional<std::string> fixedRepositoryPageURL(const Dictionary& package);

inline constexpr std::int64_t kFixedRepositoryPageMaximumBytes = std::int64_t(2) << 20;
// A page with more elements of one kind than this is read only up to this many.
inline constexpr std::size_t kFixedRepositoryMaximumElements = 2000;
inline constexpr std::size_t kFixedRepositoryMaximumScreenshots = 50;

struct FixedRepositoryDepiction {
    enum class End {
        Applied,     // `result` holds what the pages gave
        PageMissing, // the page was not found or unreadable: lay the screen out as it is
        NoData,      // nothing came back: fill the screen from the control data
    };
    End end = End::NoData;
    // "name", "description", "price", "whatsNew" (each only when found) and "screenshots"
    // (always, possibly empty).
    Dictionary result;
    // Secondary pages that failed; each asks for the control-data fill before `result` applies.
    int failedSecondaryPages = 0;
};

// Fetches and reads the package's page (and its secondary pages). The completion runs once, on
// a background queue.
void loadFixedRepositoryDepiction(const Dictionary& package, std::function<void(FixedRepositoryDepiction)> completion);

} // namespace tessaline
