/*
 * Turns control data into stanza dictionaries, and control fields into the sets and version bounds
 * shown for a package. Small texts are held whole: arrayFromPackagesFromString cuts them at blank
 * lines and latestVersionsOfPackagesFromArray reduces them to one stanza per name. Files are
 * streamed instead, through a ZPStanzaReader that calls the caller's block, with a decompressor in
 * front when the first bytes or the name ask for one. The bounded variants go straight to
 * ZPStatusFile. No state is shared between calls except one constant date formatter.
 */
#include "database/parsing/ZPParsingUtility.h"

#include "debian/VersionCompare.h"
#include "debian/ZPDataFile.h"
#include "debian/ZPRelations.h"
#include "debian/ZPSourceList.h"
#include "debian/ZPStanzaReader.h"
#include "debian/ZPStatusFile.h"
#include "framework/data/Compression.h"
#include "platform/FileSystem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaline {

namespace {

using File = ZPDataFile::File;
using ZPDataFile::open;

std::optional<std::vector<std::uint8_t>> readAllBytes(const FileSystem::Location& path)
{
    File file = open(path);
    if (!file)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    std::uint8_t block[1 << 16];
    for (;;) {
        // fread returns a short count only at the end of the file or on an error, so a short block
        // ends the loop and ferror below tells the two apart. A file of exactly 65536 bytes takes
        // a second read that returns 0.
        std::size_t got = std::fread(block, 1, sizeof block, file.get());
        bytes.insert(bytes.end(), block, block + got);
        if (got < sizeof block)
            break;
    }
    // Bytes read before an error are thrown away, so a caller does not take the front of a file
    // for the whole of it.
    if (std::ferror(file.get()))
        return std::nullopt;
    return bytes;
}

// A regular file of at most `limit` bytes. The open never waits (a FIFO planted where a file
// is expected would hold the caller for ever) and anything that is not a regular file is refused.
std::optional<std::vector<std::uint8_t>> readRegularFile(const FileSystem::Location& path, std::size_t limit)
{
    const int descriptor = FileSystem::openFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (descriptor < 0)
        return std::nullopt;
    struct stat status {};
    std::optional<std::vector<std::uint8_t>> result;
    // Type and size are asked of the open descriptor, not of the path, so they describe the very
    // file that is read below even if the path is replaced meanwhile.
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) <= limit) {
        // Room for the size the file says it has and one byte more, to see its end in one read;
        // a file that grows meanwhile gets more room, up to one byte past the limit.
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size) + 1);
        std::size_t total = 0;
        for (;;) {
            // The buffer is never full at limit + 1 bytes here, because the check at the end of
            // the loop leaves first; the resize therefore always gains room and the next read is
            // never asked for 0 bytes, which would look like the end of the file.
            if (total == bytes.size())
                bytes.resize(std::min(limit + 1, bytes.size() * 2));
            const ssize_t got = ::read(descriptor, bytes.data() + total, bytes.size() - total);
            // A signal that interrupts the read before any byte arrived is no failure; the same
            // read is tried again.
            if (got < 0 && errno == EINTR)
                continue;
            // Zero is the end of the file, a negative count an error. Only the end sets the
            // result, after the buffer is cut back to the bytes really read.
            if (got <= 0) {
                if (got == 0 && total <= limit) {
                    bytes.resize(total);
                    result = std::move(bytes);
                }
                break;
            }
            total += static_cast<std::size_t>(got);
            // Leaving with `result` unset makes an oversized file give nothing rather than a
            // shortened text.
            if (total > limit)
                break;
        }
    }
    ::close(descriptor);
    return result;
}

// The parts are views into `text` and live no longer than it does. Empty parts are kept, so n
// separators give n + 1 parts, and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t found = text.find(separator, start);
        if (found == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, found - start));
        start = found + 1;
    }
}

// `from` must not be empty: the search would then match at `start` for ever without moving on.
// Text put in from `to` is not searched again.
std::string replacedAll(std::string_view text, std::string_view from, std::string_view to)
{
    std::string out;
    std::size_t start = 0;
    for (;;) {
        std::size_t found = text.find(from, start);
        if (found == std::string_view::npos) {
            out.append(text.substr(start));
            return out;
        }
        out.append(text.substr(start, found - start));
        out.append(to);
        start = found + from.size();
    }
}

