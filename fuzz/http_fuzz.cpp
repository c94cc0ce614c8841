// The status server's request handling without the socket: the input is a
// request as the server reads it (at most its byte bound), checked for its
// end, parsed, and served from a status folder of a few files and templates.
// Beside the folder lies a file that no request may ever reach, also through
// a link inside the folder; serving it, or its bytes, is a finding.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "kel/core/text/text.h"
#include "server/app/host_info.h"
#include "server/config/config.h"
#include "server/config/log.h"
#include "server/config/stat.h"
#include "server/http/http_request.h"
#include "server/http/http_server.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSecret = "never-served-3b1f";

class xTHost final : public tarn::xIServiceHost {
 public:
  xTHost(const tarn::xTConfig& config, tarn::xTLog& log)
      : log_(log), stat_(tarn::xIStat::Factory()), info_(tarn::RUN_CONSOLE, config) {}
  tarn::xTLog& GetLog() override { return log_; }
  tarn::xIStat* GetStat() override { return stat_.get(); }
  const tarn::xIInfo& GetInfo() const override { return info_; }
  tarn::xIInfo& GetInfo() override { return info_; }

 private:
  tarn::xTLog& log_;
  std::unique_ptr<tarn::xIStat> stat_;
  tarn::xTInfo info_;
};

std::string g_folder;
ino_t g_secret_inode = 0;
tarn::xTHTTPServer* g_server = nullptr;

void Write(const std::string& name, const std::string& text) {
  std::ofstream(g_folder + "/" + name, std::ios::binary) << text;
}

void RemoveFolder() {
  std::error_code ignored;
  fs::remove_all(g_folder, ignored);
}

[[noreturn]] void Finding(const std::string& what, const std::string& path) {
  std::fprintf(stderr, "%s: path \"%s\"\n", what.c_str(), path.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/tarn_http_fuzz_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  g_folder = pattern;
  std::atexit(RemoveFolder);
  fs::create_directories(g_folder + "/app/www/sub");
  Write("app/tarnval2.ini", "[HTTP]\r\nPort = 0\r\nFolder = www\r\n[Common]\r\nLogLevel = 0\r\n");
  Write("app/www/index.html",
        "<meta name=\"keywords\" content=\"statistics, version\"><p>#DBCOUNT# #SYSTIME# #SERVTIME# "
        "#VERBUILD# #SRVPORT# #RUNMODE#</p>");
  Write("app/www/sub/page.htm", "<meta name=\"keywords\" content=\"Statistics\">#ERRCOUNT#");
  Write("app/www/notes.txt", "#DBCOUNT# stays");
  Write("app/outside.txt", std::string(kSecret));
  fs::create_symlink(g_folder + "/app/outside.txt", g_folder + "/app/www/link.txt");
  struct stat st;
  if (::stat((g_folder + "/app/outside.txt").c_str(), &st) != 0) std::abort();
  g_secret_inode = st.st_ino;
  tarn::SetAppFolder(kel::Utf8ToUtf16(g_folder + "/app"));
  // Held for the whole run: the server keeps references to them.
  auto* config = new tarn::xTConfig();
  auto* log = new tarn::xTLog(config->LogFile(), config->LogLevel());
  auto* host = new xTHost(*config, *log);
  g_server = new tarn::xTHTTPServer(host, *config);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view request(reinterpret_cast<const char*>(data), std::min(size, tarn::kMaxRequestBytes));
  (void)tarn::RequestHeadComplete(request);
  std::string path;
  if (!tarn::ParseRequestLine(request, path)) return 0;
  if (path.empty()) Finding("empty path served", path);
  tarn::sTResponseBody body;
  g_server->Serve(path, body);
  if (body.fd) {
    struct stat st;
    if (::fstat(body.fd.get(), &st) != 0) Finding("served descriptor not open", path);
    if (st.st_ino == g_secret_inode) Finding("file outside the folder served", path);
  }
  // An error page shows the path it was asked for, so only a path without
  // the secret's text proves a leak.
  if (path.find(kSecret) == std::string::npos &&
      std::string_view(body.bytes.data(), body.bytes.size()).find(kSecret) != std::string_view::npos) {
    Finding("bytes from outside the folder served", path);
  }
  return 0;
}
