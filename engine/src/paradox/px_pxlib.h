// pxlib's header, which declares its C functions without C linkage.
#pragma once

extern "C" {
#include <paradox.h>
}
