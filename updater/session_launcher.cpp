#include "session_launcher.h"
