// The layers of src/ depend in one direction only: every #include of a file under src/ names a
// folder of its own layer or of one below it, and the five screen folders never include one
// another (they open each other through the navigator). This test reads the includes the way
// the compiler finds them and names every include that breaks the order.

#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Bottom to top. Folders of one rank sit side by side and include none of each other.
const std::map<std::string, int>& layerRanks()
{
    static const std::map<std::string, int> ranks {
        { "platform", 0 },
        { "framework", 1 },
        { "debian", 2 },
        { "markdown", 2 },
        { "database", 3 },
        { "engine", 4 },
        { "webservices", 5 },
        { "kit", 6 },
        { "app", 7 },
        { "browse", 7 },
        { "details", 7 },
        { "manage", 7 },
        { "account", 7 },
        { "shell", 8 },
    };
    return ranks;
}

// The top folder of `path` under `root`, when it lies there.
std::optional<std::string> topFolder(const fs::path& root, const fs::path& path)
{
    const fs::path relative = path.lexically_normal().lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..")
        return std::nullopt;
    return relative.begin()->string();
}

// Where the compiler finds an include: beside the including file first, then under src/.
std::optional<fs::path> resolvedInclude(const fs::path& root, const fs::path& includer, const std::string& name, bool quoted)
{
    std::error_code error;
    if (quoted) {
        const fs::path beside = (includer.parent_path() / name).lexically_normal();
        if (fs::is_regular_file(beside, error))
            return beside;
    }
    const fs::path underRoot = (root / name).lexically_normal();
    if (fs::is_regular_file(underRoot, error))
        return underRoot;
    return std::nullopt;
}

// "file:line: from -> to (include)" for every include that breaks the layering, and a line for
// each top folder of src/ that is no known layer.
std::vector<std::string> layeringViolations(const fs::path& rawRoot)
{
    const fs::path root = rawRoot.lexically_normal();
    const auto& ranks = layerRanks();
    std::vector<std::string> violations;
    static const std::regex include(R"(^\s*#\s*include\s*(["<])([^">]+)[">])");
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto extension = entry.path().extension();
        if (entry.is_regular_file() && (extension == ".h" || extension == ".cpp" || extension == ".hpp" || extension == ".inc"))
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        const auto from = topFolder(root, file);
        const fs::path shown = file.lexically_relative(root.parent_path());
        if (!from || !ranks.count(*from)) {
            violations.push_back(shown.string() + ": in a folder of no layer (" + from.value_or("?") + ")");
            continue;
        }
        std::ifstream stream(file);
        std::string line;
        for (int number = 1; std::getline(stream, line); ++number) {
            std::smatch match;
            if (!std::regex_search(line, match, include))
                continue;
            const auto target = resolvedInclude(root, file, match[2].str(), match[1].str() == "\"");
            if (!target)
                continue; // a system or generated header
            const auto to = topFolder(root, *target);
            if (!to || *to == *from)
                continue;
            const auto rank = ranks.find(*to);
            const std::string arrow = shown.string() + ":" + std::to_string(number) + ": " + *from + " -> " + *to + " (" + match[2].str() + ")";
            if (rank == ranks.end())
                violations.push_back(arrow + ": a folder of no layer");
            else if (rank->second > ranks.at(*from))
                violations.push_back(arrow + ": a lower layer includes a higher one");
            else if (rank->second == ranks.at(*from))
                violations.push_back(arrow + ": folders side by side include each other");
        }
    }
    return violations;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

void writeFile(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

} // namespace

TEST(Layering, EveryIncludeOfTheSourcesPointsDownOrWithinItsFolder)
{
    const fs::path root = fs::path(TESSALINE_SOURCE_DIR) / "src";
    ASSERT_TRUE(fs::is_directory(root / "kit")) << root;
    const auto violations = layeringViolations(root);
    EXPECT_TRUE(violations.empty()) << joined(violations);
}

// A small tree with one include per case: the rule must name exactly the planted arrow.
TEST(Layering, NamesEachPlantedIncludeThatBreaksTheOrder)
{
    struct Case {
        const char* file;
        const char* line;
        bool breaks;
    };
    const Case cases[] = {
        { "kit/Cell.cpp", "#include \"shell/Delegate.h\"", true },            // upward
        { "engine/Task.cpp", "#include \"kit/Cell.h\"", true },               // upward across several
        { "platform/Base.cpp", "  #  include \"framework/Digest.h\"", true }, // spaced directive
        { "database/Store.cpp", "#include <engine/Task.h>", true },           // angle brackets
        { "kit/Relative.cpp", "#include \"../shell/Delegate.h\"", true },     // a relative way up
        { "browse/List.cpp", "#include \"manage/Source.h\"", true },          // screens side by side
        { "account/Form.cpp", "#include \"app/settings/Screen.h\"", true },
        { "markdown/Text.cpp", "#include \"debian/Control.h\"", true },       // formats side by side
        { "shell/Navigator.cpp", "#include \"manage/Source.h\"", false },     // downward
        { "manage/Source.cpp", "#include \"kit/Cell.h\"", false },
        { "database/Store2.cpp", "#include \"markdown/Text.h\"", false },
        { "browse/Own.cpp", "#include \"browse/List.h\"", false },           // within the folder
        { "kit/Plain.cpp", "#include \"Missing.h\"", false },                // not under src/
        { "kit/Commented.cpp", "// #include \"shell/Delegate.h\"", false },  // a comment
    };
    const tessaline::test::TemporaryFolder folder;
    const fs::path root = folder.path() / "src";
    for (const char* header : { "shell/Delegate.h", "kit/Cell.h", "framework/Digest.h", "engine/Task.h", "manage/Source.h",
             "app/settings/Screen.h", "debian/Control.h", "markdown/Text.h", "browse/List.h" })
        writeFile(root / header, "#pragma once\n");
    for (const auto& planted : cases) {
        SCOPED_TRACE(std::string(planted.file) + ": " + planted.line);
        writeFile(root / planted.file, std::string("// planted\n") + planted.line + "\n");
        const auto violations = layeringViolations(root);
        if (planted.breaks) {
            ASSERT_EQ(violations.size(), 1u) << joined(violations);
            EXPECT_EQ(violations[0].rfind(std::string("src/") + planted.file + ":2: ", 0), 0u) << violations[0];
        } else {
            EXPECT_TRUE(violations.empty()) << joined(violations);
        }
        fs::remove(root / planted.file);
    }
}

TEST(Layering, AFolderOfNoLayerIsNamed)
{
    const tessaline::test::TemporaryFolder folder;
    const fs::path root = folder.path() / "src";
    writeFile(root / "kit/Cell.h", "#pragma once\n");
    writeFile(root / "extras/Thing.cpp", "#include \"kit/Cell.h\"\n");
    const auto violations = layeringViolations(root);
    ASSERT_EQ(violations.size(), 1u) << joined(violations);
    EXPECT_NE(violations[0].find("extras"), std::string::npos) << violations[0];
}
