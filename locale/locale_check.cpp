// locale_check: the check of the language packages that ship with the server.
//
//   locale_check <locale folder> [<server source folder>]
//
// Reads the packages with the localisation library's own readers and fails
// (exit code 1, one line per problem) when
//   - a language of lang.conf lacks a name in another language,
//   - a file that files.conf lists is missing, holds a line with a single
//     double quote (which the reader drops), or holds non-ASCII text
//     without a byte-order mark,
//   - a text has a character that Windows-1251 (log files) or OEM 866 (the
//     console) cannot show,
//   - the languages differ in their packages, keys or the %NAME% markers of
//     a key, or a text holds one marker twice (only the first is filled in),
//   - a key that the server looks up is missing or has other markers than
//     its callers fill in (the table below, and every LocalizedText("key")
//     found in the server's sources),
//   - "socksyserr" lacks the description of a code of the socket library's
//     or platform/winerr's error table (read from those tables).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kel/core/path/path.h"
#include "kel/core/text/text.h"
#include "localization/locale_conf.h"
#include "localization/text_package.h"
#include "platform/winerr/winerr.h"

#if TARN_HAVE_SOCKET_TABLE
#include "kel/kel_socket2/socket_error_table.h"
#endif

namespace {

// Every key that the server looks up, with the markers that its callers fill.
const std::map<std::string, std::set<std::string>>& ServerKeys() {
  static const std::map<std::string, std::set<std::string>> keys = {
      // program entry and command line
      {"product_name", {}}, {"copyright", {}}, {"build", {}}, {"host_info", {}}, {"language", {}},
      {"usage_text", {}}, {"nts_already_installed", {}}, {"nts_install_ok", {}},
      {"nts_install_error", {"ERR"}}, {"nts_not_installed", {}}, {"nts_uninstall_ok", {}},
      {"nts_uninstall_error", {"ERR"}}, {"nts_starting", {}}, {"nts_start_ok", {}},
      {"nts_start_error", {"ERR"}}, {"nts_start_not_compl", {"SEC"}}, {"nts_already_running", {}},
      {"nts_stopping", {}}, {"nts_stop_ok", {}}, {"nts_stop_error", {"ERR"}},
      {"nts_stop_not_compl", {"SEC"}}, {"nts_already_stopped", {}}, {"nts_reason_lost", {"FILE", "LOG"}},
      {"nts_reason_unlogged", {"FILE", "LOG"}},
      {"nts_attach_error", {"ERR"}}, {"nts_not_attached", {}}, {"app_err", {"ERR"}}, {"fatal_err", {}},
      {"prog_term", {}}, {"press_any_key", {}}, {"unknown_err", {}}, {"main_routine_err", {"ERR"}},
      {"main_routine_unkn_err", {}},
      // console statistics screen
      {"days", {}}, {"sys_time", {}}, {"srv_time", {}}, {"db_count", {}}, {"connect_count", {}},
      {"request_count", {}}, {"http_request_count", {}}, {"error_count", {}}, {"shutdn_wrn", {}},
      {"operation_ok", {}}, {"operation_fail", {}},
      // log and trace headers
      {"log_header", {}}, {"trace_hdr", {}},
      // server host
      {"mode_console", {}}, {"mode_service", {}}, {"init_sockets", {}}, {"sockets_not_init", {}},
      {"add_drive_mapping", {"DRIVE"}}, {"drive_skipped", {"MSG"}},
      {"drive_already_mapped", {"DRIVE", "LOC"}}, {"diff_drive_mapping", {"DRIVE", "CURLOC", "LOC"}},
      {"drive_mapping_ok", {"DRIVE", "LOC"}}, {"skip_drive_mapping", {"DRIVE", "LOC", "MSG"}},
      {"cant_add_drive_mapping", {"DRIVE", "LOC", "ERR"}}, {"start_http_server", {"PORT"}},
      {"http_server_started", {"PORT"}}, {"cant_start_http_server", {}}, {"start_db_server", {"PORT"}},
      {"db_server_started", {"PORT"}}, {"cant_start_db_server", {}}, {"http_server_abort", {}},
      {"db_server_abort", {}}, {"auto_restart", {}}, {"shutdown_db_server", {}}, {"db_server_stoped", {}},
      {"shutdown_http_server", {}}, {"http_server_stoped", {}},
      // service wrapper
      {"nts_display_name", {}}, {"nts_run_error", {"ERR"}}, {"nts_control_error", {"ERR"}},
      {"rst_save_fail", {"FILE"}},
      // client connections and the listener
      {"client_start", {"ID", "ADDR", "PORT"}}, {"client_shutdown", {"ID", "ADDR", "PORT"}},
      {"bad_client_msg", {"ID", "ERR"}}, {"client_err", {"ID", "ERR"}}, {"answer_timeout", {}},
      {"db_open", {"DB"}}, {"nfind_client", {"ID"}}, {"db_close_timeout", {"DB", "TIME"}},
      {"db_unkn_abort", {}},
      // executors
      {"exec_error", {"ERR"}}, {"exec_aborted", {"NUM", "ERR"}}, {"exec_removed", {"COUNT", "TOTAL"}},
      {"all_exec_removed", {"TOTAL"}}, {"exec_interrupted", {"TIME"}}, {"db_error", {"NUM", "ID", "ERR"}},
      {"serial_error", {"NUM", "ID", "ERR"}},
      // request trace
      {"trace_err", {"ERR"}}, {"get_auto_inc", {"NAME"}}, {"not_calc_auto_inc", {"NAME"}},
      {"return_auto_inc", {"NAME", "ID"}}, {"calc_auto_inc", {"NAME"}},
      {"save_result", {"QUERY", "TABLE", "TYPE"}}, {"lock_record", {"TABLE", "ID"}}, {"lock_ok", {}},
      {"lock_fail", {"USER"}}, {"not_locked", {}}, {"unlock_record", {"TABLE", "ID"}}, {"unlock_ok", {}},
      {"unlock_all", {}},
      // engine binding
      {"cant_find_idapi", {}}, {"cant_load_idapi", {}},
      // database folders
      {"db_folder_unresolved", {"DB"}}, {"db_folder_missing", {"DB"}}, {"db_folder_codepage", {"DB"}},
      {"db_folder_outside", {"DB"}}, {"db_folder_relative", {"DB"}}, {"db_folder_nul", {}},
      {"db_folder_failed", {"DB", "ERR"}}, {"db_folder_changed", {"DB"}}, {"db_folder_no_proc", {"DB"}},
      {"data_root", {"ROOT"}}, {"data_root_missing", {"ROOT"}}, {"no_data_roots", {}}, {"data_roots_all", {}},
      // status server
      {"unsup_http_req", {}}, {"http_socket_err", {"ERR"}}, {"http_disconn", {}}, {"http_resp_cut", {"SENT", "SIZE"}},
      {"http_unkn_abort", {}},
      {"http_file_nacc", {"FILE"}}, {"http_file_nfnd", {"FILE"}}, {"http_err_prefix", {}},
  };
  return keys;
}

// The codes that "socksyserr" must describe, read from the tables of the
// platform layers and of the socket library.
std::vector<long long> SystemErrorCodes() {
  std::vector<long long> codes;
  for (const auto& entry : winerr::ErrorTable()) codes.push_back(entry.first);
#if TARN_HAVE_SOCKET_TABLE
  for (const auto& entry : kel::SocketErrorTable()) codes.push_back(entry.first);
#endif
  return codes;
}

using Texts = std::map<std::string, std::wstring>;
using Packages = std::map<std::string, Texts>;  // by package name

std::string Narrow(const std::wstring& text) { return kel::Utf16ToUtf8(text); }

// The marker names of a text, and whether one of them stands twice.
std::multiset<std::string> Markers(const std::wstring& text) {
  static const std::regex marker("%([A-Z_]+)%");
  std::string narrow = Narrow(text);
  std::multiset<std::string> names;
  for (std::sregex_iterator it(narrow.begin(), narrow.end(), marker), end; it != end; ++it)
    names.insert((*it)[1].str());
  return names;
}

class Checker {
 public:
  explicit Checker(std::wstring folder) : folder_(std::move(folder)) {}

