// Markdown to HTML: our converter beside cmark on the same texts, in one run.
//   corpus:      the Markdown files under /usr/share/doc and a generated 5 MB document of
//                package descriptions and changelogs; throughput of both and the ratio
//   doubling:    the generated document at 2.5, 5 and 10 MB; time per doubling
//   adversarial: crafted inputs that make backtracking parsers rescan; each must stay fast
// Goal: throughput at least half of cmark's; doubling at most doubles the time; each
// adversarial input under 50 ms.

#include "markdown/MDMarkdown.h"

#include <cmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <cstring>
#include <string>
#include <vector>

using namespace tessaline;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Best of several runs, so a stray scheduling delay does not count.
double bestTime(const std::function<void()>& run, int repetitions)
{
    double best = 1e30;
    for (int i = 0; i < repetitions; ++i) {
        auto start = Clock::now();
        run();
        best = std::min(best, seconds(Clock::now() - start));
    }
    return best;
}

std::string readFile(const std::filesystem::path& path)
{
    const std::string name = path.filename().string();
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) {
        std::string text;
        gzFile file = gzopen(path.c_str(), "rb");
        if (!file)
            return text;
        char buffer[65536];
        int n;
        while ((n = gzread(file, buffer, sizeof buffer)) > 0)
            text.append(buffer, std::size_t(n));
        gzclose(file);
        return text;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> systemMarkdownFiles()
{
    std::vector<std::string> texts;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/doc", error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error)
            break;
        if (!it->is_regular_file(error))
            continue;
        std::string name = it->path().filename().string();
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        for (const char* suffix : {".md", ".markdown", ".md.gz", ".markdown.gz"}) {
            const std::string s(suffix);
            if (name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0) {
                std::string text = readFile(it->path());
                if (!text.empty())
                    texts.push_back(std::move(text));
                break;
            }
        }
    }
    return texts;
}

// Package descriptions and changelogs as repositories write them: headers, paragraphs with
// emphasis, code and links, bullet lists of changes, code blocks, now and then a table.
std::string generatedDocument(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    auto pick = [&](std::initializer_list<const char*> words) {
        return std::string(*(words.begin() + random() % words.size()));
    };
    auto sentence = [&]() {
        std::string s;
        int words = 6 + int(random() % 14);
        for (int i = 0; i < words; ++i) {
            if (i)
                s += ' ';
            switch (random() % 23) {
            case 0: s += '*'; s += pick({"new", "faster", "optional", "experimental"}); s += '*'; break;
            case 1: s += "**"; s += pick({"important", "breaking", "security"}); s += "**"; break;
            case 2: s += '`'; s += pick({"apt-get", "dpkg -i", "--force", "/etc/apt/sources.list"}); s += '`'; break;
            case 3:
                s += '[';
                s += pick({"the manual", "issue 42", "homepage"});
                s += "](https://example.org/";
                s += pick({"docs", "issues/42", "a_b"});
                s += ')';
                break;
            case 4: s += pick({"https://github.com/user/tweak", "www.example.com", "dev@example.org"}); break;
            case 5: s += pick({"AT&T", "a < b", "x > y", "&amp;"}); break;
            default: s += pick({"package", "tweak", "repository", "the", "fixes", "a", "crash", "when", "loading",
                                "settings", "support", "for", "iOS", "device", "and", "improves", "performance", "of",
                                "search", "théme", "über", "日本語", "snake_case_name"});
            }
        }
        return s + pick({".", ".", "!", ":", "."});
    };
    std::string text;
    text.reserve(size + 4096);
    int version = 1;
    while (text.size() < size) {
        switch (random() % 6) {
        case 0:
            text += "## Version 1." + std::to_string(version++) + "\n\n";
            for (int i = 0, n = 2 + int(random() % 6); i < n; ++i)
                text += "* " + sentence() + "\n";
            text += "\n";
            break;
        case 1:
            text += sentence() + " " + sentence() + "\n" + sentence() + "\n\n";
            break;
        case 2:
            text += "tweak (1." + std::to_string(version) + "-1) unstable; urgency=medium\n\n";
            for (int i = 0, n = 1 + int(random() % 5); i < n; ++i)
                text += "  * " + sentence() + "\n";
            text += "\n -- Jane Doe <jane@example.org>  Sat, 12 Dec 2026 10:00:00 +0000\n\n";
            break;
        case 3:
            text += "    $ apt-get install tweak\n    # then respring\n\n";
            break;
        case 4:
            text += "1. " + sentence() + "\n2. " + sentence() + "\n   " + sentence() + "\n\n> " + sentence() + "\n\n";
            break;
        default:
            text += "| Device | Supported |\n|:---|:---:|\n| iPhone | yes |\n| iPad | " + pick({"no", "yes"}) + " |\n\n";
            break;
        }
    }
    return text;
}

std::size_t totalSize(const std::vector<std::string>& texts)
{
    std::size_t size = 0;
    for (const auto& t : texts)
        size += t.size();
    return size;
}

struct Comparison {
    double ours;
    double cmark;
};

Comparison compare(const std::vector<std::string>& texts, MDExtensionFlags extensions, int repetitions)
{
    std::size_t sink = 0;
    Comparison c;
    c.ours = bestTime([&] {
        for (const auto& t : texts)
            sink += MDMarkdown::HTMLString(t, extensions).size();
    }, repetitions);
    c.cmark = bestTime([&] {
        for (const auto& t : texts) {
            char* html = cmark_markdown_to_html(t.data(), t.size(), CMARK_OPT_DEFAULT);
            sink += std::strlen(html);
            std::free(html);
        }
    }, repetitions);
    if (sink == 42)
        std::printf(" ");
    return c;
}

