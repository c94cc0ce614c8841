// The SQL Server service scan over the service manager.
#include "utilites/setupaid/CheckSQL/sql_service.h"

#include <memory>
#include <vector>

#include "platform/scm/scm.h"
#include "utilites/setupaid/service_handle.h"
#include "utilites/setupaid/win_text.h"

namespace setupaid {

namespace {

// The names of all Win32 services in the order the manager gives them.
std::vector<std::string> ServiceNames() {
  std::vector<std::string> names;
  xTServiceHandle manager(OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_ENUMERATE_SERVICE));
  if (!manager) return names;
  DWORD needed = 0, count = 0, resume = 0;
  if (EnumServicesStatusA(manager.get(), SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &needed, &count, &resume))
    return names;  // no services at all
  if (GetLastError() != ERROR_MORE_DATA || needed == 0) return names;
  // Records must be aligned for their type.
  std::vector<ENUM_SERVICE_STATUSA> buffer(needed / sizeof(ENUM_SERVICE_STATUSA) + 1);
  DWORD size = static_cast<DWORD>(buffer.size() * sizeof(ENUM_SERVICE_STATUSA));
  resume = 0;
  count = 0;
  if (!EnumServicesStatusA(manager.get(), SERVICE_WIN32, SERVICE_STATE_ALL, buffer.data(), size, &needed, &count,
                           &resume) &&
      GetLastError() != ERROR_MORE_DATA)
    return names;
  for (DWORD i = 0; i < count && i < buffer.size(); ++i)
    if (buffer[i].lpServiceName) names.emplace_back(buffer[i].lpServiceName);
  return names;
}

}  // namespace

sTServiceFound FindSqlService() {
  sTServiceFound result;
  for (const std::string& name : ServiceNames())
    if (EqualNoCase(name, "MSSQLServer")) {
      result.found = true;
      return result;
    }
  for (const std::string& name : ServiceNames()) {
    size_t dollar = name.find('$');
    if (dollar != std::string::npos && EqualNoCase(name.substr(0, dollar), "MSSQL")) {
      result.found = true;
      result.instance = name.substr(dollar + 1);
      return result;
    }
  }
  return result;
}

}  // namespace setupaid
