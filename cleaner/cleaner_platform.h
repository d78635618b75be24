#pragma once
#include <memory>
#include <string>
#include <system_error>

#include "files.h"

// What the cleanup tool needs from the platform besides the file layer. The
// Windows side converts with the file-system code page and asks the system
// for its own texts; the Linux side stands in with the same interface so the
// logic runs on real folders. Paths are the platform's own text, as the
// tool prints them; the file layer makes them full where it needs to.

// A path made of narrow text (an environment value, a fixed relative part).
files::NativeText pathFromNarrow(const std::string& text);

// The narrow form of a path for printing. Never fails: a character that has
// no narrow form becomes '?', so a message always stays one whole line.
std::string narrowText(const files::NativeText& path);

// The full path of the running executable, or an empty text when the
// platform cannot tell it. On Windows from the wide call, so that a folder
// whose name is outside the ANSI code page is named as it is.
files::NativeText executablePath();

// The value of an environment variable as a path (empty when it is not set);
// on Windows from the wide environment, for the same reason.
files::NativeText environmentPath(const char* name);

// The system's description of an error, without trailing white space, or
// "unknown error" when there is none.
std::string errorMessage(const std::error_code& error);

// Holds a folder given by its full path: a folder the tool was pointed at
// (the Windows folder, a profiles folder, the product root), so links on the
// way to it are followed. Below it, everything goes through the held
// folders, which follow no link.
std::unique_ptr<files::HeldFolder> openStartFolder(const files::NativeText& path, std::error_code& error);
