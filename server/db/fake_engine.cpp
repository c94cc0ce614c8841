// A stand-in engine library for the binding's tests, built in variants
// that lack an export or fail to start (see CMakeLists.txt). It defines only
// the calls those tests reach, each by hand; idapi.h has declared them from
// its list already, and a C function defined with another signature is a
// compile error, so the fake cannot drift from the list.
#include <cstring>

#include "engine/include/idapi.h"

extern "C" {

#ifndef FAKE_NO_EXIT
DBIResult DbiExit(void) { return 0; }
#endif

DBIResult DbiInitFn(uint16_t, void*) {
#ifdef FAKE_INIT_FAILS
  return DBIERR_INTERNAL;
#else
  return 0;
#endif
}

#ifndef FAKE_NO_SYSVERSION
DBIResult DbiGetSysVersion(SYSVersion* ver) {
  std::memset(ver, 0, sizeof *ver);
  ver->iVersion = 501;
  ver->dateVer = 730550;
  return 0;
}
#endif

DBIResult DbiDateDecode(uint32_t, uint16_t* month, uint16_t* day, int16_t* year) {
  *month = 3;
  *day = 5;
  *year = 2001;
  return 0;
}

DBIResult DbiGetNumberFormat(FMTNumber*) { return 0; }
DBIResult DbiSetNumberFormat(FMTNumber*) { return 0; }
DBIResult DbiGetDateFormat(FMTDate*) { return 0; }
DBIResult DbiSetDateFormat(FMTDate*) { return 0; }
DBIResult DbiGetTimeFormat(FMTTime*) { return 0; }
DBIResult DbiSetTimeFormat(FMTTime*) { return 0; }

DBIResult DbiGetErrorInfo(int32_t, DBIErrInfo* info) {
  std::memset(info, 0, sizeof *info);
  info->iError = DBIERR_INTERNAL;
  std::strcpy(info->szErrCode, "fake failure");
  return 0;
}

DBIResult DbiGetErrorString(DBIResult, char* text) {
  std::strcpy(text, "fake error string");
  return 0;
}

}  // extern "C"
