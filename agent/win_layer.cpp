/*
 * Provides Windows-style calls on top of Qt: message boxes, window timers, a tray icon with its
 * menu, and resources read from files in a folder (strings, system error texts, icons, menus and
 * dialog templates). All of this shares module-wide state: the application title, the button
 * texts, the count of open boxes, the quit flag, and hooks that replace the real box and tray.
 * SetAppTitle and SetBoxButtonTexts must run before the boxes that rely on them. Once QuitAgent
 * sets the quit flag, every box returns IDNONE, including one already open. SetTimersManual and
 * SetMessageBoxHook let the timer and the boxes be driven without a real screen.
 */
#include "agent/win_layer.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFontMetrics>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUiLoader>

#include <algorithm>
#include <map>

#include "agent/agent_ident.h"
#include "kel/core/text/text.h"
#include "localization/text_package.h"

namespace win {
namespace {

std::wstring g_title;
// Raised before a box is shown and lowered after it returns or throws, so it counts nested boxes
// too.
int g_open_boxes = 0;
bool g_quit = false;
bool g_timers_manual = false;
std::wstring g_button_ok, g_button_yes, g_button_no;
// When set, MessageBoxW calls this instead of showing a Qt box, and uses its return value as the
// answer.
std::function<int(const sTMessageBox&)> g_box_hook;
std::function<std::unique_ptr<xITray>(xITrayHost*)> g_tray_factory;

// Qt centres a box on its owner even when the owner is hidden, which puts
// the box of a hidden agent at the screen's corner.
class xTBox : public QMessageBox {
 public:
  using QMessageBox::QMessageBox;

 protected:
  // A visible owner is left to Qt's own placement; otherwise the box is centred on the available
  // area of the owner's screen, or on its own screen if it has no owner.
  void showEvent(QShowEvent* event) override {
    QMessageBox::showEvent(event);
    if (parentWidget() && parentWidget()->isVisible()) return;
    if (QScreen* on = parentWidget() ? parentWidget()->screen() : screen())
      move(on->availableGeometry().center() - rect().center());
  }
};

// Leaves Qt's default label when no text was set or the box has no such button.
void NameButton(QMessageBox& box, QMessageBox::StandardButton which, const std::wstring& name) {
  if (QAbstractButton* button = box.button(which); button && !name.empty())
    button->setText(ToQ(name));
}

int ShowBox(const sTMessageBox& box) {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  // The icon is read from bits 4 to 7 of the type and the button set from the low four bits; any
  // other icon value shows no icon.
  switch (box.type & 0xF0) {
    case MB_ICONHAND: icon = QMessageBox::Critical; break;
    case MB_ICONQUESTION: icon = QMessageBox::Question; break;
    case MB_ICONEXCLAMATION: icon = QMessageBox::Warning; break;
  }
  const bool yes_no = (box.type & 0xF) == MB_YESNO;
  xTBox shown(icon, ToQ(box.caption), ToQ(box.text),
              yes_no ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, box.owner);
  NameButton(shown, QMessageBox::Ok, g_button_ok);
  NameButton(shown, QMessageBox::Yes, g_button_yes);
  NameButton(shown, QMessageBox::No, g_button_no);
  // Modal to the window only: an application-modal box would block the tray
  // icon and its menu, the agent's way to end while a box is open.
  shown.setWindowModality(Qt::WindowModal);
  shown.exec();
  QAbstractButton* clicked = shown.clickedButton();
  // A quit while the box was open, or a close without a button, gives IDNONE rather than the
  // button's answer.
  if (g_quit || !clicked) return IDNONE;
  switch (shown.standardButton(clicked)) {
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    case QMessageBox::Ok: return IDOK;
    default: return IDNONE;
  }
}

class xTSystemTray : public QObject, public xITray {
 public:
  explicit xTSystemTray(xITrayHost* host) : host_(host) {
    QObject::connect(&icon_, &QSystemTrayIcon::activated, this,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                       // A context request opens the menu; a single click or a double click both
                       // arrive as a double click, so either one brings up the dialog.
                       if (reason == QSystemTrayIcon::Context)
                         host_->OnTrayNotify(1, WM_CONTEXTMENU);
                       else if (reason == QSystemTrayIcon::DoubleClick ||
                                reason == QSystemTrayIcon::Trigger)
                         host_->OnTrayNotify(1, WM_LBUTTONDBLCLK);
                     });
    // Some hosts show the menu themselves, without an activation first.
    QObject::connect(&menu_, &QMenu::aboutToShow, this,
                     [this] { host_->OnTrayNotify(1, WM_CONTEXTMENU); });
    // The menu is owned by this object and is only attached to the icon here.
    icon_.setContextMenu(&menu_);
  }
  ~xTSystemTray() override { icon_.hide(); }

