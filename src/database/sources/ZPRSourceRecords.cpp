/*
 * Reads stored sources through predicate queries and changes one setting inside a write
 * transaction, where a store that is not open is logged and returned as an error.
 */
#include "database/sources/ZPRSourceRecords.h"

#include "platform/Log.h"

namespace tessaline {

std::optional<ZPRSource> ZPRSourceRecords::sourceWithLocation(const std::string& location)
{
    return ZPRSource::objectsWhere("location = %@", { Value(location) }).first();
}

Results<ZPRSource> ZPRSourceRecords::commercialSources()
{
    return ZPRSource::objectsWhere("hasEndpoint = 1").sorted("name", true);
}

std::optional<ZPError> ZPRSourceRecords::setSeeOriginalDepictions(const std::string& location, bool on)
{
    auto store = ObjectStore::defaultStore();
    if (!store) {
        ZPLog("The database is not open");
        return makeStoreError(ObjectStoreError::WriteFailed, "The database is not open");
    }
    return store->write([&](WriteTransaction& transaction) {
        // The location is the primary key. When no record has it, the transaction changes nothing
        // and the result of write is returned as usual.
        if (store->objectForPrimaryKey<ZPRSource>(Value(location)))
            transaction.update(ZPRSource::className(), Value(location), { { "seeOriginalDepictions", Value(on) } });
    });
}

} // namespace tessaline
