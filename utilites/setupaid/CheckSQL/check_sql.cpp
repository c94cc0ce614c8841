// CheckSQL: is there an SQL Server on this machine that the product can use?
// The ODBC driver "SQL Server", an SQL Server service (NT family), a
// connection with the user's login, and four server settings.
#include <memory>
#include <string>
#include <vector>

#include "utilites/setupaid/CheckSQL/odbc.h"
#include "utilites/setupaid/CheckSQL/server_version.h"
#include "utilites/setupaid/CheckSQL/sql_service.h"
#include "utilites/setupaid/host.h"
#include "utilites/setupaid/setupaid.h"
#include "utilites/setupaid/terminal.h"
#include "utilites/setupaid/win_text.h"

namespace setupaid {

namespace {

// Compared exactly with each driver description the driver manager lists.
const char* const kDriver = "SQL Server";
// Compared as a whole with column 3 of the sp_server_info 18 row, so any difference, even in
// spacing, marks the sort order as wrong.
const char* const kSortOrder = "charset=cp1251 sort_order=dictionary_251 charset_num=5 sort_order_num=105";
const char* const kCaption = "Проверка SQL Server";
const char* const kClosing =
    "\nУстановка MSDE 2000 будет пропущена.\n"
    "Обратитесь за помощью к администратору или\n"
    "деинсталлируйте установленный ранее SQL Server/MSDE\n"
    "и повторите установку.";

bool HasDriver(const xTOdbcApi& api) {
  try {
    // An ODBC failure while listing counts the same as a missing driver.
    OdbcDriverList list(api);
    for (bool more = list.First(); more; more = list.Next())
      if (list.Description() == kDriver) return true;
  } catch (const odbc_ex&) {
  }
  return false;
}

std::string ConnectionString(const sTServiceFound& service, bool win9x) {
  std::string s = "DRIVER={SQL Server};SERVER=";
  if (!service.instance.empty()) {
    // Sixteen bytes hold a computer name of up to 15 characters plus its NUL. When the name cannot
    // be read it is empty, and the server becomes "\instance".
    char computer[16] = {};
    std::uint32_t size = sizeof computer;
    if (!GetComputerNameA(computer, &size)) computer[0] = '\0';
    // For computer BOX and instance SHOP this gives "DRIVER={SQL
    // Server};SERVER=BOX\SHOP;Trusted_Connection=yes"; the default instance leaves SERVER= empty.
    s += std::string(computer) + "\\" + service.instance;
  }
  s += ";";
  // On Win9x the server's sa login is used; on the NT family, the user's Windows login.
  s += win9x ? "UID=sa" : "Trusted_Connection=yes";
  return s;
}

// ---- the settings ----------------------------------------------------------

struct sTSettings {
  // Isolation and version start bad, so a value that cannot be read counts against the server.
  bool isolation_good = false;
  bool version_good = false;
  // Case and sort start good because they are checked only for version 7.
  bool case_good = true;
  bool sort_good = true;
  sTServerVersion version;
  // 4 is SQL_IC_MIXED, which is what the message shows if the case cannot be read.
  SQLUSMALLINT identifier_case = 4;
  std::string sort_order;
  bool AllGood() const { return isolation_good && version_good && case_good && sort_good; }
};

bool VersionIsGood(const sTServerVersion& v) {
  // 7.00.842 and 8.00.760 pass, 8.00.194 fails, any 9.x passes, and 6.x or the unparsed 0 fails.
  return (v.major == 7 && v.build >= 842) || (v.major == 8 && v.build >= 760) || v.major > 8;
}

sTSettings ReadSettings(OdbcConnection& db) {
  sTSettings s;
  SQLUINTEGER isolation = 0;
  // The serializable bit must be set in the mask of isolation levels the driver supports.
  s.isolation_good = db.GetInfo32(SQL_TXN_ISOLATION_OPTION, isolation) && (isolation & SQL_TXN_SERIALIZABLE);
  std::string version_text;
  // Column 3 of the sp_server_info row for attribute 2 carries the version text that
  // ParseServerVersion reads.
  if (db.QueryValue("sp_server_info 2", 3, version_text)) {
    s.version = ParseServerVersion(version_text);
    s.version_good = VersionIsGood(s.version);
  }
  if (s.version.major == 7) {
    // Info 93: how the server treats the case of quoted identifiers.
    s.case_good = db.GetInfo16(SQL_QUOTED_IDENTIFIER_CASE, s.identifier_case) && s.identifier_case == SQL_IC_SENSITIVE;
    bool sorted = db.QueryValue("sp_server_info 18", 3, s.sort_order);
    if (!sorted) s.sort_order.clear();
    s.sort_good = sorted && s.sort_order == kSortOrder;
  }
  return s;
}

// The numbers are ODBC's SQL_IC_UPPER, SQL_IC_LOWER, SQL_IC_SENSITIVE and SQL_IC_MIXED.
const char* CaseWord(SQLUSMALLINT value) {
  switch (value) {
    case 1: return "UPPER";
    case 2: return "LOWER";
    case 3: return "SENSITIVE";
    case 4: return "MIXED";
    default: return "???";
  }
}

// The error box's text, in 1251; the server's texts are shown as it gave them.
std::string SettingsText(const sTSettings& s) {
  std::string text = Ansi("SQL Server обнаружен и соединение установлено,\n"
                          "но следующие параметры отличаются от необходимых для работы:\n");
  if (!s.version_good) text += Ansi(" - версия (") + s.version.text + ");\n";
  if (!s.sort_good) text += Ansi(" - порядок сортировки (") + s.sort_order + ");\n";
  // The "c" in "чувствительноcть" is a Latin letter, as the product shows it.
  if (!s.case_good) text += Ansi(" - чувствительноcть к регистру символов (") + CaseWord(s.identifier_case) + ");\n";
  if (!s.isolation_good) text += Ansi(" - изолированность транзакций (NOT SERIALIZABLE);\n");
  text += Ansi("Устанавливаемый продукт требует других настроек SQL Server.\n");
  return text + Ansi(kClosing);
}

std::string NotConnectedText(bool service_found) {
  std::string text = service_found ? "Драйвер и служба SQL Server обнаружены" : "Драйвер SQL Server обнаружен";
  text += ", но установить соединение не удалось.\nПроверка настроек SQL Server будет пропущена.\n";
  // The whole message is converted after concatenation, because both branches are written as plain
  // literals.
  return Ansi(text.c_str()) + Ansi(kClosing);
}

// Returns 0 when there is no driver manager, no driver or (NT family) no service; 3 when every
// setting is right; 2 after the error box for wrong settings; 1 after the warning box when no
// connection was made.
int Check(void* owner) {
  xTOdbcApi api;
  if (!api.Load() || !HasDriver(api)) return 0;
  bool win9x = IsWin9x();
  sTServiceFound service;
  if (!win9x) {
    service = FindSqlService();
    if (!service.found) return 0;
  }
  try {
    OdbcConnection db(api);
    if (db.Connect(owner, ConnectionString(service, win9x))) {
      sTSettings settings = ReadSettings(db);
      // The connection is closed before a message box, so it is not held while the user reads.
      db.Disconnect();
      if (settings.AllGood()) return 3;
      MessageBoxA(owner, SettingsText(settings).c_str(), Ansi(kCaption).c_str(), MB_ICONERROR);
      return 2;
    }
  } catch (const odbc_ex&) {
  }
  // An odbc_ex thrown while building the connection also ends here, as a failed connection.
  MessageBoxA(owner, NotConnectedText(service.found).c_str(), Ansi(kCaption).c_str(), MB_ICONWARNING);
  return 1;
}

}  // namespace

}  // namespace setupaid

// The exported entry point, with C linkage and no exception crossing it.
extern "C" int CheckSQL(HWND owner) {
  try {
    return setupaid::Check(owner);
  } catch (...) {
    // Nothing crosses into the script: memory exhaustion reads as "no
    // connection could be checked".
    return 0;
  }
}