  bool Add(const QIcon& icon, const std::wstring& tip) override {
    // Without a tray, Add fails and shows nothing; Modify and Delete do not check this and always
    // report success.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
    icon_.setIcon(icon);
    icon_.setToolTip(ToQ(tip));
    icon_.show();
    return true;
  }
  bool Modify(const QIcon& icon, const std::wstring& tip) override {
    icon_.setIcon(icon);
    icon_.setToolTip(ToQ(tip));
    return true;
  }
  bool Delete() override {
    icon_.hide();
    return true;
  }
  void SetMenu(const std::vector<sTMenuItem>& items) override {
    // The menu is rebuilt only when the number of items changes; otherwise the existing actions
    // are kept and only their text, enabled state and default mark are updated below.
    if (static_cast<int>(items.size()) != menu_.actions().size()) {
      menu_.clear();
      for (const sTMenuItem& item : items) {
        if (item.id == 0) {
          menu_.addSeparator();
          continue;
        }
        const UINT id = item.id;
        QAction* action = menu_.addAction(ToQ(item.text));
        QObject::connect(action, &QAction::triggered, this, [this, id] { host_->OnTrayCommand(id); });
      }
    }
    const QList<QAction*> actions = menu_.actions();
    for (std::size_t i = 0; i < items.size(); ++i) {
      QAction* action = actions[static_cast<int>(i)];
      // Id 0 marks a separator, which has no text or state to update.
      if (items[i].id == 0) continue;
      action->setText(ToQ(items[i].text));
      action->setEnabled(items[i].enabled);
      QFont font = action->font();
      font.setBold(items[i].is_default);
      action->setFont(font);
      // The default item is shown in bold and also made the menu's default action.
      if (items[i].is_default) menu_.setDefaultAction(action);
    }
  }

 private:
  xITrayHost* host_;
  QSystemTrayIcon icon_;
  QMenu menu_;
};

// A missing or unreadable file gives an empty array, which the parsers below turn into an empty
// result.
QByteArray ReadResource(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QByteArray();
  return file.readAll();
}

// Lines "id<TAB>text" of a UTF-8 file; ids decimal or 0x hexadecimal, "\n"
// in a text a line break and "\\" a backslash.
std::map<UINT, QString> ReadIdTable(const QString& path) {
  std::map<UINT, QString> table;
  const QString text = QString::fromUtf8(ReadResource(path));
  for (const QString& raw : text.split(u'\n')) {
    QString line = raw;
    if (line.endsWith(u'\r')) line.chop(1);
    if (line.isEmpty() || line.startsWith(u'#')) continue;
    const qsizetype tab = line.indexOf(u'\t');
    const QString key = tab < 0 ? line : line.left(tab);
    bool ok = false;
    // Base 0 lets the prefix choose the base, so "0x10" and "16" both give 16; a line whose key
    // does not parse is skipped.
    const UINT id = key.toUInt(&ok, 0);
    if (!ok) continue;
    QString value;
    const QString rest = tab < 0 ? QString() : line.mid(tab + 1);
    for (qsizetype i = 0; i < rest.size(); ++i) {
      // A backslash followed by n becomes a line break, and followed by any other character
      // becomes that character, so "a\\b" gives "a\b"; a backslash at the very end is kept as it
      // is.
      if (rest[i] == u'\\' && i + 1 < rest.size()) {
        ++i;
        value += rest[i] == u'n' ? QChar(u'\n') : rest[i];
      } else {
        value += rest[i];
      }
    }
    // emplace keeps the first text when an id appears twice.
    table.emplace(id, value);
  }
  return table;
}

}  // namespace

