// server (placeholder until the module lands).
#include "src/server.h"
int Server_Main(int, char*[]) { return 1; }
