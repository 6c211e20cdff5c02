// Compiled as a file of the server's modules is: a host header of the stand-in
// PC must not be found.
#include "pc/machine.h"