// Handing the deactivation to QCoreApplication skips the popup handling, so the tray menu stays
// open when the application loses focus.
bool xTApplication::notify(QObject* receiver, QEvent* event) {
  // QApplication::notify would close the popups before delivering it.
  if (event->type() == QEvent::ApplicationDeactivate && activePopupWidget())
    return QCoreApplication::notify(receiver, event);
  return QApplication::notify(receiver, event);
}

// Each wchar_t becomes exactly one UTF-16 unit; FromQ does the reverse, one wchar_t per QChar.
QString ToQ(const std::wstring& text) {
  QString out;
  out.reserve(static_cast<qsizetype>(text.size()));
  for (wchar_t c : text) out.append(QChar(static_cast<char16_t>(c)));
  return out;
}

std::wstring FromQ(const QString& text) {
  std::wstring out;
  out.reserve(static_cast<std::size_t>(text.size()));
  for (QChar c : text) out.push_back(static_cast<wchar_t>(c.unicode()));
  return out;
}

void SetAppTitle(const std::wstring& title) { g_title = title; }

int MessageBoxW(QWidget* owner, const std::wstring& text, const std::wstring& caption, UINT type) {
  if (g_quit) return IDNONE;
  // An empty caption falls back to the title set by SetAppTitle.
  const sTMessageBox box{owner, text, caption.empty() ? g_title : caption, type};
  // The traced text is made into a single line: carriage returns are dropped, line breaks become
  // spaces and trailing spaces are removed.
  std::string traced = kel::Utf16ToUtf8(text);
  std::erase(traced, '\r');
  std::replace(traced.begin(), traced.end(), '\n', ' ');
  while (traced.ends_with(' ')) traced.pop_back();
  agent::Trace("box " + traced);
  ++g_open_boxes;
  int answer = IDNONE;
  // The catch lowers the count before rethrowing, so a throwing hook does not leave OpenBoxCount
  // raised.
  try {
    answer = g_box_hook ? g_box_hook(box) : ShowBox(box);
  } catch (...) {
    --g_open_boxes;
    throw;
  }
  --g_open_boxes;
  // A quit that happens while the box is open overrides whatever answer came back.
  return g_quit ? IDNONE : answer;
}

void SetBoxButtonTexts(const std::wstring& ok, const std::wstring& yes, const std::wstring& no) {
  g_button_ok = ok;
  g_button_yes = yes;
  g_button_no = no;
}

int OpenBoxCount() { return g_open_boxes; }
void SetMessageBoxHook(std::function<int(const sTMessageBox&)> hook) { g_box_hook = std::move(hook); }

// Sets the flag before leaving the event loop, so boxes that return during the shutdown answer
// IDNONE.
void QuitAgent() {
  g_quit = true;
  QCoreApplication::exit(0);
}
bool QuitRequested() { return g_quit; }
void ResetQuitForTests() { g_quit = false; }

struct xTWindowTimer::Impl {
  QTimer timer;
  UINT id = 0;
};

xTWindowTimer::xTWindowTimer() = default;
xTWindowTimer::~xTWindowTimer() { Kill(); }

// Any earlier timer is destroyed first, so one object holds at most one timer. With manual timers
// the tick is connected but the timer is never started. The id given is returned unchanged.
UINT xTWindowTimer::Set(UINT id, int ms, std::function<void(UINT)> tick) {
  Kill();
  impl_ = std::make_unique<Impl>();
  impl_->id = id;
  QObject::connect(&impl_->timer, &QTimer::timeout, [id, tick] { tick(id); });
  if (!g_timers_manual) impl_->timer.start(ms);
  return id;
}

// Destroying Impl destroys its QTimer, which stops it and drops its connection.
void xTWindowTimer::Kill() { impl_.reset(); }
void SetTimersManual(bool manual) { g_timers_manual = manual; }

std::unique_ptr<xITray> MakeTray(xITrayHost* host) {
  // A factory set with SetTrayFactory replaces the system tray.
  if (g_tray_factory) return g_tray_factory(host);
  return std::make_unique<xTSystemTray>(host);
}

void SetTrayFactory(std::function<std::unique_ptr<xITray>(xITrayHost*)> factory) {
  g_tray_factory = std::move(factory);
}

