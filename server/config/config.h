// The server's configuration: "tarnval2.ini" in the application folder.
//
// xTConfig reads the file once, when it is made, and keeps every value for
// the life of the process; nothing is read again and nothing is written back.
// A missing or unreadable file gives the defaults, a bad number or truth
// value gives its key's default; only the executor pool size is clamped
// (1..10) and the two times given in seconds are turned into milliseconds
// (computed in 64 bits and clamped to the int range). Paths come out
// absolute, through MakeAppPath, at every call.
//
// Threads: read-only after construction, so any thread may read it. The two
// getters that ask the socket library (GetSecurityParams, SSLLog and
// SSLLogLevel) read its settings of that moment.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kel {
struct sTSocketSecurityParam;
}

namespace tarn {

// `path` under the application folder (an absolute path is kept); empty when
// its ".." parts climb above the folder's root.
std::wstring MakeAppPath(const std::wstring& path);

// The folder that MakeAppPath puts relative paths under: the program's own
// folder, unless replaced here (tests run in a folder of their own; an empty
// text restores the program's folder). Safe from any thread.
void SetAppFolder(const std::wstring& folder);

class xTConfig {
 public:
  using DriveMap = std::map<std::wstring, std::wstring>;

  // Defaults, then Load.
  xTConfig();
  // Reads MakeAppPath("tarnval2.ini"); every value is set, missing ones to
  // their defaults.
  void Load();

  int Port() const { return port_; }
  int ExecPoolSize() const { return exec_pool_size_; }
  int SecurityLevel() const { return security_level_; }
  int HttpPort() const { return http_port_; }
  bool HttpEnable() const { return http_enable_; }
  std::wstring HttpFolder() const { return MakeAppPath(http_folder_); }
  std::wstring LogFile() const { return MakeAppPath(log_file_); }
  int LogLevel() const { return log_level_; }
  bool Trace() const { return trace_; }
  std::wstring TraceFile() const { return MakeAppPath(trace_file_); }
  // The socket library's current values, with the configured files (made
  // absolute) and key password in place of those that are set here.
  void GetSecurityParams(kel::sTSocketSecurityParam& p) const;
  std::wstring Ciphers() const { return ciphers_; }
  // The configured SSL log, else the socket library's, made absolute.
  std::wstring SSLLog() const;
  // The configured level, else (-1) the socket library's.
  int SSLLogLevel() const;
  int ServerSocketTimeout() const { return server_socket_timeout_; }
  int ClientSocketTimeout() const { return client_socket_timeout_; }
  int TailSocketTimeout() const { return tail_socket_timeout_; }
  // Milliseconds.
  int CloseDbTime() const { return close_db_time_; }
  int AnswerWaitTime() const { return answer_wait_time_; }
  DriveMap DriveMapping() const { return drive_mapping_; }
  // [Server] DataRoots: the folders clients may reach, cut at every ';',
  // blanks around each trimmed, each made absolute (drive and network names
  // kept as written); empty when not set.
  std::vector<std::wstring> DataRoots() const;
  // [Server] ServeAllFolders: every folder of the machine may be reached.
  bool ServeAllFolders() const { return serve_all_folders_; }

 private:
  void SetDefaults();

  int port_;
  int exec_pool_size_;
  int security_level_;
  int http_port_;
  bool http_enable_;
  std::wstring http_folder_;
  std::wstring log_file_;
  int log_level_;
  bool trace_;
  std::wstring trace_file_;
  std::wstring ca_file_;
  std::wstring cert_file_;
  std::wstring key_file_;
  std::wstring key_password_;
  std::wstring ciphers_;
  std::wstring ssl_log_;
  int ssl_log_level_;
  int server_socket_timeout_;
  int client_socket_timeout_;
  int tail_socket_timeout_;
  int close_db_time_;
  int answer_wait_time_;
  DriveMap drive_mapping_;
  std::wstring data_roots_;
  bool serve_all_folders_;
};

// `text` cut at every ';', empty pieces dropped, the rest as written.
std::vector<std::wstring> SplitList(const std::wstring& text);

// Seconds to milliseconds in 64 bits, clamped to the int range.
int SecondsToMilliseconds(int seconds);

}  // namespace tarn
