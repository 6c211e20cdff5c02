// drives: what DOS learns about drive letters from the network redirector and
// the CD-ROM extension.
#pragma once
#include <cstdint>

// int 21h function 5F02h: entry `index` of the redirection list. local and
// network receive NUL-terminated texts of up to 127 characters (128-byte
// buffers). Returns 0, or 18 (no more files) when there is no such entry.
int dos_get_redirection(unsigned index, char* local, char* network);

// int 2Fh function 1500h: the number of CD-ROM drive letters and the first
// of them (0 = A). Both 0 when there are none.
void cdrom_install_check(unsigned* count, unsigned* first);

// int 2Fh function 150Dh: the CD-ROM drive letters (0 = A) in ascending order
// into units (room for 26); returns how many.
unsigned cdrom_drive_letters(uint8_t* units);
