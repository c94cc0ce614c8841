// Test certificates made with the openssl command.
#include "kel/kel_socket2/kvk_win_ssltransport/test_pki.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kel/core/text/text.h"

namespace kel::test {
namespace {

std::string g_base;
std::string g_temp;

void RemoveBase() {
  if (!g_base.empty()) std::system(("rm -rf '" + g_base + "'").c_str());
}

void RemoveTemp() {
  if (!g_temp.empty()) std::system(("rm -rf '" + g_temp + "'").c_str());
}

bool Run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

sTPki Make() {
  sTPki p;
  char base[] = "/tmp/kel_socket2_tls_XXXXXX";
  if (::mkdtemp(base) == nullptr) return p;
  g_base = base;
  std::atexit(&RemoveBase);
  p.dir = std::string(base) + "/pki_\xD1\x82\xD0\xB5\xD1\x81\xD1\x82";  // "pki_тест"
  const std::string d = "'" + p.dir + "'";
  p.ca = p.dir + "/ca.pem";
  p.server_cert = p.dir + "/server.pem";
  p.server_key = p.dir + "/server.key";
  p.server_key_encrypted = p.dir + "/server_enc.key";
  p.client_cert = p.dir + "/client.pem";
  p.client_key = p.dir + "/client.key";
  p.weak_cert = p.dir + "/weak.pem";
  p.weak_key = p.dir + "/weak.key";
  p.empty_ca = p.dir + "/empty_ca.pem";
  p.password = "Secret-Pass-1";
  const std::string script =
      "set -e; mkdir -p " + d + "; cd " + d +
      "; openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -nodes -keyout ca.key -out ca.pem"
      " -subj '/CN=kel_socket2 test CA' -addext 'basicConstraints=critical,CA:TRUE'"
      " -addext 'keyUsage=critical,keyCertSign,cRLSign'"
      "; printf 'basicConstraints=CA:FALSE\\nsubjectAltName=IP:127.0.0.1,DNS:localhost\\n' > leaf.ext"
      "; for n in server client; do"
      " openssl req -newkey rsa:2048 -sha256 -nodes -keyout $n.key -out $n.csr -subj /CN=$n;"
      " openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -sha256"
      " -extfile leaf.ext -out $n.pem; done"
      "; openssl req -newkey rsa:1024 -sha256 -nodes -keyout weak.key -out weak.csr -subj /CN=weak"
      "; openssl x509 -req -in weak.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -sha256"
      " -extfile leaf.ext -out weak.pem"
      "; openssl pkey -in server.key -aes256 -passout pass:" + p.password + " -out server_enc.key"
      "; : > empty_ca.pem";
  const std::string script_file = std::string(base) + "/make.sh";
  {
    std::ofstream out(script_file);
    out << script << "\n";
  }
  if (!Run("sh '" + script_file + "'")) p.dir.clear();
  return p;
}

}  // namespace

const std::string& TempDir() {
  static const std::string dir = [] {
    char base[] = "/tmp/kel_socket2_log_XXXXXX";
    if (::mkdtemp(base) == nullptr) return std::string("/tmp");
    g_temp = base;
    std::atexit(&RemoveTemp);
    return g_temp;
  }();
  return dir;
}

const sTPki& Pki() {
  static const sTPki pki = Make();
  if (pki.dir.empty()) ADD_FAILURE() << "openssl could not make the test certificates";
  return pki;
}

std::wstring Wide(const std::string& s) { return Utf8ToUtf16(s); }

std::wstring Backslashed(const std::string& utf8) {
  std::wstring w = Wide(utf8);
  for (auto& c : w) if (c == L'/') c = L'\\';
  return w;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kel::test