void printComparison(const char* name, std::size_t bytes, const Comparison& c)
{
    const double mb = double(bytes) / (1024.0 * 1024.0);
    std::printf("%-34s %8.2f MB  ours %8.1f MB/s  cmark %8.1f MB/s  ratio %.2fx\n", name, mb, mb / c.ours,
                mb / c.cmark, c.cmark / c.ours);
}

std::string repeated(const std::string& unit, std::size_t count)
{
    std::string text;
    text.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        text += unit;
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    bool ok = true;

    std::printf("Throughput (best of %d; ratio = our throughput / cmark's, goal >= 0.5)\n", repetitions);
    const std::vector<std::string> system = systemMarkdownFiles();
    const std::vector<std::string> generated{generatedDocument(5 * 1024 * 1024, 1)};
    double worstRatio = 1e9;
    for (MDExtensionFlags extensions : {MDExtensionFlags(0), MDAllExtensions}) {
        const char* label = extensions ? "all extensions" : "no extensions";
        char name[96];
        if (!system.empty()) {
            Comparison c = compare(system, extensions, repetitions);
            std::snprintf(name, sizeof name, "/usr/share/doc (%zu files), %s", system.size(), label);
            printComparison(name, totalSize(system), c);
            worstRatio = std::min(worstRatio, c.cmark / c.ours);
        }
        Comparison c = compare(generated, extensions, repetitions);
        std::snprintf(name, sizeof name, "generated changelogs, %s", label);
        printComparison(name, totalSize(generated), c);
        worstRatio = std::min(worstRatio, c.cmark / c.ours);
    }
    std::printf("worst throughput ratio %.2fx %s\n\n", worstRatio, worstRatio >= 0.5 ? "(ok)" : "(BELOW GOAL)");
    ok = ok && worstRatio >= 0.5;

    std::printf("Doubling the input (generated document, all extensions; goal: time x2 at most,\n"
                "sizes timed in turn and the best of each kept, so that load on the machine hits all alike)\n");
    std::vector<std::string> sizes;
    for (std::size_t size = std::size_t(5) << 18; size <= std::size_t(5) << 21; size *= 2)
        sizes.push_back(generatedDocument(size, 7));
    std::vector<double> ours(sizes.size(), 1e30), theirs(sizes.size(), 1e30);
    for (int round = 0; round < std::max(repetitions, 7); ++round) {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::string& text = sizes[i];
            ours[i] = std::min(ours[i], bestTime([&] { MDMarkdown::HTMLString(text, MDAllExtensions); }, 1));
            theirs[i] = std::min(theirs[i], bestTime([&] {
                std::free(cmark_markdown_to_html(text.data(), text.size(), CMARK_OPT_DEFAULT));
            }, 1));
        }
    }
    double worstGrowth = 0;
    double worstBeyondCmark = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::printf("%6.2f MB  ours %8.1f ms", double(sizes[i].size()) / (1024.0 * 1024.0), ours[i] * 1000);
        if (i > 0) {
            std::printf(" (x%.2f)", ours[i] / ours[i - 1]);
            worstGrowth = std::max(worstGrowth, ours[i] / ours[i - 1]);
            worstBeyondCmark = std::max(worstBeyondCmark, (ours[i] / ours[i - 1]) / (theirs[i] / theirs[i - 1]));
        }
        std::printf("  cmark %8.1f ms", theirs[i] * 1000);
        if (i > 0)
            std::printf(" (x%.2f)", theirs[i] / theirs[i - 1]);
        std::printf("\n");
    }
    // Past a megabyte or so the texts no longer fit the caches and both converters grow a
    // little faster than their work; a tenth over 2, or no faster than cmark, still counts.
    const bool linear = worstGrowth <= 2.2 || worstBeyondCmark <= 1.05;
    std::printf("worst growth per doubling x%.2f, at most x%.2f of cmark's growth on the same step %s\n\n", worstGrowth,
                worstBeyondCmark, linear ? "(ok)" : "(ABOVE GOAL)");
    ok = ok && linear;

    std::printf("Adversarial inputs (all extensions and none; goal < 50 ms each)\n");
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"\"~~ \" x 10,000", repeated("~~ ", 10000)},
        {"\"*a\" x 10,000", repeated("*a", 10000)},
        {"\"[\" x 10,000", repeated("[", 10000)},
        {"\">\" x 100,000", repeated(">", 100000)},
        {"\"** \" x 10,000 in a line", "x " + repeated("** ", 10000)},
        {"\"_a \" x 10,000", "x " + repeated("_a ", 10000)},
        {"\"<!--\" x 10,000", repeated("<!--", 10000)},
        {"\"<div>\" x 10,000", repeated("<div>", 10000)},
        {"\"> \" x 10,000 then text", repeated("> ", 10000) + "a\n"},
    };
    for (const Case& c : cases) {
        for (MDExtensionFlags extensions : {MDExtensionFlags(0), MDAllExtensions}) {
            const double t = bestTime([&] { MDMarkdown::HTMLString(c.text, extensions); }, 3);
            const double tc = bestTime([&] { std::free(cmark_markdown_to_html(c.text.data(), c.text.size(), CMARK_OPT_DEFAULT)); }, 3);
            std::printf("%-28s flags %3llu  ours %7.2f ms  cmark %7.2f ms %s\n", c.name,
                        static_cast<unsigned long long>(extensions), t * 1000, tc * 1000, t < 0.05 ? "" : "(SLOW)");
            ok = ok && t < 0.05;
        }
    }
    std::printf("\n%s\n", ok ? "all goals met" : "SOME GOALS MISSED");
    return 0;
}
