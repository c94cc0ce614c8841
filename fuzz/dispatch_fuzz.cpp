// A request's body as an executor takes it: decoded, the folder and the user
// read, the folder's map key and local path made, then the dispatch by the
// frame's type over a database that answers from what it is given. The
// input is the type byte followed by the body. Tracing is on, so that the
// trace lines are written from the client's texts too.
//
// What a request may end in is what the executor answers: an answer, or one
// of the errors it turns into an error answer. Anything else is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "kel/serialize/seriated_types.h"
#include "kel/serialize/serialize.h"
#include "server/config/errors.h"
#include "server/config/log.h"
#include "server/db/database.h"
#include "server/dispatch/request_dispatch.h"
#include "server/protocol/message.h"

namespace {

// Answers depend on the request, so that every branch of the dispatch runs.
class xTEchoDatabase final : public tarn::xIDatabase {
 public:
  kel::xTChrono LastUse() override { return kel::xTChrono(); }
  bool IsBusy() override { return false; }
  std::int64_t IdleMilliseconds() override { return 0; }
  void Interrupt() override {}
  void Exec(const tarn::sTRequestContext&, const std::string& sql) override {
    if (sql.size() % 3 == 0) throw tarn::db_error("statement refused: " + sql);
  }
  void NextValue(const tarn::sTRequestContext&, const std::string& name, bool& unknown,
                 std::uint32_t& value) override {
    unknown = name.size() % 2 == 1;
    if (!unknown) value = static_cast<std::uint32_t>(name.size());
  }
  std::uint32_t NextValueFromMax(const tarn::sTRequestContext&, const std::string& name,
                                 const Pairs& pairs) override {
    if (pairs.size() > 3) throw tarn::db_error("too many tables for " + name);
    return static_cast<std::uint32_t>(pairs.size());
  }
  void SaveQuery(const tarn::sTRequestContext&, const std::string&, const std::string& table,
                 const std::string& type) override {
    if (type != "DBASE" && type != "PARADOX") throw tarn::db_error("no table type " + type + " for " + table);
  }
  bool Lock(const tarn::sTRequestContext& context, const std::string&, int record, std::string& owner) override {
    if (record % 2 == 0) return true;
    owner = context.user;
    return false;
  }
  bool Unlock(const tarn::sTRequestContext&, const std::string& table, int record) override {
    return record % 2 == 0 && !table.empty();
  }
  void UnlockAll(const tarn::sTRequestContext&) override {}
};

class xTHost final : public tarn::xIRequestDispatchHost {
 public:
  tarn::xTLog& GetLog() override { return log_; }

 private:
  tarn::xTLog log_{L"/dev/null", 0};
};

xTHost* g_host = nullptr;
kel::xILogFileStream* g_trace = nullptr;
tarn::xIRequestDispatch* g_dispatch = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_host = new xTHost;
  g_trace = tarn::NewTraceStream(L"/dev/null");
  g_dispatch = tarn::xIRequestDispatch::Factory(g_host, g_trace);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int type = static_cast<signed char>(data[0]);
  const char* body = reinterpret_cast<const char*>(data) + 1;
  xTEchoDatabase database;
  try {
    kel::xTInSerialize in(body, body + (size - 1));
    kel::xTOutSerialize out;
    tarn::sTRequestContext context;
    in >> context.database >> context.user;
    context.client_id = 1;
    context.executor = 1;
    (void)tarn::FindDatabaseFolder(context.database);
    g_dispatch->Dispatch(database, context, type, in, out);
    std::unique_ptr<tarn::xIMessage> answer(tarn::xIMessage::Factory(tarn::Answer));
    answer->AppendData(out);
  } catch (const kel::serialize_error&) {
  } catch (const tarn::db_error&) {
  } catch (const tarn::srv_error& e) {
    if (std::string(e.what()) != "db_unsup_req") {
      std::fprintf(stderr, "unexpected server error: %s\n", e.what());
      std::abort();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unexpected failure: %s\n", e.what());
    std::abort();
  }
  return 0;
}
