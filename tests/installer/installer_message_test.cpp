#include "installer_message.h"

#include <gtest/gtest.h>

namespace {

// What MsiFormatRecord does with the escaped form "[\x]": the character x.
// Any other bracket pair would be a field, property or variable reference.
std::wstring unescape(std::wstring_view text) {
    std::wstring result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == L'[') {
            EXPECT_TRUE(i + 3 < text.size() && text[i + 1] == L'\\' && text[i + 3] == L']')
                << "a bracket that is not an escape at " << i;
            result += text[i + 2];
            i += 3;
        } else {
            EXPECT_NE(text[i], L']') << "a lone closing bracket at " << i;
            EXPECT_NE(text[i], L'{') << "a brace that is not escaped at " << i;
            EXPECT_NE(text[i], L'}') << "a brace that is not escaped at " << i;
            result += text[i];
        }
    }
    return result;
}

TEST(InstallerMessage, BracketsAndBracesComeThroughTheFormattingAsWritten) {
    const std::wstring_view cases[] = {
        L"",
        L"OvCleaner: Removing path C:\\Users\\a\\AppData\\Roaming\\Orvanta\\Pendrel",
        L"C:\\Users\\[1]\\AppData",
        L"C:\\Users\\[%TEMP%]\\x",
        L"C:\\Users\\[ProductName][\\[]",
        L"C:\\{[Name]}\\{guid}",
        L"]]][[[",
        L"\u00e9t\u00e9 [\\]]",
    };
    for (const std::wstring_view text : cases) {
        EXPECT_EQ(unescape(installerMessageText(text)), text);
    }
    EXPECT_EQ(installerMessageText(L"a[1]b"), L"a[\\[]1[\\]]b");
    EXPECT_EQ(installerMessageText(L"plain text"), L"plain text");
}

}  // namespace
