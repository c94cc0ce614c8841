// The TLS transport over OpenSSL 3: context by security level, bounded
// handshake, reads and writes, and the shutdown of the session.
#include "kel/kel_socket2/kvk_win_ssltransport/ssl_transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "kel/kel_socket2/kvk_win_ssltransport/ssl_globals.h"
#include "kel/kel_socket2/socket_error.h"
#include "kel/kel_socket2/socket_sys.h"
#include "kel/kel_socket2/text_bridge.h"

namespace kel {
namespace {

long long now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

long long to_us(const timeval& t) {
  return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec;
}

// A name that could not be resolved to a local file counts as not found.
bool file_exists(const std::string& path) {
  struct stat st{};
  return is_local_file_name(path) && ::stat(path.c_str(), &st) == 0;
}

// The Winsock code for a file that OpenSSL could not open for want of
// descriptors (the oldest error of the queue, which is not drained), else 0.
// It lets the listener ride out a shortage instead of failing for good.
int descriptor_shortage() {
  const unsigned long e = ERR_peek_error();
  if (e == 0 || !ERR_SYSTEM_ERROR(e)) return 0;
  const int err = ERR_GET_REASON(e);
  return err == EMFILE || err == ENFILE ? WSAEMFILE : 0;
}

// Every OpenSSL call starts with an empty error queue and errno, so that the
// texts and codes read after it belong to that call.
void before_call() {
  ERR_clear_error();
  errno = 0;
}

// The session's socket BIO. OpenSSL's own writes with plain send(), which
// raises SIGPIPE when the peer has gone; this one never does, whatever the
// program has done with the signal. Reads and writes never block: a socket
// that is not ready asks OpenSSL to retry, and the transport waits for it.
int sock_fd(BIO* b) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))); }

int sock_write(BIO* b, const char* data, int length) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::send(sock_fd(b), data, static_cast<std::size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int sock_read(BIO* b, char* data, int length) {
  BIO_clear_retry_flags(b);
  ssize_t n;
  do {
    n = ::recv(sock_fd(b), data, static_cast<std::size_t>(length), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
  // OpenSSL tells an unexpected end of the stream from a failed read by this.
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

long sock_ctrl(BIO* b, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case BIO_C_GET_FD: return sock_fd(b);
    default: return 0;
  }
}

int sock_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "kel socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, sock_write);
      BIO_meth_set_read(m, sock_read);
      BIO_meth_set_ctrl(m, sock_ctrl);
      BIO_meth_set_create(m, sock_create);
    }
    return m;
  }();
  return method;
}

// A BIO on the socket, which stays the transport's to close; null on failure.
BIO* new_socket_bio(SOCKET s) {
  const BIO_METHOD* method = socket_bio_method();
  BIO* b = method != nullptr ? BIO_new(method) : nullptr;
  if (b != nullptr) BIO_set_data(b, reinterpret_cast<void*>(static_cast<std::intptr_t>(s)));
  return b;
}

// What a context was made from: the settings (by their generation), the
// level and the three files as they were on disk. A file that is replaced or
// written changes its stamp, so the next connection makes a new context.
struct sTFileStamp {
  std::string path;
  bool found = false;
  off_t size = 0;
  timespec mtime{};
  dev_t device = 0;
  ino_t inode = 0;

  bool operator==(const sTFileStamp& o) const {
    return path == o.path && found == o.found && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && device == o.device && inode == o.inode;
  }
};

sTFileStamp stamp_of(const std::string& path) {
  sTFileStamp stamp;
  stamp.path = path;
  struct stat st{};
  if (is_local_file_name(path) && ::stat(path.c_str(), &st) == 0) {
    stamp.found = true;
    stamp.size = st.st_size;
    stamp.mtime = st.st_mtim;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
  }
  return stamp;
}

struct sTContextKey {
  unsigned long long generation = 0;
  int level = 0;
  sTFileStamp cert, key, ca;

  bool operator==(const sTContextKey& o) const {
    return generation == o.generation && level == o.level && cert == o.cert && key == o.key && ca == o.ca;
  }
};

sTContextKey current_context_key(int level) {
  sTContextKey k;
  // The generation first: settings that change while the files are looked
  // at give a key that no later connection matches.
  k.generation = ssl_globals().params_generation();
  k.level = level;
  k.cert = stamp_of(ssl_globals().cert_file());
  k.key = stamp_of(ssl_globals().key_file());
  k.ca = stamp_of(ssl_globals().ca_file());
  return k;
}

