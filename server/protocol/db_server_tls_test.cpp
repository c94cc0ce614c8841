// The road over TLS level 3: clients of the tests speak OpenSSL directly
// (the socket library's TLS settings are the process's, and here they are
// the listener's), with the client certificate of the test PKI and without.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <memory>
#include <string>

#include "kel/kel_socket2/kvk_win_ssltransport/security_params.h"
#include "kel/kel_socket2/kvk_win_ssltransport/test_pki.h"
#include "server/protocol/db_server.h"
#include "server/protocol/road_test_util.h"

namespace tarn {
namespace {

// A TLS client over a raw loopback connection.
class TlsPeer {
 public:
  // Without `cert` the client offers no certificate.
  TlsPeer(int port, const std::string& ca, const std::string& cert = "", const std::string& key = "")
      : raw_(port), context_(SSL_CTX_new(TLS_client_method())) {
    if (!cert.empty()) {
      SSL_CTX_use_certificate_file(context_, cert.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM);
    }
    SSL_CTX_load_verify_locations(context_, ca.c_str(), nullptr);
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    session_ = SSL_new(context_);
    SSL_set_fd(session_, raw_.fd());
  }
  ~TlsPeer() {
    SSL_free(session_);
    SSL_CTX_free(context_);
    ERR_clear_error();
  }

  bool Handshake() { return SSL_connect(session_) == 1; }

  // The answer of one request; kClosed when the server ended the session.
  road::RawPeer::eTOutcome Exchange(const tool::sTRequest& r, tool::sTAnswer& answer) {
    const std::string frame = road::Frame(r);
    if (SSL_write(session_, frame.data(), static_cast<int>(frame.size())) <= 0) return road::RawPeer::kClosed;
    std::string got;
    std::size_t want = 32;
    char buffer[4096];
    while (got.size() < want) {
      const int n = SSL_read(session_, buffer, static_cast<int>(std::min(sizeof buffer, want - got.size())));
      if (n <= 0) {
        const int e = SSL_get_error(session_, n);
        return e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK) ? road::RawPeer::kTimedOut
                                                                                     : road::RawPeer::kClosed;
      }
      got.append(buffer, static_cast<std::size_t>(n));
      if (got.size() == 32) {
        std::uint32_t size = 0;
        for (int i = 0; i < 4; ++i) size |= std::uint32_t(static_cast<unsigned char>(got[24 + i])) << (8 * i);
        want = 32 + size;
      }
    }
    answer.type = static_cast<signed char>(got[20]);
    answer.body.assign(got.begin() + 32, got.end());
    return road::RawPeer::kAnswered;
  }

 private:
  road::RawPeer raw_;
  SSL_CTX* context_;
  SSL* session_;
};

class TlsRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    const kel::test::sTPki& pki = kel::test::Pki();
    kel::GetSocketSecurityParams(saved_);
    kel::sTSocketSecurityParam p;
    p.cert_file = kel::test::Wide(pki.server_cert);
    p.key_file = kel::test::Wide(pki.server_key);
    p.ca_file = kel::test::Wide(pki.ca);
    kel::SetSocketSecurityParams(p);
    host_ = std::make_unique<road::TestHost>(
        "[Server]\nPort=0\nExecPoolSize=2\nSecurityLevel=3\nDataRoots=" + data_.path() + "\n"
        "[Advanced]\nServerSocketTimeout=50\nClientSocketTimeout=50\nTailSocketTimeout=5000\n");
    server_ = std::make_unique<xTDbServer>(host_.get(), host_->Config());
    std::filesystem::create_directories(data_.path() + "/db");
    db_ = data_.path() + "/db";
  }
  void TearDown() override {
    server_.reset();
    host_.reset();
    kel::SetSocketSecurityParams(saved_);
  }
  std::unique_ptr<TlsPeer> Client() {
    const kel::test::sTPki& pki = kel::test::Pki();
    return std::make_unique<TlsPeer>(server_->Port(), pki.ca, pki.client_cert, pki.client_key);
  }

  kel::sTSocketSecurityParam saved_;
  vox_test::TempFolder data_;
  std::string db_;
  std::unique_ptr<road::TestHost> host_;
  std::unique_ptr<xTDbServer> server_;
};

// Silent peers wait in their own handshakes while a client with a
// certificate is served; one without a certificate is refused, and that
// stays with its connection.
TEST_F(TlsRoad, LevelThreeServesACertifiedClientAndRefusesOneWithout) {
  road::RawPeer silent_a(server_->Port());
  road::RawPeer silent_b(server_->Port());
  std::unique_ptr<TlsPeer> good = Client();
  ASSERT_TRUE(good->Handshake());
  tool::sTAnswer a;
  const tool::sTRequest init = tool::InitValueRequest(db_, "tls", "g", {});
  ASSERT_EQ(good->Exchange(init, a), road::RawPeer::kAnswered);
  EXPECT_EQ(road::Item(init, a, "value"), "1");
  ASSERT_EQ(good->Exchange(tool::SqlRequest(db_, "tls", "SELEKT"), a), road::RawPeer::kAnswered);
  EXPECT_EQ(a.type, tool::kErrorAnswer);

  {
    TlsPeer anonymous(server_->Port(), kel::test::Pki().ca);
    // TLS 1.3 lets the client finish first; the refusal then ends its reads.
    anonymous.Handshake();
    EXPECT_EQ(anonymous.Exchange(tool::NextValueRequest(db_, "anon", "g"), a), road::RawPeer::kClosed);
  }
  // The refusal is the handshake's (TLS log); the connection just ends.
  EXPECT_TRUE(road::WaitUntil([&] { return host_->Count("Client 4 (127.0.0.1:") == 1; })) << host_->LogText();

  const tool::sTRequest next = tool::NextValueRequest(db_, "tls", "g");
  ASSERT_EQ(good->Exchange(next, a), road::RawPeer::kAnswered);
  EXPECT_EQ(road::Item(next, a, "value"), "2");
  std::unique_ptr<TlsPeer> second = Client();
  ASSERT_TRUE(second->Handshake());
  ASSERT_EQ(second->Exchange(next, a), road::RawPeer::kAnswered);
  EXPECT_EQ(road::Item(next, a, "value"), "3");
  server_->Check();
}

}  // namespace
}  // namespace tarn
