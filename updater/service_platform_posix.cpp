#include "service_platform.h"