// The contexts that every transport of a level shares while nothing they
// were made from has changed: reading the files and decrypting the key for
// every connection would halve the handshakes a server can make. One entry
// per level; a new context for a level replaces the old one, which lives on
// in the transports that still hold it.
class xTContextCache {
 public:
  ~xTContextCache() {
    for (auto& e : entries_) SSL_CTX_free(e.context);
  }

  // A counted reference to the context made for this key, null when none.
  SSL_CTX* find(const sTContextKey& key) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& e : entries_) {
      if (e.key == key) {
        SSL_CTX_up_ref(e.context);
        return e.context;
      }
    }
    return nullptr;
  }

  void keep(const sTContextKey& key, SSL_CTX* context) {
    SSL_CTX_up_ref(context);
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& e : entries_) {
      if (e.key.level == key.level) {
        SSL_CTX_free(e.context);
        e = {key, context};
        return;
      }
    }
    entries_.push_back({key, context});
  }

 private:
  struct sTEntry {
    sTContextKey key;
    SSL_CTX* context;
  };
  std::mutex lock_;
  std::vector<sTEntry> entries_;
};

// Made after OpenSSL has started, so that it is freed before OpenSSL's own
// clean-up at exit.
xTContextCache& context_cache() {
  static xTContextCache cache;
  return cache;
}

}  // namespace

xITransport* xITransport::Factory(SOCKET s, int security_level) {
  if (security_level < 1) return new xTTCPTransport(s);
  return new xTSSLTransport(s, security_level);
}

xITransport* xITransport::Factory(int security_level) { return Factory(INVALID_SOCKET, security_level); }

void CheckServerSecurity(int security_level) {
  if (security_level < 1) return;
  std::unique_ptr<xITransport> made(xITransport::Factory(security_level));
  if (!static_cast<xTSSLTransport*>(made.get())->can_serve()) {
    throw socket_error("SSL server certificate or private key not usable");
  }
}

// ---- construction and context ----

xTSSLTransport::xTSSLTransport(SOCKET s, int level) : socket_(s), level_(level) {
  try {
    ssl_globals().add_ref_log();
  } catch (...) {
    close();  // the accepted connection is ours from the first line on
    throw;
  }
  try {
    init_context();
  } catch (...) {
    close();
    done_context();
    ssl_globals().release_log();
    throw;
  }
}

xTSSLTransport::~xTSSLTransport() {
  try {
    close();
  } catch (...) {
  }
  try {
    done_context();
  } catch (...) {
  }
  try {
    ssl_globals().release_log();
  } catch (...) {
  }
}

void xTSSLTransport::log(int level, const std::string& text) {
  ssl_globals().log(socket_, session_, level, text);
}

