// Compiled as a file of the server's modules is: every platform header builds.
#include "platform/bios.h"
#include "platform/bus.h"
#include "platform/conio.h"
#include "platform/dosfs.h"
#include "platform/drives.h"
#include "platform/ftime.h"
