// main: the host's boot of the stand-in PC, then the server program.
#include "src/server.h"
int main(int argc, char* argv[]) { return Server_Main(argc, argv); }
