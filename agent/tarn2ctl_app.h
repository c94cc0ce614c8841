// The agent's process: resources, title, command line, the dialog.
//
// main() makes a QApplication that does not end when its last window closes,
// runs CTarn2ctlApp::InitInstance and, when that gives true, the main loop;
// the dialog is deleted by ExitInstance after the loop has returned.
#pragma once

#include <memory>
#include <string>

class CTarn2ctlDlg;

// Flags "h"/"H" (start hidden) and "q"/"Q" (close a running agent), written
// with a leading '/' or '-'; longer flags set nothing.
class CSrvCtrlCommandLineInfo {
 public:
  bool hidden = false;
  bool quit = false;

  void ParseParam(const std::wstring& parameter, bool is_flag, bool is_last);
  // Every argument after the program's name, as the base class hands them on.
  void ParseCommandLine(int argc, char** argv);
};

class CTarn2ctlApp {
 public:
  CTarn2ctlApp();
  ~CTarn2ctlApp();
  CTarn2ctlApp(const CTarn2ctlApp&) = delete;
  CTarn2ctlApp& operator=(const CTarn2ctlApp&) = delete;

  // True when the dialog runs; false to end the process.
  bool InitInstance(int argc, char** argv);
  // Deletes the dialog and the resource manager.
  void ExitInstance();

 private:
  std::unique_ptr<CTarn2ctlDlg> dialog_;
};

// The application title and the names of the box buttons, from the
// current resource set.
void LoadAgentTexts();

// The whole program: the QApplication, InitInstance, the loop, ExitInstance.
int Tarn2ctlMain(int argc, char** argv);
