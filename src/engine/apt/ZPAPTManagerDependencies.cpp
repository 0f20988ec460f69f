/*
 * Turns the text of an apt dry run into a tree of the packages a queue would download, install,
 * upgrade or remove, and keeps a shared table of names for such a tree. The queue's own entries
 * are collected first, then the sections under apt's headings, then its error lines; later steps
 * consult what earlier ones collected, so the order matters. When the command is refused or the
 * runner is busy, the tree is marked unresolved and no output is read. The name table is separate
 * state behind a mutex, replaced as a whole and handed out as a copy.
 */
#include "engine/apt/ZPAPTManager.h"

#include "database/model/ZPRPackage.h"
#include "platform/Log.h"
#include "platform/Strings.h"

#include <cctype>
#include <map>
#include <mutex>
#include <set>

namespace tessaline {

namespace {
// A list that keeps the order of first appearance and holds each identifier once.
class OrderedSet {
public:
    bool contains(const std::string& item) const { return m_seen.count(item) != 0; }
    void add(const std::string& item)
    {
        // insert reports whether the item is new, and only then is it appended, so both containers
        // hold the same items. Empty names are dropped here, so callers need not check.
        if (!item.empty() && m_seen.insert(item).second)
            m_items.push_back(item);
    }
    std::vector<std::string> items() const { return m_items; }

private:
    std::set<std::string> m_seen;
    std::vector<std::string> m_items;
};

struct TreeBuilder {
    OrderedSet downloads, depends, removes, upgrades, installs, incompatible;
    // May hold packages that never become incompatible, since a reason is noted before its package
    // is judged; tree() filters once the sets are complete.
    std::map<std::string, std::string> reasons;
    std::vector<std::string> errors;

