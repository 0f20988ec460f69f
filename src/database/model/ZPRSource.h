/*
 * Describes one source as a plain value whose members, apart from the location, are all optional,
 * so "not known" stays distinct from an empty text or false. The class name, the schema and the
 * property visitor present that value to generic object code, which needs no knowledge of the
 * single members. A new source starts with a few members set and the rest absent.
 */
#pragma once
// One APT repository the user added, keyed by its location (a URL ending in "/").

#include "database/model/ObjectClass.h"

#include <optional>
#include <string>

namespace tessaline {

// Posted when a source's record or packages changed; the object is the location (std::string).
inline constexpr const char* ZPRSourceUpdatedNotification = "ZPRSourceUpdatedNotification";

class ZPRSource : public ObjectClass<ZPRSource> {
public:
    // The text carries no zone offset, so texts written under different time zones, or across a
    // clock change, may not sort in the order of their moments.
    std::optional<std::string> addingDate; // "yyyy-MM-dd HH:mm:ss", local time
    std::optional<std::string> category;
    std::optional<std::string> contact;
    std::optional<std::string> Description;
    std::optional<std::string> donateLink;
    std::optional<std::string> endpoint;
    // Absent in a new source, as are the other flags except isUsingInfoJson, which starts as
    // false; read them with a default.
    std::optional<bool> hasEndpoint;
    std::optional<bool> hasErrors;
    std::optional<std::string> iconURL;
    std::optional<bool> isTrusted;
    std::optional<bool> isUnsafe;
    std::optional<bool> isUsingInfoJson;
    std::optional<Date> lastrefresh;
    std::string location;
    std::optional<std::string> maintainer;
    std::optional<std::string> name;
    std::optional<std::string> regenDate;
    std::optional<std::string> url;
    std::optional<bool> seeOriginalDepictions;
    std::optional<std::string> subcategory;
    // Kept as text, not a number: a new source holds a single blank here, so check before
    // converting it.
    std::optional<std::string> totalPackages;
    std::optional<std::string> twitterLink;
    std::optional<bool> waitingLogin;

    static const char* className() { return "ZPRSource"; }
    static const ClassSchema& schema();
    // Self is deduced, so a const source gives the visitor read-only members and a mutable one
    // lets it assign or move them. A member left out here is invisible to code that walks the
    // record this way.
    template<typename Self, typename Visitor> static void visitProperties(Self& self, Visitor&& visit)
    {
        visit("addingDate", self.addingDate);
        visit("category", self.category);
        visit("contact", self.contact);
        visit("Description", self.Description);
        visit("donateLink", self.donateLink);
        visit("endpoint", self.endpoint);
        visit("hasEndpoint", self.hasEndpoint);
        visit("hasErrors", self.hasErrors);
        visit("iconURL", self.iconURL);
        visit("isTrusted", self.isTrusted);
        visit("isUnsafe", self.isUnsafe);
        visit("isUsingInfoJson", self.isUsingInfoJson);
        visit("lastrefresh", self.lastrefresh);
        visit("location", self.location);
        visit("maintainer", self.maintainer);
        visit("name", self.name);
        visit("regenDate", self.regenDate);
        visit("url", self.url);
        visit("seeOriginalDepictions", self.seeOriginalDepictions);
        visit("subcategory", self.subcategory);
        visit("totalPackages", self.totalPackages);
        visit("twitterLink", self.twitterLink);
        visit("waitingLogin", self.waitingLogin);
    }

    // A new, unstored source: the location is also its name until the first refresh names it.
    static ZPRSource newSourceWithLocation(const std::string& location);
};

} // namespace tessaline
