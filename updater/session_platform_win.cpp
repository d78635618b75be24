#include "session_platform.h"
