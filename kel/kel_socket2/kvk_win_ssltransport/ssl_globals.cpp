// The TLS globals: settings, OpenSSL start and stop by use count, seeding,
// the TLS log and the error-queue text.
#include "kel/kel_socket2/kvk_win_ssltransport/ssl_globals.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "kel/core/log/log_stream.h"
#include "kel/core/sync/holders.h"
#include "kel/core/sync/sync.h"
#include "kel/kel_socket2/text_bridge.h"

namespace kel {

sTSocketSecurityParam::sTSocketSecurityParam() = default;
sTSocketSecurityParam::sTSocketSecurityParam(const sTSocketSecurityParam& other) = default;
sTSocketSecurityParam& sTSocketSecurityParam::operator=(const sTSocketSecurityParam& other) = default;
sTSocketSecurityParam::~sTSocketSecurityParam() = default;

namespace {

std::atomic<bool> g_fail_start{false};

class xTSSLGlobals final : public xISSLGlobals {
 public:
  xTSSLGlobals() : lock_(xIMutex::Factory(false)) {}
  ~xTSSLGlobals() {
    delete log_;
    lock_table_.clear();
  }
  xTSSLGlobals(const xTSSLGlobals&) = delete;
  xTSSLGlobals& operator=(const xTSSLGlobals&) = delete;

  void add_ref_library() override {
    xTLockGuard guard(lock_.get());
    if (library_users_ == 0) start();
    ++library_users_;
  }

  void release_library() override {
    xTLockGuard guard(lock_.get());
    if (library_users_ <= 0) return;
    if (--library_users_ == 0) stop();
  }

  std::string cert_file() override { return path_of(cert_file_); }
  std::string key_file() override { return path_of(key_file_); }
  std::string ca_file() override { return path_of(ca_file_); }

  std::string key_password() override {
    xTLockGuard guard(lock_.get());
    return narrow_text(key_password_);
  }

  unsigned long long params_generation() override {
    xTLockGuard guard(lock_.get());
    return params_generation_;
  }

  int cipher_count() override {
    xTLockGuard guard(lock_.get());
    return static_cast<int>(ciphers_.size());
  }

  std::string cipher(int index) override {
    xTLockGuard guard(lock_.get());
    if (static_cast<unsigned>(index) >= ciphers_.size()) {
      throw std::out_of_range("invalid vector<T> subscript");
    }
    return ciphers_[static_cast<unsigned>(index)];
  }

  int log_level() override {
    xTLockGuard guard(lock_.get());
    return log_level_;
  }

  void add_ref_log() override {
    xTLockGuard guard(lock_.get());
    if (log_users_ == 0) {
      xILogFileStream* stream = xILogFileStream::Factory(log_file_);
      delete log_;
      log_ = stream;
    }
    ++log_users_;
  }

  void release_log() override {
    xTLockGuard guard(lock_.get());
    if (log_users_ <= 0) return;
    if (--log_users_ == 0) {
      delete log_;
      log_ = nullptr;
    }
  }

  void log(SOCKET socket, const void* session, int level, const std::string& text) override {
    xILogFileStream* stream = nullptr;
    {
      xTLockGuard guard(lock_.get());
      if (level > log_level_ || log_users_ <= 0 || log_ == nullptr) return;
      stream = log_;
    }
    // The caller holds a log reference, so the stream outlives this line.
    if (!stream->begin_record()) return;
    std::ostringstream tag;
    tag << "(SocketID=0x" << std::hex << std::nouppercase
        << static_cast<unsigned long>(static_cast<unsigned>(socket)) << ", SSL_ID=0x" << std::uppercase
        << std::setw(8) << std::setfill('0') << reinterpret_cast<std::uintptr_t>(session) << "): ";
    try {
      stream->write(tag.str());
      stream->write(text);
    } catch (...) {
      stream->end_record();
      throw;
    }
    stream->end_record();
  }

  void get_params(sTSocketSecurityParam& p) override {
    xTLockGuard guard(lock_.get());
    p.cert_file = cert_file_;
    p.key_file = key_file_;
    p.ca_file = ca_file_;
    p.key_password = key_password_;
  }

  void set_params(const sTSocketSecurityParam& p) override {
    xTLockGuard guard(lock_.get());
    ++params_generation_;
    cert_file_ = p.cert_file;
    key_file_ = p.key_file;
    ca_file_ = p.ca_file;
    key_password_ = p.key_password;
  }

  void get_log(std::wstring& file, int& level) override {
    xTLockGuard guard(lock_.get());
    file = log_file_;
    level = log_level_;
  }

  void set_log(const std::wstring& file, int level) override {
    xTLockGuard guard(lock_.get());
    log_file_ = file;
    log_level_ = level;
  }

  void add_cipher(const std::wstring& cipher) override {
    xTLockGuard guard(lock_.get());
    ciphers_.push_back(narrow_text(cipher));
  }

