// Request kinds 3 to 7: read the items, trace, call the database, answer.
#include "server/dispatch/request_dispatch.h"

#include <exception>
#include <stdexcept>

#include "kel/core/text/text.h"
#include "kel/core/text/text_utils.h"
#include "server/config/errors.h"
#include "server/dispatch/message_type.h"

namespace tarn {
namespace {

// Throws a srv_error whose what() is the key "db_unsup_req". Run calls it for a type outside 3 to
// 7, and RecordLock for an operation other than -1, 0 and 1.
[[noreturn]] void Unsupported() { throw srv_error(std::runtime_error("db_unsup_req")); }

// The extraction throws on a missing or mistyped item, as the header states, so the empty default
// never stands in for an absent item.
std::string ReadString(const kel::xTInSerialize& in) {
  std::string s;
  in >> s;
  return s;
}

// The item must have been written as uint32: an int32 or a string in its place is a type mismatch,
// not a conversion.
std::uint32_t ReadUint32(const kel::xTInSerialize& in) {
  std::uint32_t v = 0;
  in >> v;
  return v;
}

// Only the lock operation is signed, because -1 means unlock all.
std::int32_t ReadInt32(const kel::xTInSerialize& in) {
  std::int32_t v = 0;
  in >> v;
  return v;
}

}  // namespace

// The caller owns the new object and deletes it through the virtual destructor.
xIRequestDispatch* xIRequestDispatch::Factory(xIRequestDispatchHost* host, kel::xILogFileStream* trace) {
  return new xTRequestDispatch(host, trace);
}

// Every trace text is looked up once here; a request only fills its %NAME%-style parameters in.
xTRequestDispatch::xTRequestDispatch(xIRequestDispatchHost* host, kel::xILogFileStream* trace)
    : host_(host),
      trace_(trace),
      trace_err_(LocalizedText("trace_err")),
      unknown_err_(LocalizedText("unknown_err")),
      get_auto_inc_(LocalizedText("get_auto_inc")),
      not_calc_auto_inc_(LocalizedText("not_calc_auto_inc")),
      return_auto_inc_(LocalizedText("return_auto_inc")),
      calc_auto_inc_(LocalizedText("calc_auto_inc")),
      save_result_(LocalizedText("save_result")),
      lock_record_(LocalizedText("lock_record")),
      lock_ok_(LocalizedText("lock_ok")),
      lock_fail_(LocalizedText("lock_fail")),
      unlock_record_(LocalizedText("unlock_record")),
      unlock_ok_(LocalizedText("unlock_ok")),
      not_locked_(LocalizedText("not_locked")),
      unlock_all_(LocalizedText("unlock_all")) {}

// Every exception leaves through this method, traced once as trace_err and rethrown by a bare
// throw, so the caller catches its original type. For a type-7 request with operation 2, the only
// trace line is this one.
void xTRequestDispatch::Dispatch(xIDatabase& database, const sTRequestContext& context, int type,
                                 const kel::xTInSerialize& in, kel::xTOutSerialize& out) {
  try {
    Run(database, context, type, in, out);
  } catch (const std::exception& e) {
    if (trace_ != nullptr) Trace(context, kel::ReplaceParam(trace_err_, kel::MsgParam(L"ERR", kel::ToWide(e.what()))));
    throw;
  } catch (...) {
    if (trace_ != nullptr) Trace(context, kel::ReplaceParam(trace_err_, kel::MsgParam(L"ERR", unknown_err_)));
    throw;
  }
}

// The handlers return void, so each case both runs its handler and leaves the switch; the default
// case never returns.
void xTRequestDispatch::Run(xIDatabase& database, const sTRequestContext& context, int type,
                            const kel::xTInSerialize& in, kel::xTOutSerialize& out) {
  switch (type) {
    case tarn::ExecSql: return ExecSql(database, context, in);
    case tarn::NextGenValue: return NextGenValue(database, context, in, out);
    case tarn::InitGenValue: return InitGenValue(database, context, in, out);
    case tarn::SaveResult: return SaveResult(database, context, in);
    case tarn::RecordLock: return RecordLock(database, context, in, out);
    default: Unsupported();
  }
}

// One line per call; the context supplies the client id, executor, user and database fields that
// precede the text.
void xTRequestDispatch::Trace(const sTRequestContext& c, const std::wstring& text) {
  WriteTraceLine(trace_, c.client_id, c.executor, c.user, c.database, text);
}

// The statement is traced before it runs, so a failing statement shows in the trace followed by
// its trace_err line.
void xTRequestDispatch::ExecSql(xIDatabase& db, const sTRequestContext& c, const kel::xTInSerialize& in) {
  const std::string sql = ReadString(in);
  if (trace_ != nullptr) Trace(c, kel::ToWide(sql));
  db.Exec(c, sql);
}

void xTRequestDispatch::NextGenValue(xIDatabase& db, const sTRequestContext& c, const kel::xTInSerialize& in,
                                     kel::xTOutSerialize& out) {
  const std::string name = ReadString(in);
  const kel::xTMsgParam name_param(L"NAME", name);
  if (trace_ != nullptr) Trace(c, kel::ReplaceParam(get_auto_inc_, name_param));
  // Preset to "unknown, 0": a database that leaves both untouched answers true with no value.
  bool unknown = true;
  std::uint32_t value = 0;
  db.NextValue(c, name, unknown, value);
  out.add_bool(unknown);
  // The value is written only when known, e.g. generator "known" of the test database answers
  // false then 42.
  if (!unknown) out.add_uint32(value);
  if (trace_ == nullptr) return;
  if (unknown) {
    Trace(c, kel::ReplaceParam(not_calc_auto_inc_, name_param));
  } else {
    Trace(c, kel::ReplaceParams(return_auto_inc_, {name_param, kel::MsgParam(L"ID", value)}));
  }
}

void xTRequestDispatch::InitGenValue(xIDatabase& db, const sTRequestContext& c, const kel::xTInSerialize& in,
                                     kel::xTOutSerialize& out) {
  const std::string name = ReadString(in);
  const std::uint32_t n = ReadUint32(in);
  // One pair at a time: a count beyond the items runs out of items, it never
  // sizes anything.
  xIDatabase::Pairs pairs;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::string table = ReadString(in);
    std::string field = ReadString(in);
    pairs.emplace_back(std::move(table), std::move(field));
  }
  const kel::xTMsgParam name_param(L"NAME", name);
  if (trace_ != nullptr) Trace(c, kel::ReplaceParam(calc_auto_inc_, name_param));
  // The database gets the pairs in the order read; with n = 0 it gets none and a value is still
  // answered.
  const std::uint32_t value = db.NextValueFromMax(c, name, pairs);
  out.add_uint32(value);
  if (trace_ != nullptr) Trace(c, kel::ReplaceParams(return_auto_inc_, {name_param, kel::MsgParam(L"ID", value)}));
}

