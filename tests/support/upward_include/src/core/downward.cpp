// A downward include, allowed.
#include "remote/connection.h"
