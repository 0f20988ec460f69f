// Markdown to HTML: our converter beside cmark on the same texts, in one run.
//   corpus:      the Markdown files under /usr/share/doc and a generated 5 MB document of
//                package descriptions and changelogs; throughput of both and the ratio
//   doubling:    the generated document at 2.5, 5 and 10 MB; time per doubling
//   adversarial: crafted inputs that make backtracking parsers rescan, each from 64 KB to 8 MB,
//                with the page faults of each side per run (on a machine where a fault is
//                dear, touching fresh memory is much of the cost of a large text); "cold" times
//                them again, each conversion the first of a process of its own
//   memory:      the peak memory one conversion of the generated 5 MB document adds, for each
//                converter in a child process of its own (shown, with no goal)
// Goals: throughput at least cmark's on ordinary documents; doubling at most doubles the time;
// on every adversarial shape our time grows at most x2.2 per doubling of the input, and stays
// within twice cmark's time at every size. Each figure is printed with its goal beside it, and
// each line with the machine's load average (other work on the machine slows both sides).
// cmark failing to convert a text ends the run with an error: a missing result would otherwise
// time as a very fast peer.

#include "median.h"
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
#include <cmath>
#include <cstring>
#include <string>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <time.h>
#include <vector>

using namespace tessaline;

