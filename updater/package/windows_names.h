#pragma once
// The rules a name under the client folder must meet before the service
// creates, moves or removes anything by it. The client folder is on Windows
// whatever build reads the name, so Windows' rules apply on both builds:
// Windows drops, reinterprets or refuses names that other systems take as
// written, and a name it reinterprets can reach another file than the one
// meant.
#include <cstddef>
#include <string>

// A path relative to the client folder, UTF-8, "/" between its parts, no
// "/" at its end. True when every part is a name Windows takes as written
// and the path stays inside the client folder and outside its download
// folder "tmp". Else false with the reason, worded for a log line ("an
// entry with ..."). Refused:
// - an empty path or part, a leading "/", "." or ".." parts;
// - characters Windows forbids in names: control characters, < > : " | ? *
//   and "\" (a separator on Windows, a name character elsewhere);
// - a part ending in a dot or a blank (Windows drops them);
// - device names (CON, PRN, AUX, NUL, COM0-9, LPT0-9, their superscript
//   forms, CONIN$, CONOUT$) in any case, with or without an extension;
// - a "~" followed by a digit, the shape of a short 8.3 alias, which can
//   resolve to another, installed file;
// - text that is not UTF-8, and parts longer than 255 UTF-16 units;
// - a first part that is "tmp" in any case (the download folder).
bool judgeClientName(const std::string& path, std::string& reason);

// The name as Windows compares names (case-insensitively): each letter in
// its upper-case form. Two names with the same key are one name on Windows.
// Covers the letters of Latin, Greek and Cyrillic; other scripts compare as
// written.
std::string windowsNameKey(const std::string& utf8);

// The length of the UTF-8 text in UTF-16 units, as Windows counts path
// lengths; invalid sequences count one unit a byte.
size_t utf16Length(const std::string& utf8);

// True when the text is well-formed UTF-8 (no overlong form, no surrogate,
// nothing beyond U+10FFFF).
bool isUtf8(const std::string& text);
