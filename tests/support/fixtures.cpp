// fixtures: shared test pieces.
#include "tests/support/fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

#include "pc/conio.h"
#include "src/gui_util.h"
#include "src/hdl/serial.h"
#include "src/hdl/ser_itf.h"

namespace fixtures {

TempDir::TempDir(const char* prefix)
{
    std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr)
        path_ = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& text) const
{
    std::string p = path_ + "/" + name;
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

void ResetDriver()
{
    for (OpenInfo& s : pOpenInfo)
        if (s.inUse)
            CloseComm(&s);
    for (RS_Group& g : RS_GroupArray) {
        for (int i = 0; i < g.portCount; i++) {
            uint16_t base = g.ports[i].base;
            g.ports[i] = RS_Port{};
            g.ports[i].base = base;
            g.ports[i].clock = 1152;
            std::memcpy(g.ports[i].tag, "PORT", 4);
        }
        g.activeCount = 0;
        g.oldVector = nullptr;
    }
    std::memset(pOpenInfo, 0, sizeof pOpenInfo);
    _OpenCount = 0;
}

void DrawStartupScreen()
{
    text_info t;
    gettextinfo(&t);
    old_scrmode = t.currmode;
    textmode(C4350);
    gettextinfo(&ti);
    clrscr();
    Draw_Win(&help_win);
    Draw_Win(&stat_win);
    Draw_Win(&log_win);
    Draw_Win(&dbg_win);
    Set_Win(&help_win);
    Show_Help();
    Set_Win(&stat_win);
    gotoxy(1, 1);
    cprintf("Port       : %s\r\nBaudrate   : %s\r\nBuffer Size: %d", "COM1", "115200", 31744);
    gotoxy(1, 4);
    cprintf("Debug level: %d\n\r", ndeb);
    Set_Win(&log_win);
}

} // namespace fixtures
