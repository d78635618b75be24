/*
 * Holds the single Tuning object, built with its defaults on first call.
 */
#include "tuning.h"

Tuning& tuning_store::inForce() {
    static Tuning values;
    return values;
}
