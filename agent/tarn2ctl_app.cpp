/*
 * Tarn2ctlMain makes the application and runs the loop only when InitInstance gives true.
 * InitInstance installs the resource manager, loads the texts, reads the flags, and then either
 * asks a running agent to close or creates the dialog, shown or hidden. ExitInstance deletes the
 * dialog before it removes the resource manager, and the destructor runs it again.
 */
#include "agent/tarn2ctl_app.h"

#include <QApplication>

#include "agent/agent_ident.h"
#include "agent/res_mgr.h"
#include "agent/tarn2ctl_dlg.h"
#include "kel/core/text/text.h"

void CSrvCtrlCommandLineInfo::ParseParam(const std::wstring& parameter, bool is_flag, bool) {
  // Only flags count, and only the exact single letters, so "/qh" sets nothing; is_last is not
  // used.
  if (!is_flag) return;
  if (parameter == L"h" || parameter == L"H") hidden = true;
  if (parameter == L"q" || parameter == L"Q") quit = true;
}

void CSrvCtrlCommandLineInfo::ParseCommandLine(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::wstring parameter = kel::Utf8ToUtf16(argv[i]);
    // A lone "/" or "-" becomes an empty flag that matches nothing.
    const bool is_flag = !parameter.empty() && (parameter[0] == L'/' || parameter[0] == L'-');
    if (is_flag) parameter.erase(0, 1);
    ParseParam(parameter, is_flag, i + 1 == argc);
  }
}

void LoadAgentTexts() {
  win::SetAppTitle(res::LoadResString(IDS_APP_TITLE));
  win::SetBoxButtonTexts(res::LoadResString(IDS_BUTTON_OK), res::LoadResString(IDS_BUTTON_YES),
                         res::LoadResString(IDS_BUTTON_NO));
}

CTarn2ctlApp::CTarn2ctlApp() = default;

CTarn2ctlApp::~CTarn2ctlApp() { ExitInstance(); }

bool CTarn2ctlApp::InitInstance(int argc, char** argv) {
  res::InstallResMgr(res::xIResMgr::Factory());
  // Template and large icons come from the language file while the dialog
  // is made; afterwards the program's own set is current again.
  res::xTResourceScope scope;
  LoadAgentTexts();
  QApplication::setApplicationDisplayName(QString());
  QApplication::setApplicationName(QStringLiteral("tarn2ctl"));

  CSrvCtrlCommandLineInfo info;
  info.ParseCommandLine(argc, argv);
  // The answer of SendAgentCommand is not looked at, so with no agent running the process still
  // ends with 0.
  if (info.quit) {
    agent::SendAgentCommand(agent::kAgentClose);
    return false;
  }
  dialog_ = std::make_unique<CTarn2ctlDlg>();
  // A failed Create leaves no dialog for ExitInstance, and the process ends.
  if (!dialog_->Create()) {
    dialog_.reset();
    return false;
  }
  if (info.hidden) {
    dialog_->hide();
    agent::Trace("started hidden");
  } else {
    dialog_->show();
    agent::Trace("started shown");
  }
  return true;
}

void CTarn2ctlApp::ExitInstance() {
  dialog_.reset();
  res::InstallResMgr(nullptr);
}

int Tarn2ctlMain(int argc, char** argv) {
  win::xTApplication application(argc, argv);
  application.setQuitOnLastWindowClosed(false);
  CTarn2ctlApp app;
  if (!app.InitInstance(argc, argv)) return 0;
  const int code = application.exec();
  app.ExitInstance();
  agent::Trace("ended");
  return code;
}
