// The few Win32 scalar types that the foundation's console calls and the
// Win32-shaped platform layers take and return. Widths are those of the
// original platform: DWORD is 32 bits.
#pragma once

#include <cstdint>

using DWORD = std::uint32_t;
using BOOL = int;
using WORD = std::uint16_t;
using BYTE = std::uint8_t;
using LPVOID = void*;
using LPDWORD = DWORD*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
