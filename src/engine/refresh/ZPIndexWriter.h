#pragma once
// Writes one source's index into the store in one write transaction: every stanza becomes its
// package record (or a version entry beside a newer record), the packages the source no longer
// lists lose its versions, its record is updated, and the decoded index goes where apt reads it
// just before the commit. Given way to a user's write, the whole write starts over, so readers
// only ever see all of it.

#include "engine/refresh/ZPIndexDecodePipeline.h"
#include "platform/Value.h"
#include "platform/ZPError.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tessaline {

class ObjectStore;
class WriteTransaction;

class ZPIndexWriter {
public:
    struct Settings {
        std::string location;        // the source
        std::string indexPath;       // where apt reads the index
        Date date;                   // the refresh's date, for new and advanced records
        std::string dateString;
        refresh::StanzaPreparation preparation;
        // Values of the source's record written with its packages (what its Release file told).
        Dictionary sourceChanges;
        // Runs after the last write, before the commit (a test stops the process there).
        std::function<void()> beforeCommit;
    };
    enum class Outcome {
        Committed,
        DecodingFailed, // the index turned out not to decode: the store is as it was
        SourceRemoved,  // the source went while it was fetched: nothing was written
        IndexNotStored, // the index could not be put in place: nothing was written
        Failed,         // the store failed (error)
    };
    struct Result {
        Outcome outcome = Outcome::Failed;
        std::optional<ZPError> error;
        std::size_t stanzas = 0;
        double recordSeconds = 0; // spent in the store's add-or-update of a package record
        // Where the stages of the last attempt waited for each other: the writer for stanzas,
        // the parse for decoded text and for the writer.
        double writerWaitingForStanzas = 0, parseWaitingForText = 0, parseWaitingForWriter = 0;
    };

    // `previousIdentifiers`: what the previous index listed; their versions from this source go
    // when this index no longer lists them.
    ZPIndexWriter(std::shared_ptr<ObjectStore> store, Settings settings, std::shared_ptr<refresh::DecodedIndex> decoded,
        std::set<std::string> previousIdentifiers);

    Result write();

private:
    // The steps of one attempt, in order.
    bool sourceStillListed();
    void readStoredAtStart();
    static std::unordered_set<std::string> ownedBy(const ObjectStore& store, const std::string& location);
    // Returns false when the write gives way.
    bool writeStanzas(WriteTransaction& transaction, refresh::IndexReader& index);
    void writeStanza(WriteTransaction& transaction, refresh::PreparedStanza& stanza);
    bool withdrawUnlisted(WriteTransaction& transaction, std::size_t& total);
    std::size_t ownedAfterwards() const;
    void recordSource(WriteTransaction& transaction, std::size_t total);
    bool placeIndex();
    // Once written: what the attempt learnt of the identifiers goes, away from the caller's thread.
    void releaseIdentifiers();

    std::shared_ptr<ObjectStore> m_store;
    Settings m_settings;
    std::shared_ptr<refresh::DecodedIndex> m_decoded;
    std::set<std::string> m_previousIdentifiers;

    // Of the current attempt.
    std::size_t m_stanzas = 0;
    double m_recordSeconds = 0;
    double m_waitingForStanzas = 0, m_parseWaitingForText = 0, m_parseWaitingForWriter = 0;
    // Every identifier of the index, and whether this source owns its record afterwards.
    std::unordered_map<std::string, bool> m_seen;
    std::size_t m_ownedHere = 0; // of m_seen, those owned afterwards
    // What this source owned before the parse.
    std::unordered_set<std::string> m_ownedBefore;
    // Every identifier the store held at the attempt's start, when they were few enough to read
    // (a first refresh finds none, or only the packages dpkg installed): an identifier outside
    // them that is new to this parse has no record to look for. Unset: each one is looked for.
    std::optional<std::unordered_set<std::string>> m_storedAtStart;
};

} // namespace tessaline
