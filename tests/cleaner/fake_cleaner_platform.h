#pragma once
// A machine of folders in memory behind the cleanup tool's platform layer,
// with the Windows rules the tool must follow: junctions (which Wine cannot
// make), and a folder that cannot be removed while it is held open.
#include <map>
#include <memory>
#include <string>

struct FakeNode {
    enum class Type { folder, file, junction };
    Type type = Type::folder;
    std::map<std::string, std::shared_ptr<FakeNode>> entries;  // listed in name order
    std::string target;                                        // a junction's: a full path on the machine
    bool readOnly = false;                                     // a folder: refuses its own removal until cleared
    bool held = false;                                         // a file open without delete sharing
    int openCount = 0;                                         // held folders of the tool on this folder
    // Put in this entry's place when the tool opens it: a swap while the
    // walk runs.
    std::shared_ptr<FakeNode> swappedIn;
};

// The machine the fake platform works on while an object lives. Paths are
// full, "/" separated; a start folder is reached through junctions, as the
// tool's own starting points may be.
class FakeMachine {
public:
    FakeMachine();
    ~FakeMachine();
    FakeMachine(const FakeMachine&) = delete;
    FakeMachine& operator=(const FakeMachine&) = delete;

    std::shared_ptr<FakeNode> folder(const std::string& path);
    std::shared_ptr<FakeNode> file(const std::string& path);
    std::shared_ptr<FakeNode> junction(const std::string& path, const std::string& target);
    // The entry at the path, not following junctions; null when missing.
    std::shared_ptr<FakeNode> find(const std::string& path) const;
    bool has(const std::string& path) const { return find(path) != nullptr; }
    // Every held folder of the tool is closed again.
    bool allClosed() const;

    std::string executable;  // what executablePath() answers
    std::shared_ptr<FakeNode> root = std::make_shared<FakeNode>();

private:
    std::shared_ptr<FakeNode> make(const std::string& path, FakeNode::Type type);
};
