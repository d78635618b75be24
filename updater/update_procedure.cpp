#include "update_procedure.h"

void runUpdate() {}