std::string withoutCharacter(std::string_view text, char removed)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != removed)
            out += c;
    }
    return out;
}

void storeField(Dictionary& stanza, std::string_view name, std::string_view value)
{
    // "Ann <x>" becomes "Ann <x" and then the parts "Ann " and "x", stored as "Maintainer" and
    // "MaintainerEmail"; the blank after the name stays. Without a "<" the value is stored below
    // as it came, with any ">" still in it. A repeated field replaces the earlier one.
    if (name == "Author" || name == "Maintainer") {
        std::string contact = withoutCharacter(value, '>');
        auto parts = split(contact, '<');
        if (parts.size() >= 2) {
            stanza.insert_or_assign(std::string(name), Value(parts[0]));
            stanza.insert_or_assign(std::string(name) + "Email", Value(parts[1]));
            return;
        }
    }
    stanza.insert_or_assign(std::string(name), Value(value));
}

Dictionary stanzaFromPiece(std::string_view piece)
{
    Dictionary stanza;
    stanza.insert_or_assign("rawPackage", Value(piece));
    // The piece's lines as every reader of control data cuts them; only the description has
    // continuation lines in control data of one archive.
    struct Fields : ZPStanzaLines::Receiver {
        Dictionary& stanza;
        explicit Fields(Dictionary& into) : stanza(into) {}
        void line(std::string_view line) override
        {
            // Declared outside the branch because `line` becomes a view into it and is used until
            // the end of the call.
            std::string repaired;
            if (!StringEncoding::isValidUTF8(line)) {
                repaired = StringEncoding::repairedUTF8(line);
                line = repaired;
            }
            const ZPControlLine parsed = ZPControlLine::parse(line);
            if (parsed.kind == ZPControlLine::Kind::Field) {
                storeField(stanza, parsed.name, parsed.value);
                return;
            }
            // A line that is no field goes to the description, whichever field stands just above
            // it, and is dropped while there is no description yet. The line is appended as
            // received, not in its parsed form.
            auto description = stanza.find("Description");
            if (description != stanza.end()) {
                std::string value = description->second.stringValue();
                value += '\n';
                value.append(line);
                description->second = Value(std::move(value));
            }
        }
        // Nothing happens at a stanza's end, as the piece was already cut to one stanza by the
        // caller and everything in it belongs to one dictionary.
        void stanzaEnd() override {}
    } fields(stanza);
    ZPStanzaLines lines(fields);
    lines.feed(piece.data(), piece.size());
    lines.finish();
    return stanza;
}

// lzma-alone has no magic number; files written with the usual settings start with the
// properties byte 0x5D and a dictionary size whose first bytes are zero.
bool looksLikeLZMAAlone(const std::uint8_t* bytes, std::size_t size)
{
    return size >= 3 && bytes[0] == 0x5D && bytes[1] == 0x00 && bytes[2] == 0x00;
}

void readStanzas(FILE* file, const ZPParsingUtility::StanzaBlock& block)
{
    ZPStanzaReader reader(block);
    ZPDataFile::read(file, [&](const char* bytes, std::size_t size) {
        reader.feed(bytes, size);
        return true;
    });
    // The last stanza need not be followed by a blank line, so the reader has to be told that the
    // input is over.
    reader.finish();
}

} // namespace

std::optional<std::string> ZPParsingUtility::bestGuessStringForControlFileAtPath(const FileSystem::Location& path, TextEncoding* usedEncoding)
{
    auto bytes = readAllBytes(path);
    if (!bytes) {
        // The encoding is set on failure as well, so the caller's variable holds a defined value
        // even when there is no text.
        if (usedEncoding)
            *usedEncoding = TextEncoding::UTF8;
        return std::nullopt;
    }
    return StringEncoding::stringValue(*bytes, usedEncoding);
}

