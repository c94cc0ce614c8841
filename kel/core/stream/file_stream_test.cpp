// File stream: encodings, byte-order marks, line ends, failures.
#include "kel/core/stream/file_stream.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "kel/core/path/path.h"
#include "kel/core/sync/holders.h"
#include "kel/core/testing/fifo.h"

namespace kel {
namespace {

// Open-mode flags as plain ints, because Factory, open and the holder take `mode` as an int.
const int kIn = std::ios_base::in;
const int kOut = std::ios_base::out;
const int kApp = std::ios_base::out | std::ios_base::app;
const int kInBinary = std::ios_base::in | std::ios_base::binary;

// Each test gets a fresh directory from mkdtemp, removed in TearDown. Put and Bytes move raw bytes
// with std::fstream, outside the stream under test, so the expected file contents can be checked
// byte for byte.
class FileStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/kel_stream_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string Name(const char* file) { return dir_ + "/" + file; }
  std::wstring WName(const char* file) { return Utf8ToUtf16(Name(file)); }
  void Put(const char* file, const std::string& bytes) {
    // A binary temporary ofstream writes the bytes untranslated and closes at the end of the
    // statement, before any test opens the file.
    std::ofstream(Name(file), std::ios::binary) << bytes;
  }
  std::string Bytes(const char* file) {
    std::ifstream in(Name(file), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Opens `file` for text reading with the given format word, reads the rest of it, and reports
  // the word the stream ends up with. With the detect bit, that is the detected word. The holder
  // deletes the stream on return.
  std::wstring ReadAll(const char* file, std::uint32_t word, std::uint32_t* format = nullptr) {
    xTHolder<xIFileStream> s(WName(file), kIn, xTTextFormat(word));
    EXPECT_TRUE(s->is_open());
    std::wstring text;
    s->read_all(text);
    if (format) *format = s->format().Word();
    return text;
  }
  std::string dir_;
};

TEST_F(FileStream, DetectsEncodingFromTheMark) {
  struct Case {
    std::string bytes;
    std::uint32_t word;
    std::wstring want;
    std::uint32_t want_format;
  } cases[] = {
      {std::string("\xFF\xFE" "a\0\x16\x04", 6), 0x4000000, {L'a', 0x0416}, 0x1000002},
      {std::string("\xFE\xFF\0a\x04\x16", 6), 0x4000000, {L'a', 0x0416}, 0x1000003},
      {"\xEF\xBB\xBF" "a\xD0\x96", 0x4000000, {L'a', 0x0416}, 0x1000004},
      {"a\xC6", 0x4000000, {L'a', 0x0416}, 0x4000000},  // no mark: ANSI (1251)
      {"a\xD0\x96", 0x5000004, {L'a', 0x0416}, 0x5000004},  // no mark: UTF-8
      {"a\xC6", 0, {L'a', 0x0416}, 0},
      {"\x80\x80", 0x1000001, {0x0410, 0x0410}, 0x1000001},  // OEM 866
      {"", 0x4000000, L"", 0x4000000},
      {"abc", 0x1000009, L"", 0x1000009},  // no such format: the dummy reads nothing
  };
  // The counter only labels failure messages. Each case overwrites d.txt before reading it.
  int i = 0;
  for (const Case& c : cases) {
    Put("d.txt", c.bytes);
    std::uint32_t format = 0;
    EXPECT_EQ(ReadAll("d.txt", c.word, &format), c.want) << "case " << i;
    EXPECT_EQ(format, c.want_format) << "case " << i;
    ++i;
  }
}

// No mark here, but every second byte is zero within the first 400 bytes. DetectTextFormat takes
// this as UTF-16LE and reports the same word as a file with the FF FE mark does.
TEST_F(FileStream, Utf16WithoutMarkIsDetected) {
  std::string bytes;
  for (char c : std::string("hello world, this is text")) {
    bytes += c;
    bytes += '\0';
  }
  Put("u.txt", bytes);
  std::uint32_t format = 0;
  EXPECT_EQ(ReadAll("u.txt", 0x4000000, &format), L"hello world, this is text");
  EXPECT_EQ(format, 0x1000002u);
}

// CR is dropped wherever it stands and U+FEFF is skipped inside a line. So "c\rd" U+FEFF "e" reads
// as "cde", and a lone CR does not end a line.
TEST_F(FileStream, LinesDropCrAndMarks) {
  // UTF-16LE: "ab" CR LF "c" CR "d" U+FEFF "e" LF "last"
  std::wstring text = L"ab\r\nc\rd\xFEFF" L"e\nlast";
  // Builds UTF-16LE by hand: the FF FE mark, then each unit as its low byte followed by its high
  // byte.
  std::string bytes = "\xFF\xFE";
  for (wchar_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  Put("l.txt", bytes);
  xTHolder<xIFileStream> s(WName("l.txt"), kIn, xTTextFormat(0x4000000));
  std::wstring line;
  s->read_line(line);
  EXPECT_EQ(line, L"ab");
  s->read_line(line);
  EXPECT_EQ(line, L"cde");
  s->read_line(line);
  EXPECT_EQ(line, L"last");
  // The last line needs no LF; reaching the end sets eofbit without error(), and a further
  // read_line yields an empty line.
  EXPECT_TRUE(s->eof());
  EXPECT_FALSE(s->error());
  s->read_line(line);
  EXPECT_EQ(line, L"");
}

TEST_F(FileStream, AnsiLinesFoldCrLf) {
  // Single-byte lines follow the same rules. The CR inside "thr\ree" vanishes, "\r\r\n" is one
  // line end, and the final "four\r" ends at the end of the file.
  Put("a.txt", "one\r\ntwo\nthr\ree\r\r\nfour\r");
  xTHolder<xIFileStream> s(WName("a.txt"), kIn, xTTextFormat(0x4000000));
  std::wstring line;
  for (const wchar_t* want : {L"one", L"two", L"three", L"four"}) {
    s->read_line(line);
    EXPECT_EQ(line, want);
  }
  EXPECT_TRUE(s->eof());
  Put("b.txt", "x\r\ny");
  // read_all hands back each CR LF as a bare "\n", and drops lone CRs, so "p\rq\r\n" gives "pq\n".
  EXPECT_EQ(ReadAll("b.txt", 0), L"x\ny");
  Put("c.txt", "p\rq\r\n");
  EXPECT_EQ(ReadAll("c.txt", 0), L"pq\n");
  // read_char also folds CR LF into L'\n' and returns 0 once the file is exhausted.
  xTHolder<xIFileStream> c(WName("b.txt"), kIn, xTTextFormat(0));
  EXPECT_EQ(c->read_char(), L'x');
  EXPECT_EQ(c->read_char(), L'\n');
  EXPECT_EQ(c->read_char(), L'y');
  EXPECT_EQ(c->read_char(), L'\0');
}

// write_line turns the embedded LF into CR LF and appends CR LF. A mark appears only for a Unicode
// format written from the file's start, so the single-byte word 0 and the append case get none.
TEST_F(FileStream, WritesEncodingsWithMarksAndCrLf) {
  struct Case {
    int mode;
    std::uint32_t word;
    std::string want;
  } cases[] = {
      {kOut, 0x5000004, "\xEF\xBB\xBF" "a\r\nb\r\n"},  // new file: UTF-8 with its mark
      {kOut, 0x1000002, std::string("\xFF\xFE" "a\0\r\0\n\0b\0\r\0\n\0", 14)},
      {kOut, 0x1000003, std::string("\xFE\xFF\0a\0\r\0\n\0b\0\r\0\n", 14)},
      {kOut, 0, "a\r\nb\r\n"},
      {kApp, 0x1000004, "a\r\nb\r\n"},  // appending never writes a mark
  };
  int i = 0;
  for (const Case& c : cases) {
    // Removes the file so that every case writes a new file and starts from an empty file.
    std::remove(Name("w.txt").c_str());
    {
      // The inner braces destroy the holder before Bytes reads the file, so everything written has
      // been flushed and closed by then.
      xTHolder<xIFileStream> s(WName("w.txt"), c.mode, xTTextFormat(c.word));
      ASSERT_TRUE(s->is_open());
      s->write_line(L"a\nb");
    }
    EXPECT_EQ(Bytes("w.txt"), c.want) << "case " << i++;
  }
}

TEST_F(FileStream, RewriteKeepsTheEncodingItFinds) {
  // The word asks for UTF-8 with detection, but the existing file has no mark. It is taken as word
  // 0, and U+0416 is written back as the single byte C6, the byte that reads as U+0416 in the
  // first test.
  Put("k.txt", "old \xC6\r\n");  // ANSI, no mark
  {
    xTHolder<xIFileStream> s(WName("k.txt"), kOut, xTTextFormat(0x5000004));
    EXPECT_EQ(s->format().Word(), 0u);
    s->write_line(std::wstring{0x0416});
  }
  EXPECT_EQ(Bytes("k.txt"), "\xC6\r\n");
  // A file with the LE mark stays UTF-16LE when rewritten. Opening for output empties it, and the
  // mark is written again before "y".
  Put("k.txt", "\xFF\xFEx\0");
  {
    xTHolder<xIFileStream> s(WName("k.txt"), kOut, xTTextFormat(0x5000004));
    EXPECT_EQ(s->format().Word(), 0x1000002u);
    s->write_text(L"y");
  }
  EXPECT_EQ(Bytes("k.txt"), std::string("\xFF\xFEy\0", 4));
}

// The stray 0x80 ends read_all after "ab" with failbit set. Reads then yield nothing until
// clear(), after which reading resumes at "cd", so the bad byte itself was consumed.
TEST_F(FileStream, MalformedUtf8StopsTheRead) {
  Put("m.txt", "ab\x80" "cd");
  xTHolder<xIFileStream> s(WName("m.txt"), kIn, xTTextFormat(0x5000004));
  std::wstring text;
  s->read_all(text);
  EXPECT_EQ(text, L"ab");
  EXPECT_TRUE(s->error());
  s->read_line(text);  // nothing more until clear
  EXPECT_EQ(text, L"");
  s->clear();
  s->read_line(text);
  EXPECT_EQ(text, L"cd");

  // Forms of four bytes or more that give no character: one '?' each.
  Put("m.txt", "\xF0\x80\x80\x80x\xF8\x88\x80\x80\x80y\xF0\x9F");
  // Three forms, each yielding one '?', alternate with x and y. Reading goes on after each of
  // them.
  EXPECT_EQ(ReadAll("m.txt", 0x5000004), L"?x?y?");
  // The inner EF BB BF reads as U+FEFF and is skipped. The lone lead byte C3 at the end sets
  // failbit instead of yielding '?'.
  Put("m.txt", "a\xEF\xBB\xBF" "b\xC3");  // inner mark skipped; truncated pair fails
  xTHolder<xIFileStream> cut(WName("m.txt"), kIn, xTTextFormat(0x5000004));
  cut->read_all(text);
  EXPECT_EQ(text, L"ab");
  EXPECT_TRUE(cut->error());  // cut off by the end: an error, not a clean end
}

// Beyond U+FFFF a file holds the four-byte form that other programs read,
// however the pair reaches the stream; a surrogate without its partner keeps
// its own three bytes. Both forms read back as the units that were written.
TEST_F(FileStream, Utf8FilesHoldCharactersBeyondTheBmpInFourBytes) {
  const std::wstring smile{0xD83D, 0xDE00};  // U+1F600
  const std::string four = "\xF0\x9F\x98\x80";
  struct Case {
    const char* name;
    std::wstring text;
    bool by_char;  // one write_char per unit, so the pair comes in two calls
    std::string want;
  } cases[] = {
      {"text", L"a" + smile + L"b", false, "a" + four + "b"},
      {"chars", L"a" + smile + L"b", true, "a" + four + "b"},
      {"pair last", smile, true, four},
      {"lone high", std::wstring{0xD83D, L'x'}, true, "\xED\xA0\xBDx"},
      {"lone high last", std::wstring{L'x', 0xD83D}, true, "x\xED\xA0\xBD"},
      {"lone low", std::wstring{0xDE00, L'x'}, false, "\xED\xB8\x80x"},
      {"two highs", std::wstring{0xD83D, 0xD83D, 0xDE00}, true, "\xED\xA0\xBD" + four},
  };
  // Each case rewrites u.txt, and every expected file starts with the UTF-8 mark. Reading back
  // with the detect bit finds the mark and returns the same UTF-16 units.
  for (const Case& c : cases) {
    {
      xTHolder<xIFileStream> s(WName("u.txt"), kOut, xTTextFormat(0x1000004));
      ASSERT_TRUE(s->is_open());
      if (c.by_char) {
        // One unit per write_char call, so a high surrogate must wait in the stream until the next
        // unit shows whether it pairs.
        for (wchar_t unit : c.text) s->write_char(unit);
      } else {
        s->write_text(c.text);
      }
    }
    EXPECT_EQ(Bytes("u.txt"), "\xEF\xBB\xBF" + c.want) << c.name;
    EXPECT_EQ(ReadAll("u.txt", 0x5000004), c.text) << c.name;
  }

  // A high surrogate that waits is written before bytes and lines that follow.
  {
    xTHolder<xIFileStream> s(WName("u.txt"), kOut, xTTextFormat(0x1000004));
    // The waiting high surrogate is settled by put('!') as its three-byte form. The second high is
    // then joined by the low half from write_line into the four-byte form, followed by CR LF.
    s->write_char(0xD83D);
    s->put('!');
    s->write_char(0xD83D);
    s->write_line(std::wstring{0xDE00});
  }
  EXPECT_EQ(Bytes("u.txt"), "\xEF\xBB\xBF\xED\xA0\xBD!" + four + "\r\n");

  // The six-byte form that older writers made still reads as the pair, and
  // characters come one unit at a time.
  Put("u.txt", "\xED\xA0\xBD\xED\xB8\x80" + four + "z");
  xTHolder<xIFileStream> s(WName("u.txt"), kIn, xTTextFormat(0x1000004));
  std::wstring units;
  // read_char returns one UTF-16 unit per call. Five calls give the pair from the six-byte form,
  // the pair from the four-byte form, and 'z'.
  for (int i = 0; i < 5; ++i) units += s->read_char();
  EXPECT_EQ(units, smile + smile + L"z");
}

TEST_F(FileStream, BinaryReadOfAWholeFile) {
  std::string bytes("\0\x01\r\n\xFF", 5);
  Put("bin", bytes);
  // A binary open ignores the detect bit: the word reads back as 0 and the text operations do
  // nothing, while the bytes, CR LF included, pass unchanged.
  xTHolder<xIFileStream> s(WName("bin"), kInBinary, xTTextFormat(0x4000000));
  ASSERT_TRUE(s->is_open());
  EXPECT_EQ(s->format().Word(), 0u);
  // size() keeps the position at the start, so the following read still gets all five bytes.
  std::streampos size = s->size();
  ASSERT_EQ(size, 5);
  std::string got(5, 'x');
  int n = -1;
  s->read(got.data(), static_cast<int>(size), &n);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(got, bytes);
  EXPECT_FALSE(s->error());
  // get() at the end returns 0 and sets eofbit. clear() is needed before the seek can succeed.
  EXPECT_EQ(s->get(), '\0');  // the end
  EXPECT_TRUE(s->eof());
  s->clear();
  EXPECT_EQ(s->seek(1, std::ios_base::beg, std::ios_base::in), 1);
  EXPECT_EQ(s->get(), '\x01');
  // Seeking to 1 and getting one byte leaves the position at 2.
  EXPECT_EQ(s->tell(), 2);
  std::wstring line;
  s->read_line(line);  // binary: no text operations
  EXPECT_EQ(line, L"");
}

TEST_F(FileStream, FailuresLeaveAStreamThatIsNotOpen) {
  // Factory returns an object even when the open fails. The caller still owns it and deletes it,
  // here through unique_ptr.
  std::unique_ptr<xIFileStream> missing(xIFileStream::Factory(WName("none.txt"), kIn, xTTextFormat(0)));
  ASSERT_NE(missing, nullptr);
  EXPECT_FALSE(missing->is_open());
  EXPECT_FALSE(missing->good());
  EXPECT_TRUE(missing->error());

  xTHolder<xIFileStream> nofolder(WName("no/such/dir.txt"), kOut, xTTextFormat(0x5000004));
  EXPECT_FALSE(nofolder->is_open());
  // On a stream that is not open, the dummy policy makes text writes do nothing.
  nofolder->write_line(L"dropped");  // does nothing

  // A drive name goes through the path resolver, and without one the open fails.
  xTHolder<xIFileStream> drive(L"x:\\data\\a.txt", kIn, xTTextFormat(0));  // no resolver
  EXPECT_FALSE(drive->is_open());

  Put("o.txt", "x");
  xTHolder<xIFileStream> s(WName("o.txt"), kIn, xTTextFormat(0));
  ASSERT_TRUE(s->is_open());
  // A second open on an open stream returns false and leaves the first file open.
  EXPECT_FALSE(s->open(WName("o.txt"), kIn, xTTextFormat(0)));  // already open
  EXPECT_TRUE(s->is_open());
  s->close();
  EXPECT_FALSE(s->is_open());
  // close() resets the stored format word to 0, and the stream can then be opened again with a
  // different word.
  EXPECT_EQ(s->format().Word(), 0u);
  EXPECT_TRUE(s->open(WName("o.txt"), kIn, xTTextFormat(0x5000004)));
  EXPECT_EQ(s->read_char(), L'x');

  // A null pointer is taken as an empty text by both overloads.
  s->write_line(static_cast<const wchar_t*>(nullptr));  // null is an empty text
  s->write_text(static_cast<const wchar_t*>(nullptr));
}

// Settings, language packages and the restart file lie in folders that
// others may write: whatever lies at the name, an open never waits, and
// only a regular file (also through a link) is opened.
TEST_F(FileStream, OnlyRegularFilesOpenAndNothingWaits) {
  const testing::xTFifo fifo(Name("fifo"));
  ASSERT_EQ(symlink(fifo.path().c_str(), Name("fifo_link").c_str()), 0);
  ASSERT_EQ(mkdir(Name("folder").c_str(), 0755), 0);
  struct Case {
    std::wstring name;
    int mode;
    std::uint32_t format;
  };
  const int kBoth = std::ios_base::in | std::ios_base::out;
  // Every case must fail to open and return promptly: the FIFO, a link to it, a folder, and
  // /dev/null as a device. This holds in every mode and format.
  const Case cases[] = {
      {WName("fifo"), kIn, 0x4000000},     {WName("fifo"), kInBinary, 0},
      {WName("fifo"), kOut, 0x5000004},    {WName("fifo"), kOut, 0x1000004},
      {WName("fifo"), kApp, 0},            {WName("fifo"), kBoth, 0},
      {WName("fifo_link"), kIn, 0},        {WName("folder"), kIn, 0},
      {L"/dev/null", kOut, 0x1000004},     {L"/dev/null", kIn, 0},
  };
  for (const Case& c : cases) {
    bool opened = true;
    EXPECT_TRUE(testing::ReturnsWithoutAPeer(fifo.path(), [&] {
      xTHolder<xIFileStream> s(c.name, c.mode, xTTextFormat(c.format));
      opened = s->is_open();
      // After the failed open, write_line goes to the dummy policy and writes nothing.
      s->write_line(L"dropped");
    })) << Utf16ToUtf8(c.name) << " mode " << c.mode;
    EXPECT_FALSE(opened) << Utf16ToUtf8(c.name) << " mode " << c.mode;
  }

  Put("file.txt", std::string("\xFF\xFEo\0l\0d\0", 8));
  ASSERT_EQ(symlink(Name("file.txt").c_str(), Name("file_link").c_str()), 0);
  {
    // A link to a regular file opens. The detected UTF-16LE of the target wins over the requested
    // UTF-8, and the target itself is rewritten.
    xTHolder<xIFileStream> s(WName("file_link"), kOut, xTTextFormat(0x5000004));
    ASSERT_TRUE(s->is_open());
    s->write_text(L"new");
  }
  EXPECT_EQ(Bytes("file.txt"), std::string("\xFF\xFEn\0e\0w\0", 8));  // the linked file, in its own encoding
}

TEST_F(FileStream, Utf8FileNames) {
  // The wide name is built from UTF-8 bytes, and the file must appear on disk under exactly those
  // bytes.
  std::wstring name = Utf8ToUtf16(dir_ + "/\xD0\xB6\xD1\x83\xD1\x80\xD0\xBD\xD0\xB0\xD0\xBB.txt");
  {
    xTHolder<xIFileStream> s(name, kOut, xTTextFormat(0x5000004));
    ASSERT_TRUE(s->is_open());
    s->write_line(L"z");
  }
  EXPECT_EQ(Bytes("\xD0\xB6\xD1\x83\xD1\x80\xD0\xBD\xD0\xB0\xD0\xBB.txt"), "\xEF\xBB\xBFz\r\n");
}

}  // namespace
}  // namespace kel
