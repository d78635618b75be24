#pragma once
// The file layer of the service and of the cleanup tool: every look at, move,
// flush and removal of a file goes through here. Nothing in it follows a link
// unless it says so, on Windows as on Linux: on Windows a link is a reparse
// point that names another place (a symbolic link, a junction, a mount
// point), seen in the entry's own attributes; on Linux a symbolic link, seen
// with lstat and O_NOFOLLOW. Windows paths take the \\?\ form, so no length
// limit applies. Platform halves: files_win.cpp and files_posix.cpp; the
// walk and the removal over held folders in file_tree.cpp.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace files {

#ifdef _WIN32
using NativeChar = wchar_t;
#else
using NativeChar = char;
#endif
// A name or path as the platform's file calls take it.
using NativeText = std::basic_string<NativeChar>;

// A path of the platform. On Windows always full and in the \\?\ form (made
// so from the text it is given: "/" becomes "\", "." and ".." are resolved
// against the current folder once, as the system would); on Linux the bytes
// as given. Separators at the end are dropped.
class Path {
public:
    Path() = default;
    // From UTF-8 text (the service's paths and record names).
    static Path fromUtf8(const std::string& text);
    // From the platform's own text (a name or path from the system).
    static Path fromNative(const NativeText& text);

    const NativeText& native() const { return text_; }
    const NativeChar* c_str() const { return text_.c_str(); }
    bool empty() const { return text_.empty(); }
    // UTF-8 text for log lines (on Windows in the \\?\ form).
    std::string utf8() const;

    // The path below this one: `relative` is UTF-8 with "/" between its
    // parts, taken as names (callers judge them first).
    Path operator/(const std::string& relative) const;
    // The entry of this folder named `name` (one name of the platform).
    Path child(const NativeText& name) const;
    // The folder that holds this entry, and this entry's name in it.
    Path parent() const;
    NativeText name() const;

    bool operator==(const Path& other) const { return text_ == other.text_; }
    bool operator<(const Path& other) const { return text_ < other.text_; }

private:
    NativeText text_;
};

// What an entry is, looked at without following it. `other` is anything but
// a file, a folder or a link (a device, a pipe, a socket).
enum class Kind { absent, file, folder, link, other };

// The entry at the path; the last part is never followed. `absent` without
// an error when it is not there.
Kind statusOf(const Path& path, std::error_code& error);

// The entry at base/relative, each part below `base` looked at without
// following it: `link` when any of them is a link, `absent` when any is
// missing or not a folder on the way.
Kind statusBelow(const Path& base, const std::string& relative, std::error_code& error);

// The size of the file at the path; an error when it is anything but a file
// (the last part is not followed).
std::uint64_t sizeOf(const Path& path, std::error_code& error);

// Makes the folder; an existing folder (not a link to one) is no error.
std::error_code makeFolder(const Path& path);

// Makes base/relative and every missing folder on the way below `base`; a
// link or a file on the way is an error and nothing is made through it.
std::error_code makeFolders(const Path& base, const std::string& relative);

// Renames a file, folder or link (the link itself) on one volume; fails when
// `to` exists.
std::error_code renameNoReplace(const Path& from, const Path& to);

// Makes `link` a second name of the file `existing` (a hard link), on one
// volume; `existing` is never followed, and `link` must not exist. Both
// names then stand for the same data, attributes and permissions.
std::error_code hardLink(const Path& existing, const Path& link);

// Gives the folder `to` the permissions of the folder `from` (Windows: its
// DACL and whether it inherits; Linux: its mode, owner and group), so that
// what is made in `to` afterwards inherits as it would in `from`.
std::error_code copyAccess(const Path& from, const Path& to);

// Renames a file over an existing one in one step (records). The new name
// is durable only once the caller has flushed the folder that holds it
// (flushFolder or flushVolume): no system promises more of the rename.
std::error_code renameReplace(const Path& from, const Path& to);

// Opens a file as std::fopen does with the same mode ("r", "w" or "a",
// with "+" and "b"); on Windows through the wide _wopen, so that the path
// holds any character, not only those of the ANSI code page. The handle is
// not inherited by a child process.
std::FILE* openFile(const Path& path, const char* mode);

// Creates a new file for writing ("wb"), never replacing an entry there
// and never through a link at its name; the handle is not inherited. Its
// mode on Linux is 0755 when `executable`, else 0644; on Windows its
// attributes are the plain ones. Null with the error otherwise (an entry at
// the name: EEXIST on Linux, ERROR_FILE_EXISTS on Windows).
std::FILE* createNewFile(const Path& path, bool executable, std::error_code& error);

// Pushes what was written to an open stream down to the disk.
std::error_code flushStream(std::FILE* stream);

