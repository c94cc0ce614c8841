// Many connections at once for a bounded time, most of them sending mixed
// requests over a dBASE and a Paradox table, the rest misbehaving: cut
// frames and resets, bad frames, bodies announced too big, and connections
// that say nothing. Every answer must fit its own request, every INSERT
// answered as done must be in its table afterwards, the statistics must add
// up, and the server must go on answering.
// TARN_SOAK_SECONDS and TARN_SOAK_CONNECTIONS make the run larger.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/tarnproto/tarn_client.h"
#include "tools/tests/server_process.h"
#include "tools/tests/table_readers.h"

namespace tarn::tool::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string RowText(int conn, int seq) { return "c" + std::to_string(conn) + " s" + std::to_string(seq); }

std::string Row(int conn, int seq) {
  return std::to_string(conn) + "|" + std::to_string(seq) + "|" + RowText(conn, seq);
}

std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "; ";
  return s;
}

// What one well-behaved connection did and saw.
struct sTHonest {
  int requests = 0;
  int error_answers = 0;
  int tolerated = 0;  // INSERTs and saves refused as "table locked" under contention
  std::vector<int> committed_d, committed_p;
  int saved_rows = -1;  // rows of soak_d that its last successful save copied
  std::string saved_type;
  std::vector<std::string> faults;
};

// Connections that the kernel dropped from a full listen queue, in the whole
// network namespace (-1 when unreadable). The client of such a connection
// saw its connect succeed, so a request it sent and then left never reached
// the server.
long ListenDrops() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "ListenDrops") return std::strtol(value.c_str(), nullptr, 10);
  }
  return -1;
}

bool LockedOut(const std::string& error) { return error.find("locked") != std::string::npos; }

class xTHonestClient {
 public:
  xTHonestClient(const xTServerProcess& server, const std::string& db, int conn, Clock::time_point deadline)
      : server_(server), db_(db), conn_(conn), user_("u" + std::to_string(conn)), deadline_(deadline) {}

  sTHonest Run() {
    std::mt19937 rng(static_cast<unsigned>(conn_) * 7919u + 17u);
    try {
      xTConnection c(server_.Endpoint());
      const std::string gen = "g" + std::to_string(conn_);
      Expect(c, InitValueRequest(db_, user_, gen, {}), {"value: " + std::to_string(++gen_value_)}, "first value");
      for (int seq = 0; Clock::now() < deadline_ && r_.faults.size() < 5;) {
        switch (rng() % 10) {
          case 0:
          case 1:
          case 2:
            Insert(c, "soak_d", seq++, r_.committed_d);
            break;
          case 3:
          case 4:
            Insert(c, "\"soak_p.db\"", seq++, r_.committed_p);
            break;
          case 5:
            Expect(c, NextValueRequest(db_, user_, gen),
                   {"unknown: false", "value: " + std::to_string(++gen_value_)}, "next value");
            break;
          case 6: {
            const std::string table = "t" + std::to_string(conn_);
            const std::uint32_t record = rng() % 1000;
            Expect(c, LockRequest(db_, user_, table, record), {"locked: true"}, "own lock");
            Expect(c, LockRequest(db_, user_, "shared", 1), {"locked: false", "owner: holder"}, "held lock");
            Expect(c, UnlockRequest(db_, user_, table, record), {"unlocked: true"}, "own unlock");
            break;
          }
          case 7: {
            const std::string token = "tok_c" + std::to_string(conn_) + "_" + std::to_string(r_.requests);
            const sTAnswer a = Send(c, SqlRequest(db_, user_, "SELECT * FROM " + token));
            if (a.type != kErrorAnswer || ErrorText(a).find(token) == std::string::npos) {
              Fault("bad statement " + token + " answered with " + Join(DescribeAnswer(SqlRequest("", "", ""), a)));
            }
            break;
          }
          case 8:
            if (rng() % 4 == 0) {
              // A request kind the server does not run is answered, and no executor ends.
              sTRequest r = rng() % 2 == 0 ? NextValueRequest(db_, user_, gen) : UnlockAllRequest(db_, user_);
              if (r.type == kRecordLock) {
                r = LockRequest(db_, user_, "t", 1);
                r.body[r.body.size() - 15] = 2;  // the operation ahead of table "t" and the record: 2
              } else {
                r.type = kAnswer;
              }
              const sTAnswer a = Send(c, r);
              if (a.type != kErrorAnswer || ErrorText(a) != "db_unsup_req") {
                Fault("unsupported request answered with " + Join(DescribeAnswer(SqlRequest("", "", ""), a)));
              }
            } else {
              Save(c, rng() % 2 == 0 ? "DBASE" : "PARADOX");
            }
            break;
          default:
            // A generator that exists ignores the pairs it is given.
            Expect(c, InitValueRequest(db_, user_, gen, {{"soak_d", "seq"}}),
                   {"value: " + std::to_string(++gen_value_)}, "known generator");
            break;
        }
      }
    } catch (const std::exception& e) {
      Fault(std::string("connection broke: ") + e.what());
    }
    return r_;
  }