void xTSSLTransport::init_context() {
  ssl_acquire_library();
  library_held_ = true;
  const sTContextKey key = current_context_key(level_);
  context_ = context_cache().find(key);
  if (context_ != nullptr) {
    log(2, "Init SSL is OK.");
    return;
  }
  before_call();
  context_ = SSL_CTX_new(TLS_method());
  if (context_ == nullptr) {
    log(1, "SSL create context fail.");
    throw socket_error("SSL create context fail");
  }
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  // Connections share the context, so a session of one must not resume in
  // another: that would skip the checks a new handshake makes, and OpenSSL
  // refuses it outright where client certificates are verified. Every
  // handshake is a full one, as with a context of its own.
  SSL_CTX_set_session_cache_mode(context_, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(context_, SSL_OP_NO_TICKET);
  context_whole_ = true;
  load_cert_file();
  load_key_file();
  load_ca_file();
  if (level_ > 2) {
    log(3,
        "SSL::CTX_set_options = SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_TLS_ROLLBACK_BUG | "
        "SSL_OP_ALL | SSL_OP_EPHEMERAL_RSA");
    SSL_CTX_set_options(context_, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_TLS_ROLLBACK_BUG |
                                      SSL_OP_ALL | SSL_OP_EPHEMERAL_RSA);
  } else {
    log(3, "SSL::CTX_set_options = SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_TLS_ROLLBACK_BUG | SSL_OP_ALL");
    SSL_CTX_set_options(context_, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_TLS_ROLLBACK_BUG | SSL_OP_ALL);
  }
  if (level_ > 2) {
    set_dh();
    set_ephemeral_rsa();
  }
  // Only a context made from all three files is shared; one that lacks a
  // file is made again, and logged again, for every connection.
  if (context_whole_) context_cache().keep(key, context_);
  log(2, "Init SSL is OK.");
}

void xTSSLTransport::load_cert_file() {
  const std::string path = ssl_globals().cert_file();
  if (!file_exists(path)) {
    log(1, "SSL::certificate file <" + path + "> can not be found.");
    context_whole_ = false;
    if (level_ > 2) throw socket_error("SSL certificate file not found: " + path);
    return;
  }
  before_call();
  if (SSL_CTX_use_certificate_file(context_, path.c_str(), SSL_FILETYPE_PEM) != 1) {
    const int shortage = descriptor_shortage();
    log(1, "SSL::CTX_use_certificate_file <" + path + "> FAIL: " + error_queue_text());
    context_whole_ = false;
    if (level_ > 2) throw socket_error("Set SSL certificate file fail: " + path, shortage);
  }
}

void xTSSLTransport::load_key_file() {
  SSL_CTX_set_default_passwd_cb(context_, &xTSSLTransport::key_password_callback);
  const std::string path = ssl_globals().key_file();
  if (!file_exists(path)) {
    log(1, "SSL::key file <" + path + "> can not be found.");
    context_whole_ = false;
    if (level_ > 2) throw socket_error("SSL private key file not found: " + path);
    return;
  }
  before_call();
  if (SSL_CTX_use_PrivateKey_file(context_, path.c_str(), SSL_FILETYPE_PEM) != 1) {
    const int shortage = descriptor_shortage();
    log(1, "SSL::CTX_use_PrivateKey_file <" + path + "> FAIL: " + error_queue_text());
    context_whole_ = false;
    if (level_ > 2) throw socket_error("SSL set private key file fail: " + path, shortage);
  }
}

void xTSSLTransport::load_ca_file() {
  const std::string path = ssl_globals().ca_file();
  if (!file_exists(path)) {
    log(1, "SSL::CA file <" + path + "> can not be found.");
    context_whole_ = false;
    if (level_ > 2) throw socket_error("CA file not found: " + path);
    return;
  }
  before_call();
  if (SSL_CTX_load_verify_locations(context_, path.c_str(), nullptr) != 1) {
    const int shortage = descriptor_shortage();
    log(1, "SSL::CTX_load_verify_locations <" + path + "> FAIL:" + error_queue_text());
    context_whole_ = false;
    if (level_ > 2) throw socket_error("Verify CA file fail: " + path, shortage);
  }
}

int xTSSLTransport::key_password_callback(char* buffer, int size, int, void*) {
  std::string password = ssl_globals().key_password();
  const int length = static_cast<int>(password.size());
  int result = 0;
  if (size >= length + 1) {
    std::memcpy(buffer, password.c_str(), password.size() + 1);
    result = length;
  }
  OPENSSL_cleanse(password.data(), password.size());
  return result;
}

void xTSSLTransport::set_dh() {
  // OpenSSL picks parameters that match the key, in place of fixed ones.
  before_call();
  if (SSL_CTX_set_dh_auto(context_, 1) != 1) {
    log(1, "SSL::set_DH is FAIL.");
    throw socket_error("SSL set DH fail");
  }
  log(3, "SSL::set_DH is OK.");
}

void xTSSLTransport::set_ephemeral_rsa() {
  // TLS 1.2 and later have no temporary RSA keys; forward secrecy comes
  // from the (EC)DHE key exchange that the default suites use.
  log(3, "Set ephemeral RSA is OK.");
}

void xTSSLTransport::done_context() {
  if (context_ != nullptr) {
    SSL_CTX_free(context_);
    context_ = nullptr;
  }
  try {
    // Only a use that init_context took is given back.
    if (library_held_) {
      library_held_ = false;
      ssl_release_library();
      log(2, "Done SSL is OK.");
    }
  } catch (...) {
    log(1, "Done SSL error.");
  }
}

void xTSSLTransport::set_verify_mode() {
  int mode = 0;
  if (level_ > 1) mode = level_ < 4 ? SSL_VERIFY_CLIENT_ONCE : 0;
  mode |= SSL_VERIFY_PEER;
  if (level_ > 2) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  if (level_ <= 1) mode = SSL_VERIFY_NONE;
  SSL_set_verify(session_, mode, nullptr);
}

void xTSSLTransport::set_cipher_list() {
  const int n = ssl_globals().cipher_count();
  if (n == 0 || level_ < 1) return;
  int index = level_ - 1;
  if (index >= n) index = n - 1;
  const std::string cipher = ssl_globals().cipher(index);
  // A cipher string may carry "@SECLEVEL=n"; the system's security level
  // (key sizes, signatures) is a floor that the settings do not lower.
  const int floor = SSL_get_security_level(session_);
  before_call();
  int r = SSL_set_cipher_list(session_, cipher.c_str());
  if (SSL_get_security_level(session_) < floor) SSL_set_security_level(session_, floor);
  if (r != 1) {
    log(1, "SSL::set_cipher_list ERROR: " + error_text(SSL_get_error(session_, r), 0, nullptr));
    // A refused string leaves OpenSSL 3 with no suites at all; the session
    // goes on with the context's list, which is OpenSSL's default.
    SSL_set_cipher_list(session_, OSSL_default_cipher_list());
    ERR_clear_error();
  }
}

// ---- error texts ----

std::string xTSSLTransport::error_text(int code, int sys_code, const std::string* detail) {
  switch (code) {
    case SSL_ERROR_NONE: return "SSL error: NONE errors.";
    case SSL_ERROR_SSL: return "SSL error: " + (detail != nullptr ? *detail : error_queue_text()) + ".";
    case SSL_ERROR_WANT_READ: return "SSL error: want read.";
    case SSL_ERROR_WANT_WRITE: return "SSL error: want write.";
    case SSL_ERROR_WANT_X509_LOOKUP: return "SSL error: want X509 look up.";
    case SSL_ERROR_SYSCALL: return "SSL error: syscall error: " + std::to_string(sys_code);
    case SSL_ERROR_ZERO_RETURN: return "SSL error: ZERO return.";
    default: return "SSL error: Unknown error.";
  }
}

void xTSSLTransport::refresh_error_texts() { error_queue_text_ = ssl_error_queue_text(&last_error_text_); }

std::string xTSSLTransport::error_queue_text() {
  refresh_error_texts();
  return error_queue_text_;
}

// ---- handshake ----

SOCKET xTSSLTransport::create_socket() {
  if (socket_ != INVALID_SOCKET) throw socket_error("Socket already created");
  socket_ = new_stream_socket();
  return socket_;
}

void xTSSLTransport::set_timeout(const timeval* time) {
  if (time != nullptr) operation_time_ = *time;
}

int xTSSLTransport::wait_for_want(int code, long long deadline_us) {
  long long left = deadline_us - now_us();
  if (left < 0) left = 0;
  timeval t{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
  return wsa::Wait(socket_, code == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, &t, nullptr);
}

bool xTSSLTransport::attach(bool server) {
  if (session_ != nullptr) throw socket_error("SSL resource already occupied");
  before_call();
  session_ = SSL_new(context_);
  if (session_ == nullptr) {
    log(1, "SSL_new is FAIL.");
    throw socket_error("SSL caught resource fail");
  }
  // Non-blocking, so that no OpenSSL call can wait past the operation time.
  wsa::SetNonBlocking(socket_, true);
  BIO* bio = new_socket_bio(socket_);
  if (bio == nullptr) {
    SSL_free(session_);
    session_ = nullptr;
    log(1, "SSL socket BIO is FAIL.");
    throw socket_error("SSL caught resource fail");
  }
  SSL_set_bio(session_, bio, bio);
  // A write hands back what went out, so that a large packet is sent in
  // pieces, each bounded by the send wait and the operation time.
  SSL_set_mode(session_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One read takes what the socket holds, not a record header and then its
  // body: half the system calls for small messages.
  SSL_set_read_ahead(session_, 1);
  if (server) {
    SSL_set_accept_state(session_);
  } else {
    SSL_set_connect_state(session_);
  }
  log(1, "SSL_new is OK. SecurityLevel = " + std::to_string(level_));
  if (server) {
    if (level_ > 2) set_verify_mode();
    set_cipher_list();
  } else {
    set_verify_mode();
  }
  const long long deadline = now_us() + to_us(operation_time_);
  for (;;) {
    before_call();
    int r = SSL_do_handshake(session_);
    int code = SSL_get_error(session_, r);
    int sys = wsa::CodeFromErrno(errno);
    if (code == SSL_ERROR_NONE) {
      log(1, "SSL attach is OK. Current cipher = " + cipher_text());
      return true;
    }
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      int w = wait_for_want(code, deadline);
      if (w > 0) continue;
      // Out of time (or the wait failed): the handshake ends here.
      code = SSL_ERROR_SYSCALL;
      sys = w == 0 ? WSAETIMEDOUT : wsa::GetLastError();
    } else if (code == SSL_ERROR_SYSCALL && sys == WSAEINTR) {
      continue;
    }
    refresh_error_texts();
    record_error(code, sys);
    log(1, error_text(code, sys, &error_queue_text_));
    SSL_free(session_);
    session_ = nullptr;
    return false;
  }
}

std::string xTSSLTransport::cipher_text() {
  const SSL_CIPHER* c = SSL_get_current_cipher(session_);
  std::string text = "SSLver: ";
  text += SSL_get_version(session_);
  text += "  Cipher ver: ";
  text += c != nullptr ? SSL_CIPHER_get_version(c) : "";
  text += "  Cipher name: ";
  text += c != nullptr ? SSL_CIPHER_get_name(c) : "";
  return text;
}

void xTSSLTransport::record_error(int code, int system_code) {
  auto record = std::make_unique<sTSSLError>(sTSSLError{code, system_code, std::string()});
  if (code == SSL_ERROR_SSL) {
    const auto colon = last_error_text_.rfind(':');
    record->reason = colon == std::string::npos ? last_error_text_ : last_error_text_.substr(colon + 1);
  }
  last_error_ = std::move(record);
}

void xTSSLTransport::throw_attach_error() {
  if (session_ == nullptr && last_error_ != nullptr) {
    throw socket_error("SSL attachment error: " + last_error_->reason, last_error_->system_code);
  }
}

void xTSSLTransport::ensure_session() {
  if (session_ == nullptr) {
    throw_attach_error();
    throw socket_error("SSL resource not created");
  }
}

// ---- waits ----

bool xTSSLTransport::next_slice(timeval& remaining, timeval& slice, int attempt) {
  const timeval poll{0, 500};
  timeval base = poll;
  long long doubled = poll.tv_usec;
  for (int i = 0; i < attempt && doubled < 500000; ++i) doubled *= 2;
  if (doubled >= 500000) base = {poll.tv_sec + 1, 500};
  if (remaining.tv_sec == 0 && remaining.tv_usec == 0) {
    slice = base;
  } else if (remaining.tv_sec < 0 || remaining.tv_usec < 0) {
    return false;
  } else if (remaining.tv_sec > base.tv_sec) {
    slice = base;
  } else if (remaining.tv_sec < base.tv_sec) {
    slice = remaining;
  } else {
    slice = {remaining.tv_sec, std::min(remaining.tv_usec, base.tv_usec)};
  }
  if (remaining.tv_sec < base.tv_sec) {
    remaining = {-1, -1};
  } else {
    remaining.tv_sec -= base.tv_sec;
    if (remaining.tv_usec < base.tv_usec) {
      remaining.tv_sec -= 1;
      remaining.tv_usec += 1000000 - base.tv_usec;
    } else {
      remaining.tv_usec -= base.tv_usec;
    }
  }
  return true;
}

int xTSSLTransport::wait_pending(const timeval& budget) {
  if (SSL_pending(session_) > 0) return 1;
  const long long deadline = now_us() + std::max(0LL, to_us(budget));
  // With nothing buffered in OpenSSL the socket must be read, and a reader
  // that waits for an answer finds it empty: poll first then, and read
  // first when OpenSSL holds bytes that may complete a record.
  int want = SSL_has_pending(session_) == 1 ? SSL_ERROR_NONE : SSL_ERROR_WANT_READ;
  for (;;) {
    if (want != SSL_ERROR_NONE) {
      const int w = wait_for_want(want, deadline);
      if (w == 0) return 0;
      if (w < 0) {
        const int err = wsa::GetLastError();
        log(1, "SSL waiting for receive pending bad.");
        throw socket_error("SSL waiting for receive error", err);
      }
    }
    // Readable bytes may hold no application data (TLS 1.3 session
    // tickets, for one), which the peek consumes without calling the
    // connection ready.
    char byte;
    before_call();
    const int n = SSL_peek(session_, &byte, 1);
    want = SSL_get_error(session_, n);
    if (want == SSL_ERROR_SYSCALL && errno == EINTR) {
      want = SSL_ERROR_NONE;
      continue;
    }
    // Data, or what the read will report (the peer's close, a failure).
    if (want != SSL_ERROR_WANT_READ && want != SSL_ERROR_WANT_WRITE) return 1;
  }
}

int xTSSLTransport::wait_receive(const timeval* wait) {
  ensure_session();
  const timeval zero{0, 0};
  return wait_pending(wait != nullptr ? *wait : zero);
}

int xTSSLTransport::wait_send(const timeval* wait) {
  throw_attach_error();
  if (session_ == nullptr) return select_writable(socket_, wait);
  // Write first: only a write that OpenSSL could not finish waits, for
  // what it asked for (a renegotiating peer may make a write read first).
  if (send_want_ == SSL_ERROR_NONE) return 1;
  const timeval zero{0, 0};
  return wsa::Wait(socket_, send_want_ == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                   wait != nullptr ? wait : &zero, nullptr);
}

// ---- transfers ----

int xTSSLTransport::receive(char* buffer, int length) {
  ensure_session();
  const long long deadline = now_us() + to_us(operation_time_);
  for (;;) {
    before_call();
    int n = SSL_read(session_, buffer, length);
    int code = SSL_get_error(session_, n);
    if (code == SSL_ERROR_NONE) {
      wsa::SetLastError(0);
      return n;
    }
    const int sys = wsa::CodeFromErrno(errno);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      // A record in parts: wait for the rest, up to the operation time.
      int w = wait_for_want(code, deadline);
      if (w > 0) continue;
      if (w < 0) {
        int err = wsa::GetLastError();
        log(1, "SSL waiting for receive pending bad.");
        throw socket_error("SSL waiting for receive error", err);
      }
      log(1, error_text(code, WSAETIMEDOUT, nullptr));
      wsa::SetLastError(WSAETIMEDOUT);
      return -1;
    }
    if (code == SSL_ERROR_SYSCALL && sys == WSAEINTR) continue;
    log(1, error_text(code, sys, nullptr));
    throw socket_error("SSL receive error");
  }
}

int xTSSLTransport::send(const char* buffer, int length) {
  if (session_ == nullptr) {
    throw_attach_error();
    return -1;
  }
  for (;;) {
    before_call();
    const int n = SSL_write(session_, buffer, length);
    const int code = SSL_get_error(session_, n);
    if (code == SSL_ERROR_NONE) {
      send_want_ = SSL_ERROR_NONE;
      wsa::SetLastError(0);
      return n > 0 ? n : -1;
    }
    const int sys = wsa::CodeFromErrno(errno);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      // Nothing went out: the caller's next send wait waits for what OpenSSL
      // asked, bounded by the send time-out, and the write is then repeated
      // with the same bytes.
      send_want_ = code;
      wsa::SetLastError(0);
      return 0;
    }
    if (code == SSL_ERROR_SYSCALL && sys == WSAEINTR) continue;
    log(1, error_text(code, sys, nullptr));
    wsa::SetLastError(sys);
    return -1;
  }
}

