#include "update_limits.h"

UpdateLimits& updateLimits() {
    static UpdateLimits limits;
    return limits;
}

UpdateStepHook updateStepHook = nullptr;