std::vector<Dictionary> ZPParsingUtility::arrayFromPackagesFromString(std::string_view text)
{
    std::vector<Dictionary> stanzas;
    if (text.empty())
        return stanzas;
    // Pieces are separated by a blank line; a blank line of a CR LF file holds "\r".
    std::size_t start = 0;
    // In "A: 1\n\nB: 2" the line feed at 4 is followed by one at 5: the piece is the 4 characters
    // "A: 1" and the next one starts at 6. A third line feed in a row is not a new separator; it
    // stays at the front of the next piece.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n')
            continue;
        std::size_t next = i + 1;
        if (next < text.size() && text[next] == '\r')
            ++next;
        if (next < text.size() && text[next] == '\n') {
            stanzas.push_back(stanzaFromPiece(text.substr(start, i - start)));
            start = next + 1;
            // Skips the second line feed of the pair, which would otherwise be tested as the first
            // of another pair.
            i = next;
        }
    }
    // The rest is pushed even when it is empty, so a text that ends in a blank line gives a last
    // dictionary with an empty "rawPackage". It has no package name, and
    // latestVersionsOfPackagesFromArray leaves it out.
    stanzas.push_back(stanzaFromPiece(text.substr(start)));
    return stanzas;
}

void ZPParsingUtility::enumeratePackagesOfFileAtPath(const FileSystem::Location& path, const StanzaBlock& block)
{
    File file = open(path);
    if (!file) {
        // The empty dictionary is the only sign of failure, as the function returns nothing; a
        // block must be able to take a stanza without fields.
        block(Dictionary {});
        return;
    }
    readStanzas(file.get(), block);
}

std::optional<std::string> ZPParsingUtility::boundsViolationOfFileAtPath(const FileSystem::Location& path, const FileBounds& bounds)
{
    return ZPStatusFile::boundsViolation(path, bounds);
}

bool ZPParsingUtility::enumeratePackagesOfFileAtPath(const FileSystem::Location& path, const StanzaBlock& block, const FileBounds& bounds,
    std::string* violation)
{
    return ZPStatusFile::enumerate(path, block, bounds, violation);
}

bool ZPParsingUtility::enumeratePackagesOfCompressedFileAtPath(const FileSystem::Location& path, const StanzaBlock& block, std::string* error)
{
    File file = open(path);
    if (!file) {
        if (error)
            *error = "The file " + path.path() + " could not be opened";
        return false;
    }
    std::uint8_t magic[6] = {};
    std::size_t magicSize = std::fread(magic, 1, sizeof magic, file.get());
    // The bytes looked at are part of the data, so both the plain reader and the decoder must
    // start again at the first byte.
    std::rewind(file.get());

    // Contents are tested before the name: a gzip file called "x.lzma" is still read as gzip. The
    // lzma kinds share the XZ format value, so one decoder takes them all. The number of bytes
    // read goes along with each test, since a file may be shorter than six bytes.
    std::optional<CompressionFormat> format;
    if (Compression::isBZippedData(magic, magicSize))
        format = CompressionFormat::BZip2;
    else if (Compression::isGZippedData(magic, magicSize))
        format = CompressionFormat::GZip;
    else if (Compression::isXZippedData(magic, magicSize) || Compression::isLZMAZippedData(magic, magicSize)
        || looksLikeLZMAAlone(magic, magicSize) || path.path().ends_with(".lzma"))
        format = CompressionFormat::XZ;

    if (!format) {
        readStanzas(file.get(), block);
        if (error)
            error->clear();
        return true;
    }

    ZPStanzaReader reader(block);
    // The output limit is worked out from the compressed size. The size stays 0 when seeking
    // fails, and a -1 from ftell is raised to 0 below before the cast, which would otherwise turn
    // it into an enormous size.
    long compressedSize = 0;
    if (std::fseek(file.get(), 0, SEEK_END) == 0)
        compressedSize = std::ftell(file.get());
    std::rewind(file.get());
    Compression::Source source = [&](std::uint8_t* buffer, std::size_t capacity) {
        return std::fread(buffer, 1, capacity, file.get());
    };
    // The block is called from within decompress(), as soon as the decoded bytes complete a
    // stanza.
    Compression::Sink sink = [&](const std::uint8_t* bytes, std::size_t size) {
        reader.feed(reinterpret_cast<const char*>(bytes), size);
        return true;
    };
    std::string failure;
    std::size_t limit = Compression::defaultOutputLimit(std::size_t(std::max(compressedSize, 0L)));
    // On failure finish() is not called, so a stanza cut off in the middle is not handed over as
    // if it were complete.
    if (!Compression::decompress(*format, source, sink, limit, &failure)) {
        if (error)
            *error = failure;
        return false;
    }
    reader.finish();
    if (error)
        error->clear();
    return true;
}

