// The application object: command dispatch, the service commands, the
// console run and the service run.
#include "server/app/app.h"

#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "kel/core/sync/sync.h"
#include "kel/core/sysinfo/sysinfo.h"
#include "kel/core/text/text.h"
#include "server/app/console_strategy.h"
#include "server/app/content.h"
#include "server/config/errors.h"
#include "server/service/nt_service.h"

namespace tarn {
namespace {

constexpr int kErrorColour = 9, kNameColour = 11, kOkColour = 14;

std::string Oem(const std::wstring& text) { return console::ToOem(text); }
std::string Oem(const char* key) { return console::ToOem(LocalizedText(key)); }

std::wstring KeyWith(const char* key, const wchar_t* name, const std::wstring& value) {
  return kel::ReplaceParam(LocalizedText(key), kel::MsgParam(name, value));
}

void Colour(int colour) {
  std::cout.flush();
  console::SetColor(colour);
}

}  // namespace

void WaitForKey() {
  if (::isatty(STDIN_FILENO) != 1) return;
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return;
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return;
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) < 0 && errno == EINTR) {
  }
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

xTApp::xTApp()
    : config_(), log_(config_.LogFile(), config_.LogLevel()), color_(console::GetColor()) {}

xTApp::~xTApp() {
  try {
    console::SetTermNotify(nullptr);
  } catch (...) {
  }
  xIContent* host = nullptr;
  {
    kel::xTLockGuard guard(host_lock_.Get());
    host = host_;
    host_ = nullptr;
  }
  delete host;  // destructors of the host never throw
}

xIAppStrategy* xTApp::NewStrategy(int run_mode) {
  if (run_mode == RUN_CONSOLE) return new xTConsoleStrategy(color_);
  if (run_mode == RUN_SERVICE) return new xTServiceStrategy(this);
  return nullptr;
}

void xTApp::OnTerminate() {
  kel::xTLockGuard guard(host_lock_.Get());
  if (host_ != nullptr) {
    host_->Stop();
  } else {
    stop_pending_ = true;  // the host that comes next stops at once
  }
}

xIContent* xTApp::NewHost(int run_mode) {
  xIContent* fresh = xIContent::Factory(this, run_mode);
  xIContent* old = nullptr;
  {
    kel::xTLockGuard guard(host_lock_.Get());
    old = host_;
    host_ = fresh;
    if (stop_pending_) fresh->Stop();
    stop_pending_ = false;
  }
  delete old;
  return fresh;
}

int xTApp::Run(int argc, char** argv) {
  try {
    Dispatch(argc, argv);
    return 0;
  } catch (const std::exception& e) {
    try {
      LogKey(log_, LOG_ERROR, 1, "main_routine_err", {kel::MsgParam(L"ERR", std::string(e.what()))});
    } catch (...) {
    }
    return 1;
  } catch (...) {
    try {
      LogKey(log_, LOG_ERROR, 1, "main_routine_unkn_err");
    } catch (...) {
    }
    return 2;
  }
}

void xTApp::Dispatch(int argc, char** argv) {
  if (argc < 2) return ServiceRun();
  const std::string arg = argv[1];
  auto starts = [&arg](const char* prefix) { return arg.rfind(prefix, 0) == 0; };
  if (starts("/i")) return Install(arg.find('a') != std::string::npos);
  if (starts("/u")) return Uninstall();
  if (starts("/s")) return StartService();
  if (starts("/t")) return StopService();
  if (starts("/c")) return ConsoleRun();
  Usage();
}

void xTApp::PrintOk(const std::wstring& text) {
  Colour(kOkColour);
  std::cout << Oem(text);
  Colour(color_);
  std::cout << std::endl;
}

void xTApp::PrintError(const std::wstring& text) {
  Colour(kErrorColour);
  std::cout << Oem(text);
  Colour(color_);
  std::cout << std::endl;
}

void xTApp::Banner() {
  Colour(kNameColour);
  std::cout << Oem("product_name");
  Colour(color_);
  std::cout << Oem("copyright") << std::endl;
  std::cout << Oem("build") << BuildText() << std::endl;
  std::cout << Oem("host_info") << Oem(HostInfoText()) << ", " << Oem(kel::OSDescriptionText())
            << std::endl;
  std::cout << Oem("language") << Oem(LanguageText()) << std::endl << std::endl;
}

void xTApp::Usage() {
  Banner();
  std::cout << Oem("usage_text") << std::endl;
}

int xTApp::WaitState(int pending_state, int seconds) {
  xINTService* service = GetNTService();
  Colour(kOkColour);
  kel::Sleep(500);
  std::cout << '.' << std::flush;
  int state = service->GetState();
  for (int polls = 0; state == pending_state && polls < seconds * 1000 / 500; ++polls) {
    kel::Sleep(500);
    std::cout << '.' << std::flush;
    state = service->GetState();
  }
  Colour(color_);
  std::cout << std::endl;
  return state;
}

