// The shared library as the server uses it: loaded with dlopen, every call
// resolved by name, started, stopped, started again, and unloaded without
// leaving its image or a thread behind.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "engine/include/idapi.h"

namespace {

std::string LibraryPath() {
  char exe[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = std::filesystem::path(std::string(exe, n > 0 ? static_cast<size_t>(n) : 0)).parent_path();
  return dir + "/libidapi32.so";
}

bool Mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
}

size_t Threads() {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

const char* const kNames[] = {
    "DbiInitFn", "DbiExit", "DbiGetSysVersion", "DbiDateDecode", "DbiGetNumberFormat", "DbiSetNumberFormat",
    "DbiGetDateFormat", "DbiSetDateFormat", "DbiGetTimeFormat", "DbiSetTimeFormat", "DbiOpenDatabase",
    "DbiSetDirectory", "DbiCloseDatabase", "DbiQAlloc", "DbiQPrepare", "DbiQExec", "DbiQFree", "DbiSetProp",
    "DbiDeleteTable", "DbiBatchMove", "DbiOpenTable", "DbiGetCursorProps", "DbiGetFieldDescs", "DbiCloseCursor",
    "DbiSetToBegin", "DbiGetNextRecord", "DbiGetPriorRecord", "DbiGetRelativeRecord", "DbiGetRecordCount",
    "DbiGetField", "DbiBcdToFloat", "DbiGetErrorInfo", "DbiGetErrorString"};

TEST(EngineLibrary, ExportsTheCallsAndRestartsClean) {
  char tmpl[] = "/tmp/engine_restart_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  const size_t threads = Threads();
  for (int round = 0; round < 2; ++round) {
    void* lib = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : kNames) EXPECT_NE(dlsym(lib, name), nullptr) << name;
    EXPECT_EQ(dlsym(lib, "_ZN6engine3api6InitFnEtPv"), nullptr);  // nothing but the calls is exported
    auto init = reinterpret_cast<PFN_DbiInitFn>(dlsym(lib, "DbiInitFn"));
    auto exit_fn = reinterpret_cast<PFN_DbiExit>(dlsym(lib, "DbiExit"));
    auto open = reinterpret_cast<PFN_DbiOpenDatabase>(dlsym(lib, "DbiOpenDatabase"));
    auto setdir = reinterpret_cast<PFN_DbiSetDirectory>(dlsym(lib, "DbiSetDirectory"));
    auto alloc = reinterpret_cast<PFN_DbiQAlloc>(dlsym(lib, "DbiQAlloc"));
    auto prepare = reinterpret_cast<PFN_DbiQPrepare>(dlsym(lib, "DbiQPrepare"));
    auto exec = reinterpret_cast<PFN_DbiQExec>(dlsym(lib, "DbiQExec"));
    auto close_db = reinterpret_cast<PFN_DbiCloseDatabase>(dlsym(lib, "DbiCloseDatabase"));
    for (int start = 0; start < 2; ++start) {
      ASSERT_EQ(init(300, nullptr), 0);
      hDBIDb db = 0;
      hDBIStmt st = 0;
      hDBICur cur = 0;
      ASSERT_EQ(open(nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr, &db), 0);
      ASSERT_EQ(setdir(db, dir.c_str()), 0);
      ASSERT_EQ(alloc(db, qrylangSQL, &st), 0);
      ASSERT_EQ(prepare(st, round + start == 0 ? "CREATE TABLE t (id INTEGER)" : "INSERT INTO t VALUES (1)"), 0);
      ASSERT_EQ(exec(st, &cur), 0);
      // Handles left open are closed by DbiExit.
      if (start == 0) {
        ASSERT_EQ(close_db(&db), 0);
      }
      ASSERT_EQ(exit_fn(), 0);
    }
    ASSERT_EQ(dlclose(lib), 0);
    EXPECT_FALSE(Mapped("libidapi32.so")) << "the library stayed loaded";
    EXPECT_EQ(Threads(), threads);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
