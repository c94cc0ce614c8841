// The statistics page of the built program in a real browser (headless
// Chromium): it renders, and every marker shows its live value. The
// screenshot stays in the test's folder (status_page.png).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server/app/testing/program_folder.h"

namespace {

using namespace std::chrono_literals;
using tarn::testing::xTProgramFolder;

const char* const kChromium = "/usr/bin/chromium";

// Big-endian 32-bit number at `at`.
unsigned Be32(const std::string& s, size_t at) {
  unsigned v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

TEST(StatusPageInABrowser, TheStatisticsPageShowsLiveValues) {
  if (::access(kChromium, X_OK) != 0) {
    GTEST_SKIP() << "chromium is not installed (scripts/apt-packages.txt has it): no browser test";
  }
  xTProgramFolder folder("tarnval2_browser");
  const int port = tarn::testing::FreePort(), http_port = tarn::testing::FreePort();
  folder.WriteIni(port, http_port);
  std::filesystem::create_directory(folder.path() / "WWW");
  for (const auto& page : std::filesystem::directory_iterator(TARN_DEMO_WWW_DIR)) {
    std::filesystem::copy_file(page.path(), folder.path() / "WWW" / page.path().filename());
  }
  tarn::testing::xTChild server = folder.StartProgram({"/c"});
  ASSERT_TRUE(server.WaitForOutput("BDE", 60s)) << server.Output();
  // One request, so that the counters have something to show.
  ASSERT_EQ(folder.Request(port, (folder.path() / "data").string(), "SELECT * FROM customers").code, 0);
  // The listener counts open databases and connections in its housekeeping
  // after an accept wait, and the executor counts the request after its
  // answer: the browser is shown the page once all three are in.
  const auto counted = [](const std::string& page) {
    return page.find("id=\"dbcount\">1</td>") != std::string::npos &&
           page.find("id=\"concount\">0</td>") != std::string::npos &&
           page.find("id=\"dbreqcount\">1</td>") != std::string::npos;
  };
  std::string page = tarn::testing::HttpGet(http_port, "/");
  for (const auto end = std::chrono::steady_clock::now() + 60s;
       !counted(page) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(50ms);
    page = tarn::testing::HttpGet(http_port, "/");
  }
  ASSERT_TRUE(counted(page)) << page;

  // Only loopback: everything else would go to a proxy that is not there.
  const std::string url = "http://127.0.0.1:" + std::to_string(http_port) + "/";
  const std::vector<std::string> browser{kChromium, "--headless", "--no-sandbox", "--disable-gpu",
                                         "--user-data-dir=" + (folder.path() / "chromium").string(),
                                         "--no-first-run", "--disable-background-networking",
                                         "--disable-component-update", "--disable-sync", "--no-pings",
                                         "--disable-default-apps", "--proxy-server=127.0.0.1:9",
                                         "--window-size=900,600"};
  const std::vector<std::string> env{"HOME=" + folder.path().string()};

  auto dump = browser;
  dump.insert(dump.end(), {"--dump-dom", url});
  const auto dom = folder.Run(dump, 90s, env);
  ASSERT_EQ(dom.code, 0) << dom.output;
  EXPECT_FALSE(std::regex_search(dom.output, std::regex("#[A-Z]+#"))) << "a marker is left:\n" << dom.output;
  const std::vector<std::pair<std::string, std::string>> values = {
      {"systime", R"(\d\d\.\d\d\.\d{4}, \d\d:\d\d:\d\d)"},
      {"servtime", R"(\s*0 \w+, 00:\d\d:\d\d)"},  // minutes on a slow machine
      {"dbcount", "1"},
      {"concount", "0"},
      {"dbreqcount", "1"},
      {"webreqcount", R"(\d+)"},
      {"errcount", "0"},
  };
  for (const auto& [id, value] : values) {
    EXPECT_TRUE(std::regex_search(dom.output, std::regex("id=\"" + id + "\">" + value + "</td>")))
        << id << "\n" << dom.output;
  }

  const std::string shot = std::filesystem::absolute("status_page.png").string();
  std::filesystem::remove(shot);
  auto picture = browser;
  picture.insert(picture.end(), {"--screenshot=" + shot, url});
  const auto run = folder.Run(picture, 90s, env);
  ASSERT_EQ(run.code, 0) << run.output;
  const std::string png = tarn::testing::ReadWhole(shot);
  ASSERT_GT(png.size(), 24u) << shot;
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(Be32(png, 16), 900u);  // the page at the window's size
  EXPECT_EQ(Be32(png, 20), 600u);
  EXPECT_GT(png.size(), 5000u) << "an empty page";

  server.Signal(SIGINT);
  EXPECT_EQ(server.Wait(60s), 0) << server.Output();
}

}  // namespace