// ---- shutdown ----

bool xTSSLTransport::can_serve() const {
  if (context_ == nullptr || SSL_CTX_get0_certificate(context_) == nullptr) return false;
  before_call();
  const bool ok = SSL_CTX_check_private_key(context_) == 1;
  ERR_clear_error();
  return ok;
}

void xTSSLTransport::shutdown_send() {
  if (session_ != nullptr) {
    const long long deadline = now_us() + to_us(operation_time_);
    for (;;) {
      before_call();
      const int r = SSL_shutdown(session_);
      if (r >= 0) break;  // the close alert went out
      const int code = SSL_get_error(session_, r);
      if (code == SSL_ERROR_WANT_WRITE && wait_for_want(code, deadline) > 0) continue;
      log(1, error_text(code, wsa::CodeFromErrno(errno), nullptr));
      break;
    }
  }
  xITransport::shutdown_send();
}

void xTSSLTransport::close() {
  if (session_ != nullptr) {
    SSL_set_shutdown(session_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    before_call();
    int r = SSL_shutdown(session_);
    if (r != 1) {
      int code = SSL_get_error(session_, r);
      if (code != SSL_ERROR_NONE) log(1, error_text(code, wsa::CodeFromErrno(errno), nullptr));
    }
    if (SSL_clear(session_) != 1) log(1, "SSL::clear FAIL.");
    SSL_free(session_);
    session_ = nullptr;
    log(2, "SSL::Shutdown is OK.");
  }
  ERR_clear_error();
  if (socket_ != INVALID_SOCKET) {
    SOCKET s = socket_;
    socket_ = INVALID_SOCKET;
    close_socket(s);
  }
}

}  // namespace kel
