#include "utilites/setupaid/setupaid.h"
extern "C" int CheckSQL(HWND) { return 0; }
