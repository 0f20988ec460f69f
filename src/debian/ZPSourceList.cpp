#include "debian/ZPSourceList.h"

#include <algorithm>
#include <vector>

namespace tessaline {

std::set<std::string> ZPSourceList::repositoryURLs(std::string_view text)
{
    std::set<std::string> urls;
    for (std::size_t lineStart = 0; lineStart <= text.size();) {
        const std::size_t lineEnd = std::min(text.find('\n', lineStart), text.size());
        std::string_view line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.rfind("deb ", 0) != 0 && line.rfind("URIs: ", 0) != 0)
            continue;
        // The words after the keyword, blanks and tabs alike; "deb [trusted=yes arch=all] URL"
        // carries options before its location, which are no part of it.
        std::vector<std::string_view> words;
        std::size_t start = line.find(' ') + 1;
        while (start < line.size()) {
            const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
            if (end > start)
                words.push_back(line.substr(start, end - start));
            start = end + 1;
        }
        std::size_t index = 0;
        if (line[0] == 'd' && index < words.size() && words[index].front() == '[') {
            while (index < words.size() && words[index].back() != ']')
                ++index;
            ++index;
        }
        if (index >= words.size())
            continue;
        std::string url(words[index]);
        // Only locations: a word without a scheme is a path or a typing mistake.
        if (url.find("://") == std::string::npos)
            continue;
        if (url.back() != '/')
            url += '/';
        if (url.size() >= 9)
            urls.insert(std::move(url));
    }
    return urls;
}

} // namespace tessaline
