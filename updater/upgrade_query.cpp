#include "upgrade_query.h"
