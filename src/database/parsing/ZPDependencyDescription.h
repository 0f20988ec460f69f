#pragma once
// One parsed dependency: the package it names, the version and operation it asks for and the
// repository it should come from. A plain value; the factory stores its arguments unchanged.

#include <string>

namespace tessaline {

struct ZPDependencyDescription {
    std::string identifier;
    std::string version;
    std::string operation;
    std::string repoURLString;

    static ZPDependencyDescription dependencyDescriptionWithIdentifier(std::string identifier, std::string version,
        std::string operation, std::string repoURLString)
    {
        return {std::move(identifier), std::move(version), std::move(operation), std::move(repoURLString)};
    }
    bool operator==(const ZPDependencyDescription&) const = default;
};

} // namespace tessaline
