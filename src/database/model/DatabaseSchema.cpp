/*
 * Collects the schemas of the five object classes into one list, built on the first call and
 * returned by reference afterwards; a class absent here is absent from the database schema.
 */
#include "database/model/DatabaseSchema.h"

#include "database/model/ZPRDeveloper.h"
#include "database/model/ZPRPackage.h"
#include "database/model/ZPRPackageVersion.h"
#include "database/model/ZPRSearchHistory.h"
#include "database/model/ZPRSource.h"

namespace tessaline {

const Schema& databaseSchema()
{
    static const Schema schema {
        ZPRSource::schema(),
        ZPRPackage::schema(),
        ZPRPackageVersion::schema(),
        ZPRDeveloper::schema(),
        ZPRSearchHistory::schema(),
    };
    return schema;
}

} // namespace tessaline
