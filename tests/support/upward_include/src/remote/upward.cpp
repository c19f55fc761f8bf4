// An upward include: the remote layer reaching into core.
#include "core/state.h"
