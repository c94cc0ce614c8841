// Tables read back by the tests: through the engine in this process, and by
// the outside readers (python3-dbf and Perl's DBD::XBase for dBASE, pxlib
// for Paradox). Every reader gives one line per record, the fields separated
// by '|', texts without trailing blanks, whole numbers without decimals.
#pragma once

#include <string>
#include <vector>

namespace tarn::tool::testing {

struct sTReadResult {
  bool ok = false;
  std::string error;  // the reader's complaint when not ok
  std::vector<std::string> rows;
};

// Runs `sql` on the database folder through the engine library.
sTReadResult EngineRows(const std::string& folder, const std::string& sql);

// A table file read by one outside reader.
sTReadResult PythonDbfRows(const std::string& dbf_file);
sTReadResult PerlXBaseRows(const std::string& dbf_file);
sTReadResult PxlibRows(const std::string& db_file);

}  // namespace tarn::tool::testing
