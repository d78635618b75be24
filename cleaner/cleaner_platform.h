#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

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

// What an entry of a folder is, looked at without following it. Every
// reparse point on Windows (symbolic link, junction, mount point) counts as
// a link.
enum class EntryKind { absent, file, folder, link };

struct FolderEntry {
    std::filesystem::path name;
    EntryKind kind;
};

// A folder held open while the removal works in it or below it: on Linux
// its descriptor, on Windows a handle that keeps it from being renamed or
// deleted until it is closed. Entries are named by their name in this
// folder alone, and no operation follows a link at that name, so a profile's
// owner cannot steer the removal out of the folders it removes, not even by
// swapping a folder for a link while the removal runs. A name that is not
// there is not an error.
class HeldFolder {
public:
    virtual ~HeldFolder() = default;

    // What the entry is (absent when it is not there).
    virtual EntryKind kindOf(const std::filesystem::path& name, std::error_code& error) = 0;

    // The entry, held, when it is a folder proper; null without an error
    // when it is anything else (a link to a folder included) or not there.
    virtual std::unique_ptr<HeldFolder> openFolder(const std::filesystem::path& name,
                                                   std::error_code& error) = 0;

    // Every entry but "." and "..", in the order the platform lists them.
    // On an error, the entries read before it.
    virtual std::vector<FolderEntry> list(std::error_code& error) = 0;

    // Clears what would keep this folder's entries, or the folder itself
    // once empty, from being removed (a read-only mark). Only for folders
    // that are being removed.
    virtual void makeWritable() = 0;

    // Removes the entry itself: a file (made writable first when it is
    // read-only), a link whatever it points to, or an empty folder.
    virtual std::error_code remove(const std::filesystem::path& name) = 0;
};

// Holds a folder given by its full path: a folder the tool was pointed at
// (the Windows folder, a profiles folder, the product root), so links on the
// way to it are followed.
std::unique_ptr<HeldFolder> openStartFolder(const std::filesystem::path& path,
                                            std::error_code& error);
