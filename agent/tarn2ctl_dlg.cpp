#include "agent/tarn2ctl_dlg.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>

#include "agent/agent_files.h"
#include "agent/res_mgr.h"
#include "kel/core/text/text.h"
#include "kel/core/text/text_utils.h"
#include "platform/winerr/winerr.h"

namespace {

const wchar_t kServiceName[] = L"Tarnvale2";

std::wstring Fill(const std::wstring& text, const std::wstring& name, const std::wstring& value) {
  return kel::ReplaceParam(text, kel::MsgParam(name, value));
}

// The report's sentence ends with its own full stop; the server's texts
// bring one too, and a message should not end in two.
std::wstring FillError(UINT id, const std::wstring& error) {
  std::wstring text = error;
  if (text.ends_with(L'.')) text.pop_back();
  return Fill(res::LoadResString(id), L"ERR", text);
}

// The handle names no installed service any more: removed (and maybe
// installed again), or a service folder without its record.
bool ServiceIsGone(int code) {
  return code == ERROR_SERVICE_DOES_NOT_EXIST || code == ERROR_SERVICE_MARKED_FOR_DELETE ||
         code == ERROR_INVALID_DATA;
}

}  // namespace

CTarn2ctlDlg::CTarn2ctlDlg() {
  // An application window, not a dialog: a dialog is typed as one and made
  // transient for Qt's hidden leader window, which a plain window manager
  // leaves without a title bar.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  // Made while the language file (if any) is the current resource set: the
  // large icon comes from it, the small one always from the program.
  app_icon_large_ = win::LoadIconRes(res::CurrentResourceHandle(), IDI_APP, 32);
  app_icon_small_ = win::LoadIconRes(res::ResMgr() ? res::ResMgr()->ModuleHandle() : ":/own",
                                     IDI_APP, 16);
}

CTarn2ctlDlg::~CTarn2ctlDlg() { OnDestroy(); }

bool CTarn2ctlDlg::Create() {
  if (!win::LoadDialogTemplate(res::CurrentResourceHandle(), IDD_TARN2CTL_DIALOG, this))
    return false;
  if (!DoDataExchange()) return false;
  connect(start_, &QPushButton::clicked, this, [this] { OnStart(); });
  connect(stop_, &QPushButton::clicked, this, [this] { OnStop(); });
  connect(close_, &QPushButton::clicked, this, [this] { OnOK(); });
  connect(autostart_, &QCheckBox::clicked, this, [this] { OnAutoStart(); });
  close_->setDefault(true);
  OnInitDialog();
  return !ended_;
}

bool CTarn2ctlDlg::DoDataExchange() {
  autostart_ = findChild<QCheckBox*>(QStringLiteral("id1005"));
  state_ = findChild<QLabel*>(QStringLiteral("id1006"));
  name_ = findChild<QLabel*>(QStringLiteral("id1003"));
  state_icon_ = findChild<QLabel*>(QStringLiteral("id1002"));
  stop_ = findChild<QPushButton*>(QStringLiteral("id1001"));
  start_ = findChild<QPushButton*>(QStringLiteral("id1000"));
  close_ = findChild<QPushButton*>(QStringLiteral("id1"));
  return autostart_ && state_ && name_ && state_icon_ && stop_ && start_ && close_;
}

bool CTarn2ctlDlg::OnInitDialog() {
  // Another agent of this user and display: it shows itself, this one ends.
  if (!ident_.Bind([this](int command) { OnAgentCommand(command); }) &&
      agent::SendAgentCommand(agent::kAgentShow)) {
    EndDialog(2);
    return true;
  }
  QIcon window_icon;
  window_icon.addPixmap(app_icon_large_.pixmap(32, 32));
  window_icon.addPixmap(app_icon_small_.pixmap(16, 16));
  setWindowIcon(window_icon);

  if (!Open(true) && open_status_ == 1) {
    EndDialog(2);
    return true;
  }
  Query();
  ChangeCheck();
  if (const std::wstring reason = NameAndCheckBox(); !reason.empty())
    win::MessageBoxW(this, reason, win::FromQ(windowTitle()), win::MB_ICONHAND);

  const win::xTResHandle own = res::ResMgr() ? res::ResMgr()->ModuleHandle() : ":/own";
  for (UINT id = IDI_RUNNING; id <= IDI_NOT_OPEN; ++id)
    icons_large_[id] = win::LoadIconRes(res::CurrentResourceHandle(), id, 32);
  for (UINT id = IDI_RUNNING; id <= IDI_NOT_OPEN; ++id)
    icons_small_[id] = win::LoadIconRes(own, id, 16);
  icons_large_[IDI_APP] = app_icon_large_;
  icons_small_[IDI_APP] = app_icon_small_;

  tray_ = win::MakeTray(this);
  AddTrayIcon();
  RefreshWindow();

  timer_id_ = timer_.Set(1, 1000, [this](UINT id) { OnTimer(id); });
  return true;
}

