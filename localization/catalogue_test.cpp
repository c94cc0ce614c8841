// Tests of the catalogue through the exported functions: lazy reading,
// languages and their override rules, reloads, fall-backs, a locator that
// could not be built, and lookups from several threads during reloads.
#include "localization/catalogue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>

#include "kel/core/path/path.h"
#include "localization/test_files.h"
#include "localization/tongora.h"

namespace vox {
namespace {

using vox_test::TempFolder;
using vox_test::Utf8Bom;

// A locale folder with two languages; "app" has texts in both, "empty" none.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("current.conf", "[text]\ncurrent = ru\ndefault = en\n");
    dir_.Write("lang.conf", Utf8Bom("[en]\nen = English\nru = \xD0\x90\xD0\xBD\xD0\xB3\xD0\xBB\n"
                                    "[ru]\nru = \xD0\xA0\xD1\x83\xD1\x81\n"
                                    "[de]\nen = German\n"
                                    "[fr]\nde = Franzoesisch\n"));
    dir_.Write("files.conf", "[app]\nen = en/app.txt\nru = ru/app.txt\n[empty]\n");
    dir_.Write("en/app.txt", "hello \"Hello\"\nbye \"Bye\"\n");
    dir_.Write("ru/app.txt", Utf8Bom("hello \"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\"\n"));
    SetLocalePath(dir_.wpath());
  }
  void TearDown() override { SetLocalePath(L""); }
  TempFolder dir_;
};

const wchar_t kPrivet[] = L"\x041F\x0440\x0438\x0432\x0435\x0442";

TEST_F(CatalogueTest, CurrentLanguageFirstThenDefault) {
  EXPECT_EQ(LocalizedText("app", "hello"), kPrivet);
  EXPECT_EQ(LocalizedText("app", "bye"), L"Bye");
  EXPECT_EQ(LocalizedText("app", "none"), L"***** Unknown localized string: none *****");
  EXPECT_EQ(LocalizedText("empty", "hello"), L"***** Unknown localized string: hello *****");
  EXPECT_EQ(LocalizedText("nopkg", "hello"), L"***** Unknown text part: nopkg *****");
  EXPECT_EQ(CurrentLangID(), "ru");
  EXPECT_EQ(GetLocalePath(), dir_.wpath());
}

TEST_F(CatalogueTest, LanguageNamesAndIdentifiers) {
  std::vector<std::string> ids = {"stale"};
  GetAvailableLangID(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"en", "ru", "de", "fr"}));
  EXPECT_EQ(GetLangName("en"), L"\x0410\x043D\x0433\x043B");  // under the current id
  EXPECT_EQ(GetLangName("de"), L"German");                    // only under the default id
  EXPECT_EQ(GetLangName("fr"), L"Lang ID: fr");               // under neither
  EXPECT_EQ(GetLangName("xx"), L"Lang ID: xx");
}

TEST_F(CatalogueTest, NullArgumentsAreEmptyTexts) {
  EXPECT_EQ(LocalizedText(nullptr, "hello"), L"***** Unknown text part:  *****");
  EXPECT_EQ(LocalizedText("app", nullptr), L"***** Unknown localized string:  *****");
  EXPECT_EQ(GetLangName(nullptr), L"Lang ID: ");
  SetCurrentLangID(nullptr);
  EXPECT_EQ(CurrentLangID(), "");
  EXPECT_EQ(LocalizedText("app", "hello"), L"Hello") << "only the default language is left";
}

TEST_F(CatalogueTest, SetCurrentLangIDRereadsPackagesOnlyWhenItChanges) {
  EXPECT_EQ(LocalizedText("app", "hello"), kPrivet);
  dir_.Write("ru/app.txt", "hello \"edited\"\n");
  SetCurrentLangID("ru");
  EXPECT_EQ(LocalizedText("app", "hello"), kPrivet) << "same id: loaded texts stay";
  SetCurrentLangID("en");
  EXPECT_EQ(CurrentLangID(), "en");
  EXPECT_EQ(LocalizedText("app", "hello"), L"Hello");
  SetCurrentLangID("ru");
  EXPECT_EQ(LocalizedText("app", "hello"), L"edited");
  ReloadAll();
  EXPECT_EQ(CurrentLangID(), "ru");
}

TEST_F(CatalogueTest, ASetLanguageLastsUntilCurrentConfIsReadAgain) {
  SetCurrentLangID("en");  // before anything was read
  EXPECT_EQ(CurrentLangID(), "en");
  EXPECT_EQ(LocalizedText("app", "hello"), L"Hello");
  ReloadAll();
  EXPECT_EQ(CurrentLangID(), "ru");
  EXPECT_EQ(LocalizedText("app", "hello"), kPrivet);
}

