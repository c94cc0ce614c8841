// Addresses, lookups and the socket helpers under them.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "kel/kel_socket2/inet_address.h"
#include "kel/kel_socket2/socket_error.h"
#include "kel/kel_socket2/socket_sys.h"

namespace kel {
namespace {

// A name that the resolver refuses by itself, without asking a name server
// (a label may hold at most 63 characters): the tests send nothing beyond
// loopback.
const std::wstring kUnresolvable = std::wstring(64, L'a') + L".invalid";

TEST(InetAddress, ValuesCompareByOctetsOnly) {
  inet_address named(L"host");
  EXPECT_TRUE(named.empty());
  EXPECT_EQ(named.host_name(), L"host");
  inet_address ten(10, 0, 0, 1);
  EXPECT_FALSE(ten.empty());
  EXPECT_TRUE(ten.host_name().empty());

  inet_address a(L"one", ip_addr(1, 2, 3, 4));
  inet_address b(L"two", ip_addr(1, 2, 3, 4));
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  EXPECT_TRUE(a != ten);

  EXPECT_EQ(inet_address(192, 168, 0, 15).addr_as_text(), L"192.168.0.15");
  EXPECT_EQ(inet_address().addr_as_text(), L"0.0.0.0");
  EXPECT_EQ(a.net_(), 1);
  EXPECT_EQ(a.impno_(), 4);

  std::ostringstream os;
  os << a;
  EXPECT_EQ(os.str(), "1.2.3.4");
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_TRUE(a.host_name().empty());
}

TEST(InetAddress, U32IsNetworkOrderInMemory) {
  inet_address a(127, 0, 0, 1);
  EXPECT_EQ(a.addr_as_u32(), htonl(0x7F000001u));
  EXPECT_EQ(inet_address(255, 255, 255, 254).addr_as_u32(), htonl(0xFFFFFFFEu));
}

TEST(InetAddress, DottedTexts) {
  struct Case {
    const wchar_t* text;
    bool valid;
    ip_addr octets;
  };
  const Case cases[] = {
      {L"10.1.2.3", true, ip_addr(10, 1, 2, 3)},
      {L"10.1.2", true, ip_addr(10, 1, 0, 2)},
      {L"127.0.0.1", true, ip_addr(127, 0, 0, 1)},
      {L"255.255.255.254", true, ip_addr(255, 255, 255, 254)},
      {L"", false, ip_addr()},
      {L"255.255.255.255", false, ip_addr()},
      {L"1.2.3.256", false, ip_addr()},
      {L"host.example", false, ip_addr()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isValidAddr(c.text), c.valid) << c.text;
    if (c.valid) {
      inet_address a = getHostByAddr(std::wstring(c.text));
      EXPECT_TRUE(a.addr().compare(c.octets)) << c.text;
      EXPECT_TRUE(a.host_name().empty());
    } else {
      try {
        getHostByAddr(std::wstring(c.text));
        ADD_FAILURE() << "no error for " << c.text;
      } catch (const address_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Invalid address string", 0), 0u);
      }
    }
  }
}

TEST(InetAddress, ConversionsNeverThrow) {
  EXPECT_TRUE(convertStr2Addr(L"", nullptr).empty());
  inet_address fallback(9, 9, 9, 9);
  EXPECT_EQ(convertStr2Addr(kUnresolvable, &fallback), fallback);
  EXPECT_EQ(convertStr2Addr(L"", &fallback), fallback);
  EXPECT_EQ(convertStr2Addr(L"10.0.0.7", &fallback), inet_address(10, 0, 0, 7));

  EXPECT_EQ(convertAddr2Str(inet_address(L"host")), L"host");
  EXPECT_EQ(convertAddr2Str(inet_address(L"host", ip_addr(1, 2, 3, 4))), L"1.2.3.4");
}

// True when the hosts file gives `name` (or, with `address`, gives that
// address a name), so that the lookup asks no name server. A minimal machine
// may have no hosts file at all.
bool HostsFileNames(const std::string& name, const std::string& address = "") {
  std::ifstream hosts("/etc/hosts");
  for (std::string line; std::getline(hosts, line);) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string first, word;
    if (!(words >> first)) continue;
    while (words >> word) {
      if (address.empty() ? word == name : first == address) return true;
    }
  }
  return false;
}

// True when the hosts file names this machine.
bool OwnNameInHostsFile() {
  char name[257] = {};
  return ::gethostname(name, 256) == 0 && HostsFileNames(name);
}

TEST(InetAddress, LookupFailuresCarryResolverCodes) {
  try {
    getHostByName(kUnresolvable);
    FAIL() << "resolved an invalid name";
  } catch (const address_error& e) {
    EXPECT_GE(e.GetSysCode(), 11001);
    EXPECT_LE(e.GetSysCode(), 11004);
    EXPECT_EQ(std::string(e.what()).rfind("Host name error", 0), 0u);
  }
  // An empty name asks nobody, so it has no system code of its own: not
  // the one the failure above left behind.
  try {
    getHostByName(L"");
    FAIL() << "resolved an empty name";
  } catch (const address_error& e) {
    EXPECT_EQ(e.GetSysCode(), 0);
  }
  // A NUL would cut the name short and look up another one.
  EXPECT_THROW(getHostByName(std::wstring(L"localhost\0.example", 18)), address_error);
  if (!HostsFileNames("localhost")) GTEST_SKIP() << "no hosts entry for localhost";
  inet_address local = getHostByName(L"localhost");
  EXPECT_EQ(local.net_(), 127);
  EXPECT_EQ(local.host_name(), L"localhost");
}

TEST(InetAddress, LocalHost) {
  if (!OwnNameInHostsFile()) GTEST_SKIP() << "the machine's name would be asked of a name server";
  // A machine whose own name does not resolve reports that, and nothing else.
  try {
    inet_address me = getLocalHost();
    EXPECT_FALSE(me.host_name().empty());
    EXPECT_FALSE(me.empty());
  } catch (const address_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Host name error", 0), 0u) << e.what();
  }
}

TEST(InetAddress, ReverseLookupGivesAName) {
  // 127.0.0.1 is named in the hosts file, so no name server is asked; an
  // address without a name (no numeric text in its place) cannot be shown
  // without one.
  if (!HostsFileNames("", "127.0.0.1")) GTEST_SKIP() << "no hosts entry names 127.0.0.1";
  inet_address loop(127, 0, 0, 1);
  std::wstring name = loop.clarify_host_name();
  EXPECT_FALSE(name.empty());
  EXPECT_NE(name, L"127.0.0.1");
  EXPECT_EQ(loop.host_name(), name);
}

TEST(SocketHelpers, MillisecondsToTimeval) {
  int a = 100, b = 2500, c = -1500;
  timeval t = ms_to_timeval(&a);
  EXPECT_EQ(t.tv_sec, 0);
  EXPECT_EQ(t.tv_usec, 100000);
  t = ms_to_timeval(&b);
  EXPECT_EQ(t.tv_sec, 2);
  EXPECT_EQ(t.tv_usec, 500000);
  t = ms_to_timeval(nullptr);
  EXPECT_EQ(t.tv_sec, 0);
  EXPECT_EQ(t.tv_usec, 0);
  t = ms_to_timeval(&c);
  EXPECT_EQ(t.tv_sec, -1);
  EXPECT_EQ(t.tv_usec, -500000);
}

TEST(SocketHelpers, LocalNameFillsOnlyWhatIsUnset) {
  SOCKET s = new_stream_socket();
  bind_socket(s, 0, inet_address());
  int port = 0;
  inet_address addr;
  fill_local_name(s, &port, &addr);
  EXPECT_GT(port, 0);
  EXPECT_TRUE(addr.empty());  // bound to the any-address

  int kept = 1234;
  inet_address set(1, 2, 3, 4);
  fill_local_name(s, &kept, &set);
  EXPECT_EQ(kept, 1234);
  EXPECT_EQ(set, inet_address(1, 2, 3, 4));
  close_socket(s);

  EXPECT_EQ(select_readable(INVALID_SOCKET, nullptr), -1);
  EXPECT_EQ(select_writable(INVALID_SOCKET, nullptr), -1);
}

}  // namespace
}  // namespace kel
