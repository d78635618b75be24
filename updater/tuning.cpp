#include "tuning.h"

namespace {

Tuning& current() {
    static Tuning values;
    return values;
}

}  // namespace

const Tuning& tuning() { return current(); }

ScopedTuning::ScopedTuning(const Tuning& values) : former_(current()) { current() = values; }

ScopedTuning::~ScopedTuning() { current() = former_; }
