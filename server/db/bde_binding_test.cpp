// The engine binding: where it looks for the library, what a library
// without its start, stop or another export gives, the error texts, and a
// start of the real engine.
#include "server/db/bde_binding.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "localization/test_files.h"
#include "server/config/errors.h"
#include "server/config/log.h"
#include "server/db/bde_env.h"

namespace {

// The registry file of one test, with DLLPATH set or not.
class Registry {
 public:
  // Writes the engine key to a registry file, with DLLPATH only when dll_path is not empty, and
  // sets TARN_REGISTRY to that file's path; the destructor unsets it. The path is narrowed by
  // truncating each wide character.
  explicit Registry(const std::string& dll_path) {
    std::string text = "[SOFTWARE\\Borland\\Database Engine]\n";
    if (!dll_path.empty()) text += "DLLPATH = " + dll_path + "\n";
    file_ = dir_.Write("registry.ini", text);
    std::string narrow(file_.begin(), file_.end());
    setenv("TARN_REGISTRY", narrow.c_str(), 1);
  }
  ~Registry() { unsetenv("TARN_REGISTRY"); }
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  const vox_test::TempFolder& dir() const { return dir_; }

 private:
  vox_test::TempFolder dir_;
  std::wstring file_;
};

// RTLD_NOLOAD only finds a library that is already in the process, so a handle means it is still
// loaded; the extra reference is dropped at once.
bool Loaded(const std::string& folder) {
  void* handle = dlopen((folder + "/libidapi32.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

// Gives the db_error text of making an environment, or "started" when it succeeds; the environment
// is destroyed at once.
std::string EnvError() {
  try {
    std::unique_ptr<tarn::xIDatabaseEnv> env(tarn::xIDatabaseEnv::Factory());
  } catch (const tarn::db_error& e) {
    return e.what();
  }
  return "started";
}

TEST(EngineBinding, LibraryThatCannotBeFoundOrLoaded) {
  {
    Registry registry("");
    // With no DLLPATH, bde_Init gives kBdeNoFolder and the environment shows the localised
    // "cant_find_idapi" text.
    EXPECT_EQ(tarn::bde_Init(300, nullptr), tarn::kBdeNoFolder);
    EXPECT_EQ(EnvError(), tarn::LocalizedTextNarrow("cant_find_idapi"));
  }
  {
    Registry registry("/nonexistent-folder");
    EXPECT_EQ(EnvError(), tarn::LocalizedTextNarrow("cant_load_idapi"));
  }
  {
    Registry registry("");
    registry.dir().Write("libidapi32.so", "not a library");
    // The second Registry overwrites TARN_REGISTRY with a DLLPATH naming the first one's folder,
    // which holds a file that is not a library, so dlopen fails.
    Registry with_path(registry.dir().path());
    EXPECT_EQ(tarn::bde_Init(300, nullptr), tarn::kBdeNotLoadable);
  }
  {
    // A library without DbiExit is no engine, and it is unloaded again.
    Registry registry(FAKE_NO_EXIT_DIR);
    EXPECT_EQ(tarn::bde_Init(300, nullptr), tarn::kBdeNotLoadable);
    // Not loaded any more: bde_Load unloaded the library on finding DbiExit missing.
    EXPECT_FALSE(Loaded(FAKE_NO_EXIT_DIR));
  }
  {
    // A start that fails unloads the library too.
    Registry registry(FAKE_INIT_FAILS_DIR);
    // The fake's failure text is fetched through the engine's error calls before the library is
    // unloaded.
    EXPECT_EQ(EnvError(), "fake failure");
    EXPECT_FALSE(Loaded(FAKE_INIT_FAILS_DIR));
  }
}

TEST(EngineBinding, MissingExportFailsWhenCalledAndUnloadedEntriesFail) {
  {
    Registry registry(FAKE_NO_SYSVERSION_DIR);
    std::unique_ptr<tarn::xIDatabaseEnv> env(tarn::xIDatabaseEnv::Factory());
    EXPECT_TRUE(Loaded(FAKE_NO_SYSVERSION_DIR));
    try {
      // A missing export does not stop the start; its forwarder throws std::runtime_error naming
      // the function, not db_error, which is why db_error is caught first.
      env->Version();
      ADD_FAILURE() << "no exception";
    } catch (const tarn::db_error&) {
      ADD_FAILURE() << "a db_error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "DbiGetSysVersion");
    }
  }
  EXPECT_FALSE(Loaded(FAKE_NO_SYSVERSION_DIR));
  hDBIStmt stmt = 0;
  try {
    // After the environment is gone the table is cleared, so the forwarder throws with its own
    // name instead of calling into an unloaded library.
    tarn::bde::DbiQAlloc(1, qrylangSQL, &stmt);
    ADD_FAILURE() << "called through a null entry";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "DbiQAlloc");
  }
}

TEST(EngineBinding, ErrorTexts) {
  auto info = [](DBIResult code, const char* what, const char* c1, const char* c2, const char* c3, const char* c4) {
    DBIErrInfo i;
    std::memset(&i, 0, sizeof i);
    i.iError = code;
    std::strcpy(i.szErrCode, what);
    std::strcpy(i.szContext[0], c1);
    std::strcpy(i.szContext[1], c2);
    std::strcpy(i.szContext[2], c3);
    std::strcpy(i.szContext[3], c4);
    return i;
  };
  const struct {
    DBIErrInfo info;
    const char* text;
  } cases[] = {
      {info(0x2B15, "SQL failed", "", "", "", ""), "SQL failed"},
      {info(0x2B15, "SQL failed", "orders", "", "at character 12", ""), "SQL failed, orders, at character 12"},
      {info(0x2B15, "SQL failed", "a", "b", "c", "d"), "SQL failed, a, b, c, d"},
      {info(0x2B15, "", "", "field", "", ""), ", field"},
      {info(0x2704, "other code", "x", "", "", ""), "the code's string"},
  };
  // Each non-empty context adds ", " and its text, even after an empty szErrCode; an iError of
  // another code falls back to the given error string.
  for (const auto& c : cases) EXPECT_EQ(tarn::bde_ErrorText(0x2B15, c.info, "the code's string"), c.text);
  // Texts that fill their whole field are read to its end, never beyond.
  DBIErrInfo full;
  std::memset(&full, 'x', sizeof full);
  full.iError = 7;
  // With every byte 'x' there is no NUL, so each field is read to its end: 128 for szErrCode plus
  // 4 times (2 + 128) for the contexts, 648 in all.
  EXPECT_EQ(tarn::bde_ErrorText(7, full, nullptr).size(), 128u + 4 * (2 + 128));
}

TEST(EngineBinding, RealEngineStartsTwiceOverAndRaisesItsErrors) {
  Registry registry(ENGINE_DIR);
  // Two rounds show the engine can be loaded again after being unloaded; the second environment,
  // made and dropped while the first lives, leaves the engine running.
  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<tarn::xIDatabaseEnv> env(tarn::xIDatabaseEnv::Factory());
    // A second environment shares the running engine.
    std::unique_ptr<tarn::xIDatabaseEnv> second(tarn::xIDatabaseEnv::Factory());
    second.reset();
    const std::wstring version = env->Version();
    EXPECT_EQ(version.rfind(L"BDE 1.0  ", 0), 0u) << round;
    // The expected prefix is followed by exactly a dd.mm.yyyy date's length.
    EXPECT_EQ(version.size(), std::wstring(L"BDE 1.0  dd.mm.yyyy").size());
    hDBIStmt stmt = 0;
    // Arguments this call must reject; bde_Raise turns the code into a db_error with non-empty
    // engine text.
    const DBIResult code = tarn::bde::DbiQAlloc(0x7FFF, qrylangSQL, &stmt);
    ASSERT_NE(code, 0);
    try {
      tarn::bde_Raise(code);
    } catch (const tarn::db_error& e) {
      EXPECT_NE(std::string(e.what()), "");
    }
  }
  // Once both rounds' environments are gone, the library is unloaded.
  EXPECT_FALSE(Loaded(ENGINE_DIR));
}

TEST(EngineBinding, VersionTextOfTheMinorPart) {
  Registry registry(FAKE_INIT_OK_DIR);
  std::unique_ptr<tarn::xIDatabaseEnv> env(tarn::xIDatabaseEnv::Factory());
  // The whole version text must match the fake engine's answer, including the minor part.
  EXPECT_EQ(env->Version(), L"BDE 5.1  05.03.2001");
}

}  // namespace
