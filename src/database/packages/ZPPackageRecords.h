#pragma once
// Package records from control stanzas, and the synchronisation of those records with the
// device's dpkg database (the status file and the per-package file lists).
//
// addOrUpdatePackageWithDescriptor writes inside the caller's write transaction; the status
// synchronisation opens its own single write transaction so observers see one change.

#include "platform/FileSystem.h"
#include "database/model/ZPRPackage.h"
#include "platform/Value.h"
#include "platform/store/ObjectStore.h"

#include <functional>
#include <optional>
#include <string>

namespace tessaline {

class ZPStanzaView;

class ZPPackageRecords {
public:
    static constexpr const char* kDpkgSourceLocation = "DPKG";

    // Adds or updates the record of one stanza. `store` is the store `transaction` belongs to
    // (its reads see the transaction's own writes). `deviceVersion` is the system version the
    // firmware range is judged against (ZPPlatform::firmwareVersion() when nothing is given).
    static void addOrUpdatePackageWithDescriptor(ObjectStore& store, WriteTransaction& transaction, const Dictionary& stanza,
        bool includeIncompatible, const std::string& sourceLocation, bool isForStatusFile,
        const std::optional<std::string>& deviceVersion = std::nullopt);

    // The same for a caller that has already read the stored record (`existing`, nullopt when
    // there is none) inside this transaction: the record is not read again, and `finish` may
    // change the record before its one write. A stanza older than the record (outside a status
    // synchronisation) or one refused as incompatible writes nothing: false.
    static bool addOrUpdatePackageWithDescriptor(WriteTransaction& transaction, const Dictionary& stanza, bool includeIncompatible,
        const std::string& sourceLocation, bool isForStatusFile, const std::string& deviceVersion, std::optional<ZPRPackage> existing,
        const std::function<void(ZPRPackage&)>& finish);

    // What a stanza alone determines of its record, worked out without the store (so on any
    // thread), for the overload below that writes it.
    struct StanzaRecord {
        std::string identifier; // empty: the stanza names no package
        std::string version;
        bool incompatible = false;
        bool essential = false;
        ZPRPackage fields; // the properties the stanza sets
    };
    static StanzaRecord recordOfStanza(const Dictionary& stanza, bool includeIncompatible, const std::string& sourceLocation,
        const std::string& deviceVersion);
    // The same record from a stanza read as views (a refresh's parse), without its dictionary.
    static StanzaRecord recordOfStanza(const ZPStanzaView& stanza, bool includeIncompatible, const std::string& sourceLocation,
        const std::string& deviceVersion);
    // Once the record is written, `record.fields` holds what was written (and what the stored
    // record held), for the caller to free where it chooses.
    static bool addOrUpdatePackageWithDescriptor(WriteTransaction& transaction, StanzaRecord&& record, bool includeIncompatible,
        const std::string& sourceLocation, bool isForStatusFile, std::optional<ZPRPackage> existing,
        const std::function<void(ZPRPackage&)>& finish);

    // Reads the device root's status file and file lists in the background (default-priority
    // queue) and brings the default store's records into line; `completion` runs after the
    // transaction on that queue, or at once on the caller's thread when there is no status file.
    static void checkStatusFileWithCompletion(std::function<void()> completion);
    // The date of the refresh under way, which dates installs whose file list has none; the
    // sources manager installs itself here (no provider or no date: now).
    static void setRefreshDateProvider(std::function<std::optional<Date>()> provider);
    static void checkStatusFile() { checkStatusFileWithCompletion(nullptr); }

    // The synchronisation itself, on the calling thread, against `store`, with the status file
    // and file-list folder where they are (in the device root, or host paths). False when the status file does not exist, or
    // when it goes past DpkgStatusLimits (then it is not read, the refusal is logged and shown
    // and the records stay as they were).
    static bool synchroniseWithStatusFile(ObjectStore& store, const FileSystem::Location& statusPath, const FileSystem::Location& infoFolder,
        std::optional<Date> refreshDate = std::nullopt);

    // Runs (on the main thread, 1.0 s after a synchronisation) to rebuild the category cache;
    // the packages manager installs itself here.
    static void setCategoriesRebuildHandler(std::function<void()> handler);

    // Whether the device can install the archive of an index stanza: its "Architecture" is the
    // device's or "all" (a stanza without one counts as the device's). A repository may list
    // one version once per architecture; only the device's stanza may give the record its
    // version entry, location and size, or apt would be pointed at an archive it never installs.
    static bool isStanzaForArchitecture(const Dictionary& stanza, const std::string& architecture);
    static bool isStanzaForArchitecture(const ZPStanzaView& stanza, const std::string& architecture);

    // The pseudo-package test shared by both directions of the synchronisation.
    static bool isPseudoPackageIdentifier(const std::string& identifier);
    static bool isInstalledStatus(const std::string& status);
    // dpkg's state word of a "Status" value, its last word ("install ok half-configured" gives
    // "half-configured").
    static std::string dpkgStateOfStatus(const std::string& status);
};

} // namespace tessaline