std::vector<Dictionary> ZPParsingUtility::latestVersionsOfPackagesFromArray(const std::vector<Dictionary>& stanzas)
{
    std::vector<Dictionary> kept;
    // Maps a name to its place in `kept`. Places are stored rather than pointers because push_back
    // may move the elements.
    std::unordered_map<std::string, std::size_t> indexOfPackage;
    for (const Dictionary& stanza : stanzas) {
        auto package = stanza.find("Package");
        if (package == stanza.end() || !package->second.string() || package->second.string()->empty())
            continue;
        const std::string& name = *package->second.string();
        // kept.size() is the place the stanza gets if the name is new, so the push_back must
        // follow at once to keep map and vector in step.
        auto [found, inserted] = indexOfPackage.try_emplace(name, kept.size());
        if (inserted) {
            kept.push_back(stanza);
            continue;
        }
        Dictionary& current = kept[found->second];
        auto versionOf = [](const Dictionary& dictionary) {
            auto version = dictionary.find("Version");
            return version == dictionary.end() ? std::string() : version->second.stringValue();
        };
        // A newer stanza takes the place of the older one, so the result keeps the order in which
        // names first appear: versions 1.0, 1.2, 1.1 of one package leave 1.2 where 1.0 stood. A
        // missing version compares as an empty string.
        if (VersionCompare::compareVersion(versionOf(stanza), versionOf(current)) > 0)
            current = stanza;
    }
    return kept;
}

std::vector<Dictionary> ZPParsingUtility::arrayOfLatestFromPackagesFromString(std::string_view text)
{
    return latestVersionsOfPackagesFromArray(arrayFromPackagesFromString(text));
}

void ZPParsingUtility::setContactFromField(std::string_view field, std::string* name, std::string* email)
{
    std::string contact = withoutCharacter(field, '>');
    auto parts = split(contact, '<');
    if (parts.size() >= 2) {
        if (name)
            *name = std::string(parts[0]);
        if (email)
            *email = std::string(parts[1]);
        return;
    }
    // Takes the original field, not `contact`, so a ">" without a "<" is kept in the name.
    if (name)
        *name = std::string(field);
}

std::vector<std::string> ZPParsingUtility::componentsOfControlField(std::string_view field)
{
    std::vector<std::string> components;
    // Each part is copied into a string of its own, so the result does not depend on the lifetime
    // of `field`.
    for (std::string_view part : ZPRelations::groups(field))
        components.emplace_back(part);
    return components;
}

std::set<std::string> ZPParsingUtility::arrayOfItemsFromControlField(const std::vector<std::string>& items)
{
    std::set<std::string> result;
    for (const std::string& item : items) {
        if (item.empty())
            continue;
        // Only the ends are trimmed: "(foo)" gives "foo", while such characters inside an item
        // stay. Equal items fall together in the set, which is sorted and does not keep the
        // field's order.
        result.emplace(ZPParsingUtility::trimmed(item, charactersToRemoveFromArrayStrings()));
    }
    return result;
}

