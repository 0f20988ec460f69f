#include "database/model/ZPRPackage.h"

#include <openssl/evp.h>

#include <strings.h>

namespace tessaline {

namespace {

std::string md5Hex(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr))
        return {};
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

} // namespace

const ClassSchema& ZPRPackage::schema()
{
    // Folded copies of the texts that the search screen compares without regard to case and
    // accents, beside copies of what its queries also filter and sort on (name and
    // compatibility): a search reads that narrow table alone. No secondary index: each one costs
    // more on a refresh's write than it saves a query.
    static const ClassSchema schema = ObjectCoding::schemaOf<ZPRPackage>(className(), "identifier", { "name", "maintainer" }, {},
        { "name", "tweakCompatibleStatus" });
    return schema;
}

bool ZPRPackage::isFree() const
{
    if (!price || price->empty())
        return true;
    return *price == "0" || *price == "0.00" || strcasecmp(price->c_str(), "free") == 0;
}

bool ZPRPackage::isRepairableState(const std::string& dpkgState)
{
    return dpkgState == "half-configured" || dpkgState == "unpacked" || dpkgState == "half-installed" || dpkgState == "triggers-awaited"
        || dpkgState == "triggers-pending";
}

bool ZPRPackage::needsRepair() const
{
    return isInstalled.value_or(false) && dpkgState && isRepairableState(*dpkgState);
}

std::string ZPRPackage::iconPath(const std::filesystem::path& applicationSupportFolder) const
{
    return (applicationSupportFolder / "IconCache" / (md5Hex(iconURL.value_or("")) + ".png")).string();
}

} // namespace tessaline
