// The TLS settings, the library and log use counts and the TLS log.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "kel/core/log/log_stream.h"
#include "kel/core/sync/sync.h"
#include "kel/kel_socket2/kvk_win_ssltransport/security_params.h"
#include "kel/kel_socket2/kvk_win_ssltransport/ssl_globals.h"
#include "kel/kel_socket2/kvk_win_ssltransport/ssl_transport.h"
#include "kel/kel_socket2/kvk_win_ssltransport/test_pki.h"
#include "kel/kel_socket2/socket_error.h"
#include "kel/kel_socket2/text_bridge.h"

namespace kel {
namespace {

// The settings are process-wide: every test leaves them as it found them.
class SslSettings : public ::testing::Test {
 protected:
  void TearDown() override {
    SetSocketSecurityParams(sTSocketSecurityParam());
    SetSocketSecurityLog(L"ssl.log", 0);
    ResetSocketSecurityChipers();
    ssl_fail_library_start(false);
  }
  std::string log_path(const char* name) {
    std::string path = test::TempDir() + "/" + name;
    std::remove(path.c_str());
    SetSocketSecurityLog(test::Wide(path), 3);
    return path;
  }
};

TEST_F(SslSettings, Defaults) {
  sTSocketSecurityParam p;
  p.cert_file = L"x";
  GetSocketSecurityParams(p);
  EXPECT_TRUE(p.cert_file.empty() && p.key_file.empty() && p.ca_file.empty() && p.key_password.empty());
  std::wstring file;
  int level = 7;
  GetSocketSecurityLog(file, level);
  EXPECT_EQ(file, L"ssl.log");
  EXPECT_EQ(level, 0);
}

TEST_F(SslSettings, ParamsReplaceAllFour) {
  sTSocketSecurityParam p;
  p.cert_file = L"c";
  p.key_file = L"k";
  p.ca_file = L"a";
  p.key_password = L"pw";
  SetSocketSecurityParams(p);
  sTSocketSecurityParam q;
  q.cert_file = L"c2";
  SetSocketSecurityParams(q);
  sTSocketSecurityParam r(p);
  GetSocketSecurityParams(r);
  EXPECT_EQ(r.cert_file, L"c2");
  EXPECT_TRUE(r.key_file.empty() && r.ca_file.empty() && r.key_password.empty());
  SetSocketSecurityLog(L"other.log", -1);
  std::wstring file;
  int level = 0;
  GetSocketSecurityLog(file, level);
  EXPECT_EQ(file, L"other.log");
  EXPECT_EQ(level, -1);
}

TEST_F(SslSettings, PathsReachTheSystemWithSlashesAsUtf8) {
  // Drive and network names need a mapping of the path resolver; without
  // one they stay as written, so that they name no local file.
  const struct {
    const wchar_t* given;
    const char* opened;
    bool local;
  } cases[] = {
      {L"certs\\\x0441\x0435\x0440\x0442.pem", "certs/\xD1\x81\xD0\xB5\xD1\x80\xD1\x82.pem", true},
      {L"/etc/ssl/\x0441.pem", "/etc/ssl/\xD1\x81.pem", true},
      {L"C:\\certs\\server.pem", "C:\\certs\\server.pem", false},
      {L"C:/certs/server.pem", "C:/certs/server.pem", false},
      {L"\\\\srv\\share\\server.pem", "\\\\srv\\share\\server.pem", false},
      {L"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opened);
    sTSocketSecurityParam p;
    p.cert_file = c.given;
    p.key_file = c.given;
    p.ca_file = c.given;
    SetSocketSecurityParams(p);
    EXPECT_EQ(ssl_globals().cert_file(), c.opened);
    EXPECT_EQ(ssl_globals().key_file(), c.opened);
    EXPECT_EQ(ssl_globals().ca_file(), c.opened);
    EXPECT_EQ(is_local_file_name(ssl_globals().cert_file()), c.local);
  }
  // An unmapped network name is a file that cannot be found, named as written.
  sTSocketSecurityParam p;
  p.cert_file = L"\\\\srv\\share\\server.pem";
  SetSocketSecurityParams(p);
  try {
    std::unique_ptr<xITransport> t(xITransport::Factory(3));
    FAIL() << "made without a certificate";
  } catch (const socket_error& e) {
    EXPECT_STREQ(e.what(), "SSL certificate file not found: \\\\srv\\share\\server.pem");
  }
  // A NUL would cut the name short: the name is no local file.
  p.cert_file = std::wstring(L"/etc/passwd") + L'\0' + L".pem";
  SetSocketSecurityParams(p);
  EXPECT_FALSE(is_local_file_name(ssl_globals().cert_file()));
}

TEST_F(SslSettings, CipherList) {
  AddSocketSecurityChiper(L"A");
  AddSocketSecurityChiper(L"");
  AddSocketSecurityChiper(L"\x0416");  // Cyrillic: stored in Windows-1251
  ASSERT_EQ(ssl_globals().cipher_count(), 3);
  EXPECT_EQ(ssl_globals().cipher(0), "A");
  EXPECT_EQ(ssl_globals().cipher(1), "");
  EXPECT_EQ(ssl_globals().cipher(2), "\xC6");
  for (int bad : {3, -1}) {
    try {
      ssl_globals().cipher(bad);
      ADD_FAILURE() << bad;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "invalid vector<T> subscript");
    }
  }
  ResetSocketSecurityChipers();
  EXPECT_EQ(ssl_globals().cipher_count(), 0);
}

TEST_F(SslSettings, LibraryStartsForTheFirstUserAndStopsAfterTheLast) {
  const sTSSLGlobalsState before = ssl_globals_state();
  EXPECT_EQ(before.library_users, 0);
  EXPECT_EQ(before.lock_table, 0u);
  {
    std::unique_ptr<xITransport> a(xITransport::Factory(1));
    std::unique_ptr<xITransport> b(xITransport::Factory(1));
    const sTSSLGlobalsState during = ssl_globals_state();
    EXPECT_EQ(during.library_users, 2);
    EXPECT_EQ(during.log_users, 2);
    EXPECT_GT(during.lock_table, 0u);
    EXPECT_EQ(during.starts, before.starts + 1);
  }
  const sTSSLGlobalsState after = ssl_globals_state();
  EXPECT_EQ(after.library_users, 0);
  EXPECT_EQ(after.log_users, 0);
  EXPECT_EQ(after.lock_table, 0u);
  EXPECT_FALSE(after.log_open);
  std::unique_ptr<xITransport> c(xITransport::Factory(1));
  EXPECT_EQ(ssl_globals_state().starts, before.starts + 2);
}

TEST_F(SslSettings, FailedLibraryStartReleasesNothingTwice) {
  ssl_fail_library_start(true);
  EXPECT_THROW(std::unique_ptr<xITransport>(xITransport::Factory(1)), sync_obj_error);
  sTSSLGlobalsState s = ssl_globals_state();
  EXPECT_EQ(s.library_users, 0);
  EXPECT_EQ(s.log_users, 0);
  // A transport that holds the library meanwhile keeps its use.
  ssl_fail_library_start(false);
  std::unique_ptr<xITransport> held(xITransport::Factory(1));
  ssl_fail_library_start(true);
  std::unique_ptr<xITransport> second(xITransport::Factory(2));  // started already: no new start
  EXPECT_EQ(ssl_globals_state().library_users, 2);
  second.reset();
  held.reset();
  s = ssl_globals_state();
  EXPECT_EQ(s.library_users, 0);
  EXPECT_EQ(s.log_users, 0);
}

TEST_F(SslSettings, NoLogAtLevelZero) {
  std::string path = log_path("silent.log");
  SetSocketSecurityLog(test::Wide(path), 0);
  { std::unique_ptr<xITransport> t(xITransport::Factory(1)); }
  EXPECT_EQ(test::ReadFile(path), "");
  std::FILE* f = std::fopen(path.c_str(), "r");
  EXPECT_EQ(f, nullptr);
  if (f != nullptr) std::fclose(f);
}

TEST_F(SslSettings, LogLinesCarryTheirTagAndLevel) {
  std::string path = log_path("levels.log");
  SetSocketSecurityLog(test::Wide(path), 1);
  { std::unique_ptr<xITransport> t(xITransport::Factory(1)); }
  const std::string text = test::ReadFile(path);
  EXPECT_NE(text.find("(SocketID=0xffffffff, SSL_ID=0x00000000): SSL::certificate file <> can not be found."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("SSL::key file <> can not be found."), std::string::npos);
  EXPECT_NE(text.find("SSL::CA file <> can not be found."), std::string::npos);
  EXPECT_EQ(text.find("Init SSL is OK."), std::string::npos);  // level 2
  // Each line: date TAB time TAB tag and text.
  EXPECT_EQ(text[2], '.');
  EXPECT_EQ(text[10], '\t');
  EXPECT_EQ(text[22], '\t');

  // Level 3 writes the level-2 and level-3 lines too.
  std::remove(path.c_str());
  SetSocketSecurityLog(test::Wide(path), 3);
  { std::unique_ptr<xITransport> t(xITransport::Factory(2)); }
  const std::string all = test::ReadFile(path);
  EXPECT_NE(all.find("SSL::CTX_set_options = SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_TLS_ROLLBACK_BUG | SSL_OP_ALL\r\n"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("Init SSL is OK."), std::string::npos);
  EXPECT_NE(all.find("Done SSL is OK."), std::string::npos);

  // No transport, no log line, whatever the level.
  ssl_globals().log(3, nullptr, 1, "orphan line");
  EXPECT_EQ(test::ReadFile(path), all);
}

TEST_F(SslSettings, LogStreamFromAFileName) {
  const std::string path = test::TempDir() + "/made.log";
  std::remove(path.c_str());
  {
    std::unique_ptr<xILogFileStream> log(xILogFileStream::Factory(test::Backslashed(path)));
    ASSERT_TRUE(log->begin_record());
    log->write(std::string("first"));
    log->end_record();
  }
  const std::string first = test::ReadFile(path);
  ASSERT_GT(first.size(), 24u);
  EXPECT_EQ(first.substr(23), "first\r\n");  // no header: the record is the first line
  {
    std::unique_ptr<xILogFileStream> log(xILogFileStream::Factory(test::Wide(path)));
    ASSERT_TRUE(log->begin_record());
    log->write(std::string("second"));
    log->end_record();
  }
  const std::string both = test::ReadFile(path);
  EXPECT_EQ(both.substr(0, first.size()), first);
  EXPECT_NE(both.find("second"), std::string::npos);
}

TEST_F(SslSettings, LogFileMovesOnlyWhenNoTransportIsLeft) {
  std::string first = log_path("first.log");
  std::string second = test::TempDir() + "/second.log";
  std::remove(second.c_str());
  std::unique_ptr<xITransport> keep(xITransport::Factory(1));
  SetSocketSecurityLog(test::Wide(second), 3);
  { std::unique_ptr<xITransport> t(xITransport::Factory(1)); }
  EXPECT_EQ(test::ReadFile(second), "");
  keep.reset();
  { std::unique_ptr<xITransport> t(xITransport::Factory(1)); }
  EXPECT_NE(test::ReadFile(second).find("Init SSL is OK."), std::string::npos);
  EXPECT_NE(test::ReadFile(first).find("Init SSL is OK."), std::string::npos);
}

TEST_F(SslSettings, TransportsOnManyThreadsAtOnce) {
  const std::string path = log_path("threads.log");
  SetSocketSecurityLog(test::Wide(path), 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 15; ++i) std::unique_ptr<xITransport>(xITransport::Factory(1 + i % 2));
    });
  }
  for (auto& t : threads) t.join();
  const sTSSLGlobalsState s = ssl_globals_state();
  EXPECT_EQ(s.library_users, 0);
  EXPECT_EQ(s.log_users, 0);
  // Every line is whole: stamps, tag, one message.
  const std::string text = test::ReadFile(path);
  std::size_t lines = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(at, end - at);
    EXPECT_EQ(line.find("(SocketID=0x"), 23u) << line;
    EXPECT_EQ(line.find("(SocketID=", 24), std::string::npos) << line;
    ++lines;
    at = end + 2;
  }
  EXPECT_GE(lines, 6u * 15u * 2u);
}

TEST(SslErrorQueue, EmptyAndTwoErrors) {
  std::string last = "kept";
  EXPECT_EQ(ssl_error_queue_text(&last), "");
  EXPECT_EQ(last, "kept");
  // Two failing OpenSSL calls queue two errors.
  std::unique_ptr<xITransport> hold(xITransport::Factory(1));  // OpenSSL started
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  ASSERT_NE(ctx, nullptr);
  ERR_clear_error();
  EXPECT_NE(SSL_CTX_set_cipher_list(ctx, "NO-SUCH-CIPHER"), 1);
  EXPECT_NE(SSL_CTX_use_certificate_file(ctx, "/nonexistent/file.pem", SSL_FILETYPE_PEM), 1);
  std::string text = ssl_error_queue_text(&last);
  SSL_CTX_free(ctx);
  int lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_GE(lines, 2) << text;
  EXPECT_NE(last, "kept");
  EXPECT_NE(text.find(last), std::string::npos);
  EXPECT_EQ(ssl_error_queue_text(nullptr), "");
}

}  // namespace
}  // namespace kel
