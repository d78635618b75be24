#include "product_config.h"

const char* productRoot() { return OV_PRODUCT_ROOT; }
const char* upgradeHost() { return OV_UPGRADE_HOST; }
const char* webOrigin() { return OV_WEB_ORIGIN; }
const char* clientPort() { return OV_CLIENT_PORT; }
const char* requiredPublisher() { return OV_REQUIRED_PUBLISHER; }