TEST_F(CatalogueTest, ReloadAndSetLocalePathShowEditedFiles) {
  EXPECT_EQ(LocalizedText("app", "bye"), L"Bye");
  dir_.Write("files.conf", "[app]\nen = en/app2.txt\n");
  dir_.Write("en/app2.txt", "bye \"Farewell\"\n");
  EXPECT_EQ(LocalizedText("app", "bye"), L"Bye") << "nothing is read again by itself";
  ReloadAll();
  EXPECT_EQ(LocalizedText("app", "bye"), L"Farewell");
  dir_.Write("en/app2.txt", "bye \"Again\"\n");
  SetLocalePath(dir_.wpath());  // the same path still drops everything
  EXPECT_EQ(LocalizedText("app", "bye"), L"Again");
}

TEST_F(CatalogueTest, WithoutCurrentConfNoPackageHasFiles) {
  TempFolder other;
  other.Write("files.conf", "[app]\nen = app.txt\n");
  other.Write("app.txt", "hello \"Hello\"\n");
  SetLocalePath(other.wpath());
  EXPECT_EQ(CurrentLangID(), "");
  EXPECT_EQ(LocalizedText("app", "hello"), L"***** Unknown localized string: hello *****");
  SetLocalePath(L"");
  EXPECT_EQ(LocalizedText("app", "hello"), L"***** Unknown text part: app *****");
}

TEST(Catalogue, DefaultFolderIsLocaleUnderTheApplicationFolder) {
  xTCatalogue catalogue;
  std::wstring expected;
  ASSERT_TRUE(kel::PathCombine(kel::GetDirApp(), L"locale", expected));
  EXPECT_EQ(catalogue.GetLocalePath(), expected);
  EXPECT_EQ(catalogue.Flags(), 0) << "nothing is read before it is needed";
}

TEST(Catalogue, ShippedPackagesInBothLanguages) {
  xTCatalogue catalogue;  // the locale folder beside this program
  EXPECT_EQ(catalogue.CurrentLangID(), "en");
  EXPECT_EQ(catalogue.LocalizedText("tarnval2", "db_open"), L"Database opened: %DB%");
  EXPECT_EQ(catalogue.LocalizedText("socksyserr", "10054"), L"Connection reset by peer.");
  EXPECT_EQ(catalogue.GetLangName("ru"), L"Russian");
  catalogue.SetCurrentLangID("ru");
  EXPECT_EQ(catalogue.LocalizedText("tarnval2", "db_open"),
            L"\x041E\x0442\x043A\x0440\x044B\x0442\x0430 \x0431\x0430\x0437\x0430 \x0434\x0430\x043D\x043D\x044B\x0445: %DB%");
  EXPECT_EQ(catalogue.GetLangName("ru"), L"\x0420\x0443\x0441\x0441\x043A\x0438\x0439");
  EXPECT_NE(catalogue.LocalizedText("tarnval2", "usage_text").find(L"\n  /c"), std::wstring::npos)
      << "continuation lines and escapes";
}

TEST(Locator, WithoutACatalogueEveryCallGivesItsFallBack) {
  xTLocator::CatalogueFactory failures[] = {
      []() -> xTCatalogue* { throw std::bad_alloc(); },
      []() -> xTCatalogue* { return nullptr; },
  };
  for (const auto& make : failures) {
    xTLocator locator(make);
    EXPECT_FALSE(locator.IsReady());
    EXPECT_EQ(locator.LocalizedText("tarnval2", "db_open"), L"***** Unknown text part: tarnval2 *****");
    EXPECT_EQ(locator.CurrentLangID(), "");
    EXPECT_EQ(locator.GetLangName("en"), L"Lang ID: en");
    std::vector<std::string> ids = {"stale"};
    locator.GetAvailableLangID(ids);
    EXPECT_TRUE(ids.empty());
    locator.SetCurrentLangID("ru");
    locator.SetLocalePath(L"/tmp");
    locator.ReloadAll();
    EXPECT_EQ(locator.GetLocalePath(), L"");
  }
}

TEST_F(CatalogueTest, LookupsFromSeveralThreadsWhileAnotherReloads) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000 && !stop; ++i) {
        std::wstring hello = LocalizedText("app", "hello");
        if (hello != kPrivet && hello != L"Hello") ++bad;
        if (LocalizedText("app", "bye") != L"Bye") ++bad;
        std::wstring name = GetLangName("en");
        if (name != L"English" && name != L"\x0410\x043D\x0433\x043B") ++bad;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    if (i % 3 == 0) ReloadAll();
    if (i % 3 == 1) SetCurrentLangID(i % 2 ? "en" : "ru");
    if (i % 3 == 2) SetLocalePath(dir_.wpath());
    std::this_thread::yield();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace vox
