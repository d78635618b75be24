#pragma once
#include <filesystem>
#include <string>
#include <system_error>

// What the cleanup tool needs from the platform. The Windows side converts
// with the file-system code page and asks the system for its own texts; the
// Linux side stands in with the same interface so the logic runs on real
// folders.

// A path made of narrow text (an environment value, a fixed relative part).
std::filesystem::path pathFromNarrow(const std::string& text);

// The narrow form of a path for printing. Never fails: a character that has
// no narrow form becomes '?', so a message always stays one whole line.
std::string narrowText(const std::filesystem::path& path);

// The full path of the running executable, or an empty text when the
// platform cannot tell it.
std::string executablePath();

// The system's description of an error, without trailing white space, or
// "unknown error" when there is none.
std::string errorMessage(const std::error_code& error);
