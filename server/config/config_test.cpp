// The configuration read from a tarnval2.ini in a folder of the test's own.
#include "server/config/config.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "kel/kel_socket2/kvk_win_ssltransport/security_params.h"
#include "localization/test_files.h"

namespace {

// Each test gets a fresh temporary folder. SetUp points MakeAppPath at its "app" subfolder, and
// TearDown restores the program's folder with an empty text, so no test sees another test's
// tarnval2.ini.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { tarn::SetAppFolder(dir_.wpath() + L"/app"); }
  void TearDown() override { tarn::SetAppFolder(L""); }

  // Both separators name the same file.
  static std::wstring Slashed(std::wstring path) {
    for (wchar_t& c : path)
      if (c == L'\\') c = L'/';
    return path;
  }
  void WriteIni(const std::string& text) { dir_.Write("app/tarnval2.ini", text); }
  // The path the tests expect MakeAppPath to give for a relative name: the app folder, a
  // backslash, then the name as written.
  std::wstring App(const std::wstring& name) const { return dir_.wpath() + L"/app\\" + name; }

  vox_test::TempFolder dir_;
};

// WriteIni is never called, so the fixture's folder holds no tarnval2.ini and every getter must
// show its default. The two times given in seconds come out in milliseconds.
TEST_F(ConfigTest, MissingFileGivesEveryDefault) {
  tarn::xTConfig c;
  EXPECT_EQ(c.Port(), 85);
  EXPECT_EQ(c.ExecPoolSize(), 5);
  EXPECT_EQ(c.SecurityLevel(), 5);
  EXPECT_EQ(c.HttpPort(), 80);
  EXPECT_TRUE(c.HttpEnable());
  EXPECT_EQ(c.HttpFolder(), App(L"WWW"));
  EXPECT_EQ(c.LogFile(), App(L"tarnval2.log"));
  EXPECT_EQ(c.LogLevel(), 4);
  EXPECT_FALSE(c.Trace());
  EXPECT_EQ(c.TraceFile(), App(L"trace.log"));
  EXPECT_EQ(c.Ciphers(), L"");
  EXPECT_EQ(c.ServerSocketTimeout(), 1000);
  EXPECT_EQ(c.ClientSocketTimeout(), 100);
  EXPECT_EQ(c.TailSocketTimeout(), 10000);
  EXPECT_EQ(c.CloseDbTime(), 300000);
  EXPECT_EQ(c.AnswerWaitTime(), 600000);
  EXPECT_TRUE(c.DriveMapping().empty());
}

// One row per check: the file's text, a pointer to the int getter to call, and the value it must
// return.
struct IntCase {
  const char* ini;
  int (tarn::xTConfig::*getter)() const;
  int expected;
};

// "5x" and "abc" show that a bad number gives the key's default. "[server] port" shows that
// section and key names match regardless of case. The Port=9 row shows that SecurityLevel keeps 5
// when its own key is missing.
TEST_F(ConfigTest, NumbersClampsAndSeconds) {
  const IntCase cases[] = {
      {"[Server]\nExecPoolSize=0\n", &tarn::xTConfig::ExecPoolSize, 1},
      {"[Server]\nExecPoolSize=-7\n", &tarn::xTConfig::ExecPoolSize, 1},
      {"[Server]\nExecPoolSize=11\n", &tarn::xTConfig::ExecPoolSize, 10},
      {"[Server]\nExecPoolSize=5x\n", &tarn::xTConfig::ExecPoolSize, 5},
      {"[Server]\nExecPoolSize=3\n", &tarn::xTConfig::ExecPoolSize, 3},
      {"[Server]\nSecurityLevel=0\n", &tarn::xTConfig::SecurityLevel, 0},
      {"[Server]\nPort=9\n", &tarn::xTConfig::SecurityLevel, 5},
      {"[server]\nport=4711\n", &tarn::xTConfig::Port, 4711},
      {"[Server]\nPort=-3\n", &tarn::xTConfig::Port, -3},
      {"[HTTP]\nPort=8080\n", &tarn::xTConfig::HttpPort, 8080},
      {"[Common]\nLogLevel=0\n", &tarn::xTConfig::LogLevel, 0},
      {"[Advanced]\nCloseDbTime=1\n", &tarn::xTConfig::CloseDbTime, 1000},
      {"[Advanced]\nCloseDbTime=2147483\n", &tarn::xTConfig::CloseDbTime, 2147483000},
      {"[Advanced]\nCloseDbTime=2147484\n", &tarn::xTConfig::CloseDbTime, INT_MAX},
      {"[Advanced]\nAnswerWaitTime=2147483647\n", &tarn::xTConfig::AnswerWaitTime, INT_MAX},
      {"[Advanced]\nAnswerWaitTime=-2147483648\n", &tarn::xTConfig::AnswerWaitTime, INT_MIN},
      {"[Advanced]\nAnswerWaitTime=abc\n", &tarn::xTConfig::AnswerWaitTime, 600000},
      {"[Advanced]\nServerSocketTimeout=250\n", &tarn::xTConfig::ServerSocketTimeout, 250},
      {"[Advanced]\nClientSocketTimeout=-1\n", &tarn::xTConfig::ClientSocketTimeout, -1},
      {"[Advanced]\nTailSocketTimeout=77\n", &tarn::xTConfig::TailSocketTimeout, 77},
      {"[Security]\nSSLLogLevel=2\n", &tarn::xTConfig::SSLLogLevel, 2},
  };
  // Each row rewrites the file and builds a new config, since values are read only at
  // construction.
  for (const IntCase& c : cases) {
    WriteIni(c.ini);
    tarn::xTConfig config;
    EXPECT_EQ((config.*c.getter)(), c.expected) << c.ini;
  }
}