void CTarn2ctlDlg::EndDialog(int result) {
  ended_ = true;
  setResult(result);
}

void CTarn2ctlDlg::OnDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  timer_.Kill();
  if (tray_ && tray_icon_shown_) tray_->Delete();
  tray_.reset();
}

bool CTarn2ctlDlg::Open(bool with_boxes) {
  // Failed until proven open, whatever the way out.
  open_status_ = 1;
  if (service_) return false;
  try {
    service_.reset(sc::xIServiceControl::Factory(kServiceName));
    open_status_ = 0;
    return true;
  } catch (const sc::service_error& e) {
    if (e.code() == 5) {
      open_status_ = 3;
    } else if (e.code() == 1060) {
      open_status_ = 2;
    } else if (with_boxes) {
      Box(SystemText(e), win::MB_ICONHAND);
    }
  } catch (const std::exception& e) {
    if (with_boxes) Box(kel::AnsiToWide(e.what()), win::MB_ICONHAND);
  }
  return false;
}

void CTarn2ctlDlg::Query() {
  if (!service_) return;
  try {
    service_->QueryStatus();
  } catch (const sc::service_error& e) {
    DropServiceIfGone(e.code());
  } catch (...) {
    // Any other failed poll keeps the last state seen.
  }
}

void CTarn2ctlDlg::DropServiceIfGone(int code) {
  if (!service_ || !ServiceIsGone(code)) return;
  service_.reset();
  open_status_ = 2;
  // The wait was for the service that went.
  countdown_ = -1;
}

void CTarn2ctlDlg::AddTrayIcon() {
  if (!tray_ || tray_icon_shown_) return;
  tray_icon_shown_ = tray_->Add(icons_small_[StateIcon()], name_text_.substr(0, kTipLength));
}

std::wstring CTarn2ctlDlg::SystemText(const sc::service_error& e) const {
  // The system's text in the agent's language, as the system gives it.
  const std::wstring text = res::LoadSystemText(static_cast<DWORD>(e.code()));
  return text.empty() ? e.message() : text + L"\r\n";
}

bool CTarn2ctlDlg::ChangeCheck() {
  if (!service_ || service_->State() == last_state_) return false;
  last_state_ = service_->State();
  return true;
}

void CTarn2ctlDlg::RefreshOnChange() {
  if (ChangeCheck()) RefreshWindow();
}

std::wstring CTarn2ctlDlg::NameAndCheckBox() {
  std::wstring reason;
  if (service_) {
    autostart_->setEnabled(true);
    try {
      name_text_ = service_->DisplayName();
      autostart_->setChecked(service_->StartType() == 2);
    } catch (const sc::service_error& e) {
      reason = SystemText(e);
    } catch (...) {
    }
  } else {
    name_text_ = OpenFailureText();
    autostart_->setEnabled(false);
  }
  name_->setText(win::ToQ(name_text_));
  return reason;
}

void CTarn2ctlDlg::RefreshWindow() {
  start_->setEnabled(CanStart());
  stop_->setEnabled(CanStop());
  state_->setText(win::ToQ(StateText()));
  state_icon_->setPixmap(icons_large_[StateIcon()].pixmap(32, 32));
  UpdateTray();
}

void CTarn2ctlDlg::UpdateTray() {
  if (!tray_) return;
  tray_->SetMenu(TrayMenu());
  if (!tray_icon_shown_) return;
  std::wstring tip = res::LoadResString(IDS_TIP);
  if (service_) {
    tip = Fill(Fill(tip, L"NAME", name_text_), L"STATE", StateText());
  } else {
    tip = Fill(Fill(tip, L"NAME", res::LoadResString(IDS_APP_TITLE)), L"STATE", OpenFailureText());
  }
  tip = tip.substr(0, kTipLength);
  tray_->Modify(icons_small_[StateIcon()], tip);
  agent::Trace("tip " + kel::Utf16ToUtf8(tip));
}