// Cuts the file of an open stream (opened for writing) to `size` bytes, or
// makes it that long; the stream's buffer is written out first.
std::error_code resizeStream(std::FILE* stream, std::uint64_t size);

// What each flush covers, as the systems document it. A flush that cannot
// cover what it says returns an error: nothing less is passed off as it.

// A file's data, through its own handle (Windows: FlushFileBuffers; Linux:
// fsync). The path's last part is not followed.
std::error_code flushFile(const Path& path);

// A folder's entries (names made, moved or removed in it), through its own
// handle; nothing of the data of the files in it.
std::error_code flushFolder(const Path& path);

// Everything written and renamed so far on the volume that holds the
// folder, every file's data (files that other programs wrote and closed
// included) and every name: one flush for thousands of files. Linux:
// syncfs(2). Windows: FlushFileBuffers on the volume's handle, opened by
// its GUID path whatever folder the volume is mounted on; it needs an
// administrator (the service runs as LocalSystem), and a share has no
// volume to open.
std::error_code flushVolume(const Path& folder);

// The volume that holds `folder` as flushVolume (or `volume`, a test's
// stand-in for it) does; where that is refused, each of `files` (its data)
// and each of `folders` (its entries) by its own handle. An error when
// neither way covered everything.
std::error_code flushVolumeOrEach(const Path& folder, const std::vector<Path>& files, const std::vector<Path>& folders,
                                  std::error_code (*volume)(const Path& folder) = flushVolume);

// An entry of a listing: its name in its folder and its kind, from the
// listing where it tells, else looked up on its own.
struct FolderEntry {
    NativeText name;
    Kind kind;
};

// A folder held open while work goes on in it or below it: on Linux its
// descriptor, on Windows a handle that keeps it from being renamed or deleted
// until it is closed. Entries are named by their name in this folder alone
// and nothing follows a link at that name, so an entry cannot be swapped for
// a link that steers the work elsewhere. A name that is not there is not an
// error.
class HeldFolder {
public:
    virtual ~HeldFolder() = default;

    // What the entry is (absent when it is not there).
    virtual Kind kindOf(const NativeText& name, std::error_code& error) = 0;

    // The entry, held, when it is a folder proper; null without an error
    // when it is anything else (a link to a folder included) or not there.
    virtual std::unique_ptr<HeldFolder> openFolder(const NativeText& name, std::error_code& error) = 0;

    // Every entry but "." and "..", in the order the platform lists them.
    // On an error, the entries read before it.
    virtual std::vector<FolderEntry> list(std::error_code& error) = 0;

    // Clears what would keep this folder's entries, or the folder itself
    // once empty, from being removed (a read-only mark on Windows, missing
    // write permission on Linux). Only for folders being removed.
    virtual void makeWritable() = 0;

    // Removes the entry itself: a file (read-only or not), a link whatever
    // it points to, or an empty folder.
    virtual std::error_code remove(const NativeText& name) = 0;
};

// Holds the folder at the path. Links on the way to it and at it are
// followed: only for a folder the caller was given (a start folder).
std::unique_ptr<HeldFolder> holdFolder(const Path& path, std::error_code& error);

// Holds base/relative: `base` as holdFolder does, every part below it only
// when it is a folder proper. Null without an error when a part is missing
// or not a folder (a link included).
std::unique_ptr<HeldFolder> holdFolderBelow(const Path& base, const std::string& relative, std::error_code& error);

// Told of each entry removed; false stops the removal there (the error is
// then operation_canceled), so that a long removal can report progress and
// give way to a shutdown.
using RemovalStep = std::function<bool()>;

// Removes an entry of a held folder: a folder with everything below it,
// anything else (a link included) as itself. A failure does not stop the
// rest; the first one is returned. Deep trees cost heap, not stack.
std::error_code removeEntry(HeldFolder& parent, const FolderEntry& entry, const RemovalStep& step = nullptr);

// Removes the entry at the path itself: a file, a link (not what it points
// to) or an empty folder. Not there is no error.
std::error_code removeOne(const Path& path);

// Removes the entry at the path and everything below it, following no link
// (a link at the path goes as itself). Not there is no error.
std::error_code removeTree(const Path& path, const RemovalStep& step = nullptr);

// Visits every entry below `root`, a folder before what it holds, in the
// order the platform lists them, without entering links. `relative` is
// UTF-8 with "/" between parts. The visit returns false to stop the walk.
std::error_code walk(const Path& root, const std::function<bool(const std::string& relative, Kind kind)>& visit);

// The UTF-8 text of a name of the platform, and the other way round.
std::string utf8Name(const NativeText& name);
NativeText nativeName(const std::string& name);

// True when the error says the entry or a folder on its way is not there.
bool notFound(const std::error_code& error);

}  // namespace files
