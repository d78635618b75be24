// The cleanup tool's platform layer over a FakeMachine.
#include "fake_cleaner_platform.h"

#include "cleaner_platform.h"
#include "cleanup.h"

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Set for the lifetime of the one FakeMachine. The platform functions below use it without a
// check, so a test has to create its machine before calling any code that reaches them.
FakeMachine* machine = nullptr;

// Drops the root and the empty last element a trailing separator leaves, so "/a/b/", "/a/b" and
// "a/b" all give a and b. "." and ".." are kept as ordinary names.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> names;
    for (const fs::path& name : fs::path(path))
        if (!name.empty() && name != "/") names.push_back(name.native());
    return names;
}

std::error_code code(std::errc value) { return std::make_error_code(value); }

// A start folder: junctions on the way are followed.
std::shared_ptr<FakeNode> resolve(const std::string& path, int depth = 0) {
    // Counts junctions nested in one another, so one that leads back to itself ends as not found
    // instead of recursing without end.
    if (depth > 8) return nullptr;
    std::shared_ptr<FakeNode> node = machine->root;
    for (const std::string& name : components(path)) {
        if (node->type != FakeNode::Type::folder) return nullptr;
        const auto entry = node->entries.find(name);
        if (entry == node->entries.end()) return nullptr;
        node = entry->second;
        // Targets are resolved from the root of the machine. This applies to the last name too, so
        // the start folder may itself be a junction.
        if (node->type == FakeNode::Type::junction) node = resolve(node->target, depth + 1);
        if (!node) return nullptr;
    }
    return node;
}

files::Kind kindOfNode(const FakeNode& node) {
    switch (node.type) {
        case FakeNode::Type::folder: return files::Kind::folder;
        case FakeNode::Type::file: return files::Kind::file;
        // Leaves the switch to be reported as a link, so callers see the junction and not its
        // target's kind.
        case FakeNode::Type::junction: break;
    }
    return files::Kind::link;
}

class FakeFolder final : public files::HeldFolder {
public:
    // Counts on the node itself, so several holders of one folder add up. The shared pointer keeps
    // the node alive for the matching decrement even if its entry has been erased.
    explicit FakeFolder(std::shared_ptr<FakeNode> node) : node_(std::move(node)) { ++node_->openCount; }
    ~FakeFolder() override { --node_->openCount; }
    FakeFolder(const FakeFolder&) = delete;
    FakeFolder& operator=(const FakeFolder&) = delete;

    files::Kind kindOf(const files::NativeText& name, std::error_code&) override {
        // Looks at the entry without following it, and a missing name is an answer, not an error.
        const auto entry = node_->entries.find(name);
        return entry == node_->entries.end() ? files::Kind::absent : kindOfNode(*entry->second);
    }

    std::unique_ptr<files::HeldFolder> openFolder(const files::NativeText& name, std::error_code&) override {
        const auto entry = node_->entries.find(name);
        if (entry == node_->entries.end()) return nullptr;
        // Puts the replacement in place at the moment of opening, after an earlier kindOf or list
        // may have seen the old entry. The type is tested afterwards, so a folder swapped for a
        // junction gives null.
        if (entry->second->swappedIn) entry->second = entry->second->swappedIn;
        if (entry->second->type != FakeNode::Type::folder) return nullptr;
        return std::make_unique<FakeFolder>(entry->second);
    }

    std::vector<files::FolderEntry> list(std::error_code&) override {
        // Returns a copy, so the caller can remove entries while walking through it.
        std::vector<files::FolderEntry> entries;
        for (const auto& [name, node] : node_->entries) entries.push_back(files::FolderEntry{name, kindOfNode(*node)});
        return entries;
    }

    // Acts on the held folder, while remove tests the flag of the child. A read-only folder must
    // therefore be made writable through its own handle, and that handle closed, before its parent
    // can remove it.
    void makeWritable() override { node_->readOnly = false; }

