// Errors, the errno translation, the code table and the start-up object.
#include <gtest/gtest.h>

#include <netdb.h>

#include <cerrno>
#include <set>

#include "kel/kel_socket2/kel_socket2.h"
#include "kel/kel_socket2/socket_error.h"
#include "kel/kel_socket2/socket_error_table.h"
#include "kel/kel_socket2/winsock.h"
#include "kel/kel_socket2/winsock_startup.h"

namespace kel {
namespace {

TEST(SocketError, CodeIsWrittenIntoTheText) {
  EXPECT_EQ(append_sys_error_code_("Connect fail", 0), "Connect fail");
  EXPECT_EQ(append_sys_error_code_("Socket send error", 10054), "Socket send error (system code = 10054)");
  EXPECT_EQ(append_sys_error_code_("x", -1), "x (system code = -1)");

  socket_error plain("Socket already created");
  EXPECT_EQ(plain.GetSysCode(), 0);
  EXPECT_STREQ(plain.what(), "Socket already created");

  socket_error coded("Listen error", 10048);
  socket_error copy(coded);
  EXPECT_EQ(copy.GetSysCode(), 10048);
  EXPECT_STREQ(copy.what(), "Listen error (system code = 10048)");
  address_error a("Host name error", 11001);
  EXPECT_STREQ(a.what(), "Host name error (system code = 11001)");
}

TEST(SocketError, TheTwoClassesAreApart) {
  bool caught_as_runtime = false;
  try {
    throw address_error("a");
  } catch (const socket_error&) {
    FAIL() << "address_error caught as socket_error";
  } catch (const std::runtime_error&) {
    caught_as_runtime = true;
  }
  EXPECT_TRUE(caught_as_runtime);
  try {
    throw socket_error("s");
  } catch (const address_error&) {
    FAIL() << "socket_error caught as address_error";
  } catch (const std::runtime_error&) {
  }
}

TEST(Winsock, ErrnoBecomesItsWinsockCode) {
  const std::pair<int, int> cases[] = {
      {EINTR, 10004},         {EINVAL, 10022},       {EMFILE, 10024},     {ENFILE, 10024},
      {EWOULDBLOCK, 10035},   {EAGAIN, 10035},       {ENOTSOCK, 10038},   {EMSGSIZE, 10040},
      {EADDRINUSE, 10048},    {EADDRNOTAVAIL, 10049}, {ENETUNREACH, 10051}, {ECONNABORTED, 10053},
      {ECONNRESET, 10054},    {EPIPE, 10054},        {ENOBUFS, 10055},    {ENOTCONN, 10057},
      {ETIMEDOUT, 10060},     {ECONNREFUSED, 10061}, {EHOSTUNREACH, 10065}, {EACCES, 10013},
      {0, 0},                 {ENOENT, 10107},       {EIO, 10107},        {EPROTO, 10107},
  };
  for (const auto& [err, code] : cases) EXPECT_EQ(wsa::CodeFromErrno(err), code) << "errno " << err;
  EXPECT_EQ(wsa::CodeFromResolver(EAI_NONAME, 0), 11001);
  EXPECT_EQ(wsa::CodeFromResolver(EAI_AGAIN, 0), 11002);
  EXPECT_EQ(wsa::CodeFromResolver(EAI_FAIL, 0), 11003);
  EXPECT_EQ(wsa::CodeFromResolver(EAI_NODATA, 0), 11004);
}

TEST(Winsock, NoRawErrnoEscapesTheTable) {
  // Every code that the translation can give is in the table, and the table
  // is ascending with a description for each.
  std::set<int> listed;
  int previous = 0;
  for (const auto& [code, text] : SocketErrorTable()) {
    EXPECT_GT(code, previous);
    EXPECT_NE(text, nullptr);
    EXPECT_GT(std::string(text).size(), 3u);
    previous = code;
    listed.insert(code);
  }
  for (int err = 1; err < 134; ++err) {
    const int code = wsa::CodeFromErrno(err);
    EXPECT_GE(code, 10000) << "errno " << err;
    EXPECT_TRUE(listed.count(code)) << "errno " << err << " gives " << code;
  }
  for (int gai : {EAI_NONAME, EAI_AGAIN, EAI_FAIL, EAI_NODATA, EAI_MEMORY, EAI_SERVICE, EAI_SYSTEM}) {
    EXPECT_TRUE(listed.count(wsa::CodeFromResolver(gai, 0)));
  }
  for (int code : {10092, 10093, 10091}) EXPECT_TRUE(listed.count(code));
}

int g_cleanups = 0;
int FakeCleanup() {
  ++g_cleanups;
  return 0;
}
int AgreesToTwoTwo(std::uint16_t, wsa::WSADATA* d) {
  *d = wsa::WSADATA{};
  d->wVersion = 0x0202;
  return 0;
}
int NotReady(std::uint16_t, wsa::WSADATA* d) {
  *d = wsa::WSADATA{};
  return WSASYSNOTREADY;
}

TEST(WinsockStartup, SucceedsOnLinux) {
  EXPECT_EQ(SocketInitializeErrorSysCode(), 0);
  EXPECT_EQ(SocketDescriptionText(), L"BSD Sockets (Linux)");
}

TEST(WinsockStartup, OtherVersionIsRefusedAndCleanedUpOnce) {
  g_cleanups = 0;
  {
    xTWinSockStartup s(sTWinSockApi{&AgreesToTwoTwo, &FakeCleanup});
    EXPECT_EQ(s.error(), 10092);
    EXPECT_EQ(g_cleanups, 1);
  }
  EXPECT_EQ(g_cleanups, 1);
}

TEST(WinsockStartup, FailureIsKeptAndNotCleanedUp) {
  g_cleanups = 0;
  {
    xTWinSockStartup s(sTWinSockApi{&NotReady, &FakeCleanup});
    EXPECT_EQ(s.error(), WSASYSNOTREADY);
  }
  EXPECT_EQ(g_cleanups, 0);
}

}  // namespace
}  // namespace kel