 private:
  sTAnswer Send(xTConnection& c, const sTRequest& request) {
    ++r_.requests;
    sTAnswer a = c.Exchange(request);
    if (a.type == kErrorAnswer) ++r_.error_answers;
    return a;
  }

  void Expect(xTConnection& c, const sTRequest& request, const std::vector<std::string>& lines, const char* what) {
    const sTAnswer a = Send(c, request);
    const std::vector<std::string> got = DescribeAnswer(request, a);
    if (got != lines) Fault(std::string(what) + ": expected " + Join(lines) + "got " + Join(got));
  }

  void Insert(xTConnection& c, const std::string& table, int seq, std::vector<int>& committed) {
    const sTAnswer a = Send(c, SqlRequest(db_, user_,
                                          "INSERT INTO " + table + " VALUES (" + std::to_string(conn_) + ", " +
                                              std::to_string(seq) + ", '" + RowText(conn_, seq) + "')"));
    if (a.type == kAnswer && a.body.empty()) {
      committed.push_back(seq);
    } else if (a.type == kErrorAnswer && LockedOut(ErrorText(a))) {
      ++r_.tolerated;
    } else {
      Fault("INSERT into " + table + " answered with " + Join(DescribeAnswer(SqlRequest("", "", ""), a)));
    }
  }

  void Save(xTConnection& c, const std::string& type) {
    const std::string table = "sv" + std::to_string(conn_);
    const int rows = static_cast<int>(r_.committed_d.size());
    if (rows == 0) return;  // a query without rows saves nothing and is an error
    const sTAnswer a = Send(c, SaveRequest(db_, user_,
                                           "SELECT conn, seq, txt FROM soak_d WHERE conn = " + std::to_string(conn_),
                                           table, type));
    if (a.type == kAnswer && a.body.empty()) {
      r_.saved_rows = rows;
      r_.saved_type = type;
    } else if (a.type == kErrorAnswer && LockedOut(ErrorText(a))) {
      ++r_.tolerated;
      r_.saved_rows = -2;  // the old table may be gone
    } else {
      Fault("save answered with " + Join(DescribeAnswer(SqlRequest("", "", ""), a)));
    }
  }

  void Fault(const std::string& what) { r_.faults.push_back("connection " + std::to_string(conn_) + ": " + what); }

  const xTServerProcess& server_;
  std::string db_;
  int conn_;
  std::string user_;
  Clock::time_point deadline_;
  std::uint32_t gen_value_ = 0;
  sTHonest r_;
};

struct sTBadFrame {
  const char* name;
  std::vector<char> bytes;
  const char* text;
};

std::vector<sTBadFrame> BadFrames(const std::string& db) {
  const std::vector<char> good = Frame(NextValueRequest(db, "bad", "bad_gen"));
  std::vector<sTBadFrame> frames;
  auto changed = [&](const char* name, int at, const char* bytes, std::size_t n, const char* text) {
    std::vector<char> f = good;
    std::copy(bytes, bytes + n, f.begin() + at);
    frames.push_back({name, f, text});
  };
  changed("magic", 0, "tarnval2", 8, "no message magic");
  changed("version", 8, "1002", 4, "message version mismatch");
  changed("type 0", 20, "\0", 1, "invalid message type");
  changed("type 8", 20, "\x08", 1, "invalid message type");
  // 62914561 bytes announced: refused before any body is sent.
  std::vector<char> big;
  AppendFrameHeader(big, kExecSql, kMaxBodySize + 1);
  frames.push_back({"too big", big, "message data too big"});
  std::vector<char> huge;
  AppendFrameHeader(huge, kExecSql, 0xFFFFFFFFu);
  frames.push_back({"size 2^32-1", huge, "message data too big"});
  std::vector<char> longer = good;
  longer.insert(longer.end(), {'\x16', 0, 0, 0, 0});
  frames.push_back({"more than announced", longer, "wrong data size in message header"});
  return frames;
}

class ServerSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<xTServerProcess>();
    ASSERT_NO_THROW(server_->Start());
    db_ = server_->DataFolder();
  }
  void TearDown() override {
    if (HasFailure() && server_) std::cerr << "server log:\n" << server_->LogText().substr(0, 20000) << "\n";
  }

  std::unique_ptr<xTServerProcess> server_;
  std::string db_;
};

