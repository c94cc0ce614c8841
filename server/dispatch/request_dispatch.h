// The request dispatch: runs one request against one open database by the
// message type of its frame. It reads the request's own items (after the
// folder and the user name, which the executor has read), calls the
// database, writes the answer items, and writes trace lines when tracing is
// on. It knows nothing of sockets or frames.
//
//   type 3  string statement                       -> no items
//   type 4  string generator                       -> bool unknown [, uint32 value]
//   type 5  string generator, uint32 n, n x (string table, string field)
//                                                  -> uint32 value
//   type 6  string query, string table, string type -> no items
//   type 7  int32 operation: 0 lock, 1 unlock (string table, uint32 record),
//           -1 unlock all                          -> 0: bool locked [, string owner];
//                                                     1: bool unlocked; -1: none
//
// Ownership: each executor makes one dispatch (Factory) and owns it; the
// host and the trace stream are not owned and must outlive it.
// Threads: a dispatch belongs to one executor thread.
// Errors: every failure is an exception, traced ("trace_err") when tracing
// is on and passed on unchanged: tarn::db_error from the database,
// kel::serialize_error for a missing or mistyped item (nothing is asked of
// the database then), tarn::srv_error "db_unsup_req" for a type other than 3
// to 7 or a lock operation other than 0, 1 and -1.
#pragma once

#include <string>

#include "kel/core/log/log_stream.h"
#include "kel/serialize/serialize.h"
#include "server/config/log.h"
#include "server/db/database.h"

namespace tarn {

// What the dispatch uses of its executor.
class xIRequestDispatchHost {
 public:
  virtual xTLog& GetLog() = 0;

 protected:
  ~xIRequestDispatchHost() = default;
};

class xIRequestDispatch {
 public:
  // Looks the trace texts up once, now. `trace` may be null (tracing off).
  static xIRequestDispatch* Factory(xIRequestDispatchHost* host, kel::xILogFileStream* trace);

  virtual ~xIRequestDispatch() = default;
  // `in` is positioned at the first request item; `out` is empty and holds
  // the answer items afterwards.
  virtual void Dispatch(xIDatabase& database, const sTRequestContext& context, int type,
                        const kel::xTInSerialize& in, kel::xTOutSerialize& out) = 0;
};

class xTRequestDispatch final : public xIRequestDispatch {
 public:
  xTRequestDispatch(xIRequestDispatchHost* host, kel::xILogFileStream* trace);
  xTRequestDispatch(const xTRequestDispatch&) = delete;
  xTRequestDispatch& operator=(const xTRequestDispatch&) = delete;

  void Dispatch(xIDatabase& database, const sTRequestContext& context, int type, const kel::xTInSerialize& in,
                kel::xTOutSerialize& out) override;

 private:
  void Run(xIDatabase& database, const sTRequestContext& context, int type, const kel::xTInSerialize& in,
           kel::xTOutSerialize& out);
  void ExecSql(xIDatabase& db, const sTRequestContext& c, const kel::xTInSerialize& in);
  void NextGenValue(xIDatabase& db, const sTRequestContext& c, const kel::xTInSerialize& in,
                    kel::xTOutSerialize& out);
  void InitGenValue(xIDatabase& db, const sTRequestContext& c, const kel::xTInSerialize& in,
                    kel::xTOutSerialize& out);
  void SaveResult(xIDatabase& db, const sTRequestContext& c, const kel::xTInSerialize& in);
  void RecordLock(xIDatabase& db, const sTRequestContext& c, const kel::xTInSerialize& in,
                  kel::xTOutSerialize& out);
  void Trace(const sTRequestContext& c, const std::wstring& text);

  [[maybe_unused]] xIRequestDispatchHost* host_;  // kept for the host's services; nothing asks it yet
  kel::xILogFileStream* trace_;
  std::wstring trace_err_, unknown_err_, get_auto_inc_, not_calc_auto_inc_, return_auto_inc_, calc_auto_inc_,
      save_result_, lock_record_, lock_ok_, lock_fail_, unlock_record_, unlock_ok_, not_locked_, unlock_all_;
};

}  // namespace tarn
