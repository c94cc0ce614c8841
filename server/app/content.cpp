// The server host: start-up steps, the start cycle, the main loop with its
// checks and automatic restart, and the stop order.
#include "server/app/content.h"

#include <exception>

#include "kel/core/path/path.h"
#include "kel/core/sync/sync.h"
#include "kel/core/text/text.h"
#include "kel/core/time/chrono.h"
#include "kel/kel_socket2/kel_socket2.h"
#include "platform/netconn/netconn.h"
#include "server/config/errors.h"
#include "server/http/http_server.h"
#include "server/protocol/db_server.h"

namespace tarn {
namespace {

// The text of whatever is being handled: what() widened, or "unknown_err".
std::wstring CurrentErrorText() {
  // Call this only inside a catch handler. The bare throw rethrows the exception being handled so
  // the clauses below can sort it; with none active it would call std::terminate.
  try {
    throw;
  } catch (const std::exception& e) {
    return kel::ToWide(e.what());
  } catch (...) {
    return LocalizedText("unknown_err");
  }
}

template <class T>
std::wstring WithParam(const char* key, const std::wstring& name, const T& value) {
  return kel::ReplaceParam(LocalizedText(key), kel::MsgParam(name, value));
}

// For a run mode that has no strategy of its own: shows nothing.
class xTSilentStrategy final : public xIAppStrategy {
 public:
  void Init() override {}
  void BeginStart() override {}
  void EndStart() override {}
  void BeginStop() override {}
  void EndStop() override {}
  void Finish() override {}
  void Progress(const std::wstring&) override {}
  void Ok(const std::wstring&) override {}
  void Fail(const std::wstring&) override {}
  void ShowStat(xIStat*) override {}
};

}  // namespace

sTServerFactories DefaultServerFactories() {
  sTServerFactories f;
  f.http = [](xIServiceHost* host, const xTConfig& config) {
    return xIHTTPServer::Factory(host, config);
  };
  f.db = [](xIServiceHost* host, const xTConfig& config) {
    return xIDbServer::Factory(host, config);
  };
  return f;
}

// The splitting is SplitList's, and the host tests pin it down: "A;;B;" gives A and B, and " A ;
// B" keeps the blanks, as " A " and " B".
std::vector<std::wstring> SplitCiphers(const std::wstring& ciphers) { return SplitList(ciphers); }

// Order of the steps: the key and certificate parameters first, then the cipher list is reset and
// refilled piece by piece in Ciphers order, then the TLS log file and level.
void ApplySecurity(const xTConfig& config) {
  kel::sTSocketSecurityParam params;
  config.GetSecurityParams(params);
  kel::SetSocketSecurityParams(params);
  kel::ResetSocketSecurityChipers();
  for (const std::wstring& piece : SplitCiphers(config.Ciphers())) kel::AddSocketSecurityChiper(piece);
  kel::SetSocketSecurityLog(config.SSLLog(), config.SSLLogLevel());
}

// The buffer holds 1024 wide characters and `length` counts characters. `location` is written only
// when the call returns 0; otherwise it keeps what the caller passed, and the Win32 code comes
// back unchanged.
int GetDriveConnection(const std::wstring& drive, std::wstring& location) {
  std::vector<wchar_t> buffer(1024, L'\0');
  DWORD length = 1024;
  const DWORD r = WNetGetConnectionW(drive.c_str(), buffer.data(), &length);
  if (r == 0) location = buffer.data();
  return static_cast<int>(r);
}

int AddDriveConnection(const std::wstring& drive, const std::wstring& location) {
  // NETRESOURCEW takes writable string pointers, so the names are copied into local strings whose
  // data() is not const.
  std::wstring local = drive, remote = location;
  NETRESOURCEW resource{};
  resource.dwType = RESOURCETYPE_DISK;
  resource.lpLocalName = local.data();
  resource.lpRemoteName = remote.data();
  return static_cast<int>(WNetAddConnection2W(&resource, nullptr, nullptr, 0));
}

xIContent* xIContent::Factory(xIApp* app, int run_mode) { return new xTContent(app, run_mode); }

xTContent::xTContent(xIApp* app, int run_mode, sTServerFactories factories)
    : app_(app),
      run_mode_(run_mode),
      info_(run_mode, app->GetConfig()),
      stop_(kel::xIManualEvent::Factory(false)),
      stat_(xIStat::Factory()),
      strategy_(app->NewStrategy(run_mode)),
      factories_(std::move(factories)) {
  // A run mode with no strategy of its own gets a silent one, so the host never has to test
  // strategy_ for null.
  if (!strategy_) strategy_ = std::make_unique<xTSilentStrategy>();
}

xTContent::~xTContent() {
  // The listener first, then the status server; neither may throw out of here.
  try {
    db_.reset();
  } catch (...) {
  }
  try {
    http_.reset();
  } catch (...) {
  }
}

xTLog& xTContent::GetLog() { return app_->GetLog(); }

void xTContent::Log(int kind, int detail, const char* key, const kel::xTMsgParams& params) {
  LogKey(app_->GetLog(), kind, detail, key, params);
}

void xTContent::LogText(int kind, int detail, const std::wstring& text) {
  tarn::LogText(app_->GetLog(), kind, detail, text);
}

// The event stays set, so the run ends within one pass and any later Run skips the start cycle.
// Set before Run, it still lets the socket check, the security settings and the drive mapping
// happen.
void xTContent::Stop() { stop_->Set(); }

int xTContent::Run() {
  // These four steps run once per Run, not once per restart. A socket failure throws straight out
  // of Run, before any server exists and without Finish.
  strategy_->Init();
  CheckSockets();
  ApplySecurity(GetConfig());
  MapDrives();
  // Each pass of this loop is one start cycle. After an automatic restart it runs Start again with
  // the same stat_, so the counters carry over.
  while (!stop_->IsSet()) {
    try {
      Start();
      while (!stop_->IsSet()) {
        strategy_->ShowStat(stat_.get());
        // Waiting on the stop event, so that a stop ends the pass at once.
        if (stop_->WaitFor(static_cast<std::uint32_t>(pass_interval_))) break;
        // A false Poll means the listener is gone. Leaving the inner loop leads to Shutdown below
        // and, unless a stop came, to a fresh Start.
        if (!Poll()) {
          Log(LOG_WARNING, 3, "auto_restart");
          break;
        }
      }
    } catch (...) {
      // Anything thrown during a cycle, such as StartDbServer's srv_error, first stops whatever
      // servers had started and only then leaves Run; Finish is not called on this path.
      try {
        Shutdown();
      } catch (...) {
        // The error that ended the run is the one to pass on.
      }
      throw;
    }
    Shutdown();
  }
  strategy_->Finish();
  return 0;
}

void xTContent::CheckSockets() {
  strategy_->Progress(LocalizedText("init_sockets"));
  const int code = kel::SocketInitializeErrorSysCode();
  if (code == 0) {
    strategy_->Ok(kel::SocketDescriptionText());
    return;
  }
  const std::wstring text = SysErrorText(code);
  LogText(LOG_ERROR, 1, text);
  strategy_->Fail(text);
  throw srv_error(LocalizedText("sockets_not_init"));
}

void xTContent::MapDrives() {
  for (const auto& [key, location] : GetConfig().DriveMapping()) {
    std::wstring drive = key;
    if (drive.find(L':') == std::wstring::npos) drive += L':';
    std::wstring current;
    // A drive that is already connected is only logged, never remapped, and gets no Progress line:
    // the same place is logged as a message, another place as a warning.
    if (GetDriveConnection(drive, current) == 0) {
      if (kel::PathEqual(location, current)) {
        Log(LOG_MESSAGE, 5, "drive_already_mapped",
            {kel::MsgParam(L"DRIVE", drive), kel::MsgParam(L"LOC", location)});
      } else {
        Log(LOG_WARNING, 4, "diff_drive_mapping",
            {kel::MsgParam(L"DRIVE", drive), kel::MsgParam(L"CURLOC", current),
             kel::MsgParam(L"LOC", location)});
      }
      continue;
    }
    strategy_->Progress(WithParam("add_drive_mapping", L"DRIVE", drive));
    const int a = AddDriveConnection(drive, location);
    if (a == 0) {
      strategy_->Ok(location);
      Log(LOG_MESSAGE, 5, "drive_mapping_ok",
          {kel::MsgParam(L"DRIVE", drive), kel::MsgParam(L"LOC", location)});
    } else if (a == 85) {
      const std::wstring msg = WinErrorText(85);
      strategy_->Ok(WithParam("drive_skipped", L"MSG", msg));
      Log(LOG_WARNING, 4, "skip_drive_mapping",
          {kel::MsgParam(L"DRIVE", drive), kel::MsgParam(L"LOC", location),
           kel::MsgParam(L"MSG", msg)});
    } else {
      const std::wstring err = WinErrorText(a);
      strategy_->Fail(err);
      Log(LOG_ERROR, 3, "cant_add_drive_mapping",
          {kel::MsgParam(L"DRIVE", drive), kel::MsgParam(L"LOC", location),
           kel::MsgParam(L"ERR", err)});
    }
  }
}

void xTContent::Start() {
  strategy_->BeginStart();
  StartHttpServer();
  StartDbServer();
  // The start time is set only after both servers came up, and set again on every restart. A
  // listener failure throws before it and before EndStart.
  kel::xTChrono now;
  now.set_current();
  stat_->SetStartTime(now);
  strategy_->EndStart();
}

void xTContent::StartHttpServer() {
  const xTConfig& config = GetConfig();
  if (!config.HttpEnable()) return;
  strategy_->Progress(WithParam("start_http_server", L"PORT", config.HttpPort()));
  try {
    // The old server, if any, is destroyed before the factory makes the new one. If the factory
    // throws, http_ stays empty and the run goes on without a status server.
    http_.reset();
    http_.reset(factories_.http(this, config));
    strategy_->Ok(std::wstring());
    Log(LOG_MESSAGE, 5, "http_server_started", {kel::MsgParam(L"PORT", config.HttpPort())});
  } catch (...) {
    const std::wstring text = CurrentErrorText();
    stat_->IncErrorCount();
    LogText(LOG_ERROR, 2, text);
    strategy_->Fail(text);
    Log(LOG_WARNING, 3, "cant_start_http_server");
  }
}

void xTContent::StartDbServer() {
  const xTConfig& config = GetConfig();
  strategy_->Progress(WithParam("start_db_server", L"PORT", config.Port()));
  try {
    db_.reset();
    db_.reset(factories_.db(this, config));
    // The Ok detail is read after construction, so version info that the server sets while being
    // made, as the test fake does, appears in it.
    strategy_->Ok(GetVersionInfo());
    Log(LOG_MESSAGE, 5, "db_server_started", {kel::MsgParam(L"PORT", config.Port())});
  } catch (...) {
    const std::wstring text = CurrentErrorText();
    stat_->IncErrorCount();
    LogText(LOG_ERROR, 1, text);
    strategy_->Fail(text);
    // Unlike the status server, a listener failure ends the start: Run's handler stops what had
    // started and rethrows this error.
    throw srv_error(LocalizedText("cant_start_db_server"));
  }
}

bool xTContent::Poll() {
  // A failed status server is dropped for the rest of this cycle. It comes back only when a
  // listener restart runs Start again, and Poll still goes on to check the listener.
  if (http_) {
    try {
      http_->Check();
    } catch (...) {
      const std::wstring text = CurrentErrorText();
      stat_->IncErrorCount();
      LogText(LOG_ERROR, 2, text);
      http_.reset();
      Log(LOG_WARNING, 4, "http_server_abort");
    }
  }
  // Poll returns false, which makes Run restart, when there is no listener or its Check throws.
  // The listener is dropped first, so Shutdown has only the status server left to stop.
  if (!db_) return false;
  try {
    db_->Check();
    return true;
  } catch (...) {
    const std::wstring text = CurrentErrorText();
    stat_->IncErrorCount();
    LogText(LOG_ERROR, 2, text);
    db_.reset();
    Log(LOG_WARNING, 3, "db_server_abort");
    return false;
  }
}

void xTContent::Shutdown() {
  strategy_->BeginStop();
  // Each server is stopped only if present, listener first, so after a failed start or a dropped
  // server only what is still running gets a step line.
  if (db_) {
    strategy_->Progress(LocalizedText("shutdown_db_server"));
    db_.reset();
    strategy_->Ok(std::wstring());
    Log(LOG_MESSAGE, 5, "db_server_stoped");
  }
  if (http_) {
    strategy_->Progress(LocalizedText("shutdown_http_server"));
    http_.reset();
    strategy_->Ok(std::wstring());
    Log(LOG_MESSAGE, 5, "http_server_stoped");
  }
  strategy_->EndStop();
}

}  // namespace tarn
