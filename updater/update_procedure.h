#pragma once

// On the first cycle and every 200th: install the published client build.
void runUpdate();