void CTarn2ctlDlg::OnTimer(UINT id) {
  if (id != timer_id_ || id == 0 || win::QuitRequested()) return;
  if (!tray_icon_shown_) {
    AddTrayIcon();
    if (tray_icon_shown_) UpdateTray();
  }
  const bool had_service = HasService();
  Query();
  if (had_service && !service_) {
    NameAndCheckBox();
    RefreshWindow();
  }
  // Under an open box a tick only follows the service: no open, no report,
  // no second box.
  if (win::OpenBoxCount() > 0) {
    RefreshOnChange();
    return;
  }
  // A box of an earlier tick that met another box on its way opens now.
  if (tick_box_) PostTickBox();
  if (!service_) {
    if (Open(false)) {
      Query();
      ChangeCheck();
      if (const std::wstring reason = NameAndCheckBox(); !reason.empty())
        TickBox(reason, win::FromQ(windowTitle()), win::MB_ICONHAND);
      RefreshWindow();
    } else if (open_status_ == 1) {
      win::QuitAgent();
      return;
    }
  }
  RefreshOnChange();
  if (countdown_ >= 0) {
    if (last_state_ != target_state_) countdown_ = 0;
    if (countdown_ == 0) {
      // Disarmed before the box opens, so that later ticks see no wait.
      countdown_ = -1;
      Report();  // its box opens after this tick
    } else {
      --countdown_;
    }
  }
}

void CTarn2ctlDlg::ArmWait(DWORD target) {
  countdown_ = kWaitTicks;
  target_state_ = target;
}

void CTarn2ctlDlg::Report() {
  const std::wstring seconds = std::to_wstring(kWaitTicks);
  const std::wstring title = res::LoadResString(IDS_APP_TITLE);
  if (target_state_ == 2 && last_state_ == 1) {
    const std::wstring error = EndedRunError(kel::eTServiceRequest::kStart);
    if (!error.empty())
      TickBox(FillError(IDS_START_ERROR, error), title, win::MB_ICONHAND);
  } else if (target_state_ == 2 && last_state_ == 2) {
    TickBox(Fill(res::LoadResString(IDS_NOT_STARTED), L"SEC", seconds), title,
            win::MB_ICONEXCLAMATION);
  } else if (target_state_ == 3 && last_state_ == 3) {
    TickBox(Fill(res::LoadResString(IDS_NOT_STOPPED), L"SEC", seconds), title,
            win::MB_ICONEXCLAMATION);
  } else if (target_state_ == 3 && last_state_ == 1) {
    const std::wstring error = EndedRunError(kel::eTServiceRequest::kStop);
    if (!error.empty())
      TickBox(FillError(IDS_STOP_ERROR, error), title, win::MB_ICONHAND);
  }
}

// The timer does not fire again until its slot has returned: a box opened
// inside the tick would stop the window from following the service while
// the box is open. So the tick leaves its box to a queued call.
void CTarn2ctlDlg::TickBox(const std::wstring& text, const std::wstring& caption, UINT type) {
  tick_box_ = sTTickBox{text, caption, type};
  PostTickBox();
}

void CTarn2ctlDlg::PostTickBox() {
  QMetaObject::invokeMethod(this, [this] { ShowTickBox(); }, Qt::QueuedConnection);
}

void CTarn2ctlDlg::ShowTickBox() {
  // Another box opened first: one at a time; a later tick brings this one.
  if (!tick_box_ || win::OpenBoxCount() > 0) return;
  const sTTickBox box = *std::exchange(tick_box_, std::nullopt);
  win::MessageBoxW(this, box.text, box.caption, box.type);
}

template <class F>
bool CTarn2ctlDlg::Guarded(F call) {
  try {
    call();
    return true;
  } catch (const sc::service_error& e) {
    Box(SystemText(e), win::MB_ICONHAND);
    if (service_ && ServiceIsGone(e.code())) {
      DropServiceIfGone(e.code());
      NameAndCheckBox();
      RefreshWindow();
    }
  } catch (const std::exception& e) {
    Box(kel::AnsiToWide(e.what()), win::MB_ICONHAND);
  }
  return false;
}

int CTarn2ctlDlg::Box(const std::wstring& text, UINT type) {
  return win::MessageBoxW(this, text, res::LoadResString(IDS_APP_TITLE), type);
}

void CTarn2ctlDlg::OnStart() {
  if (!service_) return;
  restart_before_ = RestartFile().stamp;
  if (Guarded([this] { service_->Start(0, nullptr); })) ArmWait(2);
  RefreshOnChange();
}

void CTarn2ctlDlg::OnStop() {
  if (!service_) return;
  const std::wstring question = Fill(res::LoadResString(IDS_STOP_QUESTION), L"NAME", name_text_);
  if (win::MessageBoxW(this, question, win::FromQ(windowTitle()),
                       win::MB_YESNO | win::MB_ICONQUESTION) != win::IDYES)
    return;
  restart_before_ = RestartFile().stamp;
  if (Guarded([this] { service_->Control(1); })) ArmWait(3);
  RefreshOnChange();
}

void CTarn2ctlDlg::OnAutoStart() {
  // The box is the program's to check: the click's own change is undone, and
  // the state follows only a change the service manager accepted.
  const bool was_checked = !autostart_->isChecked();
  autostart_->setChecked(was_checked);
  if (!service_) return;
  if (Guarded([this, was_checked] { service_->SetStartType(was_checked ? 3 : 2); }))
    autostart_->setChecked(!was_checked);
}

