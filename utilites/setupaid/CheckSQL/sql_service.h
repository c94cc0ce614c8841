// Is an SQL Server service installed? Kept apart from the ODBC code, whose
// headers bring Windows type names of their own.
#pragma once

#include <string>

namespace setupaid {

struct sTServiceFound {
  bool found = false;
  std::string instance;  // empty: the default instance
};

// "MSSQLServer" (in any case) first; else the first service whose name
// before its first '$' is "MSSQL", with the rest as the instance name. Each
// step lists the services anew. A manager that cannot be opened or listed
// finds nothing.
sTServiceFound FindSqlService();

}  // namespace setupaid
