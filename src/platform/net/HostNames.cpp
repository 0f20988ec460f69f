/*
 * Splits URLs with libcurl's parser, encodes host names in ASCII and picks the form of a host to
 * show. The display path decodes the host with utf8proc and sorts its letters into coarse scripts.
 * When it finds more than one, it goes through the ASCII form, which is built label by label. The
 * functions share no state; parsing and encoding report failure as nullopt.
 */
#include "platform/net/HostNames.h"

#include <curl/curl.h>
#include <set>
#include <utf8proc.h>

namespace tessaline {

// A URL that libcurl accepts still gives nullopt when its host is missing or empty. The handle is
// released at the end, so a new return in between must release it too.
std::optional<URLParts> parseURLParts(const std::string& url)
{
    CURLU* handle = curl_url();
    if (!handle)
        return std::nullopt;
    std::optional<URLParts> parts;
    // Read as written: no guessed scheme, nothing percent-decoded or re-encoded.
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        // Copies one part and frees libcurl's string at once. A part that is not there comes back
        // as an error code and becomes nullopt. With flags of 0 no default port is filled in.
        auto get = [&](CURLUPart part) -> std::optional<std::string> {
            char* value = nullptr;
            if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || !value)
                return std::nullopt;
            std::string text(value);
            curl_free(value);
            return text;
        };
        auto scheme = get(CURLUPART_SCHEME);
        auto host = get(CURLUPART_HOST);
        if (scheme && host && !host->empty()) {
            parts = URLParts();
            parts->scheme = *scheme;
            parts->host = *host;
            parts->user = get(CURLUPART_USER);
            parts->password = get(CURLUPART_PASSWORD);
            parts->port = get(CURLUPART_PORT);
            parts->path = get(CURLUPART_PATH).value_or("/");
            parts->query = get(CURLUPART_QUERY);
            parts->fragment = get(CURLUPART_FRAGMENT);
        }
    }
    curl_url_cleanup(handle);
    return parts;
}

// Writes the ASCII code points first, then inserts the others in rising order, each as the
// distance a decoder counts from the last insertion. For "bücher" the output starts as "bcher-"; ü
// is 252, so delta is (252 - 128) * 6 = 744, plus 1 for the "b" before it, and 745 is written as
// "kva".
std::optional<std::string> punycodeEncode(const std::u32string& input)
{
    // The bootstring parameters for Punycode.
    constexpr std::uint32_t base = 36, tMin = 1, tMax = 26, skew = 38, damp = 700, initialBias = 72, initialN = 128;
    constexpr std::uint32_t limit = 0xffffffffu;
    auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
    // Fits the bias to the size of the last delta, so that similar ones take few digits. The first
    // is divided by 700 rather than 2, as it holds the jump from 128 up to the script in use.
    auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
        delta = first ? delta / damp : delta / 2;
        delta += delta / points;
        std::uint32_t k = 0;
        while (delta > ((base - tMin) * tMax) / 2) {
            delta /= base - tMin;
            k += base;
        }
        return k + (base - tMin + 1) * delta / (delta + skew);
    };

    std::string output;
    for (char32_t c : input)
        if (c < 0x80)
            output += static_cast<char>(c);
    const std::uint32_t basic = static_cast<std::uint32_t>(output.size());
    std::uint32_t handled = basic;
    if (basic > 0)
        output += '-';
    std::uint32_t n = initialN, delta = 0, bias = initialBias;
    while (handled < input.size()) {
        std::uint32_t m = limit;
        for (char32_t c : input)
            if (c >= n && c < m)
                m = c;
        // Dividing keeps the test itself from wrapping: the product is added to delta only when
        // the sum fits in 32 bits.
        if (m - n > (limit - delta) / (handled + 1))
            return std::nullopt;
        delta += (m - n) * (handled + 1);
        n = m;
        for (char32_t c : input) {
            if (c < n && ++delta == 0)
                return std::nullopt;
            if (c == n) {
                std::uint32_t q = delta;
                // Lowest digit first; a digit below its threshold t ends the number. With 745 and
                // bias 72, t is 1 and 1 + 744 % 35 = 10 gives "k", then 21 gives "v", and the 0
                // left is below t = 26 and gives "a".
                for (std::uint32_t k = base;; k += base) {
                    const std::uint32_t t = k <= bias ? tMin : k >= bias + tMax ? tMax : k - bias;
                    if (q < t)
                        break;
                    output += digit(t + (q - t) % (base - t));
                    q = (q - t) / (base - t);
                }
                output += digit(q);
                bias = adapt(delta, handled + 1, handled == basic);
                delta = 0;
                ++handled;
            }
        }
        ++delta;
        ++n;
    }
    return output;
}

