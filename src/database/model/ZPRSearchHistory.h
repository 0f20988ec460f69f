#pragma once
// One past search of the package list, with the moment it was made.

#include "database/model/ObjectClass.h"

#include <string>

namespace tessaline {

class ZPRSearchHistory : public ObjectClass<ZPRSearchHistory> {
public:
    Date date;
    std::string search;

    static const char* className() { return "ZPRSearchHistory"; }
    static const ClassSchema& schema()
    {
        static const ClassSchema schema = ObjectCoding::schemaOf<ZPRSearchHistory>(className(), "");
        return schema;
    }
    template<typename Self, typename Visitor> static void visitProperties(Self& self, Visitor&& visit)
    {
        visit("date", self.date);
        visit("search", self.search);
    }
};

} // namespace tessaline
