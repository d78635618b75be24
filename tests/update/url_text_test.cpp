#include <gtest/gtest.h>

#include <string>

#include "upgrade_query.h"

TEST(PercentEncode, KeepsUnreservedAndEncodesEveryOtherByte) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"1.0.5", "1.0.5"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"", ""},
        {"a b", "a%20b"},
        {"x\" & calc & \"", "x%22%20%26%20calc%20%26%20%22"},
        {"%PATH%!", "%25PATH%25%21"},
        {"a=1&b=2#f?/", "a%3D1%26b%3D2%23f%3F%2F"},
        {"\n\r\x01\x7f", "%0A%0D%01%7F"},
        {"\xc3\xa9", "%C3%A9"},
    };
    for (const auto& c : cases) {
        char out[64];
        EXPECT_TRUE(percentEncode(c.in, out, sizeof out)) << c.in;
        EXPECT_STREQ(out, c.out);
    }
}

TEST(PercentEncode, NeverStoresHalfAnEscape) {
    char out[5];
    EXPECT_FALSE(percentEncode("ab c", out, sizeof out));  // "ab%20c" needs 7 bytes
    EXPECT_STREQ(out, "ab");
    EXPECT_FALSE(percentEncode("ab c", out, 0));
}

TEST(DownloadUrl, AcceptsPlainHttpsUrlsOnly) {
    const struct {
        const char* url;
        bool accepted;
    } cases[] = {
        {"https://cdn.example.com/builds/OvDodedaDadorodu-2.0.1.zip", true},
        {"HTTPS://cdn.example.com/p.zip", true},
        {"https://cdn.example.com:8443/p.zip?sig=a%2Fb&exp=1700000000#frag", true},
        {"https://[::1]:8443/p.zip", true},
        {"https://user@cdn.example.com/a_b~c/(1)/*+,;=$'p.zip", true},
        {"http://cdn.example.com/p.zip", false},
        {"ftp://cdn.example.com/p.zip", false},
        {"file:///C:/Windows/win.ini", false},
        {"cdn.example.com/p.zip", false},
        {"https://", false},
        {"https:///p.zip", false},
        {"", false},
        {"https://cdn.example.com/p.zip\" & calc & \"", false},
        {"https://cdn.example.com/p.zip\"&calc&\"", false},
        {"https://cdn.example.com/p zip", false},
        {"https://cdn.example.com/p.zip\tx", false},
        {"https://cdn.example.com/p.zip\n", false},
        {"https://cdn.example.com/!p!.zip", false},
        {"https://cdn.example.com/%PATH%", false},
        {"https://cdn.example.com/%2", false},
        {"https://cdn.example.com/%", false},
        {"https://cdn.example.com/a^b", false},
        {"https://cdn.example.com/a|b", false},
        {"https://cdn.example.com/a<b>c", false},
        {"https://cdn.example.com/a`b", false},
        {"https://cdn.example.com/a\\b", false},
        {"https://cdn.example.com/a{b}", false},
        {"https://cdn.example.com/\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isAcceptableDownloadUrl(c.url), c.accepted) << c.url;
    }
}
