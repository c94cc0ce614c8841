// Everything process-wide about TLS: the settings behind the exported
// security functions, the use count that starts OpenSSL for the first TLS
// context and stops it after the last, the seeding check of its generator,
// the TLS log with its use count, and the text of OpenSSL's error queue.
//
// Threads: every operation except log runs under the one settings lock; log
// reads the level and the stream under it and writes the line under the log
// stream's own record lock. Callers of log hold a log reference (every TLS
// transport does, from its constructor to its destructor).
// Errors: add_ref_library passes on a failure to start (use count unchanged);
// cipher(index) throws std::out_of_range for an index outside the list; the
// log writer never reports anything.
#pragma once

#include <cstddef>
#include <string>

#include "kel/kel_socket2/kvk_win_ssltransport/security_params.h"
#include "kel/kel_socket2/winsock.h"

namespace kel {

class xISSLGlobals {
 public:
  virtual void add_ref_library() = 0;
  virtual void release_library() = 0;
  // The three paths as the system opens them: '/' separators, UTF-8; a
  // name that cannot be resolved comes back as written (see system_path).
  virtual std::string cert_file() = 0;
  virtual std::string key_file() = 0;
  virtual std::string ca_file() = 0;
  virtual std::string key_password() = 0;
  // Changes with every set_params, so that a context made from older
  // settings is never taken for the current ones.
  virtual unsigned long long params_generation() = 0;
  virtual int cipher_count() = 0;
  virtual std::string cipher(int index) = 0;
  virtual int log_level() = 0;
  virtual void add_ref_log() = 0;
  virtual void release_log() = 0;
  virtual void log(SOCKET socket, const void* session, int level, const std::string& text) = 0;
  virtual void get_params(sTSocketSecurityParam& p) = 0;
  virtual void set_params(const sTSocketSecurityParam& p) = 0;
  virtual void get_log(std::wstring& file, int& level) = 0;
  virtual void set_log(const std::wstring& file, int level) = 0;
  virtual void add_cipher(const std::wstring& cipher) = 0;
  virtual void reset_ciphers() = 0;

 protected:
  ~xISSLGlobals() = default;
};

xISSLGlobals& ssl_globals();

void ssl_locking_callback(int mode, int n, const char* file, int line);
void ssl_seed_random();
void ssl_acquire_library();
void ssl_release_library();
// One line per queued error of the calling thread, "" for an empty queue;
// the queue is empty afterwards. *last_text gets the last error's text.
std::string ssl_error_queue_text(std::string* last_text);

// What the tests look at: the two use counts, the lock table and how often
// OpenSSL was started; and a seam that makes the next starts fail.
struct sTSSLGlobalsState {
  int library_users;
  int log_users;
  std::size_t lock_table;
  int starts;
  bool log_open;
};
sTSSLGlobalsState ssl_globals_state();
void ssl_fail_library_start(bool fail);

}  // namespace kel
