// The dispatch as a table: request items in, answer items and database calls
// out, over a database of the tests; then the trace lines.
#include "server/dispatch/request_dispatch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kel/core/text/text.h"
#include "kel/core/text/text_utils.h"
#include "localization/test_files.h"
#include "server/config/errors.h"

namespace tarn {
namespace {

// Records every call; generator "known" stands at 41, record 7 of "orders"
// is held by "anna", the statement "fail" is an engine error.
class FakeDatabase : public xIDatabase {
 public:
  // Each method appends one line, and the tests compare the whole list, so the order and the
  // number of database calls are checked, including none.
  std::vector<std::string> calls;

  kel::xTChrono LastUse() override { return kel::xTChrono(); }
  bool IsBusy() override { return false; }
  std::int64_t IdleMilliseconds() override { return 0; }
  void Interrupt() override {}
  // The call is recorded before the failure, so a failing statement still appears in calls.
  void Exec(const sTRequestContext& c, const std::string& sql) override {
    calls.push_back("Exec " + c.user + " " + sql);
    if (sql == "fail") throw db_error("engine says no");
  }
  void NextValue(const sTRequestContext&, const std::string& name, bool& unknown, std::uint32_t& value) override {
    // Shows whether the dispatch preset unknown = true and value = 0; only "known" changes them,
    // to false and 42.
    calls.push_back("NextValue " + name + (unknown && value == 0 ? " (true, 0)" : " (not preset)"));
    if (name == "known") {
      unknown = false;
      value = 42;
    }
  }
  // Returns 13 for any generator; the pairs are recorded as table.field in the order received.
  std::uint32_t NextValueFromMax(const sTRequestContext&, const std::string& name, const Pairs& pairs) override {
    std::string call = "NextValueFromMax " + name;
    for (const auto& [table, field] : pairs) call += " " + table + "." + field;
    calls.push_back(call);
    return 13;
  }
  void SaveQuery(const sTRequestContext&, const std::string& sql, const std::string& table,
                 const std::string& type) override {
    calls.push_back("SaveQuery " + sql + " | " + table + " | " + type);
  }
  // Refuses only record 7 of "orders", naming "anna" as its owner; every other lock is granted.
  bool Lock(const sTRequestContext& c, const std::string& table, int record, std::string& owner) override {
    calls.push_back("Lock " + table + " " + std::to_string(record) + " for " + c.user);
    if (table == "orders" && record == 7) {
      owner = "anna";
      return false;
    }
    return true;
  }
  bool Unlock(const sTRequestContext&, const std::string& table, int record) override {
    calls.push_back("Unlock " + table + " " + std::to_string(record));
    // Record 7 of any table answers false.
    return record != 7;
  }
  void UnlockAll(const sTRequestContext&) override { calls.push_back("UnlockAll"); }
};

class Host : public xIRequestDispatchHost {
 public:
  xTLog& GetLog() override { return log_; }

