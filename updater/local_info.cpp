#include "local_info.h"
