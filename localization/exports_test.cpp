// The shared library exports its own interface and nothing of the code that
// is compiled into it: a second library with its own copy of the foundation
// code (the socket library) must never bind to this one's.
#include <gtest/gtest.h>
#include <stdio.h>

#include <set>
#include <string>

namespace {

// The dynamic symbols that the library defines, demangled; empty when the
// system's nm cannot be run.
std::set<std::string> DefinedSymbols(const std::string& library, bool& listed) {
  std::set<std::string> names;
  const std::string command = "nm -DC --defined-only '" + library + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  listed = pipe != nullptr;
  if (pipe == nullptr) return names;
  char line[4096];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // "address type name"
    const std::size_t first = text.find(' ');
    const std::size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
    if (second != std::string::npos) names.insert(text.substr(second + 1));
  }
  listed = pclose(pipe) == 0;
  return names;
}

TEST(TongoraExports, OnlyTheCatalogueInterface) {
  bool listed = false;
  const std::set<std::string> names = DefinedSymbols(TONGORA_LIBRARY, listed);
  if (!listed || names.empty()) GTEST_SKIP() << "nm cannot list " << TONGORA_LIBRARY;

  const std::set<std::string> functions = {
      "vox::LocalizedText[abi:cxx11](char const*, char const*)",
      "vox::CurrentLangID[abi:cxx11]()",
      "vox::SetCurrentLangID(char const*)",
      "vox::GetLangName[abi:cxx11](char const*)",
      "vox::ReloadAll()",
      "vox::GetLocalePath[abi:cxx11]()",
      "vox::SetLocalePath(std::__cxx11::basic_string<wchar_t, std::char_traits<wchar_t>, "
      "std::allocator<wchar_t> > const&)",
      "vox::LoadPackage(std::__cxx11::basic_string<wchar_t, std::char_traits<wchar_t>, "
      "std::allocator<wchar_t> > const&)",
      "vox::replaceSpecialChars(std::__cxx11::basic_string<wchar_t, std::char_traits<wchar_t>, "
      "std::allocator<wchar_t> > const&)",
      "vtable for vox::IPackage",
      "typeinfo for vox::IPackage",
      "typeinfo name for vox::IPackage",
  };
  for (const std::string& name : functions) EXPECT_EQ(names.count(name), 1u) << "missing: " << name;
  bool available_languages = false;
  for (const std::string& name : names) {
    if (name.rfind("vox::GetAvailableLangID(", 0) == 0) {
      available_languages = true;
      continue;
    }
    if (functions.count(name) != 0 || name.rfind("vox::IPackage::", 0) == 0) continue;
    ADD_FAILURE() << "exported beyond the interface: " << name;
  }
  EXPECT_TRUE(available_languages) << "missing: vox::GetAvailableLangID";
}

}  // namespace
