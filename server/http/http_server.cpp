// The status server's thread, its request handling and its responses.
#include "server/http/http_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>

#include "kel/core/path/path.h"
#include "kel/core/sync/sync.h"
#include "kel/core/sysinfo/sysinfo.h"
#include "kel/core/text/text.h"
#include "kel/core/text/text_utils.h"
#include "kel/core/time/chrono.h"
#include "kel/kel_socket2/kel_socket2.h"
#include "server/app/host_interfaces.h"
#include "server/config/errors.h"
#include "server/config/log.h"
#include "server/http/http_request.h"

namespace tarn {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAcceptWait = 1000;
constexpr int kFirstReceiveWait = 100;
constexpr int kSendWait = 100;
constexpr int kReceiveWait = 10000;
constexpr auto kRequestDeadline = std::chrono::milliseconds(kReceiveWait);
constexpr auto kResponseDeadline = std::chrono::seconds(60);
// The receive waits are cut into slices so that a stop is seen soon.
constexpr int kWaitSlice = 250;
constexpr std::size_t kPiece = 64 * 1024;

int MillisecondsUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// Opens no file so that it could block (a FIFO in the folder must not hold
// the status thread) or become the status thread's terminal.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// `fd` when it is a regular file for reading, with its size; else none
// (and it is closed).
kel::UniqueFd RegularFileOnly(kel::UniqueFd fd, std::uint64_t& size) {
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return kel::UniqueFd();
  size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

// Up to `count` bytes at the file's position; fewer only at its end.
std::size_t ReadSome(int fd, char* to, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::read(fd, to + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// The log or trace file, as configured (links followed).
kel::UniqueFd OpenNamedFile(const std::wstring& file, std::uint64_t& size) {
  std::string name;
  if (!kel::PathToFileName(file, name)) return kel::UniqueFd();
  return RegularFileOnly(kel::UniqueFd(::open(name.c_str(), kReadFlags)), size);
}

std::string Narrow(const std::wstring& text) { return kel::ToNarrow(text); }

// Where `full`, a path that the text test put inside `folder`, really is:
// found below the folder's real path with its ".." parts taken out as text,
// a link followed only where its target lies inside the folder, so that a
// link out is refused before its target is looked at.
kel::sTPathFound FindInFolder(const std::wstring& folder, const std::wstring& full) {
  std::string folder_name, folder_real, name;
  kel::sTPathFound found;
  found.end = kel::PathEnd::kMissing;
  if (!kel::PathToFileName(kel::PathWithoutDots(folder), folder_name) ||
      !kel::PathFindFolder(folder_name, folder_real) || !kel::PathToFileName(kel::PathWithoutDots(full), name))
    return found;
  kel::xTPathRoots inside;
  inside.Add(folder_real, folder_name);
  return kel::PathFind(name, inside, kel::PathMatch::kExact);
}

}  // namespace

void MakeErrorPage(const std::wstring& text, std::string& content_type, std::vector<char>& body) {
  content_type = "text/html";
  const std::string page = ErrorPageText(LocalizedTextNarrow("product_name"),
                                         LocalizedTextNarrow("http_err_prefix"), Narrow(text));
  body.assign(page.begin(), page.end());
}

xIHTTPServer* xIHTTPServer::Factory(xIServiceHost* host, const xTConfig& config) {
  return new xTHTTPServer(host, config);
}

xTHTTPServer::xTHTTPServer(xIServiceHost* host, const xTConfig& config,
                           std::chrono::milliseconds idle_send_limit)
    : host_(host),
      port_(config.HttpPort()),
      folder_(config.HttpFolder()),
      config_(config),
      idle_send_limit_(idle_send_limit),
      started_(kel::xIManualEvent::Factory(false)),
      stop_(kel::xIManualEvent::Factory(false)) {
  thread_.reset(kel::xIThread::Factory(this, nullptr, kel::tpNormal));
  thread_->Start(0);
  // Construction returns once the thread listens, or throws its error.
  while (!started_->WaitFor(100)) Check();
}

xTHTTPServer::~xTHTTPServer() {
  try {
    stop_->Set();
    if (thread_) thread_->Join();
  } catch (...) {
    // A failed stop leaves nothing to undo here; the thread object's own
    // destructor still joins.
  }
}

void xTHTTPServer::Check() {
  if (!thread_->IsFinished()) return;
  if (error_) throw srv_error(*error_);
  throw srv_error(LocalizedText("http_unkn_abort"));
}

void xTHTTPServer::StoreError(const srv_error& error) { error_ = std::make_unique<srv_error>(error); }

int xTHTTPServer::Run(int /*arg*/) {
  try {
    Listen();
    return 0;
  } catch (const srv_error& e) {
    StoreError(e);
    return 1;
  } catch (const kel::socket_error& e) {
    std::wstring text = kel::ToWide(e.what());
    if (e.GetSysCode() != 0) {
      text = kel::ReplaceParams(L"%ERR%: %SYS%", {kel::MsgParam(L"ERR", text),
                                                  kel::MsgParam(L"SYS", SysErrorText(e.GetSysCode()))});
    }
    StoreError(srv_error(text));
    return 2;
  } catch (const std::exception& e) {
    StoreError(srv_error(e));
    return 3;
  } catch (...) {
    try {
      StoreError(srv_error(LocalizedText("unknown_err")));
    } catch (...) {
    }
    return 4;
  }
}

void xTHTTPServer::Listen() {
  std::unique_ptr<kel::xIServerSocket> server(kel::xIServerSocket::Factory(port_, -1));
  const int accept_wait = kAcceptWait, first = kFirstReceiveWait, send = kSendWait,
            further = kReceiveWait;
  server->set_accept_timeout(&accept_wait);
  server->set_client_timeout(kel::kFirstReceiveTimeout, &first);
  server->set_client_timeout(kel::kSendTimeout, &send);
  server->set_client_timeout(kel::kReceiveTimeout, &further);
  bound_port_ = server->port();
  started_->Set();
  while (!stop_->IsSet()) {
    std::unique_ptr<kel::xIClientSocket> client(server->accept());
    if (client && !stop_->IsSet()) Handle(*client);
  }
}

// One connection: a failure here ends the connection only, never the thread.
void xTHTTPServer::Handle(kel::xIClientSocket& client) {
  xTLog& log = host_->GetLog();
  xIStat* stat = host_->GetStat();
  try {
    try {
      const std::string request = ReadRequest(client);
      std::string path;
      if (!ParseRequestLine(request, path)) {
        LogKey(log, LOG_WARNING, 4, "unsup_http_req");
        return;
      }
      sTResponseBody body;
      Serve(path, body);
      const sTResponseProgress sent = Send(client, body);
      if (sent.body_sent < sent.body_size) {
        stat->IncErrorCount();
        LogKey(log, LOG_WARNING, 4, "http_resp_cut",
               {kel::MsgParam(L"SENT", static_cast<unsigned long>(sent.body_sent)),
                kel::MsgParam(L"SIZE", static_cast<unsigned long>(sent.body_size))});
        return;
      }
      stat->IncHttpRequestCount();
    } catch (const kel::socket_error& e) {
      const int code = e.GetSysCode();
      if (code == 0) {
        LogKey(log, LOG_MESSAGE, 5, "http_disconn");
      } else if (code != 10054) {
        stat->IncErrorCount();
        LogKey(log, LOG_WARNING, 4, "http_socket_err", kel::MsgParams(L"ERR", SysErrorText(code)));
      }
    } catch (const std::exception& e) {
      stat->IncErrorCount();
      LogText(log, LOG_ERROR, 2, kel::ToWide(e.what()));
    } catch (...) {
      stat->IncErrorCount();
      LogText(log, LOG_ERROR, 2, LocalizedText("unknown_err"));
    }
  } catch (...) {
    // Not even the failure could be logged; the connection closes all the same.
  }
}

// Everything up to the end of the request head, bounded in bytes and time.
std::string xTHTTPServer::ReadRequest(kel::xIClientSocket& client) {
  const Clock::time_point deadline = Clock::now() + kRequestDeadline;
  const Clock::time_point first_deadline =
      Clock::now() + std::chrono::milliseconds(kFirstReceiveWait);
  std::string text;
  while (text.size() < kMaxRequestBytes && !RequestHeadComplete(text) && !stop_->IsSet()) {
    const int left = MillisecondsUntil(text.empty() ? first_deadline : deadline);
    if (left <= 0) break;
    const int wait = std::min(left, kWaitSlice);
    client.set_timeout(kel::kReceiveTimeout, &wait);
    kel::socket_packet packet;
    try {
      if (!client.receive_exact(packet, 1)) continue;
    } catch (const kel::socket_error& e) {
      // A peer that closed after its request still gets the answer.
      if (e.GetSysCode() == 0 && !text.empty()) break;
      throw;
    }
    text.append(packet.rd_buffer(), packet.size());
  }
  return text;
}

void xTHTTPServer::Serve(const std::string& path, sTResponseBody& body) {
  const std::wstring wide_path = kel::ToWide(path);
  auto error_page = [&](const char* key) {
    body.fd.Reset();
    MakeErrorPage(kel::ReplaceParam(LocalizedText(key),
                                    kel::MsgParam(L"FILE", EscapeHtml(wide_path))),
                  body.content_type, body.bytes);
  };
  if (path == "log" || path == "trace") {
    body.content_type = "text/plain";
    body.fd = OpenNamedFile(path == "log" ? host_->GetLog().GetFileName() : config_.TraceFile(), body.size);
  } else {
    std::wstring full;
    kel::PathCombine(folder_, wide_path, full);
    if (full.empty() || !kel::PathIsUnder(folder_, full)) return error_page("http_file_nacc");
    // The text is inside; a link must not lead out either.
    const kel::sTPathFound found = FindInFolder(folder_, full);
    if (found.end == kel::PathEnd::kOutside) return error_page("http_file_nacc");
    if (found.end != kel::PathEnd::kFound) return error_page("http_file_nfnd");
    body.content_type = ContentTypeOf(kel::LowerCase(kel::PathExtension(full)));
    // Opened as found: a name turned into a link meanwhile is refused.
    body.fd = RegularFileOnly(kel::UniqueFd(kel::PathOpenNoLinks(found.real, kReadFlags)), body.size);
  }
  if (!body.fd) return error_page("http_file_nfnd");
  if (body.content_type != "text/html" || body.size > kMaxFilledPage) return;  // sent in pieces
  body.bytes.resize(static_cast<std::size_t>(body.size));
  if (ReadSome(body.fd.get(), body.bytes.data(), body.bytes.size()) != body.bytes.size()) {
    return error_page("http_file_nfnd");
  }
  body.fd.Reset();
  FillPage(body.content_type, body.bytes);
}

// The whole response has one deadline; its waits are short slices so that
// a stop is seen, the first one the send wait, and a peer that takes
// nothing for the idle limit is dropped. False when the bytes did not all go.
//
// The system reports room only while the queue fills at most two thirds of
// the send buffer; once it has cut the buffer under memory pressure that
// can mean most of the queue must go first. So a slice without room still
// counts as taken when the queue of bytes the peer has not taken shrank.
bool xTHTTPServer::SendBytes(kel::xIClientSocket& client, std::vector<char>& bytes,
                             sTResponseProgress& progress) {
  const kel::socket_packet packet(bytes);
  const int size = static_cast<int>(packet.size());
  int at = 0;
  while (at < size) {
    if (stop_->IsSet()) return false;
    const Clock::time_point idle_end =
        progress.taken + (progress.sent == 0 ? std::chrono::milliseconds(kSendWait) : idle_send_limit_);
    const int left = MillisecondsUntil(std::min(progress.deadline, idle_end));
    if (left <= 0) return false;
    const int wait = std::min(left, kSendWait);
    client.set_timeout(kel::kSendTimeout, &wait);
    const int n = client.send_some(packet, at, size - at);
    const int queued = client.queued_bytes();
    if (n > 0 || (queued >= 0 && queued < progress.queued)) progress.taken = Clock::now();
    progress.queued = queued;
    if (n <= 0) continue;
    at += n;
    progress.sent += static_cast<std::uint64_t>(n);
  }
  return true;
}

sTResponseProgress xTHTTPServer::Send(kel::xIClientSocket& client, sTResponseBody& body) {
  sTResponseProgress progress;
  progress.taken = Clock::now();
  progress.deadline = progress.taken + kResponseDeadline;
  progress.body_size = body.fd ? body.size : body.bytes.size();
  std::string head =
      "HTTP/1.0 200 OK\r\n"
      "Server: Tarnvale/2.03\r\n"
      "MIME-version: 1.0\r\n"
      "Content-Type: " + body.content_type + "\r\n"
      "Content-length: " + std::to_string(progress.body_size) + "\r\n\r\n";
  std::vector<char> bytes(head.begin(), head.end());
  auto body_sent = [&] {
    progress.body_sent = progress.sent > head.size() ? progress.sent - head.size() : 0;
    return progress;
  };
  if (!body.fd) {
    bytes.insert(bytes.end(), body.bytes.begin(), body.bytes.end());
    SendBytes(client, bytes, progress);
    return body_sent();
  }
  // A file goes out in pieces, exactly body_size bytes of it; one that
  // shrank meanwhile ends the response early (the peer sees it cut short).
  std::uint64_t left = progress.body_size;
  for (;;) {
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
    const std::size_t at = bytes.size();
    bytes.resize(at + room);
    const std::size_t got = ReadSome(body.fd.get(), bytes.data() + at, room);
    bytes.resize(at + got);
    left -= got;
    if (!SendBytes(client, bytes, progress) || left == 0 || got < room) return body_sent();
    bytes.clear();
  }
}

void xTHTTPServer::FillPage(const std::string& content_type, std::vector<char>& body) {
  sTPageSources sources;
  sources.statistics = [this] { return StatisticsValues(); };
  sources.version = [this] { return VersionValues(); };
  FillTemplate(content_type, body, sources);
}

xTMarkerValues xTHTTPServer::StatisticsValues() {
  xIStat* stat = host_->GetStat();
  kel::xTChrono now;
  now.set_current();
  return {
      {"SYSTIME", DateTimeText(now)},
      {"SERVTIME", UptimeText(stat->GetUptime(), LocalizedTextNarrow("days"))},
      {"DBCOUNT", NumberText(stat->GetDbCount())},
      {"CONCOUNT", NumberText(stat->GetConnectCount())},
      {"DBREQCOUNT", NumberText(stat->GetRequestCount())},
      {"WEBREQCOUNT", NumberText(stat->GetHttpRequestCount())},
      {"ERRCOUNT", NumberText(stat->GetErrorCount())},
  };
}

xTMarkerValues xTHTTPServer::VersionValues() {
  const xIInfo& info = static_cast<const xIServiceHost*>(host_)->GetInfo();
  const xTConfig& config = info.GetConfig();
  return {
      {"VERBUILD", LocalizedTextNarrow("product_name") + " " + BuildText()},
      {"HOSTINFO", Narrow(HostInfoText())},
      {"PROCINFO", Narrow(kel::ProcessorDescriptionText())},
      {"OSVER", Narrow(kel::OSDescriptionText())},
      {"SOCKVER", Narrow(kel::SocketDescriptionText())},
      {"BDEVER", Narrow(info.GetVersionInfo())},
      {"RUNMODE", Narrow(info.GetRunMode())},
      {"MSGLANG", Narrow(LanguageText())},
      {"LOGLEVEL", NumberText(config.LogLevel())},
      {"SRVPORT", NumberText(config.Port())},
      {"SECLEVEL", NumberText(config.SecurityLevel())},
      {"EXECPOOL", NumberText(config.ExecPoolSize())},
      {"REQTRACE", config.Trace() ? "1" : "0"},
  };
}

}  // namespace tarn
