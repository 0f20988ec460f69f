#include "engine/apt/ZPAPTManager.h"

#include "database/model/ZPRPackage.h"
#include "platform/Log.h"
#include "platform/Strings.h"

#include <cctype>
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

    APTDependsTree tree(bool resolved) const
    {
        return { downloads.items(), depends.items(), removes.items(), upgrades.items(), installs.items(), incompatible.items(), resolved };
    }
};

bool endsWith(const std::string& text, std::string_view suffix)
{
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
    std::erase(section, '\n');
    std::vector<std::string> names;
    for (const auto& piece : componentsSeparatedBy(section, ' ')) {
        bool hasSpace = false;
        for (unsigned char c : piece)
            hasSpace = hasSpace || std::isspace(c);
        if (!piece.empty() && !hasSpace)
            names.push_back(piece);
    }
    return names;
}

void readUnmetDependencies(TreeBuilder& builder, const std::string& section)
{
    for (const auto& line : componentsSeparatedBy(section, '\n')) {
        bool hasAlnum = false;
        for (unsigned char c : line)
            hasAlnum = hasAlnum || std::isalnum(c);
        if (line.empty() || !hasAlnum)
            continue;
        const size_t separator = line.find(" : ");
        if (separator == std::string::npos)
            continue; // apt's continuation lines
        if (line.find("but it is not going to be installed") != std::string::npos) {
            const size_t depends = line.find(": Depends: ");
            if (depends == std::string::npos)
                continue;
            std::string rest = line.substr(depends + std::string_view(": Depends: ").size());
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

    const auto lines = componentsSeparatedBy(output, '\n');
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        std::string_view heading;
        for (auto candidate : { kAdditional, kNew, kUpgraded, kRemoved, kUnmet }) {
            if (endsWith(line, candidate))
                heading = candidate;
        }
        if (heading.empty())
            continue;
        std::string section;
        for (size_t j = i + 1; j < lines.size(); ++j) {
            const std::string& next = lines[j];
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
            if (heading == kRemoved) {
                builder.removes.add(name);
                continue;
            }
            builder.downloads.add(name);
            if (heading == kAdditional)
                builder.depends.add(name);
            else if (heading == kNew)
                builder.installs.add(name);
            else
                builder.upgrades.add(name);
        }
    }
    return builder.tree(true);
}

APTDependsTree ZPAPTManager::unmetDependenciesForPackages(const std::string& queue, std::function<void(const APTDependsTree&)> block)
{
    if (queue.empty())
        return {};
    auto command = dryRunCommand(queue);
    if (!command) {
        ZPLog("Refused to resolve the queue %s: an entry is not a valid package", queue.c_str());
        APTDependsTree refused;
        refused.resolved = false;
        if (block)
            block(refused);
        return refused;
    }
    auto result = runAsRoot(commandForInnerCommand(*command));
    APTDependsTree tree;
    if (result.busy) {
        // apt was not asked: the tree says only what the queue itself says, and that it is unresolved.
        TreeBuilder builder;
        addQueueEntries(builder, queue);
        tree = builder.tree(false);
    } else {
        ZPLog("DEPENDS FULL %s", result.output.c_str());
        tree = dependsTreeFromOutput(queue, result.output);
    }
    if (block)
        block(tree);
    return tree;
}

void ZPAPTManager::setPackageNamesForKeysUsingTree(const APTDependsTree& tree,
    const std::function<std::optional<std::string>(const std::string&)>& nameForIdentifier)
{
    std::map<std::string, std::string> names;
    for (const auto* list : { &tree.downloads, &tree.removes }) {
        for (const auto& identifier : *list) {
            if (names.count(identifier))
                continue;
            std::optional<std::string> name = nameForIdentifier ? nameForIdentifier(identifier) : std::nullopt;
            names[identifier] = name ? *name : identifier;
        }
    }
    std::lock_guard lock(nameMap().mutex);
    nameMap().names = std::move(names);
}

void ZPAPTManager::setPackageNamesForKeysUsingTree(const APTDependsTree& tree)
{
    setPackageNamesForKeysUsingTree(tree, [](const std::string& identifier) -> std::optional<std::string> {
        auto package = ZPRPackage::objectsWhere("identifier ==[c] %@", { Value(identifier) }).first();
        if (!package)
            return std::nullopt;
        return package->name;
    });
}

std::map<std::string, std::string> ZPAPTManager::packageNamesForKeys()
{
    std::lock_guard lock(nameMap().mutex);
    return nameMap().names;
}

} // namespace tessaline
