#pragma once
// The package record the list screens' tests store and show.

#include "database/model/ZPRPackage.h"

#include <string>

namespace tessaline::test {

// A compatible package at version 1.0, described as "The <name> package.".
inline ZPRPackage makePackage(const std::string& identifier, const std::string& name, const std::string& maintainer = "Ann Maker")
{
    ZPRPackage package;
    package.identifier = identifier;
    package.name = name;
    package.version = "1.0";
    package.maintainer = maintainer;
    package.Description = "The " + name + " package.";
    package.tweakCompatibleStatus = 2;
    return package;
}

} // namespace tessaline::test
