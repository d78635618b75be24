/*
 * Checks the text helpers that the upgrade query relies on: percent-encoding of query values, the
 * form check for download URLs, escaping for the log, and the search for variables that the
 * command interpreter would expand. The tests are mostly tables of input and expected result, with
 * separate cases for buffers that are too small. The last test joins two helpers, encoding an
 * identifier and then searching the result, because the encoding itself can create a variable
 * reference.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "interpreter_variables.h"
#include "log.h"
#include "upgrade_query.h"

// Encoding works on bytes, so the two bytes of a UTF-8 letter give two escapes, and "%" itself
// becomes %25. An escape takes three characters, which keeps the longest row well within the 64
// byte buffer.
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
    // After "ab", the escape would need 3 bytes and the terminator 1, but 3 of the 5 bytes are
    // left. The output ends before the escape and is still terminated.
    EXPECT_FALSE(percentEncode("ab c", out, sizeof out));  // "ab%20c" needs 7 bytes
    EXPECT_STREQ(out, "ab");
    // A size of 0 leaves no room even for the terminator, so the call must fail.
    EXPECT_FALSE(percentEncode("ab c", out, 0));
}

TEST(DownloadUrl, AcceptsPlainHttpsUrlsOnly) {
    // The scheme may be in either case, but a host must follow it. A "%" needs two hex digits
    // after it: %2F passes, while %PATH% and a final %2 do not. "&" is accepted, since query
    // strings need it; quotes, blanks, "!" and "^" are not.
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

TEST(LogValue, EscapesControlCharactersOnly) {
    // A backslash in the input is doubled, so that a written "\n" in a value can be told from an
    // escaped line feed. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text whole.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"1.5.0", "1.5.0"},
        {"https://cdn.example.com/a%20b/p.zip?x=1&y=2", "https://cdn.example.com/a%20b/p.zip?x=1&y=2"},
        {"6f1c2a9e-4b7d", "6f1c2a9e-4b7d"},
        {"", ""},
        {"2.0\nERROR: forged line", "2.0\\nERROR: forged line"},
        {"id\r\x1b[2K\t", "id\\r\\x1B[2K\\t"},
        {"\x01\x1f\x7f", "\\x01\\x1F\\x7F"},
        {"a\\nb", "a\\\\nb"},
        {"\xc3\xa9\x9b", "\xc3\xa9\x9b"},
    };
    for (const auto& c : cases) EXPECT_STREQ(logValue(c.in).text, c.out) << c.in;
}

TEST(LogValue, CutsALongValueAtAWholeEscape) {
    const std::string controls(kLogValueCapacity, '\x01');
    // Copied into a string at once, because the value returned by logValue is a temporary that
    // ends with this statement.
    const std::string escaped = logValue(controls.c_str()).text;
    // One 0x01 byte becomes the four characters \x01. The room without the terminator is rounded
    // down to whole escapes: a capacity of 256, for instance, would give 255 / 4 * 4 = 252.
    EXPECT_EQ(escaped.size(), (kLogValueCapacity - 1) / 4 * 4);
    EXPECT_EQ(escaped.substr(escaped.size() - 4), "\\x01");
}

namespace {

// Sets a variable for one test, as the service's environment would hold it.
struct ScopedVariable {
    // Sets the variable on construction and removes it on destruction. An earlier value is not put
    // back, so the name has to be one that nothing else uses.
    explicit ScopedVariable(const std::string& name) : name_(name) {
#if defined(_WIN32)
        _putenv((name_ + "=set").c_str());
#else
        setenv(name_.c_str(), "set", 1);
#endif
    }
    ~ScopedVariable() {
#if defined(_WIN32)
        // With _putenv, an empty value removes the variable.
        _putenv((name_ + "=").c_str());
#else
        unsetenv(name_.c_str());
#endif
    }
    std::string name_;
};

}  // namespace

TEST(InterpreterVariables, FindsEveryNameTheInterpreterWouldExpand) {
    const ScopedVariable variable("OvTestVariable");
    // The name is reported as the text spells it, whatever its case, and the first match wins. In
    // "%AB%CD%EF%", AB is unknown, so its closing "%" is tried as the opening one of %CD%. A
    // modifier after the colon is part of the reported name, but the part before it decides
    // whether there is a match.
    const struct {
        const char* text;
        const char* name;  // null: nothing would be expanded
    } cases[] = {
        {"https://cdn.example.com/p.zip", nullptr},
        {"https://cdn.example.com/a%20b%2Fc.zip", nullptr},
        {"https://cdn.example.com/%41%42%43", nullptr},
        {"https://cdn.example.com/%CD%", "CD"},
        {"https://cdn.example.com/%cd%2F", "cd"},
        {"?identifier=%CD%2F&platform=Windows", "CD"},
        {"https://cdn.example.com/%DATE%", "DATE"},
        {"%TIME%%RANDOM%", "TIME"},
        {"a%20%ERRORLEVEL%", "ERRORLEVEL"},
        {"%CmdExtVersion%", "CmdExtVersion"},
        {"%CMDCMDLINE%", "CMDCMDLINE"},
        {"%HIGHESTNUMANODENUMBER%", "HIGHESTNUMANODENUMBER"},
        {"%__CD__%", "__CD__"},
        {"%__APPDIR__%", "__APPDIR__"},
        {"%=C:%", "=C:"},
        {"%prompt%", "prompt"},
        {"%=ExitCode%", "=ExitCode"},
        {"%OvTestVariable%", "OvTestVariable"},
        {"%OVTESTVARIABLE%", "OVTESTVARIABLE"},
        // Unknown names stay; the scan goes on from the second "%".
        {"%2F%CD%", "CD"},
        {"%AB%CD%EF%", "CD"},
        {"%OvTestVariab%", nullptr},
        {"%OvTestVariable", nullptr},
        {"%%", nullptr},
        {"%%%", nullptr},
        // Substrings and replacements name the variable before the colon.
        {"%CD:~0,1%", "CD:~0,1"},
        {"%OvTestVariable:s=x%", "OvTestVariable:s=x"},
        {"%XY:~0,1%", nullptr},
        {"https://cdn.example.com:8443/%20x%20", nullptr},
    };
    for (const auto& c : cases) {
        // The filler makes it visible if a match is reported without its name being stored.
        char name[64] = "untouched";
        const bool found = findInterpreterVariable(c.text, name, sizeof name);
        EXPECT_EQ(found, c.name != nullptr) << c.text;
        if (c.name != nullptr) {
            EXPECT_STREQ(name, c.name) << c.text;
        }
    }
}

TEST(InterpreterVariables, PercentEncodingOfAnIdentifierWithBytesCd2F) {
    char encoded[32];
    ASSERT_TRUE(percentEncode("\xcd\x2f", encoded, sizeof encoded));
    EXPECT_STREQ(encoded, "%CD%2F");
    char name[8];
    // The search has to run on the encoded text: the raw bytes contain no "%" at all.
    EXPECT_TRUE(findInterpreterVariable(encoded, name, sizeof name));
    EXPECT_STREQ(name, "CD");
}
