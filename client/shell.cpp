// shell: placeholder until the interactive session lands.
#include "client/shell.h"

namespace client {

int run_shell(Session&, bool)
{
    return 1;
}

std::vector<std::string> split_words(const std::string&)
{
    return {};
}

} // namespace client