void CTarn2ctlDlg::OnOK() { hide(); }

void CTarn2ctlDlg::reject() { hide(); }

void CTarn2ctlDlg::closeEvent(QCloseEvent* event) {
  hide();
  event->ignore();
}

void CTarn2ctlDlg::OnTrayNotify(WPARAM icon_id, LPARAM mouse_message) {
  if (icon_id != 1) return;
  if (mouse_message == win::WM_RBUTTONDOWN || mouse_message == win::WM_CONTEXTMENU) {
    if (tray_) tray_->SetMenu(TrayMenu());
  } else if (mouse_message == win::WM_LBUTTONDBLCLK) {
    ShowAgent();
  }
}

void CTarn2ctlDlg::OnTrayCommand(UINT id) {
  switch (id) {
    case ID_TRAY_OPEN: ShowAgent(); break;
    // No box opens inside a box: the two are greyed while one is open.
    case ID_TRAY_START: if (CanStart() && win::OpenBoxCount() == 0) OnStart(); break;
    case ID_TRAY_STOP: if (CanStop() && win::OpenBoxCount() == 0) OnStop(); break;
    case ID_TRAY_EXIT: win::QuitAgent(); break;
  }
}

std::uint32_t CTarn2ctlDlg::OnAgentCommand(int command) {
  if (command == agent::kAgentShow) {
    ShowAgent();
  } else if (command == agent::kAgentClose) {
    win::QuitAgent();
  }
  return agent::kAgentReplyWord;
}

void CTarn2ctlDlg::ShowAgent() {
  // A minimised window counts as not shown: it comes back normal.
  if (!isVisible() || isMinimized()) showNormal();
  win::SetForegroundWindow(this);
  agent::Trace("shown");
}

bool CTarn2ctlDlg::CanStart() const { return service_ && last_state_ == 1; }
bool CTarn2ctlDlg::CanStop() const { return service_ && last_state_ == 4; }

std::wstring CTarn2ctlDlg::StateText() const {
  if (!service_) return L"-";
  switch (last_state_) {
    case 1: case 7: return res::LoadResString(IDS_STOPPED);
    case 2: case 5: return res::LoadResString(IDS_STARTING);
    case 4: return res::LoadResString(IDS_RUNNING);
    case 3: case 6: return res::LoadResString(IDS_STOPPING);
    default: return std::wstring();
  }
}

std::wstring CTarn2ctlDlg::OpenFailureText() const {
  if (open_status_ == 2) return res::LoadResString(IDS_NOT_INSTALLED);
  if (open_status_ == 3) return res::LoadResString(IDS_NO_ACCESS);
  return std::wstring();
}

UINT CTarn2ctlDlg::StateIcon() const {
  if (open_status_ != 0) return IDI_NOT_OPEN;
  switch (last_state_) {
    case 1: case 7: return IDI_STOPPED;
    case 4: return IDI_RUNNING;
    case 2: case 3: case 5: case 6: return IDI_PENDING;
    default: return IDI_APP;
  }
}

kel::sTRestartFile CTarn2ctlDlg::RestartFile() const {
  if (!service_) return {};
  try {
    return kel::ReadRestartFile(service_->BinaryPath());
  } catch (...) {
    return {};
  }
}

// Without a text that counts, a run that ended is shown as it is, with no
// box: the text in the file may be an earlier run's.
std::wstring CTarn2ctlDlg::EndedRunError(kel::eTServiceRequest request) const {
  if (!service_) return {};
  const kel::sTRestartFile file = RestartFile();
  kel::sTRunEndFacts facts;
  facts.request = request;
  facts.exit_code = static_cast<long>(service_->ExitCode());
  facts.before = restart_before_;
  facts.after = file.stamp;
  facts.has_text = !file.run.empty();
  return kel::JudgeRunEnd(facts) == kel::eTRunEnd::kReason ? file.run : std::wstring();
}

std::vector<win::sTMenuItem> CTarn2ctlDlg::TrayMenu() const {
  const win::xTResHandle own = res::ResMgr() ? res::ResMgr()->ModuleHandle() : ":/own";
  std::vector<win::sTMenuItem> items = win::LoadMenuRes(own, IDR_TRAY_MENU);
  for (win::sTMenuItem& item : items) {
    item.is_default = item.id == ID_TRAY_OPEN;
    if (item.id == ID_TRAY_START) item.enabled = CanStart() && win::OpenBoxCount() == 0;
    if (item.id == ID_TRAY_STOP) item.enabled = CanStop() && win::OpenBoxCount() == 0;
  }
  return items;
}