namespace {

// The processor time of this thread: both converters run in it, and on a shared machine wall
// time would charge either of them with whatever else the machine was doing.
double threadSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Minor page faults of this thread so far: memory the run touched for the first time.
long threadPageFaults()
{
    rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// The load average over the last minute, or -1.
double loadAverage()
{
    double load[1] = {-1};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// cmark's HTML of a text; a failure ends the run, loudly. Raw HTML is written through, as ours
// writes it: by default cmark puts a short comment in place of every raw HTML block and tag, and
// would be timed writing less than ours on any text with HTML in it.
char* cmarkHTML(const std::string& text, const char* what)
{
    char* html = cmark_markdown_to_html(text.data(), text.size(), CMARK_OPT_UNSAFE);
    if (!html) {
        std::fprintf(stderr, "FATAL: cmark failed to convert %s (%zu bytes)\n", what, text.size());
        std::exit(2);
    }
    return html;
}

// Best of several runs, so a stray scheduling delay does not count.
double bestTime(const std::function<void()>& run, int repetitions)
{
    double best = 1e30;
    for (int i = 0; i < repetitions; ++i) {
        const double start = threadSeconds();
        run();
        best = std::min(best, threadSeconds() - start);
    }
    return best;
}

using bench::median;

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

// Both converters in turn, the order flipping each round; the median of each side.
Comparison compare(const std::vector<std::string>& texts, MDExtensionFlags extensions, int repetitions)
{
    std::size_t sink = 0;
    std::vector<double> ours, theirs;
    auto runOurs = [&] {
        ours.push_back(bestTime([&] {
            for (const auto& t : texts)
                sink += MDMarkdown::HTMLString(t, extensions).size();
        }, 1));
    };
    auto runCmark = [&] {
        theirs.push_back(bestTime([&] {
            for (const auto& t : texts) {
                char* html = cmarkHTML(t, "a throughput text");
                sink += std::strlen(html);
                std::free(html);
            }
        }, 1));
    };
    for (int round = 0; round < repetitions; ++round) {
        if (round % 2) {
            runCmark();
            runOurs();
        } else {
            runOurs();
            runCmark();
        }
    }
    if (sink == 42)
        std::printf(" ");
    return {median(ours), median(theirs)};
}

void printComparison(const char* name, std::size_t bytes, const Comparison& c)
{
    const double mb = double(bytes) / (1024.0 * 1024.0);
    std::printf("%-34s %8.2f MB  ours %8.1f MB/s  cmark %8.1f MB/s  ratio %.2fx (goal >= 1.0: %s)  load %.2f\n", name, mb,
                mb / c.ours, mb / c.cmark, c.cmark / c.ours, c.cmark / c.ours >= 1.0 ? "ok" : "BELOW", loadAverage());
}

// A field of /proc/self/status in KB ("VmRSS", "VmHWM"), or -1.
long statusKilobytes(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::atol(line.c_str() + prefix.size());
    return -1;
}

// The peak resident memory, in KB, that one run adds to a process: the run happens in a child
// of its own, so that neither converter meets a heap the other has grown, which first gives
// back the free memory of its heap and resets its peak to what it then holds (a child starts
// with its parent's peak) and reports how far the run took the peak above that. -1 when the
// child could not measure.
long peakKilobytesOfRun(const std::function<void()>& run)
{
    int channel[2];
    if (pipe(channel) != 0)
        return -1;
    const pid_t child = fork();
    if (child < 0) {
        close(channel[0]);
        close(channel[1]);
        return -1;
    }
    if (child == 0) {
        close(channel[0]);
        long grown = -1;
        // Memory the parent freed but kept would serve the run without showing in its peak:
        // handed back to the system first.
        malloc_trim(0);
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5" << std::flush;
        const long before = statusKilobytes("VmRSS");
        // The reset took when the peak is now about what the child holds.
        if (reset && before >= 0 && statusKilobytes("VmHWM") - before < 1024) {
            // On a thread of its own: a converter that keeps memory from a thread's last
            // conversion for its next one (ours keeps the text's UTF-16 form) starts without it,
            // so that what it keeps counts too.
            std::thread(run).join();
            const long peak = statusKilobytes("VmHWM");
            if (peak >= 0)
                grown = peak - before;
        }
        const bool written = write(channel[1], &grown, sizeof grown) == ssize_t(sizeof grown);
        _exit(written ? 0 : 1);
    }
    close(channel[1]);
    long grown = -1;
    if (read(channel[0], &grown, sizeof grown) != ssize_t(sizeof grown))
        grown = -1;
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? grown : -1;
}

std::string repeated(const std::string& unit, std::size_t count)
{
    std::string text;
    text.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        text += unit;
    return text;
}

// Each shape is a prefix, a unit repeated to the size and a suffix: the unit is what a
// backtracking parser would rescan once per repetition.
struct Shape {
    const char* name;
    std::string prefix, unit, suffix;
};

const std::vector<Shape>& adversarialShapes()
{
    static const std::vector<Shape> shapes = {
        {"nested bullets \"- - - ... a\"", "", "- ", "a\n"},
        {"nested bullets \"* * * ... a\"", "", "* ", "a\n"},
        {"nested numbers \"1. 1. ... a\"", "", "1. ", "a\n"},
        {"nested quotes \"> > > ... a\"", "", "> ", "a\n"},
        {"\">\" run", "", ">", "\n"},
        {"dashes then text \"--- ... a\"", "", "-", "a\n"},
        {"spaced rule chars \"* * ... *a\"", "x\n\n", "* ", "*a\n"},
        {"list of nested bullets", "", "- - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - - a\n", ""},
        {"\"~~ \" run", "", "~~ ", ""},
        {"\"*a\" run", "", "*a", ""},
        {"\"*\" run", "x ", "*", " x"},
        {"\"** \" in a line", "x ", "** ", ""},
        {"\"_a \" run", "x ", "_a ", ""},
        {"\"**a\" openers, one closer", "", "**a ", "**"},
        {"\"[\" run", "", "[", ""},
        {"\"[a](\" run", "", "[a](", ""},
        {"\"![\" run", "", "![", ""},
        {"\"[a]\" references", "", "[a] ", ""},
        {"\"`\" run", "", "`", ""},
        {"\"a `\" backticks", "", "a `", ""},
        {"\"<!--\" run", "", "<!--", ""},
        {"\"<div>\" run", "", "<div>", ""},
        {"\"<a \" open tags", "x ", "<a ", ""},
        {"\"&#\" entities", "", "&#", ""},
        {"\"\\\\\" escapes", "", "\\", ""},
        {"table columns", "", "|a", "\n|---|---|\n|b|c|\n"},
        {"table rows", "|a|b|\n|---|---|\n", "|c|d|\n", ""},
        {"lazy quote lines", "> a\n", "b\n", ""},
        {"list items", "", "- a\n", ""},
        {"setext candidates", "", "a\n=\n", ""},
        {"link definitions", "", "[a]: /u \"t\"\n", "[a]\n"},
        {"nested tags \"<div><p>\"", "", "<div><p>", ""},
        {"nested tags with end tags", "", "<div></p>", ""},
        {"nested tags, one per line", "", "<div>\n", ""},
        {"tags ending at an inner tag's end tag", "", "<div><p></div>", ""},
        {"\"&\" run", "", "&", ""},
        {"\"&a\" run", "x ", "&a", ""},
        {"\"&\" in words", "", "a & b ", ""},
        {"paragraph of short lines", "", "ab\n", ""},
        {"quote of marked lines", "", "> b\n", ""},
    };
    return shapes;
}

constexpr int kAdversarialSizes = 8; // 64 KB to 8 MB
constexpr std::size_t kAdversarialBase = 64 * 1024;

// A shape's text at 64 KB << k.
std::string shapeText(const Shape& shape, int k)
{
    return shape.prefix + repeated(shape.unit, ((kAdversarialBase << k) + shape.unit.size() - 1) / shape.unit.size()) + shape.suffix;
}

// One conversion of a text, by cmark or by ours; the HTML is dropped.
void convertOnce(const std::string& text, const char* name, MDExtensionFlags extensions, bool cmark)
{
    if (cmark)
        std::free(cmarkHTML(text, name));
    else
        MDMarkdown::HTMLString(text, extensions);
}

// One conversion of a shape's text in a process of its own, as the first conversion of a text
// the app meets: no memory kept from an earlier conversion, by either side, and nothing the
// other side's heap grew. Runs this program again ("--cold-child") and reads what it timed.
struct ColdRun {
    double seconds;
    long faults;
};

ColdRun coldRun(std::size_t shape, int k, MDExtensionFlags extensions, bool cmark)
{
    int channel[2];
    if (pipe(channel) != 0) {
        std::perror("pipe");
        std::exit(2);
    }
    const std::string shapeArgument = std::to_string(shape), sizeArgument = std::to_string(k),
                      flagsArgument = std::to_string(extensions);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        std::exit(2);
    }
    if (child == 0) {
        dup2(channel[1], STDOUT_FILENO);
        close(channel[0]);
        close(channel[1]);
        const char* arguments[] = {"bench_markdown", "--cold-child", shapeArgument.c_str(), sizeArgument.c_str(),
                                   flagsArgument.c_str(), cmark ? "cmark" : "ours", nullptr};
        execv("/proc/self/exe", const_cast<char* const*>(arguments));
        _exit(127);
    }
    close(channel[1]);
    std::string answer;
    char buffer[256];
    ssize_t n;
    while ((n = read(channel[0], buffer, sizeof buffer)) > 0)
        answer.append(buffer, std::size_t(n));
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ColdRun run {};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || std::sscanf(answer.c_str(), "%lf %ld", &run.seconds, &run.faults) != 2) {
        std::fprintf(stderr, "FATAL: the %s conversion of \"%s\" at %d KB in a process of its own failed\n", cmark ? "cmark" : "our",
                     adversarialShapes()[shape].name, int(kAdversarialBase << k) / 1024);
        std::exit(2);
    }
    return run;
}

// The child's side of coldRun: converts once and prints the processor time and page faults.
int coldChild(char** argv)
{
    const std::size_t shape = std::strtoul(argv[2], nullptr, 10);
    const int k = std::atoi(argv[3]);
    const auto extensions = MDExtensionFlags(std::strtoull(argv[4], nullptr, 10));
    const bool cmark = std::strcmp(argv[5], "cmark") == 0;
    if (shape >= adversarialShapes().size() || k < 0 || k >= kAdversarialSizes)
        return 2;
    const Shape& chosen = adversarialShapes()[shape];
    const std::string text = shapeText(chosen, k);
    const long faults = threadPageFaults();
    const double start = threadSeconds();
    convertOnce(text, chosen.name, extensions, cmark);
    const double seconds = threadSeconds() - start;
    std::printf("%.9f %ld\n", seconds, threadPageFaults() - faults);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::strcmp(argv[1], "--cold-child") == 0)
        return coldChild(argv);
    // bench_markdown [repetitions] [ordinary | adversarial [filter] | cold [filter]]: "adversarial"
    // runs the adversarial part alone, and a filter then keeps only the shapes whose name contains
    // it (the goals are then judged on those shapes only, and the output says so). "cold" runs the
    // adversarial part with every conversion the first of a process of its own.
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const bool cold = argc > 2 && std::strcmp(argv[2], "cold") == 0;
    const bool adversarialOnly = cold || (argc > 2 && std::strcmp(argv[2], "adversarial") == 0);
    const char* shapeFilter = adversarialOnly && argc > 3 ? argv[3] : nullptr;
    // "ordinary" runs the throughput and doubling parts alone.
    const bool ordinaryOnly = argc > 2 && std::strcmp(argv[2], "ordinary") == 0;
    bool ok = true;
    std::printf("load average at the start %.2f\n\n", loadAverage());
    if (!adversarialOnly) {
        std::printf("Throughput (median of %d, the two taking turns; ratio = our throughput / cmark's, goal >= 1.0)\n", repetitions);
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
        std::printf("worst throughput ratio %.2fx %s\n\n", worstRatio, worstRatio >= 1.0 ? "(ok)" : "(BELOW GOAL)");
        ok = ok && worstRatio >= 1.0;

        std::printf("Doubling the input (generated document, all extensions; goal: time x2 at most,\n"
                    "sizes timed in turn and the median of each kept, so that load on the machine hits all alike)\n");
        std::vector<std::string> sizes;
        for (std::size_t size = std::size_t(5) << 18; size <= std::size_t(5) << 21; size *= 2)
            sizes.push_back(generatedDocument(size, 7));
        std::vector<std::vector<double>> oursRuns(sizes.size()), cmarkRuns(sizes.size());
        for (int round = 0; round < std::max(repetitions, 7); ++round) {
            for (std::size_t i = 0; i < sizes.size(); ++i) {
                const std::string& text = sizes[i];
                auto runOurs = [&] { oursRuns[i].push_back(bestTime([&] { MDMarkdown::HTMLString(text, MDAllExtensions); }, 1)); };
                auto runCmark = [&] {
                    cmarkRuns[i].push_back(bestTime([&] {
                        std::free(cmarkHTML(text, "a generated document"));
                    }, 1));
                };
                if (round % 2) {
                    runCmark();
                    runOurs();
                } else {
                    runOurs();
                    runCmark();
                }
            }
        }
        std::vector<double> ours, theirs;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            ours.push_back(median(oursRuns[i]));
            theirs.push_back(median(cmarkRuns[i]));
        }
        double worstGrowth = 0;
        double worstBeyondCmark = 0;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            std::printf("%6.2f MB  ours %8.1f ms", double(sizes[i].size()) / (1024.0 * 1024.0), ours[i] * 1000);
            if (i > 0) {
                std::printf(" (x%.2f, goal <= x2.2: %s)", ours[i] / ours[i - 1], ours[i] / ours[i - 1] <= 2.2 ? "ok" : "OVER");
                worstGrowth = std::max(worstGrowth, ours[i] / ours[i - 1]);
                worstBeyondCmark = std::max(worstBeyondCmark, (ours[i] / ours[i - 1]) / (theirs[i] / theirs[i - 1]));
            }
            std::printf("  cmark %8.1f ms", theirs[i] * 1000);
            if (i > 0)
                std::printf(" (x%.2f)", theirs[i] / theirs[i - 1]);
            std::printf("  load %.2f\n", loadAverage());
        }
        // The goal holds on our own growth; cmark's on the same step is shown to tell the
        // machine's share (caches, a busy neighbour) from ours.
        const bool linear = worstGrowth <= 2.2;
        std::printf("worst growth per doubling x%.2f (goal <= x2.2), at most x%.2f of cmark's growth on the same step %s\n\n", worstGrowth,
                    worstBeyondCmark, linear ? "(ok)" : "(ABOVE GOAL)");
        ok = ok && linear;
    }

    if (!adversarialOnly) {
        std::printf("Peak memory one conversion adds (generated 5 MB document, each converter in a child of its own)\n");
        const std::string text = generatedDocument(5 * 1024 * 1024, 1);
        for (MDExtensionFlags extensions : {MDExtensionFlags(0), MDAllExtensions}) {
            const long ours = peakKilobytesOfRun([&] { MDMarkdown::HTMLString(text, extensions); });
            const long theirs = peakKilobytesOfRun([&] { std::free(cmarkHTML(text, "the memory document")); });
            std::printf("%-16s ours %7.1f MB  cmark %7.1f MB\n", extensions ? "all extensions" : "no extensions",
                        double(ours) / 1024.0, double(theirs) / 1024.0);
        }
        std::printf("\n");
    }

    if (ordinaryOnly) {
        std::printf("load average at the end %.2f\n", loadAverage());
        std::printf("\n%s\n", ok ? "all goals of these parts met" : "SOME GOALS MISSED");
        return ok ? 0 : 1;
    }
    std::printf("Adversarial inputs from 64 KB to 8 MB, ours and cmark taking turns, median of %d rounds each\n"
                "(3 from 2 MB on); goals: our time grows at most x2.2 per doubling (linear is x2), and at\n"
                "every size stays within 2x cmark's; growth = time / time at half the size, for each side;\n"
                "faults = page faults per run, ours/cmark; load = load average over the last minute\n",
                std::max(repetitions, 5));
    if (cold)
        std::printf("Cold: every conversion is the first in a process of its own, with nothing either side kept\n"
                    "from an earlier one (as the app meets a package's depiction)\n");
    else
        std::printf("Warm: all conversions in this process, one after another; memory either side keeps from\n"
                    "its last conversion serves the next\n");
    // A shape whose 1x to 8x step already shows it super-linear is not taken to 8 MB: that
    // would take minutes and show nothing more.
    const double kGiveUpSeconds = 2.0;
    const int adversarialRounds = std::max(repetitions, 5);
    double worstAdversarial = 0;
    double worstBeyondCmark = 0;
    if (shapeFilter)
        std::printf("(only the shapes whose name contains \"%s\")\n", shapeFilter);
    for (std::size_t shapeIndex = 0; shapeIndex < adversarialShapes().size(); ++shapeIndex) {
        const Shape& shape = adversarialShapes()[shapeIndex];
        if (shapeFilter && !std::strstr(shape.name, shapeFilter))
            continue;
        for (MDExtensionFlags extensions : {MDExtensionFlags(0), MDAllExtensions}) {
            std::printf("%-32s flags %3llu\n", shape.name, static_cast<unsigned long long>(extensions));
            double previousOurs = 0, previousCmark = 0;
            double worst = 0;
            double worstRatio = 0;
            bool gaveUp = false;
            for (int k = 0; k < kAdversarialSizes; ++k) {
                const std::string text = shapeText(shape, k);
                std::vector<double> oursRuns, cmarkRuns;
                long oursFaults = 0, cmarkFaults = 0;
                const int rounds = k >= 5 ? 3 : adversarialRounds;
                for (int round = 0; round < rounds; ++round) {
                    // One conversion by one side, in this process or in one of its own.
                    auto timeSide = [&](bool cmark, std::vector<double>& runs, long& faults) {
                        if (cold) {
                            const ColdRun run = coldRun(shapeIndex, k, extensions, cmark);
                            runs.push_back(run.seconds);
                            faults += run.faults;
                            return;
                        }
                        const long before = threadPageFaults();
                        runs.push_back(bestTime([&] { convertOnce(text, shape.name, extensions, cmark); }, 1));
                        faults += threadPageFaults() - before;
                    };
                    auto timeOurs = [&] { timeSide(false, oursRuns, oursFaults); };
                    auto timeCmark = [&] { timeSide(true, cmarkRuns, cmarkFaults); };
                    // Alternate which side goes first, so neither always meets warm caches.
                    if (round % 2) {
                        timeCmark();
                        timeOurs();
                    } else {
                        timeOurs();
                        timeCmark();
                    }
                    if (oursRuns.back() > kGiveUpSeconds)
                        break;
                }
                const double mine = median(oursRuns), theirs = median(cmarkRuns);
                std::printf("    %5d KB  ours %9.3f ms", int(text.size() / 1024), mine * 1e3);
                if (k > 0) {
                    const double growth = mine / previousOurs;
                    std::printf(" x%.2f (<= x2.2 %-4s)", growth, growth <= 2.2 ? "ok" : "OVER");
                    // Our own growth is judged as it is: cmark's growth on the same step is
                    // printed beside it, never used to excuse ours.
                    worst = std::max(worst, growth);
                } else {
                    std::printf("                    ");
                }
                std::printf("  cmark %9.3f ms", theirs * 1e3);
                if (k > 0)
                    std::printf(" x%.2f", theirs / previousCmark);
                else
                    std::printf("      ");
                const double ratio = mine / theirs;
                std::printf("  ours/cmark %6.2f (<= 2 %-4s)  faults %ld/%ld  load %.2f\n", ratio, ratio <= 2.0 ? "ok" : "OVER",
                            oursFaults / long(oursRuns.size()), cmarkFaults / long(cmarkRuns.size()), loadAverage());
                std::fflush(stdout);
                previousOurs = mine;
                previousCmark = theirs;
                worstRatio = std::max(worstRatio, ratio);
                if (mine > kGiveUpSeconds && k + 1 < kAdversarialSizes) {
                    gaveUp = true;
                    break;
                }
            }
            const bool linear = !gaveUp && worst <= 2.2;
            std::printf("    worst growth per doubling x%.2f (goal <= x2.2), worst ours/cmark %.2f (goal <= 2) %s%s\n", worst,
                        worstRatio, linear ? "" : "(ABOVE GOAL: super-linear) ",
                        worstRatio <= 2.0 ? "" : "(ABOVE GOAL: slower than 2x cmark)");
            worstAdversarial = std::max(worstAdversarial, gaveUp ? 99.0 : worst);
            worstBeyondCmark = std::max(worstBeyondCmark, worstRatio);
            ok = ok && linear && worstRatio <= 2.0;
        }
    }
    std::printf("worst adversarial growth per doubling x%.2f (goal <= x2.2), worst ours/cmark %.2f (goal <= 2)\n",
                worstAdversarial, worstBeyondCmark);
    std::printf("load average at the end %.2f\n", loadAverage());
    std::printf("\n%s\n", ok ? "all goals met" : "SOME GOALS MISSED");
    return ok ? 0 : 1;
}
