// Certificates for the TLS tests, made once per test process with the
// openssl command in a fresh temporary folder (RSA 2048, SHA-256): a CA, a
// server and a client certificate, the server key once more encrypted with
// a password, a client certificate with a key of only 1024 bits, and a CA
// file that holds no certificate.
#pragma once

#include <string>

namespace kel::test {

struct sTPki {
  std::string dir;  // UTF-8, holds a Cyrillic part so that paths are UTF-8
  std::string ca, server_cert, server_key, server_key_encrypted, client_cert, client_key, weak_cert, weak_key,
      empty_ca;
  std::string password;
};

// Fails the calling test (ASSERT) when the openssl command is missing.
const sTPki& Pki();

// A fresh temporary folder without certificates, removed at exit.
const std::string& TempDir();

// The UTF-8 path as a wide text of UTF-16 units.
std::wstring Wide(const std::string& utf8);
// The same with '\' in place of every '/'.
std::wstring Backslashed(const std::string& utf8);

std::string ReadFile(const std::string& path);

}  // namespace kel::test
