#pragma once
// The commands under way and whether a stop has cancelled them, shared by
// the service thread, which starts commands and waits for them, and the
// control handler's thread, which cancels them. Each half of the runner
// keeps one, with what stands there for a command's whole tree (its job on
// Windows, its process group on Linux).
//
// The control handler must never wait here: "a control handler should
// avoid operations that might block, such as taking a lock". So there is no
// lock: each command has a slot whose state the two threads hand over with
// atomic operations, and the service thread makes its system calls (the
// start, the wait, the release) outside of any slot the handler may take.
// The handler only ever waits for nothing; the service thread may wait a
// moment for a handler that is ending its command's tree.
#include <array>
#include <atomic>
#include <thread>

template <class Tree>
class RunningCommands {
public:
    // Records a command that has just been started, before it can run
    // anything a stop would miss (on Windows it is still suspended in its
    // job). False when a stop came first, or meanwhile, or there is no
    // room: the command is then not recorded, and the caller ends it.
    bool add(Tree tree) {
        for (Slot& slot : slots_) {
            uint32_t expected = kFree;
            if (!slot.state.compare_exchange_strong(expected, kClaimed)) continue;
            slot.tree = tree;
            slot.state.store(kRunning);
            // Either the stop sees this slot, or this sees the stop (both
            // sides store, then load, in one total order).
            if (!cancelled_.load()) return true;
            release(slot);
            return false;
        }
        return false;
    }

    // The command has ended: its tree is forgotten. True when a stop came
    // meanwhile, so that what the command gave counts for nothing. Once
    // this returns, no stop touches the tree any more.
    bool finished(Tree tree) {
        for (Slot& slot : slots_) {
            const uint32_t state = slot.state.load();
            if ((state == kRunning || state == kEnding) && slot.tree == tree) {
                release(slot);
                break;
            }
        }
        return cancelled_.load();
    }

    // From now on nothing starts; end(tree) is called for each command
    // under way. It must not wait. Never blocks.
    template <class End>
    void cancel(End end) {
        cancelled_.store(true);
        for (Slot& slot : slots_) {
            uint32_t expected = kRunning;
            if (!slot.state.compare_exchange_strong(expected, kEnding)) continue;
            end(slot.tree);
            slot.state.store(kRunning);
        }
    }

    bool cancelled() const { return cancelled_.load(); }

    void allow() { cancelled_.store(false); }

private:
    static constexpr uint32_t kFree = 0;
    static constexpr uint32_t kClaimed = 1;
    static constexpr uint32_t kRunning = 2;
    static constexpr uint32_t kEnding = 3;  // the handler is ending the tree

    struct Slot {
        std::atomic<uint32_t> state{kFree};
        Tree tree{};
    };

    // Takes a running slot back; waits out a handler that is ending its
    // tree, so that the caller may then release the tree's handles.
    static void release(Slot& slot) {
        for (;;) {
            uint32_t expected = kRunning;
            if (slot.state.compare_exchange_strong(expected, kFree)) return;
            std::this_thread::yield();
        }
    }

    // Commands run one at a time on the service thread; the room is for
    // tests that run some side by side.
    std::array<Slot, 16> slots_;
    std::atomic<bool> cancelled_{false};
};
