// Fakes for the agent's window tests: a scripted service behind the
// factory, a tray recorder, and a message box hook that records and answers.
#pragma once

#include <QImage>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/service_control.h"
#include "agent/win_layer.h"

// What the fake service does; the test changes it while the dialog runs.
struct sTServiceScript {
  int open_error = 0;      // service_error code of Factory; 0 opens
  bool open_throws_std = false;
  // QueryStatus copies this into the value State returns. Start changes only the script, so State
  // shows the new state only after the next QueryStatus.
  DWORD state = 1;         // what the next QueryStatus reads
  DWORD exit_code = 0;     // and the exit code it reads with it
  DWORD start_type = 3;
  std::wstring display_name = L"Тарнвейл 2.0 сервер";
  std::wstring binary_path;
  // A nonzero value makes the matching call throw service_error with that code. BinaryPath and
  // StartType never throw.
  int start_error = 0, control_error = 0, display_error = 0, set_start_error = 0, query_error = 0;
  DWORD state_after_start = 2;
  // Control also copies this and exit_code into the fake's own status, so State reads it without a
  // query, the way the real Control fills the status.
  DWORD state_after_stop = 3;
  int opens = 0;
  // Holds "Start", "Control <code>" and "SetStartType <type>" in call order. Each entry is pushed
  // before any throw, so calls that fail are recorded too.
  std::vector<std::string> calls;
};

// Reads and changes the test's script through a pointer, so the script must outlive every fake the
// factory hands out.
class xTFakeService : public sc::xIServiceControl {
 public:
  explicit xTFakeService(sTServiceScript* script) : s_(script) {}
  BOOL Start(DWORD, const wchar_t**) override {
    s_->calls.push_back("Start");
    if (s_->start_error) throw sc::service_error(s_->start_error);
    s_->state = s_->state_after_start;
    return TRUE;
  }
  BOOL Control(DWORD code) override {
    s_->calls.push_back("Control " + std::to_string(code));
    if (s_->control_error) throw sc::service_error(s_->control_error);
    s_->state = s_->state_after_stop;
    status_ = s_->state;
    exit_code_ = s_->exit_code;
    return TRUE;
  }
  BOOL QueryStatus() override {
    if (s_->query_error) throw sc::service_error(s_->query_error);
    status_ = s_->state;
    exit_code_ = s_->exit_code;
    return TRUE;
  }
  DWORD State() override { return status_; }
  std::wstring DisplayName() override {
    if (s_->display_error) throw sc::service_error(s_->display_error);
    return s_->display_name;
  }
  std::wstring BinaryPath() override { return s_->binary_path; }
  DWORD StartType() override { return s_->start_type; }
  BOOL SetStartType(DWORD type) override {
    s_->calls.push_back("SetStartType " + std::to_string(type));
    if (s_->set_start_error) throw sc::service_error(s_->set_start_error);
    s_->start_type = type;
    return TRUE;
  }
  DWORD ExitCode() override { return exit_code_; }

 private:
  sTServiceScript* s_;
  DWORD status_ = 0;
  DWORD exit_code_ = 0;
};

struct sTTrayRecord {
  // The tray factory carries this count over when it resets the record, so a test can set it
  // before the tray is made.
  int add_failures = 0;  // so many adds fail first, as without a tray host
  int adds = 0;
  bool added = false;
  bool deleted = false;
  int modifies = 0;
  QImage icon;
  std::wstring tip;
  std::vector<win::sTMenuItem> menu;
};

class xTTrayRecorder : public win::xITray {
 public:
  explicit xTTrayRecorder(sTTrayRecord* record) : r_(record) {}
  bool Add(const QIcon& icon, const std::wstring& tip) override {
    // Every attempt is counted, including the ones that fail.
    ++r_->adds;
    if (r_->add_failures > 0) {
      --r_->add_failures;
      return false;
    }
    r_->added = true;
    Set(icon, tip);
    return true;
  }
  bool Modify(const QIcon& icon, const std::wstring& tip) override {
    ++r_->modifies;
    Set(icon, tip);
    return true;
  }
  bool Delete() override {
    // `added` stays true after a delete.
    r_->deleted = true;
    return true;
  }
  void SetMenu(const std::vector<win::sTMenuItem>& items) override { r_->menu = items; }

 private:
  void Set(const QIcon& icon, const std::wstring& tip) {
    // The icon is kept as a 16x16 image, so tests can compare pixels.
    r_->icon = icon.pixmap(16, 16).toImage();
    r_->tip = tip;
  }
  sTTrayRecord* r_;
};

struct sTBoxRecord {
  std::wstring text;
  std::wstring caption;
  UINT type;
};

// Installs the three seams for one test and takes them out again.
class xTAgentFakes {
 public:
  xTAgentFakes() {
    win::SetTimersManual(true);
    win::ResetQuitForTests();
    // Each open is counted first, so opens also counts the failed ones. The std exception is
    // checked before open_error.
    sc::SetServiceFactory([this](const wchar_t*) -> sc::xIServiceControl* {
      ++script.opens;
      if (script.open_throws_std) throw std::runtime_error("\xD1\xE1\xEE\xE9 bad_alloc");
      if (script.open_error) throw sc::service_error(script.open_error);
      return new xTFakeService(&script);
    });
    // Each new tray starts from a fresh record; only the pending add_failures survives.
    win::SetTrayFactory([this](win::xITrayHost*) -> std::unique_ptr<win::xITray> {
      const int add_failures = tray.add_failures;
      tray = sTTrayRecord();
      tray.add_failures = add_failures;
      return std::make_unique<xTTrayRecorder>(&tray);
    });
    // Records the box and runs while_box_open while the box counts as open. It then answers from
    // the queue; an empty queue answers IDNO for a box whose low four type bits are MB_YESNO and
    // IDOK for any other box.
    win::SetMessageBoxHook([this](const win::sTMessageBox& box) {
      boxes.push_back({box.text, box.caption, box.type});
      if (while_box_open) while_box_open();
      if (answers.empty()) return int{(box.type & 0xF) == win::MB_YESNO ? win::IDNO : win::IDOK};
      const int answer = answers.front();
      answers.pop_front();
      return answer;
    });
  }
  // Puts all three hooks back to empty and the timers back to automatic, so the next test starts
  // from the real ones.
  ~xTAgentFakes() {
    sc::SetServiceFactory(nullptr);
    win::SetTrayFactory(nullptr);
    win::SetMessageBoxHook(nullptr);
    win::SetTimersManual(false);
    win::ResetQuitForTests();
  }
  xTAgentFakes(const xTAgentFakes&) = delete;
  xTAgentFakes& operator=(const xTAgentFakes&) = delete;

  // The hooks capture `this` and write into these fields, so the object cannot be copied and must
  // outlive everything the hooks reach.
  sTServiceScript script;
  sTTrayRecord tray;
  std::vector<sTBoxRecord> boxes;
  std::deque<int> answers;
  std::function<void()> while_box_open;
};
