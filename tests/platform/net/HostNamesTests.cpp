#include "platform/net/HostNames.h"

#include <gtest/gtest.h>

using namespace tessaline;

// The encoder against the samples of the Punycode standard, and names whose letters mix scripts
// shown in the ASCII form libcurl sends.
TEST(HostNames, PunycodeEncodesTheStandardsSamples)
{
    const struct {
        std::u32string label;
        const char* encoded;
    } rows[] = {
        // Arabic (Egyptian)
        { U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F", "egbpdaj6bu4bxfgehfvwxn" },
        // Chinese (simplified)
        { U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye" },
        // Russian (Cyrillic), lower case
        { U"\u043f\u043e\u0447\u0435\u043c\u0443\u0436\u0435\u043e\u043d\u0438\u043d\u0435\u0433\u043e\u0432\u043e\u0440\u044f\u0442\u043f\u043e\u0440\u0443\u0441\u0441\u043a\u0438", "b1abfaaepdrnnbgefbadotcwatmq2g4l" },
        // Japanese with ASCII: 3<nen>B<gumi><kinpachi><sensei>
        { U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b" },
        { U"-> $1.00 <-", "-> $1.00 <--" },
        { U"m\u00fcnchen", "mnchen-3ya" },
    };
    for (const auto& row : rows)
        EXPECT_EQ(punycodeEncode(row.label), row.encoded) << row.encoded;
}

TEST(HostNames, OnlyHostsThatMixScriptsAreShownInTheirASCIIForm)
{
    const struct {
        const char* host;
        bool mixes;
        const char* shown;
    } rows[] = {
        { "rapple.example", false, "rapple.example" },
        { "r\u0430\u0440ple.example", true, "xn--rple-53d0h.example" },
        { "R\u0410\u0420PLE.example", true, "xn--rple-53d0h.example" },
        { "\u0430\u0440\u0440\u04cf\u0435.example", true, "xn--80ak6aa92e.example" },
        { "\u0430\u0440\u0440\u04cf\u0435.\u0440\u0444", false, "\u0430\u0440\u0440\u04cf\u0435.\u0440\u0444" },
        { "m\u00fcnchen.example", false, "m\u00fcnchen.example" },
        { "\u03b1\u03b2\u03b3-a.example", true, "xn---a-b9bef.example" },
        { "repo-2_x.example", false, "repo-2_x.example" },
        { "127.0.0.1", false, "127.0.0.1" },
    };
    for (const auto& row : rows) {
        EXPECT_EQ(hostMixesScripts(row.host), row.mixes) << row.host;
        EXPECT_EQ(displayedHostName(row.host), row.shown) << row.host;
    }
}

TEST(HostNames, URLPartsAreReadAsLibcurlReadsThem)
{
    const auto tricked = parseURLParts("http://127.0.0.1:443@evil.example/");
    ASSERT_TRUE(tricked);
    EXPECT_EQ(tricked->host, "evil.example");
    EXPECT_EQ(tricked->user, "127.0.0.1");
    EXPECT_EQ(tricked->password, "443");
    const auto fragment = parseURLParts("https://evil.example#@good.example/");
    ASSERT_TRUE(fragment);
    EXPECT_EQ(fragment->host, "evil.example");
    EXPECT_EQ(fragment->fragment, "@good.example/");
    EXPECT_FALSE(fragment->user);
    EXPECT_FALSE(parseURLParts("no scheme"));
}