    std::error_code remove(const files::NativeText& name) override {
        const auto entry = node_->entries.find(name);
        // An entry that is already gone counts as removed.
        if (entry == node_->entries.end()) return {};
        const FakeNode& node = *entry->second;
        if (node.type == FakeNode::Type::file && node.held) return code(std::errc::device_or_resource_busy);
        if (node.type == FakeNode::Type::folder) {
            if (node.openCount > 0)  // Windows: open without delete sharing
                return code(std::errc::device_or_resource_busy);
            if (node.readOnly) return code(std::errc::permission_denied);
            if (!node.entries.empty()) return code(std::errc::directory_not_empty);
        }
        // A junction goes as itself, whatever it points to.
        node_->entries.erase(entry);
        return {};
    }

private:
    std::shared_ptr<FakeNode> node_;
};

}  // namespace

FakeMachine::FakeMachine() {
    // Throwing here leaves the first machine registered, because the destructor does not run for
    // an object whose constructor failed.
    if (machine) throw std::logic_error("one FakeMachine at a time");
    machine = this;
}

FakeMachine::~FakeMachine() { machine = nullptr; }

std::shared_ptr<FakeNode> FakeMachine::make(const std::string& path, FakeNode::Type type) {
    const std::vector<std::string> names = components(path);
    std::shared_ptr<FakeNode> node = root;
    for (size_t i = 0; i < names.size(); ++i) {
        std::shared_ptr<FakeNode>& entry = node->entries[names[i]];
        if (!entry) {
            entry = std::make_shared<FakeNode>();
            // Only the last name gets the requested type, and the ones before it keep the node's
            // default. For "/a/b" as a file, b becomes the file. An existing entry is returned
            // with the type it has.
            if (i + 1 == names.size()) entry->type = type;
        }
        node = entry;
    }
    return node;
}

std::shared_ptr<FakeNode> FakeMachine::folder(const std::string& path) { return make(path, FakeNode::Type::folder); }

std::shared_ptr<FakeNode> FakeMachine::file(const std::string& path) { return make(path, FakeNode::Type::file); }

std::shared_ptr<FakeNode> FakeMachine::junction(const std::string& path, const std::string& target) {
    std::shared_ptr<FakeNode> node = make(path, FakeNode::Type::junction);
    node->target = target;
    return node;
}

// Unlike resolve, it does not follow junctions, so a test gets the junction's own node.
std::shared_ptr<FakeNode> FakeMachine::find(const std::string& path) const {
    std::shared_ptr<FakeNode> node = root;
    for (const std::string& name : components(path)) {
        const auto entry = node->entries.find(name);
        if (entry == node->entries.end()) return nullptr;
        node = entry->second;
    }
    return node;
}

namespace {
// Walks the entries still in the tree. Junction targets are mere text and are not entered, so the
// walk can't circle through them.
bool anyOpen(const FakeNode& node) {
    if (node.openCount != 0) return true;
    for (const auto& entry : node.entries)
        if (anyOpen(*entry.second)) return true;
    return false;
}
}  // namespace

bool FakeMachine::allClosed() const { return !anyOpen(*root); }

files::NativeText pathFromNarrow(const std::string& text) { return text; }

std::string narrowText(const files::NativeText& path) { return path; }

files::NativeText executablePath() { return pathFromNarrow(machine->executable); }

files::NativeText environmentPath(const char* name) { return pathFromNarrow(readEnvironment(name)); }

std::string errorMessage(const std::error_code& error) { return error.message(); }

std::unique_ptr<files::HeldFolder> openStartFolder(const files::NativeText& path, std::error_code& error) {
    const std::shared_ptr<FakeNode> node = resolve(path);
    if (!node) {
        // Also the answer for a path that runs through a file, since resolve gives null for both.
        // The other error is for a path whose last entry is a file.
        error = code(std::errc::no_such_file_or_directory);
        return nullptr;
    }
    if (node->type != FakeNode::Type::folder) {
        error = code(std::errc::not_a_directory);
        return nullptr;
    }
    return std::make_unique<FakeFolder>(node);
}
