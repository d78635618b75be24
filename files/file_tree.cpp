// The parts of the file layer that work over held folders alone, the same on
// both platforms: the way to an entry, the walk and the removal of a tree.
#include "files.h"

namespace files {

namespace {

// The non-empty parts of a "/"-separated relative text.
std::vector<std::string> partsOf(const std::string& relative) {
    std::vector<std::string> parts;
    size_t start = 0;
    // A separator at the end or a doubled one yields no part: "a//b" gives "a" from 0 to 1,
    // nothing at 2, then "b" from 3 to 4, and start becomes 5, past the size of 4, which ends the
    // loop. An empty text ends after one pass with no parts.
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        if (end > start) parts.push_back(relative.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

Kind statusBelow(const Path& base, const std::string& relative, std::error_code& error) {
    Path path = base;
    // With no parts in `relative` the loop is skipped and this kind of `base` itself is the
    // answer. A base that is a link is reported as one, since statusOf does not follow the last
    // part.
    Kind kind = statusOf(path, error);
    for (const std::string& part : partsOf(relative)) {
        // Judges the entry reached so far before going below it, so a link is never passed
        // through. For "a/b" where "a" is a file the result is absent, and an error from statusOf
        // stays in `error` for the caller.
        if (error || kind != Kind::folder) return kind == Kind::link ? Kind::link : Kind::absent;
        path = path / part;
        kind = statusOf(path, error);
    }
    return kind;
}

// `base` itself is not looked at, only the parts below it. Folders made before a failure are left
// in place.
std::error_code makeFolders(const Path& base, const std::string& relative) {
    Path path = base;
    for (const std::string& part : partsOf(relative)) {
        path = path / part;
        std::error_code error;
        const Kind kind = statusOf(path, error);
        if (error) return error;
        if (kind == Kind::absent) {
            error = makeFolder(path);
            if (error) return error;
        } else if (kind != Kind::folder) {
            return std::make_error_code(std::errc::not_a_directory);
        }
    }
    return {};
}

std::unique_ptr<HeldFolder> holdFolderBelow(const Path& base, const std::string& relative, std::error_code& error) {
    std::unique_ptr<HeldFolder> folder = holdFolder(base, error);
    for (const std::string& part : partsOf(relative)) {
        if (!folder) return nullptr;
        // The assignment closes the folder above only after the one below has been opened through
        // it, so the way down is never without a held folder. Only the last one is still held on
        // return.
        folder = folder->openFolder(nativeName(part), error);
    }
    return folder;
}

std::error_code removeEntry(HeldFolder& parent, const FolderEntry& entry, const RemovalStep& step) {
    std::error_code first;
    bool stopped = false;
    const auto note = [&first](const std::error_code& error) {
        if (error && !first) first = error;
    };
    // Each entry removed (or tried) is a step.
    const auto removed = [&](const std::error_code& error) {
        note(error);
        if (step && !stopped && !step()) stopped = true;
    };
    if (entry.kind != Kind::folder) {
        removed(parent.remove(entry.name));
        return first;
    }

    struct Level {
        std::unique_ptr<HeldFolder> folder;
        NativeText name;  // in the folder one level up
        std::vector<FolderEntry> entries;
        size_t next = 0;
    };
    std::vector<Level> levels;
    const auto enter = [&](HeldFolder& owner, const NativeText& name) {
        std::error_code error;
        std::unique_ptr<HeldFolder> folder = owner.openFolder(name, error);
        if (error) {
            note(error);
            return;
        }
        if (!folder) {
            // No longer a folder proper (a link swapped in since the
            // listing, for one): it goes as itself.
            removed(owner.remove(name));
            return;
        }
        folder->makeWritable();
        std::vector<FolderEntry> entries = folder->list(error);
        note(error);
        levels.push_back(Level{std::move(folder), name, std::move(entries)});
    };

    enter(parent, entry.name);
    while (!levels.empty()) {
        if (stopped) return first ? first : std::make_error_code(std::errc::operation_canceled);
        Level& level = levels.back();
        if (level.next < level.entries.size()) {
            const FolderEntry& inner = level.entries[level.next++];
            HeldFolder& owner = *level.folder;
            if (inner.kind == Kind::folder) {
                const NativeText name = inner.name;  // enter() may move the levels
                enter(owner, name);
            } else {
                removed(owner.remove(inner.name));
            }
            continue;
        }
        // Closed before it goes: Windows does not remove a folder that is
        // still open without delete sharing.
        const NativeText name = std::move(level.name);
        levels.pop_back();
        removed((levels.empty() ? parent : *levels.back().folder).remove(name));
    }
    return first;
}

std::error_code removeTree(const Path& path, const RemovalStep& step) {
    std::error_code error;
    const std::unique_ptr<HeldFolder> parent = holdFolder(path.parent(), error);
    if (!parent) {
        // No parent, no entry.
        return notFound(error) ? std::error_code() : error;
    }
    const NativeText name = path.name();
    const Kind kind = parent->kindOf(name, error);
    if (error || kind == Kind::absent) return error;
    return removeEntry(*parent, FolderEntry{name, kind}, step);
}

std::error_code removeOne(const Path& path) {
    std::error_code error;
    const std::unique_ptr<HeldFolder> parent = holdFolder(path.parent(), error);
    if (!parent) return notFound(error) ? std::error_code() : error;
    return parent->remove(path.name());
}

std::error_code walk(const Path& root, const std::function<bool(const std::string& relative, Kind kind)>& visit) {
    std::error_code error;
    std::unique_ptr<HeldFolder> top = holdFolder(root, error);
    if (!top) return error ? error : std::make_error_code(std::errc::not_a_directory);

    struct Level {
        std::unique_ptr<HeldFolder> folder;
        std::string prefix;  // relative text of the folder, "/" ended
        std::vector<FolderEntry> entries;
        size_t next = 0;
    };
    std::vector<Level> levels;
    std::vector<FolderEntry> entries = top->list(error);
    if (error) return error;
    levels.push_back(Level{std::move(top), std::string(), std::move(entries)});
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next >= level.entries.size()) {
            levels.pop_back();
            continue;
        }
        const FolderEntry entry = level.entries[level.next++];
        const std::string relative = level.prefix + utf8Name(entry.name);
        // A stopped walk returns no error, just like a finished one; the visitor has to remember
        // that it stopped.
        if (!visit(relative, entry.kind)) return {};
        if (entry.kind != Kind::folder) continue;
        std::unique_ptr<HeldFolder> inner = level.folder->openFolder(entry.name, error);
        // Unlike removeEntry, the walk ends at the first error, with the entries after it not
        // visited.
        if (error) return error;
        // Replaced by something else since the listing: nothing to enter.
        if (!inner) continue;
        entries = inner->list(error);
        if (error) return error;
        // The prefix carries the way down: below folder "a" it is "a/", so entry "b" is visited as
        // "a/b". `level` must not be used after this push.
        levels.push_back(Level{std::move(inner), relative + "/", std::move(entries)});
    }
    return {};
}

}  // namespace files
