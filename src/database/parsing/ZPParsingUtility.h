#pragma once
// Debian control data as the store takes it: control files of unknown encoding, stanza
// dictionaries of Packages lists, control data and the dpkg status file, the newest stanza per
// package, contact fields, relationship and dependency fields as displayed (with the firmware
// range a package declares) and the repository URLs of other package managers' source lists.
// The formats themselves are read by the classes of debian/; this is what the store makes of
// them. Class functions only; callable from any thread.

#include "platform/FileSystem.h"
#include "debian/ZPStatusFile.h"
#include "framework/data/DateFormatter.h"
#include "framework/data/StringEncoding.h"
#include "platform/Value.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

class ZPParsingUtility {
public:
    using StanzaBlock = std::function<void(Dictionary&& stanza)>;

    // The file's text in whatever encoding it has; nothing when it cannot be read.
    // `usedEncoding` receives the encoding of the last attempt.
    static std::optional<std::string> bestGuessStringForControlFileAtPath(const FileSystem::Location& path, TextEncoding* usedEncoding);

    // One dictionary per blank-line separated piece of the text, each with the whole piece
    // under "rawPackage". For small inputs (the control data of one archive).
    static std::vector<Dictionary> arrayFromPackagesFromString(std::string_view text);

    // Streams the stanzas of a Packages list or status file to `block`, one at a time.
    // A file that cannot be opened gives one empty dictionary.
    static void enumeratePackagesOfFileAtPath(const FileSystem::Location& path, const StanzaBlock& block);
    // Bounds for a file read from a place others may write (the device root's dpkg status).
    using FileBounds = ZPStatusFile::Bounds;
    // Why the file goes past its bounds, in words, or nothing when it stays within them (or
    // cannot be opened). The size is taken from the open file first, so a file too large is
    // refused without being read; the stanzas are then counted (not parsed) in one streaming
    // pass that stops at the first one past the bound.
    static std::optional<std::string> boundsViolationOfFileAtPath(const FileSystem::Location& path, const FileBounds& bounds);
    // enumeratePackagesOfFileAtPath that stops at the bounds (the file may change after it was
    // checked): false, with the reason in `violation`, when it stopped; the stanzas handed over
    // before stay handed over, none past the bound is.
    static bool enumeratePackagesOfFileAtPath(const FileSystem::Location& path, const StanzaBlock& block, const FileBounds& bounds,
        std::string* violation);
    // The same for an index that may be compressed (bzip2, gzip, xz, lzma by magic number or,
    // for lzma-alone, by the ".lzma" name; anything else is read as plain text): the decoder
    // feeds the parser directly, so the text is never held whole. On failure the error text
    // is the decompressor's and false is returned; stanzas already handed over stay handed over.
    static bool enumeratePackagesOfCompressedFileAtPath(const FileSystem::Location& path, const StanzaBlock& block, std::string* error);

    // Per "Package" (exact text), the stanza with the greatest "Version"; equal versions keep
    // the earlier stanza. Stanzas without a package name are left out.
    static std::vector<Dictionary> latestVersionsOfPackagesFromArray(const std::vector<Dictionary>& stanzas);
    static std::vector<Dictionary> arrayOfLatestFromPackagesFromString(std::string_view text);

    // "Name <address>": the name (untrimmed) and the address. Without "<" the whole field is
    // the name and `email` is left as it was.
    static void setContactFromField(std::string_view field, std::string* name, std::string* email);

    // A control field split at ",".
    static std::vector<std::string> componentsOfControlField(std::string_view field);

    // Relationship items with the characters of "><=() " removed from both ends.
    static std::set<std::string> arrayOfItemsFromControlField(const std::vector<std::string>& items);

    // Dependency items as display strings (blanks removed, "|" written " OR "), reading the
    // firmware range on the way. `deviceVersion` is the system version the package would run on;
    // unless `showsIncompatible`, a range that excludes it sets `isIncompatible`.
    static std::set<std::string> arrayOfDependenciesFromControlField(const std::vector<std::string>& items,
        bool showsIncompatible, std::string_view deviceVersion, bool* isIncompatible,
        std::optional<std::string>* minVersion, std::optional<std::string>* maxVersion);

    // Repository URLs of "deb " and "URIs: " lines (the first URI of a line, after any
    // "[options]"), each ending in "/"; words without "://" are no locations. A list that is not
    // a regular file of at most 4 MiB gives nothing.
    static std::set<std::string> sourceURLsFromSourceListAtPath(const FileSystem::Location& path);

    // "yyyy-MM-dd HH:mm" in the system time zone: the date text of a batch of refreshes.
    static const DateFormatter& refreshDateFormatter();
    static std::string_view charactersToRemoveFromArrayStrings() { return "><=() "; }
    // `text` without the `characters` at either end.
    static std::string_view trimmed(std::string_view text, std::string_view characters);
};

} // namespace tessaline
