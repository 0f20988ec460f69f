#include "engine/refresh/ZPIndexWriter.h"

#include "database/compatibility/TweakCompatibilityManager.h"
#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSource.h"
#include "database/packages/ZPPackageRecords.h"
#include "debian/VersionCompare.h"
#include "engine/apt/ZPAPTManager.h"
#include "platform/Dispatch.h"
#include "platform/store/ObjectStore.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

namespace tessaline {

namespace {

Value versionsValue(const std::vector<ZPRPackageVersion>& versions)
{
    Value::Array array;
    array.reserve(versions.size());
    for (const auto& version : versions)
        array.emplace_back(version.toDictionary());
    return Value(std::move(array));
}

// Removes the entries of one source; true when any was removed.
bool stripVersionsOfSource(std::vector<ZPRPackageVersion>& versions, const std::string& location)
{
    const auto before = versions.size();
    std::erase_if(versions, [&](const ZPRPackageVersion& version) { return version.source.value_or("") == location; });
    return versions.size() != before;
}

} // namespace

ZPIndexWriter::ZPIndexWriter(std::shared_ptr<ObjectStore> store, Settings settings, std::shared_ptr<refresh::DecodedIndex> decoded,
    std::set<std::string> previousIdentifiers)
    : m_store(std::move(store))
    , m_settings(std::move(settings))
    , m_decoded(std::move(decoded))
    , m_previousIdentifiers(std::move(previousIdentifiers))
{
}

ZPIndexWriter::Result ZPIndexWriter::write()
{
    Result result;
    bool decodingFailed = false, indexNotStored = false, sourceRemoved = false;
    auto failure = m_store->writeGivingWay([&](WriteTransaction& transaction) {
        m_stanzas = 0;
        m_ownedHere = 0;
        m_recordSeconds = 0;
        m_waitingForStanzas = 0;
        m_seen.clear();
        m_ownedBefore.clear();
        m_storedAtStart.reset();
        if (!sourceStillListed()) {
            sourceRemoved = true;
            transaction.cancel();
            return;
        }
        // Parsed only once the writer is granted: sources waiting for it hold no stanzas.
        refresh::IndexReader index(m_decoded, m_settings.preparation);
        readStoredAtStart();
        // What this source owned is read while the stanzas go in, on a thread of its own: its
        // reading connection sees the store as the last commit left it, which is as this write
        // found it. It reads every record, which cost each of thirty sources as much as
        // writing its own. Waited for on every way out of this attempt.
        auto ownedBefore = std::async(std::launch::async, [store = m_store, location = m_settings.location] { return ownedBy(*store, location); });
        const bool wroteAll = writeStanzas(transaction, index);
        m_parseWaitingForText = index.secondsWaitingForText();
        m_parseWaitingForWriter = index.secondsWaitingForWriter();
        if (!wroteAll)
            return;
        m_ownedBefore = ownedBefore.get();
        // An index that turns out not to decode leaves the store as it was.
        if (index.decodingFailed()) {
            decodingFailed = true;
            transaction.cancel();
            return;
        }
        std::size_t total = ownedAfterwards();
        if (!withdrawUnlisted(transaction, total))
            return;
        recordSource(transaction, total);
        // After the last chance to give way: a refresh stopped from here on is redone in full,
        // as no raw copy claims it.
        if (!placeIndex()) {
            indexNotStored = true;
            transaction.cancel();
            return;
        }
        ZPAPTManager::recordFetchForSource(m_settings.location, 1);
        if (m_settings.beforeCommit)
            m_settings.beforeCommit();
    });
    releaseIdentifiers();
    result.stanzas = m_stanzas;
    result.recordSeconds = m_recordSeconds;
    result.writerWaitingForStanzas = m_waitingForStanzas;
    result.parseWaitingForText = m_parseWaitingForText;
    result.parseWaitingForWriter = m_parseWaitingForWriter;
    if (decodingFailed)
        result.outcome = Outcome::DecodingFailed;
    else if (sourceRemoved)
        result.outcome = Outcome::SourceRemoved;
    else if (indexNotStored)
        result.outcome = Outcome::IndexNotStored;
    else if (failure) {
        result.outcome = Outcome::Failed;
        result.error = std::move(failure);
    } else
        result.outcome = Outcome::Committed;
    return result;
}

// The identifiers of a large index are tens of thousands of texts and nodes, whose freeing took
// the refresh's end a hundredth of a second or more after its commit: they are freed on a
// thread of their own while the refresh reports its end. A small index's few are freed with the
// writer, and a batch of small sources hands nothing over.
void ZPIndexWriter::releaseIdentifiers()
{
    constexpr std::size_t kFreedApart = 16384;
    if (m_seen.size() < kFreedApart)
        return;
    struct Identifiers {
        std::unordered_map<std::string, bool> seen;
        std::unordered_set<std::string> ownedBefore;
        std::optional<std::unordered_set<std::string>> storedAtStart;
        std::set<std::string> previous;
    };
    auto identifiers = std::make_shared<Identifiers>(
        Identifiers { std::move(m_seen), std::move(m_ownedBefore), std::move(m_storedAtStart), std::move(m_previousIdentifiers) });
    m_seen = {};
    m_ownedBefore = {};
    m_storedAtStart.reset();
    m_previousIdentifiers = {};
    Dispatch::global(DispatchPriority::Background).async([identifiers = std::move(identifiers)]() mutable { identifiers.reset(); });
}

// A source removed while it was being fetched gets neither records nor an index in apt's lists:
// its removal, which drops the records first, has already run or runs next.
bool ZPIndexWriter::sourceStillListed()
{
    return bool(m_store->objectForPrimaryKey(ZPRSource::className(), Value(m_settings.location)));
}

// What a source owns before the parse, read once: afterwards its records are known from the
// parse itself, so neither the records it no longer lists nor its total need another look
// through every record.
std::unordered_set<std::string> ZPIndexWriter::ownedBy(const ObjectStore& store, const std::string& location)
{
    std::unordered_set<std::string> owned;
    for (const auto& value : store.objects<ZPRPackage>("sourceLocation = %@", { Value(location) }).values("identifier"))
        if (const auto* identifier = value.string())
            owned.insert(*identifier);
    return owned;
}

void ZPIndexWriter::readStoredAtStart()
{
    m_seen.reserve(1024);
    // Nothing but this write changes the store until it commits. Read from the key's index, a
    // few thousand identifiers cost less than as many lookups.
    constexpr std::size_t kIdentifiersReadAtStart = 8192;
    if (auto stored = m_store->primaryKeysUpTo(ZPRPackage::className(), kIdentifiersReadAtStart))
        m_storedAtStart.emplace(std::make_move_iterator(stored->begin()), std::make_move_iterator(stored->end()));
}

bool ZPIndexWriter::writeStanzas(WriteTransaction& transaction, refresh::IndexReader& index)
{
    refresh::IndexReader::Batch batch;
    using Wait = decltype(index.stanzas)::Wait;
    // The write is watched for a waiting user's write even while it waits for stanzas.
    for (;;) {
        const auto waitStarted = std::chrono::steady_clock::now();
        const Wait popped = index.stanzas.popFor(batch, std::chrono::milliseconds(5));
        m_waitingForStanzas += std::chrono::duration<double>(std::chrono::steady_clock::now() - waitStarted).count();
        if (popped == Wait::Closed)
            return true;
        if (popped == Wait::TimedOut) {
            if (transaction.shouldGiveWay())
                return false;
            continue;
        }
        for (auto& stanza : batch) {
            writeStanza(transaction, stanza);
            if (transaction.shouldGiveWay())
                return false;
        }
        index.giveBack(std::move(batch));
    }
}

// What the parse allocated for the stanza is left in it, to be freed on the parse's thread.
void ZPIndexWriter::writeStanza(WriteTransaction& transaction, refresh::PreparedStanza& stanza)
{
    const std::string& location = m_settings.location;
    if (stanza.record.identifier.empty())
        return;
    ++m_stanzas;
    const auto [seen, firstOfThisParse] = m_seen.emplace(stanza.record.identifier, false);
    // The map's key stands for the record's identifier, whose record the write below takes apart.
    const std::string& identifier = seen->first;
    bool& ownedHere = seen->second;
    const std::optional<std::string>& version = stanza.version;
    auto entry = ZPRPackageVersion::packageVersionWithSourceLocation(location, stanza.fileName, version);

    const bool surelyNew = firstOfThisParse && m_storedAtStart && !m_storedAtStart->count(identifier);
    auto existing = surelyNew ? std::nullopt : m_store->objectForPrimaryKey<ZPRPackage>(Value(identifier));
    std::vector<ZPRPackageVersion> versions = existing ? existing->availableVersions : std::vector<ZPRPackageVersion> {};
    // This source's entries are rebuilt from its index on every full parse.
    if (firstOfThisParse)
        stripVersionsOfSource(versions, location);
    if (entry && std::none_of(versions.begin(), versions.end(), [&](const ZPRPackageVersion& v) {
            return v.version == entry->version && v.source == entry->source;
        }))
        versions.push_back(std::move(*entry));

    // A newer record of another source (or of this one) stays; this stanza is one of its versions.
    const std::string stanzaVersion = version ? *version : std::string();
    if (existing && VersionCompare::isGreaterThan(existing->version.value_or(""), stanzaVersion)) {
        if (existing->sourceLocation.value_or("") == location && !ownedHere) {
            ownedHere = true;
            ++m_ownedHere;
        }
        if (!(versions == existing->availableVersions))
            transaction.update(ZPRPackage::className(), Value(identifier), { { "availableVersions", versionsValue(versions) } });
        return;
    }

    // The refresh's own values go into the same single write as the stanza's.
    const bool hadRecord = existing.has_value();
    const bool advances = !hadRecord || !existing->updatedDate || VersionCompare::isLessThan(existing->version.value_or(""), stanzaVersion);
    const auto recordStarted = std::chrono::steady_clock::now();
    const bool showIncompatible = m_settings.preparation.showIncompatible;
    const bool written = ZPPackageRecords::addOrUpdatePackageWithDescriptor(transaction, std::move(stanza.record), showIncompatible, location,
        false, std::move(existing), [&](ZPRPackage& package) {
            package.sourceLocation = location;
            package.hasNewVersion = hadRecord;
            // Judged by the list as it is now: one that arrived while this index was being read
            // must not be missed between its own pass and this write.
            package.tweakCompatibleStatus = TweakCompatibilityManager::compatibilityForBundleShared(identifier, stanzaVersion);
            package.availableVersions = std::move(versions);
            if (!hadRecord) {
                package.initialDate = m_settings.date;
                package.initialDateStr = m_settings.dateString;
            }
            if (advances) {
                package.updatedDate = m_settings.date;
                package.updatedDateStr = m_settings.dateString;
            }
        });
    m_recordSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - recordStarted).count();
    // An incompatible package is refused and keeps its old values.
    if (written && !ownedHere) {
        ownedHere = true;
        ++m_ownedHere;
    }
    // What this thread allocated for the record is freed here, where freeing it takes no other
    // thread's lock; the parse's own texts go back with the batch.
    ZPRPackage& spent = stanza.record.fields;
    if (hadRecord) {
        spent = ZPRPackage();
        return;
    }
    std::string().swap(spent.identifier);
    spent.sourceLocation.reset();
    spent.initialDateStr.reset();
    spent.updatedDateStr.reset();
    std::vector<ZPRPackageVersion>().swap(spent.availableVersions);
}

