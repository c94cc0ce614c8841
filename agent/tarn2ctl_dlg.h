// The agent's one window: the service's name and state, a state icon, Start
// and Stop, the automatic-start check box, and the tray icon with its menu.
//
// A timer polls the service every second. A start or a stop arms a 20-tick
// wait, after which the dialog reports a start or stop that did not happen,
// or the error that the server wrote into its restart file for this run:
// the restart file's stamp is noted before the request, and its text counts
// only when the file was written since, never for a stop that ended with
// exit code 0 (kel/core/service/run_end.h). Closing the
// window only hides it; the agent ends when the main loop is told to quit
// (tray command 32774, command 1 of another agent, an open failure), and the
// application deletes the dialog after the loop has returned.
//
// A handle whose service was removed (1060, 1072), or that sits on a damaged
// service folder, is closed and the service opened anew on the next tick, so
// that a service installed again is picked up; until then the window shows
// the service as not installed. A tray icon that could not be added (no tray
// host yet) is tried again on every tick.
//
// Boxes raised by a tick open from a queued call after it, so that the timer
// goes on while any box is open.
//
// Threads: the user-interface thread only.
#pragma once

#include <QDialog>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent_files.h"
#include "agent/agent_ident.h"
#include "agent/service_control.h"
#include "agent/win_layer.h"

class QCheckBox;
class QLabel;
class QPushButton;

// Control, command and message numbers of the dialog.
enum : UINT {
  IDD_TARN2CTL_DIALOG = 102,
  IDC_START = 1000,
  IDC_STOP = 1001,
  IDC_STATE_ICON = 1002,
  IDC_NAME = 1003,
  IDC_AUTOSTART = 1005,
  IDC_STATE = 1006,
  IDC_CLOSE = 1,  // IDOK
  IDR_TRAY_MENU = 129,
  ID_TRAY_OPEN = 32771,
  ID_TRAY_START = 32772,
  ID_TRAY_STOP = 32773,
  ID_TRAY_EXIT = 32774,
  WM_TRAY_NOTIFY = 0x83E9,  // WM_APP + 1001
  IDI_APP = 128,
  IDI_RUNNING = 129,
  IDI_STOPPED = 130,
  IDI_PENDING = 131,
  IDI_NOT_OPEN = 132,
  IDS_TIP = 1001,
  IDS_RUNNING = 1002,
  IDS_STOPPED = 1003,
  IDS_STOPPING = 1004,
  IDS_STARTING = 1005,
  IDS_STOP_QUESTION = 1006,
  IDS_NOT_STARTED = 1007,
  IDS_NOT_STOPPED = 1008,
  IDS_START_ERROR = 1009,
  IDS_STOP_ERROR = 1010,
  IDS_NOT_INSTALLED = 1011,
  IDS_NO_ACCESS = 1012,
  IDS_APP_TITLE = 0xE000,
  IDS_BUTTON_OK = 0xE001,
  IDS_BUTTON_YES = 0xE002,
  IDS_BUTTON_NO = 0xE003,
};

class CTarn2ctlDlg : public QDialog, public win::xITrayHost {
 public:
  // The wait after a start or stop, in ticks; also %SEC% of the reports.
  static constexpr int kWaitTicks = 20;
  // Tray tips hold this many characters.
  static constexpr std::size_t kTipLength = 63;

  CTarn2ctlDlg();
  ~CTarn2ctlDlg() override;
  CTarn2ctlDlg(const CTarn2ctlDlg&) = delete;
  CTarn2ctlDlg& operator=(const CTarn2ctlDlg&) = delete;

  // Builds the window from template 102 and initialises it. False when the
  // template lacks a control or the initialisation ended the dialog (another
  // agent runs, or the service could not be opened); the caller deletes it.
  bool Create();

  // Handlers, each as the window's message for it.
  void OnTimer(UINT id);
  void OnStart();
  void OnStop();
  void OnAutoStart();
  void OnOK();
  void OnTrayNotify(WPARAM icon_id, LPARAM mouse_message) override;
  void OnTrayCommand(UINT id) override;
  // A command of another agent; returns the reply word.
  std::uint32_t OnAgentCommand(int command);

  // What the window shows, for the tests and the pictures of the docs.
  UINT TimerId() const { return timer_id_; }
  DWORD LastState() const { return last_state_; }
  int Countdown() const { return countdown_; }
  int OpenStatus() const { return open_status_; }
  const std::wstring& NameText() const { return name_text_; }
  bool TrayIconShown() const { return tray_icon_shown_; }
  bool HasService() const { return static_cast<bool>(service_); }

 protected:
  void reject() override;
  void closeEvent(QCloseEvent* event) override;

 private:
  bool DoDataExchange();
  bool OnInitDialog();
  void EndDialog(int result);
  void OnDestroy();

  bool Open(bool with_boxes);
  void Query();
  void DropServiceIfGone(int code);
  void AddTrayIcon();
  std::wstring SystemText(const sc::service_error& e) const;
  bool ChangeCheck();
  void RefreshOnChange();
  // The reason the name or the start type could not be read; empty when
  // both were.
  std::wstring NameAndCheckBox();
  void RefreshWindow();
  void UpdateTray();
  void ArmWait(DWORD target);
  void Report();
  void TickBox(const std::wstring& text, const std::wstring& caption, UINT type);
  void PostTickBox();
  void ShowTickBox();
  void ShowAgent();
  template <class F>
  bool Guarded(F call);
  int Box(const std::wstring& text, UINT type);

  bool CanStart() const;
  bool CanStop() const;
  std::wstring StateText() const;
  std::wstring OpenFailureText() const;
  UINT StateIcon() const;
  kel::sTRestartFile RestartFile() const;
  std::wstring EndedRunError(kel::eTServiceRequest request) const;
  std::vector<win::sTMenuItem> TrayMenu() const;

  // Controls.
  QCheckBox* autostart_ = nullptr;
  QLabel* state_ = nullptr;
  QLabel* name_ = nullptr;
  QLabel* state_icon_ = nullptr;
  QPushButton* stop_ = nullptr;
  QPushButton* start_ = nullptr;
  QPushButton* close_ = nullptr;

  QIcon app_icon_large_;
  QIcon app_icon_small_;
  std::map<UINT, QIcon> icons_large_;
  std::map<UINT, QIcon> icons_small_;

  bool tray_icon_shown_ = false;
  DWORD last_state_ = 1;
  UINT timer_id_ = 0;
  int countdown_ = -1;
  DWORD target_state_ = 1;
  // The restart file as it was when the wait was armed.
  std::optional<kel::sTFileStamp> restart_before_;
  std::shared_ptr<sc::xIServiceControl> service_;
  std::wstring name_text_;
  int open_status_ = 0;

  // A box that a tick raised, until it opens.
  struct sTTickBox {
    std::wstring text, caption;
    UINT type;
  };
  std::optional<sTTickBox> tick_box_;

  bool ended_ = false;
  bool destroyed_ = false;
  std::unique_ptr<win::xITray> tray_;
  win::xTWindowTimer timer_;
  agent::xTAgentIdent ident_;
};
