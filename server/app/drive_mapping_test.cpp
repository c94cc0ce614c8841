// [DriveMapping] end to end: the built program maps its drives at start
// (the share table in $TARN_NETCONN says where each network location is),
// and a request that names a mapped drive, or the location itself, reaches
// the mapped folder through the real listener.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "kel/core/console/console.h"
#include "server/app/testing/program_folder.h"
#include "server/config/log.h"

namespace {

using namespace std::chrono_literals;
using tarn::testing::xTProgramFolder;

std::string Text(const char* key) { return console::ToOem(tarn::LocalizedText(key)); }

TEST(DriveMapping, ARequestOnAMappedDriveReachesTheMappedFolder) {
  xTProgramFolder folder("tarnval2_drives");
  namespace fs = std::filesystem;
  // The share holds the tables one folder down; the program's own data
  // folder lies beside the share, outside it.
  fs::create_directories(folder.path() / "share" / "sub");
  for (const auto& table : fs::directory_iterator(folder.path() / "data")) {
    fs::copy_file(table.path(), folder.path() / "share" / "sub" / table.path().filename());
  }
  folder.Write("netconn.ini", "[Shares]\r\n\\\\fileserver\\sales = " + (folder.path() / "share").string() + "\r\n");
  const int port = tarn::testing::FreePort();
  // No DataRoots: the mapped drives' folders are the roots.
  folder.WriteIniWithRoots(port, tarn::testing::FreePort(), "",
                           "[DriveMapping]\r\nZ = \\\\fileserver\\sales\r\nY: = \\\\nohost\\none\r\n");
  tarn::testing::xTChild server =
      folder.StartProgram({"/c"}, "out.txt", false, {"TARN_NETCONN=" + (folder.path() / "netconn.ini").string()});
  ASSERT_TRUE(server.WaitForOutput("BDE", 60s)) << server.Output();

  // The start lines: Z mapped, Y not found, and the run went on.
  const std::string out = server.Output();
  EXPECT_NE(out.find("Y:... " + Text("operation_fail") + " (The network name cannot be found.)"), std::string::npos)
      << out;
  EXPECT_NE(out.find("Z:... " + Text("operation_ok") + " (\\\\fileserver\\sales)"), std::string::npos) << out;

  const std::string data = (folder.path() / "data").string();
  struct sTCase {
    const char* folder;
    int code;  // tarnclient: 0 an answer, 1 an error answer
    const char* said;
  };
  const std::vector<sTCase> cases = {
      {"Z:\\sub", 0, "ok"},
      {"z:\\SUB", 0, "ok"},  // drive letters and names without regard to case
      {"\\\\FILESERVER\\Sales\\sub", 0, "ok"},
      {"Z:\\sub\\..\\sub", 0, "ok"},
      {"Z:\\..\\data", 1, "does not exist"},  // ".." stops at the drive's root
      {"Z:\\", 1, "customers"},                // the share itself has no tables
      {"Y:\\", 1, "Y:\\"},                     // its mapping failed
      {"X:\\sub", 1, "X:\\sub"},               // never mapped
      {data.c_str(), 1, "[Server] DataRoots"},  // beside the share, outside every root
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const auto answer = folder.Request(port, c.folder, "SELECT * FROM customers");
    EXPECT_EQ(answer.code, c.code) << answer.output;
    EXPECT_NE(answer.output.find(c.said), std::string::npos) << answer.output;
  }

  // One folder however it is named: alice's record lock holds against bob
  // on the drive, on the share's own name and on the local path.
  const auto held = folder.Client(port, "Z:\\sub", "alice", {"lock", "customers", "1"});
  ASSERT_EQ(held.code, 0) << held.output;
  EXPECT_NE(held.output.find("locked: true"), std::string::npos) << held.output;
  for (const std::string& other : {std::string("Z:\\sub"), std::string("\\\\fileserver\\sales\\sub"),
                                  (folder.path() / "share" / "sub").string(), std::string("Z:\\sub\\..\\sub")}) {
    SCOPED_TRACE(other);
    const auto refused = folder.Client(port, other, "bob", {"lock", "customers", "1"});
    EXPECT_EQ(refused.code, 0) << refused.output;
    EXPECT_NE(refused.output.find("locked: false"), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("alice"), std::string::npos) << refused.output;
  }

  server.Signal(SIGINT);
  EXPECT_EQ(server.Wait(60s), 0) << server.Output();
}

}  // namespace
