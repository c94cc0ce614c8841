// The process-wide TLS settings of the socket library: certificate, private
// key, CA file, key password, the cipher strings by security level and the
// TLS log. Programs set them once, before they open TLS connections; every
// TLS context and handshake made afterwards reads the values of that moment.
//
// Threads: all six functions may be called from any thread; each runs under
// the settings lock. Errors: no value is checked here; a missing or unusable
// file is found when a TLS transport makes its context. The key password is
// kept in memory only and never written to the TLS log.
#pragma once

#include <string>

namespace kel {

struct sTSocketSecurityParam {
  sTSocketSecurityParam();
  sTSocketSecurityParam(const sTSocketSecurityParam& other);
  sTSocketSecurityParam& operator=(const sTSocketSecurityParam& other);
  ~sTSocketSecurityParam();

  std::wstring cert_file;
  std::wstring key_file;
  std::wstring ca_file;
  std::wstring key_password;
};

// All four members replace the stored ones, empty ones included.
void SetSocketSecurityParams(const sTSocketSecurityParam& p);
void GetSocketSecurityParams(sTSocketSecurityParam& p);
void ResetSocketSecurityChipers();
// Appends one cipher string (OpenSSL syntax, TLS 1.2 suites); a server
// session of level L uses entry L (counted from 1), or the last one.
void AddSocketSecurityChiper(const std::wstring& cipher);
// File "ssl.log" and level 0 (nothing written) until set. Levels: 1 errors
// and handshake results, 2 context and shutdown, 3 option details.
void SetSocketSecurityLog(const std::wstring& file, int level);
void GetSocketSecurityLog(std::wstring& file, int& level);

}  // namespace kel
