// The shared library as the server uses it: loaded with dlopen, every call
// resolved by name, started, stopped, started again, and unloaded without
// leaving its image or a thread behind.
#include <dlfcn.h>
#include <elf.h>
#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/include/idapi.h"

namespace {

// Looks for the library beside the test executable, whose path /proc/self/exe gives. readlink
// writes no terminating NUL, so the string is built from the returned length, and a failed
// readlink (n of -1) counts as an empty path.
std::string LibraryPath() {
  char exe[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = std::filesystem::path(std::string(exe, n > 0 ? static_cast<size_t>(n) : 0)).parent_path();
  return dir + "/libidapi32.so";
}

// True while any line of /proc/self/maps, the process's mappings, contains the name; after
// dlclose, a match means the library's image is still mapped.
bool Mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
}

// Counts the directories under /proc/self/task, one per thread of this process. Set against the
// count taken before the first load, a surplus is a thread the library left running.
size_t Threads() {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

const char* const kNames[] = {
#define TARN_CALL_NAME(ret, name, params, args) #name,
    TARN_ENGINE_CALLS(TARN_CALL_NAME)
#undef TARN_CALL_NAME
};

// The names that the library file's dynamic symbol table defines for others.
std::set<std::string> ExportedNames(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::set<std::string> names;
  // Returns a pointer into the image only if offset and size lie inside it. The size test is
  // written as size > image.size() - offset, after offset is known to be in range, so a bad header
  // value cannot make the sum overflow.
  auto at = [&](std::size_t offset, std::size_t size) {
    if (offset > image.size() || size > image.size() - offset) throw std::runtime_error("truncated ELF file");
    return image.data() + offset;
  };
  Elf64_Ehdr header;
  std::memcpy(&header, at(0, sizeof header), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
    throw std::runtime_error("not a 64-bit ELF file");
  // Section headers are stepped by e_shentsize from e_shoff; a dynamic symbol section's sh_link is
  // the index of its string table's header.
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    std::memcpy(&section, at(header.e_shoff + i * header.e_shentsize, sizeof section), sizeof section);
    if (section.sh_type != SHT_DYNSYM) continue;
    Elf64_Shdr strings;
    std::memcpy(&strings, at(header.e_shoff + section.sh_link * header.e_shentsize, sizeof strings),
                sizeof strings);
    const char* text = at(strings.sh_offset, strings.sh_size);
    // The entry count is the section size over the symbol size: a 792-byte section of 24-byte
    // Elf64_Sym entries holds 33 symbols.
    for (std::size_t n = 0; n < section.sh_size / sizeof(Elf64_Sym); ++n) {
      Elf64_Sym sym;
      std::memcpy(&sym, at(section.sh_offset + n * sizeof sym, sizeof sym), sizeof sym);
      const int bind = ELF64_ST_BIND(sym.st_info);
      // Undefined entries are imports from other libraries, and local ones cannot be bound from
      // outside, so only defined global or weak symbols count as exports.
      if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      if (sym.st_name >= strings.sh_size) throw std::runtime_error("bad symbol name");
      // strnlen stops at the end of the string table, so a name without its NUL cannot be read
      // past it.
      names.insert(std::string(text + sym.st_name, strnlen(text + sym.st_name, strings.sh_size - sym.st_name)));
    }
  }
  return names;
}

// The export file names its calls by pattern; what it lets out must be the list itself.
TEST(EngineLibrary, ExportsExactlyTheListedCalls) {
  const std::set<std::string> listed(std::begin(kNames), std::end(kNames));
  // Pins the list's size, so a call added to or dropped from the macro fails here as well.
  EXPECT_EQ(listed.size(), 33u);
  // Equality of the sets fails both on a listed call that is not exported and on any other
  // exported symbol.
  EXPECT_EQ(ExportedNames(LibraryPath()), listed);
}

TEST(EngineLibrary, ExportsTheCallsAndRestartsClean) {
  char tmpl[] = "/tmp/engine_restart_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  const size_t threads = Threads();
  // Two loads of the library, each with two init and exit cycles, check that neither an exit nor
  // an unload leaves state behind for the next one.
  for (int round = 0; round < 2; ++round) {
    // RTLD_LOCAL keeps the library's symbols out of the global scope, so nothing else comes to
    // depend on it and dlclose can unmap it.
    void* lib = dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : kNames) EXPECT_NE(dlsym(lib, name), nullptr) << name;
    EXPECT_EQ(dlsym(lib, "_ZN6engine3api9DbiInitFnEtPv"), nullptr);  // nothing but the calls is exported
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
      // Only the very first cycle creates t. Every later cycle inserts into it, which succeeds
      // only if the table written before DbiExit and dlclose is found again in the same folder.
      ASSERT_EQ(prepare(st, round + start == 0 ? "CREATE TABLE t (id INTEGER)" : "INSERT INTO t VALUES (1)"), 0);
      ASSERT_EQ(exec(st, &cur), 0);
      // Handles left open are closed by DbiExit.
      if (start == 0) {
        ASSERT_EQ(close_db(&db), 0);
      }
      ASSERT_EQ(exit_fn(), 0);
    }
    ASSERT_EQ(dlclose(lib), 0);
    // Checked after dlclose: a mapping still present, or a thread above the starting count, means
    // the unload was not complete.
    EXPECT_FALSE(Mapped("libidapi32.so")) << "the library stayed loaded";
    EXPECT_EQ(Threads(), threads);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