// Only the listed false words and "0" turn the flag off; any other text, "maybe" and an empty
// value included, keeps it true.
TEST_F(ConfigTest, TruthValues) {
  const std::pair<const char*, bool> cases[] = {
      {"off", false}, {"OFF", false}, {"no", false},  {"N", false},   {"false", false}, {"0", false},
      {"on", true},   {"2", true},    {"Yes", true},  {"TRUE", true}, {"maybe", true},  {"", true},
  };
  for (const auto& [value, expected] : cases) {
    WriteIni(std::string("[HTTP]\nEnable=") + value + "\n");
    EXPECT_EQ(tarn::xTConfig().HttpEnable(), expected) << value;
  }
  WriteIni("[Server]\nTrace=yes\n");
  EXPECT_TRUE(tarn::xTConfig().Trace());
}

// "..\\log.txt" climbs out of app into the test folder itself, and Slashed evens out the
// separators for that comparison. The absolute trace path must come back unchanged.
TEST_F(ConfigTest, PathsComeOutAbsolute) {
  WriteIni(
      "[Common]\nLogFile=..\\log.txt\n[Server]\nTraceFile=/var/tmp/t.log\n"
      "[HTTP]\nFolder=pages\\www\n");
  tarn::xTConfig c;
  EXPECT_EQ(Slashed(c.LogFile()), dir_.wpath() + L"/log.txt");
  EXPECT_EQ(c.TraceFile(), L"/var/tmp/t.log");
  EXPECT_EQ(c.HttpFolder(), App(L"pages\\www"));
}

// Replaces the fixture's folder for this test only; TearDown still restores the program's folder
// afterwards.
TEST_F(ConfigTest, PathClimbingAboveTheRootIsEmpty) {
  tarn::SetAppFolder(L"/a");
  EXPECT_EQ(tarn::MakeAppPath(L"..\\..\\x"), L"");
  EXPECT_EQ(Slashed(tarn::MakeAppPath(L"x")), L"/a/x");
}

// "m:" has an empty value and is left out. The other two come back in key order, B: before Z:,
// whatever their order in the file.
TEST_F(ConfigTest, DriveMappingSkipsEmptyValuesAndOrdersByKey) {
  WriteIni("[DriveMapping]\nZ:=\\\\srv\\z\nm:=\nB:=\\\\srv\\b\n");
  tarn::xTConfig c;
  const tarn::xTConfig::DriveMap map = c.DriveMapping();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first, L"B:");
  EXPECT_EQ(map.begin()->second, L"\\\\srv\\b");
  EXPECT_EQ(map.rbegin()->first, L"Z:");
}

// The socket library's parameters are process-wide, so the test saves them first and puts them
// back at the end. Only CertFile and KeyPswd are set in the file, so the key and CA files must
// stay the library's.
TEST_F(ConfigTest, SecurityValuesOverlayTheSocketLibrary) {
  kel::sTSocketSecurityParam before;
  kel::GetSocketSecurityParams(before);
  kel::sTSocketSecurityParam library;
  library.cert_file = L"/lib/cert.pem";
  library.key_file = L"/lib/key.pem";
  library.ca_file = L"/lib/ca.pem";
  library.key_password = L"lib";
  kel::SetSocketSecurityParams(library);

  WriteIni("[Security]\nCertFile=certs\\server.pem\nKeyPswd=secret\nCiphers=HIGH;MEDIUM\n");
  tarn::xTConfig c;
  kel::sTSocketSecurityParam p;
  c.GetSecurityParams(p);
  EXPECT_EQ(p.cert_file, App(L"certs\\server.pem"));
  EXPECT_EQ(p.key_file, L"/lib/key.pem");
  EXPECT_EQ(p.ca_file, L"/lib/ca.pem");
  EXPECT_EQ(p.key_password, L"secret");
  EXPECT_EQ(c.Ciphers(), L"HIGH;MEDIUM");
  kel::SetSocketSecurityParams(before);
}

// The first config reads no file, so both its values come from the library log settings set just
// above. The library's original settings are put back at the end.
TEST_F(ConfigTest, SslLogFallsBackToTheLibrarysFileInTheAppFolder) {
  std::wstring file;
  int level = 0;
  kel::GetSocketSecurityLog(file, level);
  kel::SetSocketSecurityLog(L"ssl.log", 3);
  {
    tarn::xTConfig c;
    EXPECT_EQ(c.SSLLog(), App(L"ssl.log"));
    EXPECT_EQ(c.SSLLogLevel(), 3);
  }
  WriteIni("[Security]\nSSLLog=logs\\tls.log\nSSLLogLevel=1\n");
  {
    tarn::xTConfig c;
    EXPECT_EQ(c.SSLLog(), App(L"logs\\tls.log"));
    EXPECT_EQ(c.SSLLogLevel(), 1);
  }
  kel::SetSocketSecurityLog(file, level);
}

}  // namespace
