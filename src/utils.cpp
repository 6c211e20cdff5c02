// UTILS (placeholder until the module lands).
#include "src/utils.h"
