// Text reads, writes back and folds alike in dBASE and Paradox tables.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "engine/src/codepage.h"
#include "engine/src/engine_test_util.h"
#include "engine/src/formats.h"
#include "engine/src/table_test_util.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
using engine::testing::EngineFixture;
using V = std::vector<std::string>;

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Patch(const std::string& path, off_t at, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// A table in code page `cp`: made by the engine in 1251, then its header
// set to name `cp` before any text is in it.
void CreateIn(TableKind kind, const std::string& path, const std::vector<Field>& wanted, uint32_t cp) {
  CreateTable(kind, path, FieldsFor(kind, wanted));
  if (kind == TableKind::Dbase) {
    const char driver = cp == 866 ? '\x26' : cp == 1252 ? '\x03' : '\xC9';
    Patch(path, 29, std::string(1, driver));
  } else {
    Patch(path, 0x6A, std::string{static_cast<char>(cp & 0xFF), static_cast<char>(cp >> 8)});
  }
}

Field Text(const std::string& name, uint16_t length) {
  Field f;
  f.name = name;
  f.type = FieldType::String;
  f.length = length;
  return f;
}

Field Number(const std::string& name) {
  Field f;
  f.name = name;
  f.type = FieldType::Number;
  f.length = 4;
  return f;
}

class TextInBothFormats : public EngineFixture {
 protected:
  std::string Path(const std::string& name) { return dir_ + "/" + name; }
};

// Every byte of 0x80-0xFF, undefined ones included (0x98 of 1251, 0x81 of
// 1252), reads as the same text in both formats and survives a rewrite of
// its record byte for byte.
TEST_F(TextInBothFormats, EveryByteReadsTheSameAndWritesBackUnchanged) {
  std::string high;
  for (int b = 0x80; b < 0x100; ++b) high += static_cast<char>(b);
  for (uint32_t cp : {1251u, 866u, 1252u}) {
    const std::string text = CodePage::Get(cp)->Decode(high);
    std::vector<std::string> read;
    for (TableKind kind : {TableKind::Dbase, TableKind::Paradox}) {
      SCOPED_TRACE(std::string(KindName(kind)) + " " + std::to_string(cp));
      const std::string path = Path("t" + std::to_string(cp) + "." + KindExtension(kind));
      CreateIn(kind, path, {Text("T", 128), Number("N")}, cp);
      {
        auto t = OpenTable(kind, path, OpenMode::Write, 1s);
        ASSERT_EQ(t->CodePage(), cp);
        t->StageInsert({text, int64_t{1}});
        t->Commit();
      }
      EXPECT_NE(ReadBytes(path).find(high), std::string::npos) << "the bytes as written";
      {
        auto t = OpenTable(kind, path, OpenMode::Write, 1s);
        Row row;
        ASSERT_TRUE(t->Read(0, row));
        ASSERT_TRUE(std::holds_alternative<std::string>(row[0]));
        read.push_back(std::get<std::string>(row[0]));
        t->StageUpdate(0, {row[0], int64_t{2}});
        t->Commit();
      }
      EXPECT_NE(ReadBytes(path).find(high), std::string::npos) << "the bytes after a rewrite";
    }
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0], text);
    EXPECT_EQ(read[1], text);
  }
}

// UPPER, LOWER, LIKE, NOCASE and names fold Latin-1 and Cyrillic alike in
// both formats. SQL text is 1251, which has no É: char() makes it.
TEST_F(TextInBothFormats, SqlFoldsTheSameTextAlike) {
  for (TableKind kind : {TableKind::Dbase, TableKind::Paradox}) {
    const std::string ext = KindExtension(kind);
    CreateIn(kind, Path(std::string("latin.") + ext), {Text("W", 10)}, 1252);
    CreateIn(kind, Path(std::string("кир.") + ext), {Text("ЯЯ", 10)}, 1251);
    auto latin = OpenTable(kind, Path(std::string("latin.") + ext), OpenMode::Write, 1s);
    latin->StageInsert({std::string("été")});
    latin->StageInsert({std::string("ÉTÉ")});
    latin->Commit();
    auto cyr = OpenTable(kind, Path(std::string("кир.") + ext), OpenMode::Write, 1s);
    cyr->StageInsert({std::string("Ёлка")});
    cyr->StageInsert({std::string("ЯЯ яя")});
    cyr->Commit();
  }
  const std::string ete = "char(233,116,233)", ETE = "char(201,84,201)";
  for (const std::string ext : {"dbf", "db"}) {
    SCOPED_TRACE(ext);
    EXPECT_EQ(Query("SELECT COUNT(*) FROM \"latin." + ext + "\" WHERE UPPER(w) = " + ETE + " AND LOWER(W) = " + ete +
                    " AND w LIKE " + ETE + " AND w LIKE " + ete + " AND w = " + ETE + " COLLATE NOCASE")
                  .rows,
              (std::vector<V>{{"2"}}));
    EXPECT_EQ(Query("SELECT UPPER(яя), LOWER(ЯЯ), яя LIKE 'ёл%', яя = 'ЁЛКА' COLLATE NOCASE FROM \"КИР." + ext +
                    "\" ORDER BY Яя COLLATE NOCASE")
                  .rows,
              (std::vector<V>{{"ЁЛКА", "ёлка", "1", "1"}, {"ЯЯ ЯЯ", "яя яя", "0", "0"}}));
  }
  EXPECT_EQ(Query("SELECT COUNT(*) FROM \"latin.dbf\" d JOIN \"latin.db\" p ON d.w = p.w").rows, (std::vector<V>{{"2"}}));
}

}  // namespace
}  // namespace engine