void xTRequestDispatch::SaveResult(xIDatabase& db, const sTRequestContext& c, const kel::xTInSerialize& in) {
  // All three strings are read before the trace or the database call, so a request short of its
  // third string reaches neither.
  const std::string query = ReadString(in);
  const std::string table = ReadString(in);
  const std::string type = ReadString(in);
  if (trace_ != nullptr) {
    Trace(c, kel::ReplaceParams(save_result_, {kel::MsgParam(L"QUERY", query), kel::MsgParam(L"TABLE", table),
                                               kel::MsgParam(L"TYPE", type)}));
  }
  db.SaveQuery(c, query, table, type);
}

void xTRequestDispatch::RecordLock(xIDatabase& db, const sTRequestContext& c, const kel::xTInSerialize& in,
                                   kel::xTOutSerialize& out) {
  // An operation of -1 reads no further items and writes no answer.
  const std::int32_t operation = ReadInt32(in);
  if (operation == -1) {
    if (trace_ != nullptr) Trace(c, unlock_all_);
    db.UnlockAll(c);
    return;
  }
  // Checked before the table is read, so operation 2 fails as db_unsup_req even with no items
  // after it.
  if (operation != 0 && operation != 1) Unsupported();
  const std::string table = ReadString(in);
  const std::uint32_t record = ReadUint32(in);
  const kel::xTMsgParams params{kel::MsgParam(L"TABLE", table), kel::MsgParam(L"ID", record)};
  // The database keeps the client's unsigned record number as an int.
  const int record_key = static_cast<int>(record);
  // E.g. the client record 0xFFFFFFFF reaches Lock as -1 (see the test).
  if (operation == 0) {
    if (trace_ != nullptr) Trace(c, kel::ReplaceParams(lock_record_, params));
    std::string owner;
    const bool locked = db.Lock(c, table, record_key, owner);
    out.add_bool(locked);
    // The owner string follows false only, naming who holds the record.
    if (!locked) out.add_string(owner);
    if (trace_ != nullptr) Trace(c, locked ? lock_ok_ : kel::ReplaceParam(lock_fail_, kel::MsgParam(L"USER", owner)));
    return;
  }
  // Operation 1 answers one bool: false when the record was not locked.
  if (trace_ != nullptr) Trace(c, kel::ReplaceParams(unlock_record_, params));
  const bool unlocked = db.Unlock(c, table, record_key);
  out.add_bool(unlocked);
  if (trace_ != nullptr) Trace(c, unlocked ? unlock_ok_ : not_locked_);
}

}  // namespace tarn