// Owned afterwards: every package whose stanza went in or was kept as the newer record here, and
// those listed but left alone that were owned before (the installed ones kept by
// withdrawUnlisted are added there).
std::size_t ZPIndexWriter::ownedAfterwards() const
{
    // Counted as they were written; of those owned before, only the ones not owned here are looked at.
    std::size_t total = m_ownedHere;
    for (const auto& identifier : m_ownedBefore)
        if (const auto seen = m_seen.find(identifier); seen != m_seen.end() && !seen->second)
            ++total;
    return total;
}

// Packages this source owned that its index no longer lists, and packages of other owners that
// it listed before: this source's versions go; a package another source still offers passes to
// that source; one nobody offers and that is not installed goes. False when the write gives way.
bool ZPIndexWriter::withdrawUnlisted(WriteTransaction& transaction, std::size_t& total)
{
    const std::string& location = m_settings.location;
    std::set<std::string> candidates;
    for (const auto& identifier : m_previousIdentifiers)
        if (!m_seen.count(identifier))
            candidates.insert(identifier);
    for (const auto& identifier : m_ownedBefore)
        if (!m_seen.count(identifier))
            candidates.insert(identifier);

    for (const auto& identifier : candidates) {
        if (transaction.shouldGiveWay())
            return false;
        auto package = m_store->objectForPrimaryKey<ZPRPackage>(Value(identifier));
        if (!package)
            continue;
        auto versions = package->availableVersions;
        const bool stripped = stripVersionsOfSource(versions, location);
        const bool ownedHere = package->sourceLocation.value_or("") == location;
        if (!ownedHere) {
            if (stripped)
                transaction.update(ZPRPackage::className(), Value(identifier), { { "availableVersions", versionsValue(versions) } });
            continue;
        }
        if (!versions.empty()) {
            auto best = std::max_element(versions.begin(), versions.end(), [](const ZPRPackageVersion& a, const ZPRPackageVersion& b) {
                return VersionCompare::isLessThan(a.version.value_or(""), b.version.value_or(""));
            });
            transaction.update(ZPRPackage::className(), Value(identifier),
                { { "availableVersions", versionsValue(versions) }, { "sourceLocation", Value(best->source.value_or("")) },
                    { "location", best->fileLocation ? Value(*best->fileLocation) : Value() },
                    { "version", best->version ? Value(*best->version) : Value() } });
            continue;
        }
        if (package->isInstalled.value_or(false)) {
            ++total;
            if (stripped)
                transaction.update(ZPRPackage::className(), Value(identifier), { { "availableVersions", versionsValue(versions) } });
            continue;
        }
        transaction.remove(ZPRPackage::className(), Value(identifier));
    }
    return true;
}

void ZPIndexWriter::recordSource(WriteTransaction& transaction, std::size_t total)
{
    Dictionary values = m_settings.sourceChanges;
    values["totalPackages"] = Value(std::to_string(total));
    values["hasErrors"] = Value(false);
    values["lastrefresh"] = Value(m_settings.date);
    transaction.update(ZPRSource::className(), Value(m_settings.location), values);
}

// The index goes where apt reads it before the commit.
bool ZPIndexWriter::placeIndex() { return m_decoded->moveTo(m_settings.indexPath); }

} // namespace tessaline