  void reset_ciphers() override {
    xTLockGuard guard(lock_.get());
    ciphers_.clear();
  }

  void lock_entry(int mode, int n) {
    xIMutex* m = lock_table_[static_cast<unsigned>(n)].Get();
    if ((mode & 1) != 0) {
      m->Lock();
    } else {
      m->Unlock();
    }
  }

  sTSSLGlobalsState state() {
    xTLockGuard guard(lock_.get());
    return {library_users_, log_users_, lock_table_.size(), starts_, log_ != nullptr};
  }

 private:
  std::string path_of(const std::wstring& path) {
    xTLockGuard guard(lock_.get());
    return system_path(path);
  }

  void start() {
    lock_table_.clear();
    if (g_fail_start) throw sync_obj_error("create mutex fail", 0);
    const int count = CRYPTO_num_locks();
    for (int i = 0; i < count; ++i) lock_table_.emplace_back(xIMutex::Factory(false));
    // OpenSSL 3 locks by itself; the callback and the table stay for the
    // order of start and stop, and cost nothing.
    CRYPTO_set_locking_callback(ssl_locking_callback);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    ++starts_;
  }

  void stop() {
    CRYPTO_set_locking_callback(nullptr);
    lock_table_.clear();
  }

  std::unique_ptr<xIMutex> lock_;
  int library_users_ = 0;
  unsigned long long params_generation_ = 0;
  std::wstring cert_file_;
  std::wstring key_file_;
  std::wstring ca_file_;
  std::wstring key_password_;
  std::vector<std::string> ciphers_;
  std::vector<xTCountedPtr<xIMutex>> lock_table_;
  int log_level_ = 0;
  std::wstring log_file_ = L"ssl.log";
  int log_users_ = 0;
  xILogFileStream* log_ = nullptr;
  int starts_ = 0;
};

xTSSLGlobals& globals() {
  static xTSSLGlobals instance;
  return instance;
}

// Built when the library is loaded, before any export is called.
struct sTLoadHook {
  sTLoadHook() { globals(); }
} g_load_hook;

}  // namespace

xISSLGlobals& ssl_globals() { return globals(); }

void ssl_locking_callback(int mode, int n, const char*, int) { globals().lock_entry(mode, n); }

void ssl_seed_random() {
  if (RAND_status() != 0) return;
  RAND_poll();
  std::vector<std::uint8_t> buffer(1024);
  auto put = [&buffer](int word, int value) {
    const auto v = static_cast<std::uint32_t>(value);
    for (int b = 0; b < 4; ++b) buffer[static_cast<unsigned>(word * 4 + b)] = static_cast<std::uint8_t>(v >> (8 * b));
  };
  std::srand(static_cast<unsigned>(::getpid()));
  for (int i = 0; i < 128; ++i) put(i, std::rand() & 0x7FFF);
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  for (int i = 128; i < 256; ++i) put(i, std::rand() & 0x7FFF);
  RAND_seed(buffer.data(), static_cast<int>(buffer.size()));
}

void ssl_acquire_library() {
  globals().add_ref_library();
  ssl_seed_random();
}

void ssl_release_library() { globals().release_library(); }

std::string ssl_error_queue_text(std::string* last_text) {
  const auto id = static_cast<unsigned long>(CRYPTO_THREAD_get_current_id());
  std::string result;
  for (;;) {
    const char* file = nullptr;
    const char* func = nullptr;
    const char* data = nullptr;
    int line = 0;
    int flags = 0;
    unsigned long code = ERR_get_error_all(&file, &line, &func, &data, &flags);
    if (code == 0) break;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    if (last_text != nullptr) *last_text = text;
    const char* detail = (flags & ERR_TXT_STRING) != 0 && data != nullptr ? data : "";
    char out[4096];
    std::snprintf(out, sizeof out, "%lu:%s:%s:%d:%s\n", id, text, file != nullptr ? file : "",
                  line, detail);
    result += out;
  }
  return result;
}

sTSSLGlobalsState ssl_globals_state() { return globals().state(); }
void ssl_fail_library_start(bool fail) { g_fail_start = fail; }

void SetSocketSecurityParams(const sTSocketSecurityParam& p) { ssl_globals().set_params(p); }
void GetSocketSecurityParams(sTSocketSecurityParam& p) { ssl_globals().get_params(p); }
void ResetSocketSecurityChipers() { ssl_globals().reset_ciphers(); }
void AddSocketSecurityChiper(const std::wstring& cipher) { ssl_globals().add_cipher(cipher); }
void SetSocketSecurityLog(const std::wstring& file, int level) { ssl_globals().set_log(file, level); }
void GetSocketSecurityLog(std::wstring& file, int& level) { ssl_globals().get_log(file, level); }

}  // namespace kel
