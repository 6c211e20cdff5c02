// hostio: the stand-in PC's lines reach the host through the wrappers of
// hostio/ (both programs share them); pc::hostio names the same calls.
#pragma once
#include "hostio/hostio.h"

namespace pc {
namespace hostio = ::hostio;
}