void xTApp::Install(bool automatic) {
  Banner();
  xINTService* service = GetNTService();
  if (service->IsInstalled()) {
    PrintError(LocalizedText("nts_already_installed"));
  } else if (service->Install(automatic)) {
    PrintOk(LocalizedText("nts_install_ok"));
  } else {
    PrintError(KeyWith("nts_install_error", L"ERR", LastErrorText()));
  }
}

void xTApp::Uninstall() {
  Banner();
  xINTService* service = GetNTService();
  if (!service->IsInstalled()) {
    PrintError(LocalizedText("nts_not_installed"));
  } else if (service->Uninstall()) {
    PrintOk(LocalizedText("nts_uninstall_ok"));
  } else {
    PrintError(KeyWith("nts_uninstall_error", L"ERR", LastErrorText()));
  }
}

void xTApp::StartService() {
  Banner();
  PrintOk(LocalizedText("nts_starting"));
  xINTService* service = GetNTService();
  const sTRequestMark before = MarkBeforeRequest(config_.LogFile());
  if (service->Start()) {
    const int state = WaitState(SERVICE_STATE_START_PENDING, 20);
    if (state == SERVICE_STATE_STOPPED) {
      PrintError(KeyWith("nts_start_error", L"ERR",
                         EndedRunError(kel::eTServiceRequest::kStart, before, config_.LogFile())));
    } else if (state == SERVICE_STATE_RUNNING) {
      PrintOk(LocalizedText("nts_start_ok"));
    } else {
      PrintError(KeyWith("nts_start_not_compl", L"SEC", L"20"));
    }
    return;
  }
  // The reason is that of the start that failed, taken before other calls.
  const std::wstring failed = LastErrorText();
  if (!service->IsInstalled()) {
    PrintError(LocalizedText("nts_not_installed"));
  } else if (service->GetState() == SERVICE_STATE_RUNNING) {
    PrintError(LocalizedText("nts_already_running"));
  } else {
    PrintError(KeyWith("nts_start_error", L"ERR", failed));
  }
}

void xTApp::StopService() {
  Banner();
  PrintOk(LocalizedText("nts_stopping"));
  xINTService* service = GetNTService();
  const sTRequestMark before = MarkBeforeRequest(config_.LogFile());
  if (service->Stop()) {
    const int state = WaitState(SERVICE_STATE_STOP_PENDING, 20);
    if (state != SERVICE_STATE_STOPPED) {
      PrintError(KeyWith("nts_stop_not_compl", L"SEC", L"20"));
      return;
    }
    const std::wstring run = EndedRunError(kel::eTServiceRequest::kStop, before, config_.LogFile());
    if (!run.empty()) {
      PrintError(KeyWith("nts_stop_error", L"ERR", run));
    } else {
      PrintOk(LocalizedText("nts_stop_ok"));
    }
    return;
  }
  const std::wstring failed = LastErrorText();
  if (!service->IsInstalled()) {
    PrintError(LocalizedText("nts_not_installed"));
  } else if (service->GetState() != SERVICE_STATE_STOPPED) {
    PrintError(KeyWith("nts_stop_error", L"ERR", failed));
  } else {
    PrintError(LocalizedText("nts_already_stopped"));
  }
}

void xTApp::ServiceRun() {
  xINTService* service = GetNTService();
  if (!service->IsInstalled()) return ConsoleRun();
  xIContent* host = NewHost(RUN_SERVICE);
  service->SetLog(&log_);
  const bool ran = service->Dispatch(host);
  service->SetLog(nullptr);
  if (!ran) {
    PrintError(KeyWith("nts_attach_error", L"ERR", LastErrorText()));
    PrintOk(LocalizedText("nts_not_attached"));
  }
}

void xTApp::ConsoleRun() {
  console::Clear();
  Banner();
  console::SetTitle(LocalizedText("product_name"));
  console::SetTermNotify(this);
  xIContent* host = NewHost(RUN_CONSOLE);
  std::wstring err;
  try {
    host->Run();
  } catch (const std::exception& e) {
    err = kel::ToWide(e.what());
  } catch (...) {
    err = LocalizedText("unknown_err");
  }
  if (err.empty()) return;
  LogKey(log_, LOG_ERROR, 1, "app_err", {kel::MsgParam(L"ERR", err)});
  std::cout << std::endl;
  Colour(kErrorColour);
  std::cout << Oem("fatal_err") << ": ";
  Colour(color_);
  std::cout << Oem(err) << std::endl << Oem("prog_term") << "\n" << Oem("press_any_key") << std::flush;
  WaitForKey();
  std::cout << std::endl;
}

}  // namespace tarn
