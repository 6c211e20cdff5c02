// line_open: turns a line's configuration text into a host line.
#include "pc/line.h"

namespace pc {

std::unique_ptr<Line> open_line(const std::string& spec, std::string* error)
{
    if (error)
        *error = "host lines are not available yet";
    return nullptr;
}

} // namespace pc