    APTDependsTree tree(bool resolved) const
    {
        APTDependsTree tree;
        tree.downloads = downloads.items();
        tree.depends = depends.items();
        tree.removes = removes.items();
        tree.upgrades = upgrades.items();
        tree.installs = installs.items();
        tree.incompatible = incompatible.items();
        tree.resolved = resolved;
        // Only the packages that stay unprocessable keep a reason.
        for (const auto& identifier : tree.incompatible)
            if (auto reason = reasons.find(identifier); reason != reasons.end())
                tree.reasons[identifier] = reason->second;
        tree.errors = errors;
        return tree;
    }
};

std::string trimmed(std::string_view text)
{
    // The cast is needed because isspace is undefined for a negative char, which a byte of UTF-8
    // text can be.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return std::string(text);
}

// apt's complaint when it orders the unpacking of archives it does not have (a run without the
// downloads that is no simulation). It says nothing about the queue.
constexpr std::string_view kMediaSwapError = "Internal Error, ordering was unable to handle the media swap";
constexpr std::string_view kUnableToLocate = "Unable to locate package ";

bool endsWith(const std::string& text, std::string_view suffix)
{
    // The size test comes first: without it the subtraction would wrap around for a text shorter
    // than the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string withoutBlanks(std::string text)
{
    std::erase(text, ' ');
    return text;
}

void addQueueEntries(TreeBuilder& builder, const std::string& queue)
{
    if (queue.empty())
        return;
    for (const auto& entry : componentsSeparatedBy(queue, ' ')) {
        if (entry.empty())
            continue;
        // The queue "a b=1.2 c-" gives the downloads a and b and the removal c; the version is cut
        // off because the lists hold bare identifiers.
        if (entry.back() == '-')
            builder.removes.add(entry.substr(0, entry.size() - 1));
        else if (auto equals = entry.find('='); equals != std::string::npos)
            builder.downloads.add(entry.substr(0, equals));
        else
            builder.downloads.add(entry);
    }
}

std::vector<std::string> nameList(std::string section)
{
    // Newlines are erased, not replaced, so the indent of each following line is what keeps names
    // apart: "  a b" above "  c" becomes "  a b  c".
    std::erase(section, '\n');
    std::vector<std::string> names;
    for (const auto& piece : componentsSeparatedBy(section, ' ')) {
        // The split is on spaces alone, so a piece can still hold a tab or carriage return; it is
        // then dropped whole, not trimmed.
        bool hasSpace = false;
        for (unsigned char c : piece)
            hasSpace = hasSpace || std::isspace(c);
        if (!piece.empty() && !hasSpace)
            names.push_back(piece);
    }
    return names;
}

// The line " a : Depends: b (>= 2) but it is not going to be installed" adds b, not a, to installs
// and downloads. A line without that wording makes a incompatible, unless a is already in
// installs. What was read before thus decides the outcome.
void readUnmetDependencies(TreeBuilder& builder, const std::string& section)
{
    std::string current; // the package the lines above named
    for (const auto& line : componentsSeparatedBy(section, '\n')) {
        bool hasAlnum = false;
        for (unsigned char c : line)
            hasAlnum = hasAlnum || std::isalnum(c);
        if (line.empty() || !hasAlnum)
            continue;
        const size_t separator = line.find(" : ");
        if (separator == std::string::npos) {
            // apt's continuation lines: more reasons of the package above.
            if (!current.empty())
                builder.reasons[current] += "\n" + trimmed(line);
            continue;
        }
        current = withoutBlanks(line.substr(0, separator));
        {
            // Indexing creates the entry on first use; a further line naming the same package adds
            // its reason below the first.
            auto& reason = builder.reasons[current];
            reason += (reason.empty() ? "" : "\n") + trimmed(std::string_view(line).substr(separator + 3));
        }
        if (line.find("but it is not going to be installed") != std::string::npos) {
            const size_t depends = line.find(": Depends: ");
            if (depends == std::string::npos)
                continue;
            std::string rest = line.substr(depends + std::string_view(": Depends: ").size());
            // The rest reads "b (>= 2) but it is ...", so the cut at the first space leaves b.
            // Without a space, find gives npos and substr keeps everything.
            std::string dependency = withoutBlanks(rest.substr(0, rest.find(' ')));
            if (!builder.installs.contains(dependency)) {
                builder.installs.add(dependency);
                builder.downloads.add(dependency);
            }
        } else {
            std::string package = withoutBlanks(line.substr(0, separator));
            if (!builder.installs.contains(package))
                builder.incompatible.add(package);
        }
    }
}

struct NameMapState {
    std::mutex mutex;
    std::map<std::string, std::string> names;
};

NameMapState& nameMap()
{
    // Allocated on first use and never deleted, so a thread still running at exit does not meet a
    // destroyed mutex or map.
    static NameMapState* state = new NameMapState;
    return *state;
}
} // namespace

APTDependsTree ZPAPTManager::dependsTreeFromOutput(const std::string& queue, const std::string& output)
{
    TreeBuilder builder;
    addQueueEntries(builder, queue);

    static constexpr std::string_view kAdditional = "The following additional packages will be installed:";
    static constexpr std::string_view kNew = "The following NEW packages will be installed:";
    static constexpr std::string_view kUpgraded = "The following packages will be upgraded:";
    static constexpr std::string_view kRemoved = "The following packages will be REMOVED:";
    static constexpr std::string_view kUnmet = "The following packages have unmet dependencies:";
    // A package the user holds: the real run refuses to change it ("Held packages were changed").
    static constexpr std::string_view kHeld = "The following held packages will be changed:";

    const auto lines = componentsSeparatedBy(output, '\n');
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        std::string_view heading;
        // Only the end of the line is compared, so text before a heading does no harm. No heading
        // is the ending of another, so at most one matches.
        for (auto candidate : { kAdditional, kNew, kUpgraded, kRemoved, kUnmet, kHeld }) {
            if (endsWith(line, candidate))
                heading = candidate;
        }
        if (heading.empty())
            continue;
        std::string section;
        for (size_t j = i + 1; j < lines.size(); ++j) {
            const std::string& next = lines[j];
            // The line right after the heading is taken whatever it starts with; from the second
            // on, an empty or unindented line ends the section.
            const bool continues = !next.empty() && (next[0] == ' ' || next[0] == '\n' || next[0] == '\t');
            if (j > i + 1 && !continues)
                break;
            section += next + "\n";
        }
        if (heading == kUnmet) {
            readUnmetDependencies(builder, section);
            continue;
        }
        for (const auto& name : nameList(section)) {
            if (heading == kHeld) {
                builder.incompatible.add(name);
                // Assignment, not appending: the held reason replaces any unmet dependency text
                // gathered earlier for this package.
                builder.reasons[name] = std::string(kHeldReason);
                continue;
            }
            if (heading == kRemoved) {
                builder.removes.add(name);
                continue;
            }
            // For the queue "a" where a needs b, apt lists b as additional and both as NEW:
            // downloads and installs become a, b and depends only b. The sets absorb the repeats.
            builder.downloads.add(name);
            if (heading == kAdditional)
                builder.depends.add(name);
            else if (heading == kNew)
                builder.installs.add(name);
            else
                builder.upgrades.add(name);
        }
    }
    // apt's error lines: a package it cannot find is one that cannot be processed.
    for (const auto& line : lines) {
        if (line.rfind("E: ", 0) != 0)
            continue;
        const std::string message = trimmed(std::string_view(line).substr(3));
        if (message == kMediaSwapError)
            continue;
        builder.errors.push_back(message);
        if (message.rfind(kUnableToLocate, 0) == 0) {
            const std::string identifier = trimmed(std::string_view(message).substr(kUnableToLocate.size()));
            // Every section has been read by now, so installs is complete, and a package apt plans
            // to install is not marked as missing.
            if (!identifier.empty() && !builder.installs.contains(identifier)) {
                builder.incompatible.add(identifier);
                builder.reasons[identifier] = message;
            }
        }
    }
    // Resolved means here that apt's output was read, not that apt succeeded; its failures are in
    // the tree's errors.
    return builder.tree(true);
}

APTDependsTree ZPAPTManager::unmetDependenciesForPackages(const std::string& queue, std::function<void(const APTDependsTree&)> block)
{
    if (queue.empty())
        return {};
    auto command = dryRunCommand(queue);
    // No command means the queue failed validation, so nothing runs, and the refused tree does not
    // even repeat the queue's entries.
    if (!command) {
        ZPLog("Refused to resolve the queue %s: an entry is not a valid package", queue.c_str());
        APTDependsTree refused;
        refused.resolved = false;
        if (block)
            block(refused);
        return refused;
    }
    auto result = runAsRoot(*command);
    APTDependsTree tree;
    if (result.busy) {
        // apt was not asked: the tree says only what the queue itself says, and that it is unresolved.
        TreeBuilder builder;
        addQueueEntries(builder, queue);
        tree = builder.tree(false);
    } else {
        ZPLog("DEPENDS FULL %s", result.output.c_str());
        tree = dependsTreeFromOutput(queue, result.output);
        for (const auto& error : tree.errors)
            ZPLog("The dry run failed: %s", error.c_str());
    }
    // The block runs on the calling thread, before the same tree is returned.
    if (block)
        block(tree);
    return tree;
}

void ZPAPTManager::setPackageNamesForKeysUsingTree(const APTDependsTree& tree,
    const std::function<std::optional<std::string>(const std::string&)>& nameForIdentifier)
{
    // Built in a local map without the lock, so a slow lookup holds up no reader, and one that
    // reads the table cannot deadlock.
    std::map<std::string, std::string> names;
    for (const auto* list : { &tree.downloads, &tree.removes }) {
        for (const auto& identifier : *list) {
            if (names.count(identifier))
                continue;
            std::optional<std::string> name = nameForIdentifier ? nameForIdentifier(identifier) : std::nullopt;
            // An identifier without a known name stands for itself, so each download and removal
            // of the tree has an entry.
            names[identifier] = name ? *name : identifier;
        }
    }
    std::lock_guard lock(nameMap().mutex);
    nameMap().names = std::move(names);
}

void ZPAPTManager::setPackageNamesForKeysUsingTree(const APTDependsTree& tree)
{
    setPackageNamesForKeysUsingTree(tree, [](const std::string& identifier) -> std::optional<std::string> {
        // ==[c] compares without regard to case, and the identifier is passed as an argument, not
        // spliced into the query text.
        auto package = ZPRPackage::objectsWhere("identifier ==[c] %@", { Value(identifier) }).first();
        if (!package)
            return std::nullopt;
        return package->name;
    });
}

std::map<std::string, std::string> ZPAPTManager::packageNamesForKeys()
{
    std::lock_guard lock(nameMap().mutex);
    // The copy is made while the lock is still held, so callers can keep it while another thread
    // replaces the table.
    return nameMap().names;
}

} // namespace tessaline