TEST_F(ServerSoak, MixedAndHostileConnectionsLoseNothing) {
  const int connections = EnvNumber("TARN_SOAK_CONNECTIONS", Sanitized() ? 16 : 64);
  const int seconds = EnvNumber("TARN_SOAK_SECONDS", Sanitized() ? 3 : 4);
  {
    xTConnection setup(server_->Endpoint());
    for (const char* sql : {"CREATE TABLE soak_d (conn INTEGER, seq INTEGER, txt CHAR(24))",
                            "CREATE TABLE \"soak_p.db\" (conn INTEGER, seq INTEGER, txt CHAR(24))"}) {
      const sTAnswer a = setup.Exchange(SqlRequest(db_, "setup", sql));
      ASSERT_EQ(a.type, kAnswer) << sql << ": " << ErrorText(a);
    }
    const sTRequest hold = LockRequest(db_, "holder", "shared", 1);
    ASSERT_EQ(DescribeAnswer(hold, setup.Exchange(hold)), std::vector<std::string>{"locked: true"});
  }
  // A request's figure is raised just after its answer goes out, so the
  // setup's last one may not be counted yet: read until two reads agree.
  std::map<std::string, long> before, earlier;
  ASSERT_NO_THROW(before = server_->Figures());
  for (int i = 0; i < 50 && (i == 0 || before["requests"] != earlier["requests"] ||
                             before["errors"] != earlier["errors"]); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    earlier = before;
    ASSERT_NO_THROW(before = server_->Figures());
  }
  const long drops_before = ListenDrops();

  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
  std::vector<sTHonest> honest(static_cast<std::size_t>(connections));
  std::vector<std::string> faults;
  std::mutex faults_lock;
  auto fault = [&](const std::string& f) {
    std::lock_guard<std::mutex> g(faults_lock);
    faults.push_back(f);
  };
  std::atomic<int> silent_requests{0}, cut_frames{0}, bad_frames{0}, abandoned{0};
  const std::vector<sTBadFrame> bad = BadFrames(db_);
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    const int role = c % 16;
    threads.emplace_back([&, c, role] {
      std::mt19937 rng(static_cast<unsigned>(c) + 1u);
      if (role == 13) {
        // Frames cut short at a random byte, then an orderly close or a reset.
        const std::vector<char> frame =
            Frame(SqlRequest(db_, "cut", "INSERT INTO soak_d VALUES (-1, -1, 'never whole')"));
        std::vector<char> announced;
        AppendFrameHeader(announced, kExecSql, 4u << 20);
        announced.resize(announced.size() + 1000, '\x16');
        const std::vector<char> whole = Frame(NextValueRequest(db_, "gone", "gone_gen"));
        while (Clock::now() < deadline) {
          xTRawConnection r(server_->Port());
          if (rng() % 4 == 0) {
            // A whole request, then gone before its answer: it still runs.
            if (r.Send(whole)) ++abandoned;
            r.Close();
            continue;
          }
          const std::vector<char>& f = rng() % 4 == 0 ? announced : frame;
          const std::size_t cut = 1 + rng() % (f.size() - 1);
          r.Send(f.data(), cut);
          if (rng() % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
          if (rng() % 2 == 0) r.Reset(); else r.Close();
          ++cut_frames;
        }
      } else if (role == 14) {
        for (std::size_t k = static_cast<std::size_t>(c); Clock::now() < deadline; ++k) {
          const sTBadFrame& b = bad[k % bad.size()];
          xTRawConnection r(server_->Port());
          sTAnswer a;
          if (!r.Send(b.bytes) || !r.ReceiveFrame(a, 20000)) {
            fault(std::string("bad frame '") + b.name + "' got no answer");
            continue;
          }
          ++bad_frames;
          const std::string text = a.type == kErrorAnswer ? ErrorText(a) : "(not an error answer)";
          if (text.find(b.text) == std::string::npos) fault(std::string("bad frame '") + b.name + "' got " + text);
          if (!r.ClosedByPeer(20000)) fault(std::string("bad frame '") + b.name + "': connection left open");
        }
      } else if (role == 15) {
        // Says nothing until the end; the connection must still serve then.
        xTRawConnection r(server_->Port());
        while (Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sTAnswer a;
        const sTRequest req = NextValueRequest(db_, "silent", "silent_gen");
        ++silent_requests;
        if (!r.Send(Frame(req)) || !r.ReceiveFrame(a, 30000)) {
          fault("silent connection " + std::to_string(c) + " got no answer at the end");
        } else if (DescribeAnswer(req, a) != std::vector<std::string>{"unknown: true"}) {
          fault("silent connection " + std::to_string(c) + " got " + Join(DescribeAnswer(req, a)));
        }
      } else {
        honest[static_cast<std::size_t>(c)] = xTHonestClient(*server_, db_, c, deadline).Run();
      }
    });
  }
  for (auto& t : threads) t.join();

  long requests = silent_requests.load() + abandoned.load(), errors = 0, tolerated = 0, inserted = 0;
  std::vector<std::string> rows_d, rows_p;
  for (int c = 0; c < connections; ++c) {
    const sTHonest& h = honest[static_cast<std::size_t>(c)];
    requests += h.requests;
    errors += h.error_answers;
    tolerated += h.tolerated;
    inserted += static_cast<long>(h.committed_d.size() + h.committed_p.size());
    for (const auto& f : h.faults) faults.push_back(f);
    for (int s : h.committed_d) rows_d.push_back(Row(c, s));
    for (int s : h.committed_p) rows_p.push_back(Row(c, s));
  }
  for (std::size_t i = 0; i < faults.size() && i < 30; ++i) ADD_FAILURE() << faults[i];
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults";
  EXPECT_GT(inserted, connections) << "too few INSERTs ran to mean anything";
  EXPECT_GT(cut_frames.load(), 0);
  EXPECT_GT(bad_frames.load(), 0);
  std::cout << "soak: " << connections << " connections for " << seconds << " s: " << requests << " requests, "
            << inserted << " rows, " << cut_frames << " cut frames, " << abandoned << " abandoned, " << bad_frames << " bad frames, " << tolerated
            << " refused as locked\n";

  // The server goes on answering after all of it.
  {
    xTConnection after(server_->Endpoint());
    const sTRequest r = NextValueRequest(db_, "after", "g0");
    EXPECT_EQ(DescribeAnswer(r, after.Exchange(r)).size(), 2u) << "generator g0 forgotten";
    ++requests;
  }

  // Requests count once each when answered, error answers once more as
  // errors; cut and bad frames reach no executor. The figures are raised
  // just after the answer goes out, so they are read until they settle.
  // An abandoned request on a connection that a full listen queue dropped
  // never arrived; only those may be missing.
  const long drops_after = ListenDrops();
  const long may_miss =
      drops_before < 0 || drops_after < 0 ? 0 : std::min<long>(abandoned.load(), drops_after - drops_before);
  std::map<std::string, long> after;
  const Clock::time_point settle = Clock::now() + std::chrono::seconds(20);
  long reads = 0;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_NO_THROW(after = server_->Figures());
    ++reads;
  } while (Clock::now() < settle &&
           (after["requests"] < before["requests"] + requests || after["connections"] != 0));
  const long counted = after["requests"] - before["requests"];
  if (counted != requests) {
    EXPECT_LE(counted, requests);
    EXPECT_GE(counted, requests - may_miss) << may_miss << " connections dropped by full listen queues meanwhile";
  }
  EXPECT_EQ(after["errors"] - before["errors"], errors);
  EXPECT_EQ(after["connections"], 0) << "connections still counted after every client left";
  EXPECT_EQ(after["web"] - before["web"], reads);
  EXPECT_EQ(after["databases"], 1);

  EXPECT_EQ(server_->Stop(), 0) << server_->Output();

  // Every INSERT answered as done is in its table, once, with its content.
  std::sort(rows_d.begin(), rows_d.end());
  std::sort(rows_p.begin(), rows_p.end());
  for (const auto& [table, expected] : {std::pair{std::string("soak_d"), &rows_d},
                                        std::pair{std::string("\"soak_p.db\""), &rows_p}}) {
    sTReadResult got = EngineRows(db_, "SELECT conn, seq, txt FROM " + table);
    ASSERT_TRUE(got.ok) << table << ": " << got.error;
    std::sort(got.rows.begin(), got.rows.end());
    EXPECT_EQ(got.rows.size(), expected->size()) << table;
    EXPECT_TRUE(got.rows == *expected) << table << " differs from the INSERTs answered as done";
  }
  // A connection's last save holds exactly its rows of that moment.
  for (int c = 0; c < connections; ++c) {
    const sTHonest& h = honest[static_cast<std::size_t>(c)];
    if (h.saved_rows < 0) continue;
    const std::string table = "sv" + std::to_string(c) + (h.saved_type == "PARADOX" ? ".db" : ".dbf");
    const sTReadResult got = EngineRows(db_, "SELECT conn, seq, txt FROM \"" + table + "\"");
    ASSERT_TRUE(got.ok) << table << ": " << got.error;
    std::vector<std::string> expected;
    for (int i = 0; i < h.saved_rows; ++i) expected.push_back(Row(c, h.committed_d[static_cast<std::size_t>(i)]));
    EXPECT_EQ(got.rows, expected) << table;
  }
}

}  // namespace
}  // namespace tarn::tool::testing
