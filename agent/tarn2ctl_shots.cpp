// Pictures of the agent's dialog for docs/agent.md: each state in Russian
// (the program's own resources) and English (the language file), drawn on
// Qt's offscreen platform against a scripted service.
//   tarn2ctl_shots OUTPUT_FOLDER
#include <unistd.h>

#include <QApplication>
#include <QPixmap>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/agent_test_fakes.h"
#include "agent/res_mgr.h"
#include "agent/tarn2ctl_dlg.h"
#include "kel/core/path/path.h"

namespace {

// The running program's folder as UTF-8; the English resource package is copied from here into the
// temporary language folder.
std::string ProgramFolder() { return kel::Utf16ToUtf8(kel::GetDirApp()); }

// One picture to draw: the part of its file name, the state the scripted service reports, and the
// error its open reports, with 0 for none.
struct sTShot {
  const char* name;
  DWORD state;
  int open_error;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tarn2ctl_shots OUTPUT_FOLDER\n");
    return 2;
  }
  // Set before QApplication is constructed, because the platform plugin is chosen when it is
  // constructed.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // A value unique to this process, so runs started at the same time get distinct instance names.
  const std::string instance = "shots" + std::to_string(getpid());
  setenv("TARN_AGENT_INSTANCE", instance.c_str(), 1);
  QApplication application(argc, argv);
  const std::string out = argv[1];

  // The English file is chosen the way an administrator chooses it.
  char tmpl[] = "/tmp/tarn2ctl_shots.XXXXXX";
  const std::string lang_dir = mkdtemp(tmpl);
  std::filesystem::copy_file(ProgramFolder() + "/tarn2ctl_en.rcc", lang_dir + "/tarn2ctl_en.rcc");
  // Selects English and points its tarn2ctl entry at the copied package, so the English pictures
  // go through the same folder-based choice the program uses.
  std::ofstream(lang_dir + "/resource.ini")
      << "[Init]\nCurrent=English\n[English]\nName=English\ntarn2ctl=tarn2ctl_en.rcc\n";

  const sTShot shots[] = {{"running", 4, 0}, {"stopped", 1, 0}, {"pending", 2, 0},
                          {"not-installed", 1, 1060}};
  int failed = 0;
  // Two languages times four shots give eight files, each named agent-LANGUAGE-NAME.png in the
  // output folder.
  for (const char* language : {"ru", "en"}) {
    for (const sTShot& shot : shots) {
      xTAgentFakes fakes;
      fakes.script.display_name = language == std::string("ru") ? L"Тарнвейл 2.0" : L"Tarnvale 2.0";
      fakes.script.state = shot.state;
      fakes.script.start_type = 2;
      fakes.script.open_error = shot.open_error;
      // The Russian run gets a folder that does not exist, which leaves the dialog on the
      // program's own resources.
      res::InstallResMgr(res::xIResMgr::Factory(
          language == std::string("ru") ? "/nonexistent/tarn2ctl" : lang_dir + "/tarn2ctl"));
      {
        res::xTResourceScope scope;
        // The dialog is created and destroyed inside this block, so it is gone before the resource
        // manager is removed after the block.
        CTarn2ctlDlg dialog;
        if (!dialog.Create()) {
          ++failed;
          continue;
        }
        dialog.show();
        // Lets the shown dialog lay itself out and paint before grab() copies it.
        QApplication::processEvents();
        const std::string file = out + "/agent-" + language + "-" + shot.name + ".png";
        if (!dialog.grab().save(QString::fromStdString(file))) ++failed;
      }
      res::InstallResMgr(nullptr);
    }
  }
  std::filesystem::remove_all(lang_dir);
  // Returns 1 if any dialog failed to create or any picture failed to save, and 0 if all eight
  // were written; a wrong argument count already returned 2.
  return failed ? 1 : 0;
}