namespace {

std::optional<std::u32string> decodeUTF8(const std::string& text)
{
    std::u32string points;
    auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t offset = 0;
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    while (offset < size) {
        utf8proc_int32_t point = 0;
        const auto length = utf8proc_iterate(bytes + offset, size - offset, &point);
        if (length <= 0)
            return std::nullopt;
        points.push_back(static_cast<char32_t>(point));
        offset += length;
    }
    return points;
}

// A coarse script of a letter; 0 for what every script writes (digits, punctuation, marks).
int scriptOf(char32_t c)
{
    // A letter in none of the ranges below gets 100 plus its block number, clear of 1 to 9: Thai
    // U+0E01 lies in block 28 and gives 128.
    const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    switch (category) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_NL:
        break;
    default:
        return 0;
    }
    auto in = [c](char32_t from, char32_t to) { return c >= from && c <= to; };
    if (in('A', 'Z') || in('a', 'z') || in(0x00c0, 0x02af) || in(0x1d00, 0x1dbf) || in(0x1e00, 0x1eff) || in(0x2c60, 0x2c7f)
        || in(0xa720, 0xa7ff) || in(0xab30, 0xab6f) || in(0xff21, 0xff3a) || in(0xff41, 0xff5a))
        return 1; // Latin
    if (in(0x0370, 0x03ff) || in(0x1f00, 0x1fff))
        return 2; // Greek
    if (in(0x0400, 0x052f) || in(0x1c80, 0x1c8f) || in(0x2de0, 0x2dff) || in(0xa640, 0xa69f))
        return 3; // Cyrillic
    if (in(0x0530, 0x058f))
        return 4; // Armenian
    if (in(0x0590, 0x05ff))
        return 5; // Hebrew
    if (in(0x0600, 0x06ff) || in(0x0750, 0x077f) || in(0x08a0, 0x08ff) || in(0xfb50, 0xfdff) || in(0xfe70, 0xfeff))
        return 6; // Arabic
    if (in(0x3040, 0x30ff) || in(0x31f0, 0x31ff) || in(0x3400, 0x4dbf) || in(0x4e00, 0x9fff) || in(0xf900, 0xfaff) || in(0xff66, 0xff9f))
        return 7; // Han with kana, written together in one name
    if (in(0x1100, 0x11ff) || in(0x3130, 0x318f) || in(0xac00, 0xd7af))
        return 8; // Hangul
    if (in(0x13a0, 0x13ff) || in(0xab70, 0xabbf))
        return 9; // Cherokee
    // Any other letter: its block of 128 code points stands for its script.
    return 100 + static_cast<int>(c >> 7);
}

} // namespace

bool hostMixesScripts(const std::string& host)
{
    const auto points = decodeUTF8(host);
    if (!points)
        return true;
    // One set serves the whole host, not each label, so a Cyrillic label under a Latin top-level
    // domain counts as mixed.
    std::set<int> scripts;
    for (char32_t c : *points)
        if (const int script = scriptOf(c))
            scripts.insert(script);
    return scripts.size() > 1;
}

std::optional<std::string> asciiHostName(const std::string& host)
{
    std::string result;
    size_t start = 0;
    // The <= lets a host that ends in a dot run once more with an empty label, which keeps the
    // dot; the break after the last label ends the loop.
    while (start <= host.size()) {
        size_t end = host.find('.', start);
        if (end == std::string::npos)
            end = host.size();
        const std::string label = host.substr(start, end - start);
        bool ascii = true;
        for (unsigned char c : label)
            ascii = ascii && c < 0x80;
        if (ascii) {
            for (char c : label)
                result += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        } else {
            // Composing makes "e" with a combining acute accent encode like the single "é". The
            // buffer is utf8proc's allocation, freed before the decoded points are checked so that
            // the return there does not leak it.
            utf8proc_uint8_t* normalised = nullptr;
            const auto length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(label.data()), static_cast<utf8proc_ssize_t>(label.size()),
                &normalised, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
            if (length < 0)
                return std::nullopt;
            auto points = decodeUTF8(std::string(reinterpret_cast<char*>(normalised), static_cast<size_t>(length)));
            std::free(normalised);
            if (!points)
                return std::nullopt;
            for (auto& c : *points)
                c = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
            auto encoded = punycodeEncode(*points);
            if (!encoded)
                return std::nullopt;
            result += "xn--" + *encoded;
        }
        if (end == host.size())
            break;
        result += '.';
        start = end + 1;
    }
    return result;
}

std::string displayedHostName(const std::string& host)
{
    if (!hostMixesScripts(host))
        return host;
    return asciiHostName(host).value_or(host);
}

} // namespace tessaline
