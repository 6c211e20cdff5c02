// machine: assembles the stand-in PC: the PICs, the four COM port UART models
// and the lines behind them, plus UART models that tests place themselves.
#include "pc/machine.h"
#include "pc/bus.h"
#include "pc/pic8259.h"
#include "pc/uart16550.h"
#include <vector>

namespace {

struct ComPort { uint16_t base; int irq; };
constexpr ComPort COM_PORTS[4] = {{0x3F8, 4}, {0x2F8, 3}, {0x3E8, 4}, {0x2E8, 3}};

std::unique_ptr<pc::Uart16550> g_com[4];                // COM1..COM4
std::vector<std::unique_ptr<pc::Uart16550>> g_extra;    // placed by tests

} // namespace

void pc::machine_init()
{
    // Models first: their destructors unregister from the bus being reset.
    for (auto& u : g_com) u.reset();
    g_extra.clear();
    bus_reset();
    for (int i = 0; i < 4; i++)
        g_com[i] = std::make_unique<Uart16550>(COM_PORTS[i].base, COM_PORTS[i].irq, UartVariant::U16550);
}

pc::Uart16550* pc::com_uart(int index)
{
    if (index < 0 || index > 3) return nullptr;
    return g_com[index].get();
}

void pc::attach_line(int index, std::unique_ptr<Line> line)
{
    Uart16550* u = com_uart(index);
    if (u != nullptr)
        u->attach(std::move(line));
}

pc::Line* pc::com_line(int index)
{
    Uart16550* u = com_uart(index);
    return u ? u->line() : nullptr;
}

pc::Uart16550* pc::add_uart(uint16_t base, int irq, UartVariant variant)
{
    // A model at a COM port's address replaces that COM port's model.
    for (auto& u : g_com)
        if (u && u->base() == base) u.reset();
    for (auto it = g_extra.begin(); it != g_extra.end(); ++it)
        if ((*it)->base() == base) {
            g_extra.erase(it);
            break;
        }
    g_extra.push_back(std::make_unique<Uart16550>(base, irq, variant));
    return g_extra.back().get();
}
