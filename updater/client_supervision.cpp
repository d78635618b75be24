#include "client_supervision.h"

void ensureClientRunning() {}