// The table is read from strings.txt on every call; an unknown id or a missing file gives an empty
// string.
std::wstring LoadStringRes(const xTResHandle& from, UINT id) {
  const auto table = ReadIdTable(from + QStringLiteral("/strings.txt"));
  const auto it = table.find(id);
  return it == table.end() ? std::wstring() : FromQ(it->second);
}

std::wstring LoadSystemTextRes(const xTResHandle& from, DWORD code) {
  vox::xTTextMap texts;
  vox::xTTextFileReader reader(texts, false);
  QString text = QString::fromUtf8(ReadResource(from + QStringLiteral("/syserr.txt")));
  // A leading byte-order mark is removed so that it does not become part of the first line.
  if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
  for (QString line : text.split(u'\n')) {
    if (line.endsWith(u'\r')) line.chop(1);
    vox::parse_text_line(FromQ(line), reader);
  }
  // Texts are looked up by the code written in decimal; an unknown code gives an empty string.
  const auto it = texts.find(std::to_string(code));
  return it == texts.end() ? std::wstring() : it->second;
}

QIcon LoadIconRes(const xTResHandle& from, UINT id, int size) {
  // For example, id 128 at size 16 is read from icons/128_16.xpm; if the file is missing, a null
  // icon is returned.
  const QString path = QStringLiteral("%1/icons/%2_%3.xpm").arg(from).arg(id).arg(size);
  if (!QFile::exists(path)) return QIcon();
  return QIcon(QPixmap(path));
}

// Lines "id<TAB>text"; id 0 is a separator.
std::vector<sTMenuItem> LoadMenuRes(const xTResHandle& from, UINT id) {
  std::vector<sTMenuItem> items;
  const QString text = QString::fromUtf8(ReadResource(QStringLiteral("%1/menu%2.txt").arg(from).arg(id)));
  for (QString line : text.split(u'\n')) {
    if (line.endsWith(u'\r')) line.chop(1);
    if (line.isEmpty() || line.startsWith(u'#')) continue;
    const qsizetype tab = line.indexOf(u'\t');
    sTMenuItem item;
    // A key that does not parse becomes id 0 and so is treated as a separator.
    item.id = (tab < 0 ? line : line.left(tab)).toUInt(nullptr, 0);
    if (tab >= 0) item.text = FromQ(line.mid(tab + 1));
    items.push_back(item);
  }
  return items;
}

QWidget* LoadDialogTemplate(const xTResHandle& from, UINT id, QDialog* dialog) {
  QFile file(QStringLiteral("%1/dialog%2.ui").arg(from).arg(id));
  if (!file.open(QIODevice::ReadOnly)) return nullptr;
  QUiLoader loader;
  QWidget* form = loader.load(&file, dialog);
  if (!form) return nullptr;
  // The template's font, as its sizes are measured in it.
  QFont font(QStringLiteral("DejaVu Sans"), 8);
  dialog->setFont(font);
  form->setFont(font);
  const QFontMetrics metrics(font);
  // Template sizes use units of a quarter of the average letter width and an eighth of the line
  // height. If the 52 letters measure 312 pixels, base_x is (12+1)/2 = 6, so a width of 100 units
  // becomes 150 pixels.
  const int base_x =
      (metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 26 + 1) / 2;
  const int base_y = metrics.height();
  auto scale = [&](const QRect& r) {
    return QRect(r.x() * base_x / 4, r.y() * base_y / 8, r.width() * base_x / 4,
                 r.height() * base_y / 8);
  };
  // findChildren is recursive, so nested widgets are scaled too, each within its parent's
  // coordinates.
  for (QWidget* child : form->findChildren<QWidget*>()) child->setGeometry(scale(child->geometry()));
  const QRect whole = scale(form->geometry());
  form->setGeometry(0, 0, whole.width(), whole.height());
  dialog->setWindowTitle(form->windowTitle());
  // The dialog is fixed to the scaled size of the template, with the form placed at its origin.
  dialog->setFixedSize(whole.size());
  return form;
}

void SetForegroundWindow(QWidget* window) {
  // The window is raised before it is activated, so it comes to the front as well as getting
  // focus.
  window->raise();
  window->activateWindow();
}

}  // namespace win