 private:
  // The dispatch only stores its host, so this log is never written in these tests.
  xTLog log_{L"/nonexistent/dispatch.log", 0};
};

using Items = std::function<void(kel::xTOutSerialize&)>;

// A null Items yields the bytes of an empty serializer, which stands both for a request without
// items and for an answer without items.
std::vector<char> Encode(const Items& items) {
  kel::xTOutSerialize out;
  if (items) items(out);
  std::vector<char> bytes;
  out.GetSeriatedData(bytes);
  return bytes;
}

// TraceTexts expects these as the fields 5|2|boris|Data\Shop of each trace line.
const sTRequestContext kContext{"Data\\Shop", "boris", 5, 2};

TEST(RequestDispatch, RequestItemsToAnswerItems) {
  // Used both as a pair count far beyond the items that follow and as a record number above the
  // int range.
  const std::uint32_t huge = 0xFFFFFFFFu;
  const struct Case {
    const char* what;
    int type;
    Items request;
    Items answer;
    std::vector<std::string> calls;
    const char* error;  // what() of the exception, or null
  } cases[] = {
      {"3 statement", 3, [](auto& o) { o.add_string("DELETE FROM t"); }, nullptr, {"Exec boris DELETE FROM t"}, nullptr},
      {"3 items after the listed ones do not matter", 3,
       [](auto& o) { o.add_string("SELECT 1"); o.add_uint32(9); }, nullptr, {"Exec boris SELECT 1"}, nullptr},
      {"3 engine error passes on", 3, [](auto& o) { o.add_string("fail"); }, nullptr, {"Exec boris fail"},
       "engine says no"},
      {"3 without its statement", 3, nullptr, nullptr, {}, "Bad extract positioner"},
      {"4 unknown generator", 4, [](auto& o) { o.add_string("fresh"); }, [](auto& o) { o.add_bool(true); },
       {"NextValue fresh (true, 0)"}, nullptr},
      {"4 known generator", 4, [](auto& o) { o.add_string("known"); },
       [](auto& o) { o.add_bool(false); o.add_uint32(42); }, {"NextValue known (true, 0)"}, nullptr},
      {"4 name of the wrong type", 4, [](auto& o) { o.add_uint32(1); }, nullptr, {},
       "Extracted data type mismatch"},
      {"5 no pairs", 5, [](auto& o) { o.add_string("g"); o.add_uint32(0); }, [](auto& o) { o.add_uint32(13); },
       {"NextValueFromMax g"}, nullptr},
      {"5 two pairs in order", 5,
       [](auto& o) {
         // Items in wire order: generator name, pair count, then table and field for each pair.
         o.add_string("g");
         o.add_uint32(2);
         o.add_string("a"); o.add_string("x");
         o.add_string("b"); o.add_string("y");
       },
       [](auto& o) { o.add_uint32(13); }, {"NextValueFromMax g a.x b.y"}, nullptr},
      {"5 a count far beyond the items", 5,
       [huge](auto& o) { o.add_string("g"); o.add_uint32(huge); o.add_string("a"); o.add_string("x"); }, nullptr,
       {}, "Bad extract positioner"},
      {"6 save", 6, [](auto& o) { o.add_string("SELECT *"); o.add_string("copy"); o.add_string("PARADOX"); },
       nullptr, {"SaveQuery SELECT * | copy | PARADOX"}, nullptr},
      {"6 with two strings only", 6, [](auto& o) { o.add_string("SELECT *"); o.add_string("copy"); }, nullptr, {},
       "Bad extract positioner"},
      {"7 lock granted", 7, [](auto& o) { o.add_int32(0); o.add_string("orders"); o.add_uint32(8); },
       [](auto& o) { o.add_bool(true); }, {"Lock orders 8 for boris"}, nullptr},
      {"7 lock held by another", 7, [](auto& o) { o.add_int32(0); o.add_string("orders"); o.add_uint32(7); },
       [](auto& o) { o.add_bool(false); o.add_string("anna"); }, {"Lock orders 7 for boris"}, nullptr},
      {"7 record number above the int range", 7,
       [huge](auto& o) { o.add_int32(0); o.add_string("t"); o.add_uint32(huge); },
       [](auto& o) { o.add_bool(true); }, {"Lock t -1 for boris"}, nullptr},
      {"7 unlock", 7, [](auto& o) { o.add_int32(1); o.add_string("orders"); o.add_uint32(8); },
       [](auto& o) { o.add_bool(true); }, {"Unlock orders 8"}, nullptr},
      {"7 unlock refused", 7, [](auto& o) { o.add_int32(1); o.add_string("orders"); o.add_uint32(7); },
       [](auto& o) { o.add_bool(false); }, {"Unlock orders 7"}, nullptr},
      {"7 unlock all", 7, [](auto& o) { o.add_int32(-1); }, nullptr, {"UnlockAll"}, nullptr},
      {"7 operation 2", 7, [](auto& o) { o.add_int32(2); o.add_string("t"); o.add_uint32(1); }, nullptr, {},
       "db_unsup_req"},
      {"7 operation as uint32", 7, [](auto& o) { o.add_uint32(0); }, nullptr, {}, "Extracted data type mismatch"},
      {"type 1", 1, [](auto& o) { o.add_string("x"); }, nullptr, {}, "db_unsup_req"},
      {"type 2", 2, nullptr, nullptr, {}, "db_unsup_req"},
  };
  Host host;
  // A null trace stream turns tracing off, so this test runs no trace branch.
  std::unique_ptr<xIRequestDispatch> dispatch(xIRequestDispatch::Factory(&host, nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDatabase db;
    // Each case has a fresh database, while the one dispatch serves all cases, so no case sees
    // another's calls.
    const std::vector<char> request = Encode(c.request);
    kel::xTInSerialize in(request);
    kel::xTOutSerialize out;
    try {
      dispatch->Dispatch(db, kContext, c.type, in, out);
      EXPECT_EQ(c.error, nullptr);
    } catch (const std::exception& e) {
      // An exception where none is expected is compared with "(no error)" and so fails.
      EXPECT_STREQ(e.what(), c.error == nullptr ? "(no error)" : c.error);
      // Only db_unsup_req is checked for its type as well; the other errors are compared by what()
      // alone.
      if (std::string(e.what()) == "db_unsup_req") {
        EXPECT_NE(dynamic_cast<const srv_error*>(&e), nullptr);
      }
    }
    // Checked even on failure: an item error before the database call must leave the list empty.
    EXPECT_EQ(db.calls, c.calls);
    // The answer is compared only on success; on failure out is not looked at.
    if (c.error == nullptr) {
      std::vector<char> answer;
      out.GetSeriatedData(answer);
      EXPECT_EQ(answer, Encode(c.answer));
    }
  }
}

// The first line is taken as a header and skipped. Each further line loses a trailing CR and is
// split at TABs into seven fields; fields 2 to 5 must match kContext, and field 6, the text, is
// returned.
std::vector<std::string> TraceTexts(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> texts;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields;
    std::stringstream split(line);
    std::string f;
    while (std::getline(split, f, '\t')) fields.push_back(f);
    EXPECT_EQ(fields.size(), 7u) << line;
    // Skipped so that a short line cannot index past its fields; the EXPECT above has already
    // failed it.
    if (fields.size() < 7) continue;
    EXPECT_EQ(fields[2] + "|" + fields[3] + "|" + fields[4] + "|" + fields[5], "5|2|boris|Data\\Shop");
    texts.push_back(fields[6]);
  }
  return texts;
}

std::string Text(const char* key, const kel::xTMsgParams& params = {}) {
  // Builds the expected text from the same localized key and parameters as the dispatch, made
  // narrow to match the file.
  return kel::ToNarrow(kel::ReplaceParams(LocalizedText(key), params));
}

TEST(RequestDispatch, TraceLines) {
  vox_test::TempFolder dir;
  const std::string file = dir.path() + "/trace.log";
  std::unique_ptr<kel::xILogFileStream> trace(NewTraceStream(kel::ToWide(file)));
  Host host;
  std::unique_ptr<xIRequestDispatch> dispatch(xIRequestDispatch::Factory(&host, trace.get()));
  FakeDatabase db;
  // Failures are swallowed because the last request fails on purpose and only its trace line is
  // checked.
  const auto run = [&](int type, const Items& items) {
    const std::vector<char> request = Encode(items);
    kel::xTInSerialize in(request);
    kel::xTOutSerialize out;
    try {
      dispatch->Dispatch(db, kContext, type, in, out);
    } catch (const std::exception&) {
    }
  };
  // CR, LF and TAB each become one space in the trace, giving the three spaces before WHERE.
  run(3, [](auto& o) { o.add_string("UPDATE t SET a=1\r\n\tWHERE b=2"); });
  run(4, [](auto& o) { o.add_string("fresh"); });
  run(4, [](auto& o) { o.add_string("known"); });
  run(5, [](auto& o) { o.add_string("g"); o.add_uint32(0); });
  run(6, [](auto& o) { o.add_string("Q"); o.add_string("T"); o.add_string("DBASE"); });
  // Record 7 gives lock_fail naming anna, record 8 lock_ok; unlocking 7 gives not_locked, and 8
  // gives unlock_ok.
  run(7, [](auto& o) { o.add_int32(0); o.add_string("orders"); o.add_uint32(7); });
  run(7, [](auto& o) { o.add_int32(0); o.add_string("orders"); o.add_uint32(8); });
  run(7, [](auto& o) { o.add_int32(1); o.add_string("orders"); o.add_uint32(7); });
  run(7, [](auto& o) { o.add_int32(1); o.add_string("orders"); o.add_uint32(8); });
  run(7, [](auto& o) { o.add_int32(-1); });
  // No table follows, yet the trace shows db_unsup_req, because the operation check comes before
  // any further read.
  run(7, [](auto& o) { o.add_int32(2); });
  // The trace stream is destroyed before its file is read back.
  trace.reset();
  const kel::xTMsgParam known(L"NAME", std::string("known"));
  const kel::xTMsgParam orders(L"TABLE", std::string("orders"));
  const std::vector<std::string> expected = {
      "UPDATE t SET a=1   WHERE b=2",  // a client's line breaks cannot make lines
      Text("get_auto_inc", {kel::MsgParam(L"NAME", std::string("fresh"))}),
      Text("not_calc_auto_inc", {kel::MsgParam(L"NAME", std::string("fresh"))}),
      Text("get_auto_inc", {known}),
      Text("return_auto_inc", {known, kel::MsgParam(L"ID", 42u)}),
      Text("calc_auto_inc", {kel::MsgParam(L"NAME", std::string("g"))}),
      Text("return_auto_inc", {kel::MsgParam(L"NAME", std::string("g")), kel::MsgParam(L"ID", 13u)}),
      Text("save_result", {kel::MsgParam(L"QUERY", std::string("Q")), kel::MsgParam(L"TABLE", std::string("T")),
                           kel::MsgParam(L"TYPE", std::string("DBASE"))}),
      Text("lock_record", {orders, kel::MsgParam(L"ID", 7u)}),
      Text("lock_fail", {kel::MsgParam(L"USER", std::string("anna"))}),
      Text("lock_record", {orders, kel::MsgParam(L"ID", 8u)}),
      Text("lock_ok"),
      Text("unlock_record", {orders, kel::MsgParam(L"ID", 7u)}),
      Text("not_locked"),
      Text("unlock_record", {orders, kel::MsgParam(L"ID", 8u)}),
      Text("unlock_ok"),
      Text("unlock_all"),
      Text("trace_err", {kel::MsgParam(L"ERR", std::string("db_unsup_req"))}),
  };
  EXPECT_EQ(TraceTexts(file), expected);
}

}  // namespace
}  // namespace tarn
