// The layers of src/ depend in one direction only: every #include of a file under src/ names a
// folder of its own layer or of one below it, and the five screen folders never include one
// another (they open each other through the navigator). The widget layer (platform/ui, on Qt
// Widgets) sits above the web services: below it nothing includes platform/ui nor a header of
// Qt Widgets. This test reads the includes the way the compiler finds them and names every
// include that breaks the order.

#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The widget layer is a folder of its own inside platform/, and Qt Widgets belongs to it.
constexpr const char* kWidgetLayer = "platform/ui";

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
        { kWidgetLayer, 6 },
        { "kit", 7 },
        { "app", 8 },
        { "browse", 8 },
        { "details", 8 },
        { "manage", 8 },
        { "account", 8 },
        { "shell", 9 },
    };
    return ranks;
}

// The layer of `path` under `root`, when it lies there: its top folder, or the widget layer for
// what lies under platform/ui.
std::optional<std::string> topFolder(const fs::path& root, const fs::path& path)
{
    const fs::path relative = path.lexically_normal().lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..")
        return std::nullopt;
    auto part = relative.begin();
    const std::string top = part->string();
    if (top == "platform" && ++part != relative.end() && *part == "ui" && std::next(part) != relative.end())
        return std::string(kWidgetLayer);
    return top;
}

// Whether an include that names no file of src/ is a header of Qt Widgets (or of the web views
// on them): by its module folder, or by the class headers the installed modules hold.
bool isWidgetsHeader(const std::string& name)
{
    for (const char* module : { "QtWidgets/", "QtWebEngineWidgets/" })
        if (name.rfind(module, 0) == 0)
            return true;
    if (name.empty() || name[0] != 'Q' || name.find('/') != std::string::npos)
        return false;
    std::error_code error;
    for (const char* folder : { TESSALINE_QT_WIDGETS_HEADERS, TESSALINE_QT_WEBENGINE_WIDGETS_HEADERS })
        if (*folder && fs::is_regular_file(fs::path(folder) / name, error))
            return true;
    return false;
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
            std::optional<std::string> to;
            if (target)
                to = topFolder(root, *target);
            else if (isWidgetsHeader(match[2].str()))
                to = kWidgetLayer;
            else
                continue; // a system or generated header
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
        // The widget layer: above the web services, below the kit.
        { "engine/Sheet.cpp", "#include \"platform/ui/View.h\"", true },
        { "database/Tint.h", "#include \"platform/ui/Color.h\"", true },
        { "platform/Beside.cpp", "#include \"ui/View.h\"", true },           // the platform's own widget folder
        { "webservices/Form.cpp", "#include <QWidget>", true },                 // Qt Widgets by class
        { "framework/Label.cpp", "#include <QtWidgets/QLabel>", true },        // ... and by module
        { "markdown/Box.cpp", "#  include <QMessageBox>", true },
        { "debian/Web.cpp", "#include <QtWebEngineWidgets/QWebEngineView>", true },
        { "platform/ui/Screen.cpp", "#include \"kit/Cell.h\"", true },
        { "platform/ui/Window.cpp", "#include <QWidget>", false },
        { "platform/ui/Button.cpp", "#include \"platform/Date.h\"", false },
        { "platform/ui/Stack.cpp", "#include \"webservices/Account.h\"", false },
        { "kit/Panel.cpp", "#include \"platform/ui/View.h\"", false },
        { "kit/Frame.cpp", "#include <QtWidgets/QFrame>", false },
        { "engine/Picture.cpp", "#include <QImage>", false },                  // Qt Gui lies below
    };
    const tessaline::test::TemporaryFolder folder;
    const fs::path root = folder.path() / "src";
    for (const char* header : { "shell/Delegate.h", "kit/Cell.h", "framework/Digest.h", "engine/Task.h", "manage/Source.h",
             "app/settings/Screen.h", "debian/Control.h", "markdown/Text.h", "browse/List.h", "platform/ui/View.h",
             "platform/ui/Color.h", "platform/Date.h", "webservices/Account.h" })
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