  void Fail(const std::string& problem) {
    std::cout << "locale_check: " << problem << "\n";
    ++failures_;
  }
  int failures() const { return failures_; }

  // Every package of files.conf as a language sees it when it is current.
  Packages Read(const std::string& language) {
    vox::xTPackageMap map;
    vox::load_files_conf(folder_, language, language, map);
    Packages packages;
    for (auto& [name, info] : map) {
      Texts& texts = packages[name];
      vox::xTTextFileReader reader(texts, true);
      for (const std::wstring& file : info->CurrentFiles()) {
        std::wstring path;
        std::string local;
        if (!kel::PathCombine(folder_, file, path) || !kel::PathToFileName(path, local) ||
            !std::filesystem::is_regular_file(local)) {
          Fail("package \"" + name + "\", language \"" + language + "\": file " + Narrow(file) + " is missing");
          continue;
        }
        CheckQuotes(local, name, language);
        reader.reset();
        vox::parse_text_file(path, reader);
      }
    }
    return packages;
  }

  // A line with a single double quote is dropped by the reader and ends the
  // text above it: almost always a typing error. A file with non-ASCII bytes
  // and no byte-order mark is read as Windows-1251, which garbles UTF-8.
  void CheckQuotes(const std::string& file, const std::string& package, const std::string& language) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    bool utf8_mark = false, non_ascii = false;
    for (int number = 1; std::getline(in, line); ++number) {
      if (number == 1 && line.size() >= 2 && (line.compare(0, 2, "\xFF\xFE") == 0 || line.compare(0, 2, "\xFE\xFF") == 0))
        return;  // UTF-16: not scanned byte by byte
      if (number == 1) utf8_mark = line.compare(0, 3, "\xEF\xBB\xBF") == 0;
      non_ascii |= std::any_of(line.begin() + (number == 1 && utf8_mark ? 3 : 0), line.end(),
                               [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
      std::string::size_type pos = line.find_first_not_of(" \t\xEF\xBB\xBF");
      if (pos == std::string::npos || line.compare(pos, 2, "//") == 0) continue;
      if (std::count(line.begin(), line.end(), '"') == 1)
        Fail("package \"" + package + "\", language \"" + language + "\": " + file + " line " +
             std::to_string(number) + " has a single double quote");
    }
    if (non_ascii && !utf8_mark)
      Fail("package \"" + package + "\", language \"" + language + "\": " + file +
           " holds non-ASCII text without a byte-order mark (it reads as Windows-1251)");
  }

  void CheckLanguages(const std::vector<vox::sTLanguage>& languages) {
    if (languages.empty()) Fail("lang.conf lists no language");
    for (const auto& language : languages)
      for (const auto& other : languages)
        if (!language.names.count(other.id))
          Fail("lang.conf: language \"" + language.id + "\" has no name in \"" + other.id + "\"");
  }

  void CheckSameKeys(const std::string& first, const Packages& a, const std::string& second, const Packages& b) {
    for (const auto& [name, texts] : a) {
      auto other = b.find(name);
      if (other == b.end()) {
        Fail("package \"" + name + "\" exists in \"" + first + "\" but not in \"" + second + "\"");
        continue;
      }
      for (const auto& [key, text] : texts) {
        auto match = other->second.find(key);
        if (match == other->second.end()) {
          Fail("\"" + name + "\" key \"" + key + "\" is in \"" + first + "\" but not in \"" + second + "\"");
        } else if (Markers(text) != Markers(match->second)) {
          Fail("\"" + name + "\" key \"" + key + "\": markers differ between \"" + first + "\" and \"" + second +
               "\"");
        }
      }
    }
  }

  void CheckTexts(const std::string& language, const Packages& packages) {
    for (const auto& [name, texts] : packages) {
      for (const auto& [key, text] : texts) {
        std::multiset<std::string> markers = Markers(text);
        for (const std::string& m : std::set<std::string>(markers.begin(), markers.end()))
          if (markers.count(m) > 1)
            Fail("\"" + name + "\" key \"" + key + "\" in \"" + language + "\": %" + m + "% stands twice");
        if (text.empty()) Fail("\"" + name + "\" key \"" + key + "\" in \"" + language + "\" is empty");
        CheckCodePages(language, name, key, text);
      }
    }
  }

  // Log files and status pages hold the texts in Windows-1251, the console
  // in OEM 866: a character that either lacks would show as a substitute.
  void CheckCodePages(const std::string& language, const std::string& package, const std::string& key,
                      const std::wstring& text) {
    const struct {
      unsigned format;
      const char* where;
    } pages[] = {{0x1000000, "Windows-1251 (log, status pages)"}, {0x1000001, "OEM 866 (console)"}};
    for (const auto& page : pages) {
      std::string narrow;
      std::wstring back;
      kel::WideToNarrow(text, narrow, kel::xTTextFormat(page.format));
      kel::NarrowToWide(narrow, back, kel::xTTextFormat(page.format));
      if (back != text)
        Fail("\"" + package + "\" key \"" + key + "\" in \"" + language + "\" has characters that " + page.where +
             " lacks");
    }
  }

  void CheckServerKeys(const std::string& language, const Packages& packages,
                       const std::map<std::string, std::set<std::string>>& used) {
    auto package = packages.find("tarnval2");
    if (package == packages.end()) {
      Fail("language \"" + language + "\" has no package \"tarnval2\"");
      return;
    }
    for (const auto& [key, expected] : ServerKeys()) {
      auto text = package->second.find(key);
      if (text == package->second.end()) {
        Fail("\"tarnval2\" key \"" + key + "\" is missing in \"" + language + "\"");
        continue;
      }
      std::multiset<std::string> markers = Markers(text->second);
      if (std::set<std::string>(markers.begin(), markers.end()) != expected)
        Fail("\"tarnval2\" key \"" + key + "\" in \"" + language + "\" does not hold exactly the markers " +
             Join(expected));
    }
    for (const auto& [key, where] : used)
      if (!package->second.count(key))
        Fail("\"tarnval2\" key \"" + key + "\", looked up in " + Join(where) + ", is missing in \"" + language +
             "\"");
  }

  void CheckSystemErrors(const std::string& language, const Packages& packages) {
    auto package = packages.find("socksyserr");
    if (package == packages.end()) {
      Fail("language \"" + language + "\" has no package \"socksyserr\"");
      return;
    }
    for (long long code : SystemErrorCodes()) {
      auto text = package->second.find(std::to_string(code));
      if (text == package->second.end())
        Fail("\"socksyserr\" has no description of code " + std::to_string(code) + " in \"" + language + "\"");
      else if (!Markers(text->second).empty())
        Fail("\"socksyserr\" code " + std::to_string(code) + " in \"" + language + "\" holds a marker");
    }
  }

  static std::string Join(const std::set<std::string>& items) {
    std::string out = "{";
    for (const std::string& item : items) out += (out.size() > 1 ? ", " : "") + item;
    return out + "}";
  }

 private:
  std::wstring folder_;
  int failures_ = 0;
};

// The keys of package "tarnval2" that the server's sources look up, with
// the files that look them up.
std::map<std::string, std::set<std::string>> KeysInSources(const std::string& folder) {
  std::map<std::string, std::set<std::string>> keys;
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return keys;
  // LocalizedText("key"), LocalizedTextNarrow("key"), LocalizedText("tarnval2", "key")
  static const std::regex call("LocalizedText(?:Narrow)?\\s*\\(\\s*\"([^\"]*)\"(?:\\s*,\\s*\"([^\"]*)\")?");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) {
    std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    std::string name = entry.path().filename().string();
    if (name.size() > 9 && name.compare(name.size() - 9, 9, "_test.cpp") == 0) continue;
    std::ifstream in(entry.path());
    std::stringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
      const auto& m = *it;
      if (m[2].matched) {
        if (m[1].str() == "tarnval2") keys[m[2].str()].insert(name);
      } else if (m[1].str() != "tarnval2" && m[1].str() != "socksyserr") {
        keys[m[1].str()].insert(name);
      }
    }
  }
  return keys;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: locale_check <locale folder> [<server source folder>]\n";
    return 2;
  }
  std::string folder_arg = argv[1];
  std::wstring folder = kel::Utf8ToUtf16(folder_arg);
  Checker checker(folder);

  std::vector<vox::sTLanguage> languages;
  vox::load_lang_conf(folder, languages);
  checker.CheckLanguages(languages);

  std::string current, fallback;
  vox::load_current_conf(folder, current, fallback);
  bool current_listed = false, default_listed = false;
  for (const auto& language : languages) {
    current_listed |= language.id == current;
    default_listed |= language.id == fallback;
  }
  if (!current_listed) checker.Fail("current.conf: current language \"" + current + "\" is not in lang.conf");
  if (!default_listed) checker.Fail("current.conf: default language \"" + fallback + "\" is not in lang.conf");

#if !TARN_HAVE_SOCKET_TABLE
  checker.Fail("the socket library's error table is not built in: \"socksyserr\" cannot be checked");
#endif
  auto used = KeysInSources(argc > 2 ? argv[2] : "");
  std::map<std::string, Packages> by_language;
  for (const auto& language : languages) {
    Packages packages = checker.Read(language.id);
    checker.CheckTexts(language.id, packages);
    checker.CheckServerKeys(language.id, packages, used);
    checker.CheckSystemErrors(language.id, packages);
    by_language[language.id] = std::move(packages);
  }
  for (const auto& [first, a] : by_language)
    for (const auto& [second, b] : by_language)
      if (first != second) checker.CheckSameKeys(first, a, second, b);

  if (checker.failures()) {
    std::cout << "locale_check: " << checker.failures() << " problem(s) in " << folder_arg << "\n";
    return 1;
  }
  std::cout << "locale_check: " << languages.size() << " languages, " << ServerKeys().size()
            << " server keys and " << SystemErrorCodes().size() << " system error codes checked; "
            << used.size() << " keys found in the server's sources\n";
  return 0;
}
