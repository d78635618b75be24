#pragma once
// The commands under way and whether a stop has cancelled them, shared by
// the service thread, which starts commands and waits for them, and the
// control handler's thread, which cancels them. Each half of the runner
// keeps one, with what stands there for a command's whole tree (its job on
// Windows, its process group on Linux).
#include <algorithm>
#include <mutex>
#include <vector>

template <class Tree>
class RunningCommands {
public:
    // Calls start(tree) under the lock unless commands are cancelled, so
    // that a stop either comes first (nothing starts) or finds the tree.
    // start gives true, with the tree set, once the command runs.
    template <class Start>
    bool startUnlessCancelled(Start start) {
        std::lock_guard<std::mutex> lock(lock_);
        Tree tree{};
        if (cancelled_ || !start(tree)) return false;
        trees_.push_back(tree);
        return true;
    }

    // The command has ended: its tree is forgotten. True when a stop came
    // meanwhile, so that what the command gave counts for nothing.
    bool finished(Tree tree) {
        std::lock_guard<std::mutex> lock(lock_);
        trees_.erase(std::remove(trees_.begin(), trees_.end(), tree), trees_.end());
        return cancelled_;
    }

    // From now on nothing starts; end(tree) is called for each command
    // under way. It must not wait.
    template <class End>
    void cancel(End end) {
        std::lock_guard<std::mutex> lock(lock_);
        cancelled_ = true;
        for (const Tree& tree : trees_) end(tree);
    }

    bool cancelled() {
        std::lock_guard<std::mutex> lock(lock_);
        return cancelled_;
    }

    void allow() {
        std::lock_guard<std::mutex> lock(lock_);
        cancelled_ = false;
    }

private:
    std::mutex lock_;
    bool cancelled_ = false;
    std::vector<Tree> trees_;
};
