// The agent's window layer: what the dialog and the application need of the
// desktop, in one place, on Qt 6 Widgets.
//
// The dialog code keeps its Win32 shape (control IDs, message and command
// numbers, message box flags and answers); this layer maps each call to Qt:
// texts between std::wstring and QString, message boxes, the tray icon with
// its menu, timers, the dialog template (.ui files measured in dialog
// units), strings, icons and the menu from the resources, the end of the
// main loop, and the application itself. Tests replace the message box, the
// tray and the timers through the seams below.
//
// Threads: the user-interface thread only.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QIcon>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kel/core/wintypes.h"

using UINT = unsigned int;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;

namespace win {

// ---- the application ---------------------------------------------------------

// The agent's QApplication. Qt closes every popup when the application goes
// inactive, and on X11 it goes inactive a moment (on a busy machine, a
// while) after its window lost the focus: a right click on the tray icon
// just after the window was minimised opened the menu and closed it at once.
// The menu holds the pointer and the keyboard while it is open and ends by a
// choice, Esc or a click outside it, so here a deactivation leaves it open.
class xTApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override;
};

// ---- texts -----------------------------------------------------------------

// One UTF-16 unit per wchar_t each way.
QString ToQ(const std::wstring& text);
std::wstring FromQ(const QString& text);

// ---- message boxes -----------------------------------------------------------

enum : UINT {
  MB_OK = 0x0,
  MB_YESNO = 0x4,
  MB_ICONHAND = 0x10,
  MB_ICONQUESTION = 0x20,
  MB_ICONEXCLAMATION = 0x30,
};
enum : int { IDNONE = 0, IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

struct sTMessageBox {
  QWidget* owner;
  std::wstring text;
  std::wstring caption;
  UINT type;
};

// The application title, the caption of a box that names none.
void SetAppTitle(const std::wstring& title);

// Shows a box modal to its owner and returns the button chosen; IDNONE when
// the box was closed without an answer (the agent is ending). Timers, the
// agent's socket and the tray icon with its menu keep working while it is
// open. The box of a hidden owner is centred on the owner's screen.
int MessageBoxW(QWidget* owner, const std::wstring& text, const std::wstring& caption, UINT type);
// The names of the buttons OK, Yes and No in the agent's language; an empty
// name leaves Qt's own.
void SetBoxButtonTexts(const std::wstring& ok, const std::wstring& yes, const std::wstring& no);
// How many boxes of the agent are open now.
int OpenBoxCount();
// Test seam: while set, boxes go to this function instead of the screen.
void SetMessageBoxHook(std::function<int(const sTMessageBox&)> hook);

// ---- the end of the agent -----------------------------------------------------

// Tells the main loop, and every box open inside it, to end. The dialog is
// deleted after the main loop has returned.
void QuitAgent();
bool QuitRequested();
void ResetQuitForTests();

// ---- timers ----------------------------------------------------------------------

// A window timer: `tick(id)` every `ms` milliseconds until killed.
class xTWindowTimer {
 public:
  xTWindowTimer();
  ~xTWindowTimer();
  xTWindowTimer(const xTWindowTimer&) = delete;
  xTWindowTimer& operator=(const xTWindowTimer&) = delete;
  // Returns the id (0 when it failed).
  UINT Set(UINT id, int ms, std::function<void(UINT)> tick);
  void Kill();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
// Test seam: timers made while this is set never fire by themselves.
void SetTimersManual(bool manual);

// ---- the tray ----------------------------------------------------------------------

enum : UINT {
  WM_CONTEXTMENU = 0x007B,
  WM_RBUTTONDOWN = 0x0204,
  WM_LBUTTONDBLCLK = 0x0203,
};

struct sTMenuItem {
  UINT id = 0;  // 0: separator
  std::wstring text;
  bool enabled = true;
  bool is_default = false;
};

// What the tray reports to the window that owns it.
class xITrayHost {
 public:
  virtual ~xITrayHost() = default;
  // The tray callback: icon id and mouse message.
  virtual void OnTrayNotify(WPARAM icon_id, LPARAM mouse_message) = 0;
  // A command chosen from the tray menu.
  virtual void OnTrayCommand(UINT id) = 0;
};

// One tray icon with a tip and a menu (add, modify, delete).
class xITray {
 public:
  virtual ~xITray() = default;
  // False when there is no tray to show it in.
  virtual bool Add(const QIcon& icon, const std::wstring& tip) = 0;
  virtual bool Modify(const QIcon& icon, const std::wstring& tip) = 0;
  virtual bool Delete() = 0;
  // The menu as it must look the next time it shows.
  virtual void SetMenu(const std::vector<sTMenuItem>& items) = 0;
};

// A tray on the desktop's system tray, or a recorder from the test seam.
std::unique_ptr<xITray> MakeTray(xITrayHost* host);
void SetTrayFactory(std::function<std::unique_ptr<xITray>(xITrayHost*)> factory);

// ---- resources -------------------------------------------------------------------

// The resource set of the program and of a language file: a root such as
// ":/own" or ":/lang".
using xTResHandle = QString;

// String `id` of the set; empty when it has none.
std::wstring LoadStringRes(const xTResHandle& from, UINT id);
// Icon `id` in 32x32 or 16x16; null when the set has none.
QIcon LoadIconRes(const xTResHandle& from, UINT id, int size);
// The system's description of error `code` in the language of the set (its
// "syserr.txt", a text package: lines `code "text"`); empty when it has none.
std::wstring LoadSystemTextRes(const xTResHandle& from, DWORD code);
// Menu `id`; empty when the set has none.
std::vector<sTMenuItem> LoadMenuRes(const xTResHandle& from, UINT id);

// Loads dialog template `id` of the set into `dialog` as its only child,
// with sizes in dialog units scaled by the dialog font; the dialog takes the
// template's title and size. Null when the set has no such template.
QWidget* LoadDialogTemplate(const xTResHandle& from, UINT id, QDialog* dialog);

// Brings a window to the front (SetForegroundWindow).
void SetForegroundWindow(QWidget* window);

}  // namespace win
