/*
 * Three required properties and an empty primary key name. Nothing here lower-cases or trims a
 * name, so code that stores one must do that first.
 */
#pragma once
// A package author (names are stored lower-cased) and whether the user follows them.

#include "database/model/ObjectClass.h"

#include <cstdint>
#include <string>

namespace tessaline {

class ZPRDeveloper : public ObjectClass<ZPRDeveloper> {
public:
    std::string name;
    bool isFollowed = false;
    std::int32_t packagesCount = 0;

    static const char* className() { return "ZPRDeveloper"; }
    static const ClassSchema& schema()
    {
        static const ClassSchema schema = ObjectCoding::schemaOf<ZPRDeveloper>(className(), "");
        return schema;
    }
    // Self is deduced so one listing serves const objects when writing and mutable ones when
    // reading.
    template<typename Self, typename Visitor> static void visitProperties(Self& self, Visitor&& visit)
    {
        visit("name", self.name);
        visit("isFollowed", self.isFollowed);
        visit("packagesCount", self.packagesCount);
    }
};

} // namespace tessaline