std::set<std::string> ZPParsingUtility::arrayOfDependenciesFromControlField(const std::vector<std::string>& items,
    bool showsIncompatible, std::string_view deviceVersion, bool* isIncompatible,
    std::optional<std::string>* minVersion, std::optional<std::string>* maxVersion)
{
    std::set<std::string> result;
    // The bounds outlive one item, because a range is often given as two: "firmware (>= 11.0)" and
    // "firmware (<< 15.0)" together give 11.0 and 15.0.
    std::optional<std::string> minimum;
    std::optional<std::string> maximum;
    bool incompatible = false;
    for (const std::string& original : items) {
        // Multi-line fields bring line feeds along; they are blanks too.
        std::string item;
        item.reserve(original.size());
        for (char c : original) {
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                item += c;
        }
        // A bare "firmware" asks for no version and is left out of the display. "firmware-sbin"
        // skips the range handling below but is displayed like any other package.
        if (item == "firmware")
            continue;
        if (item != "firmware-sbin" && item.find("firmware") != std::string::npos) {
            bool hasAlternatives = item.find('|') != std::string::npos;
            for (std::string_view text : ZPRelations::alternatives(item)) {
                if (text.find("firmware") == std::string_view::npos)
                    continue;
                // Only the firmware package's own range bounds the system version; packages
                // that merely have "firmware" in their name do not.
                const ZPRelations::Alternative alternative = ZPRelations::alternative(text);
                if (alternative.qualifiedName == "firmware") {
                    if (alternative.range) {
                        std::string_view range = *alternative.range;
                        // The first character alone picks the bound, so "<<" and "<=" both set the
                        // maximum; a range that starts with "=" sets neither. Trimming then leaves
                        // the version, "11.0" from ">=11.0".
                        if (!range.empty() && range.front() == '<')
                            maximum = std::string(ZPParsingUtility::trimmed(range, charactersToRemoveFromArrayStrings()));
                        else if (!range.empty() && range.front() == '>')
                            minimum = std::string(ZPParsingUtility::trimmed(range, charactersToRemoveFromArrayStrings()));
                    }
                }
                // With alternatives another package may satisfy the item, so
                // "firmware(>=14.0)|foo" records the minimum but does not judge the device.
                if (!hasAlternatives && !showsIncompatible) {
                    // A bound not seen yet is replaced by the device version, which equals itself
                    // and so excludes nothing. With device 16.0, the item ">= 11.0" gives false;
                    // "<< 15.0" after it gives true, as 16.0 is above 15.0. Each verdict replaces
                    // the last but uses both bounds found so far.
                    std::string_view lower = minimum ? std::string_view(*minimum) : deviceVersion;
                    std::string_view upper = maximum ? std::string_view(*maximum) : deviceVersion;
                    incompatible = VersionCompare::compareVersion(deviceVersion, lower) < 0
                        || VersionCompare::compareVersion(deviceVersion, upper) > 0;
                }
            }
        }
        // Firmware items with a range arrive here too and are displayed. "a|b" becomes "a OR b";
        // an item of nothing but blanks is dropped.
        std::string display = replacedAll(item, "|", " OR ");
        if (!display.empty())
            result.insert(std::move(display));
    }
    // The outputs are written once, after all items, and also when no firmware item was found, so
    // values from an earlier call do not linger. Each pointer may be null.
    if (isIncompatible)
        *isIncompatible = incompatible;
    if (minVersion)
        *minVersion = minimum;
    if (maxVersion)
        *maxVersion = maximum;
    return result;
}

std::set<std::string> ZPParsingUtility::sourceURLsFromSourceListAtPath(const FileSystem::Location& path)
{
    // Another package manager's list is read as it lies: a list this large is no list of sources.
    constexpr std::size_t kMaximumListSize = 4 * 1024 * 1024;
    auto bytes = readRegularFile(path, kMaximumListSize);
    if (!bytes)
        return {};
    // Invalid bytes are repaired before the list is parsed, so one bad line does not cost the URLs
    // of the others.
    return ZPSourceList::repositoryURLs(
        StringEncoding::repairedUTF8(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
}

const DateFormatter& ZPParsingUtility::refreshDateFormatter()
{
    // Built at the first call; the language makes that initialisation run once even when several
    // threads arrive together.
    static const DateFormatter formatter("yyyy-MM-dd HH:mm", DateFormatter::TimeZone::System);
    return formatter;
}

// `characters` is a set, not a prefix, and the order in it does not matter. The result is a view
// into `text`, empty when every character is removed.
std::string_view ZPParsingUtility::trimmed(std::string_view text, std::string_view characters)
{
    while (!text.empty() && characters.find(text.front()) != std::string_view::npos)
        text.remove_prefix(1);
    while (!text.empty() && characters.find(text.back()) != std::string_view::npos)
        text.remove_suffix(1);
    return text;
}

} // namespace tessaline
