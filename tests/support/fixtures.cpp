// fixtures: shared test pieces.
#include "tests/support/fixtures.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

#include "pc/conio.h"
#include "src/gui_util.h"
#include "src/initser.h"
#include "src/hdl/serial.h"
#include "src/hdl/ser_itf.h"

namespace fixtures {

// Gives tests a scratch directory and a driver in a known state. TempDir makes a unique directory
// under /tmp and deletes the tree when the object goes; its path stays empty if the directory
// cannot be made. The driver's port and group tables are copied once at load time, and ResetDriver
// writes that copy back over whatever a test changed.
TempDir::TempDir(const char* prefix)
{
    std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr)
        path_ = tmpl;
}

TempDir::~TempDir()
{
    // With an error code argument, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& text) const
{
    std::string p = path_ + "/" + name;
    // An existing file is replaced. The path is returned even when the file cannot be opened.
    if (FILE* f = fopen(p.c_str(), "wb")) {
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    return p;
}

std::string TempDir::mkdir(const std::string& name) const
{
    std::string p = path_ + "/" + name;
    ::mkdir(p.c_str(), 0755);
    return p;
}

namespace {

// The driver's tables as the program image holds them: their initializers
// are constants, so they are in place before this copy is taken at load time,
// and no test has run yet.
struct DriverImage {
    RS_Port group1[2], group2[2];
    RS_Group groups[MAX_GROUP];
    DriverImage()
    {
        std::copy(std::begin(RS_PortGroup_1), std::end(RS_PortGroup_1), group1);
        std::copy(std::begin(RS_PortGroup_2), std::end(RS_PortGroup_2), group2);
        std::copy(std::begin(RS_GroupArray), std::end(RS_GroupArray), groups);
    }
};
const DriverImage boot_image;

} // namespace

void ResetDriver()
{
    // Open ports must be closed first, because the memset below clears the inUse marks this loop
    // goes by.
    for (OpenInfo& s : pOpenInfo)
        if (s.inUse)
            CloseComm(&s);
    std::copy(std::begin(boot_image.group1), std::end(boot_image.group1), RS_PortGroup_1);
    std::copy(std::begin(boot_image.group2), std::end(boot_image.group2), RS_PortGroup_2);
    std::copy(std::begin(boot_image.groups), std::end(boot_image.groups), RS_GroupArray);
    std::memset(pOpenInfo, 0, sizeof pOpenInfo);
    _OpenCount = 0;
}

void DrawStartupScreen()
{
    snprintf(PortName, sizeof PortName, "COM1");
    // The speed is held in hundreds of baud: 1152 stands for 115200.
    portspeed = 1152;
    BufferSize = 31744;
    Draw_Screen(4);
}

} // namespace fixtures
