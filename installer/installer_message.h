// A line for the installer's log. MsiProcessMessage formats record field 0
// as MsiFormatRecord does: "[1]", "[Name]" or "[%TEMP%]" inside a path would
// be replaced by a field, a property or a variable, or vanish. So every
// bracket and brace of the text is written in the escaped form "[\x]",
// which the formatting turns back into the character itself.
#pragma once

#include <string>
#include <string_view>

std::wstring installerMessageText(std::wstring_view text);
