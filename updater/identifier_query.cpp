#include "identifier_query.h"
