// Content types, request lines, meta tag search and template filling.
#include "server/http/status_page.h"

#include <gtest/gtest.h>

#include "server/http/http_request.h"

namespace tarn {
namespace {

// Bytes and Text convert between std::string and the vector<char> body that FillTemplate and
// ReplaceMarker work on; no terminating zero is added.
std::vector<char> Bytes(const std::string& s) { return std::vector<char>(s.begin(), s.end()); }
std::string Text(const std::vector<char>& v) { return std::string(v.begin(), v.end()); }

// Besides the seven known extensions, the table checks the cases that must give an empty type: an
// unknown ".png", the empty text, upper-case ".HTM" (the comparison is exact) and "html" without
// its dot.
TEST(StatusPage, ContentTypes) {
  struct Case {
    const wchar_t* ext;
    const char* type;
  } cases[] = {
      {L".html", "text/html"}, {L".htm", "text/html"},   {L".log", "text/plain"},
      {L".txt", "text/plain"}, {L".gif", "image/gif"},   {L".jpg", "image/jpeg"},
      {L".jpeg", "image/jpeg"}, {L".png", ""},           {L"", ""},
      {L".HTM", ""},  // the caller lower-cases
      {L"html", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ContentTypeOf(c.ext), c.type);
}

// The path starts as "stale" so an accepted line must overwrite it; it is checked only for
// accepted lines. The cases pin down that "/" maps to "index.html", that query text, percent
// escapes and ".." stay as they are, that a tab also ends the path, that "get" and "HEAD" are
// refused while "GETX" is not, and that a path without a leading slash is refused.
TEST(StatusPage, RequestLines) {
  struct Case {
    const char* request;
    bool get;
    const char* path;
  } cases[] = {
      {"GET / HTTP/1.0\r\nHost: x\r\n\r\n", true, "index.html"},
      {"GET /stat.html HTTP/1.1\r\n\r\n", true, "stat.html"},
      {"GET /a.htm?x=1 HTTP/1.0\r\n", true, "a.htm?x=1"},
      {"GET /%41.html\tHTTP/1.0", true, "%41.html"},
      {"GET /../outside.txt HTTP/1.0", true, "../outside.txt"},
      {"GET /log", true, "log"},
      {"GET /LOG\r\n", true, "LOG"},
      {"GET//x y", true, "/x"},
      {"GETX /a b", true, "a"},  // nothing more is asked of the method
      {"HEAD / HTTP/1.0", false, ""},
      {"POST / HTTP/1.0", false, ""},
      {"get / HTTP/1.0", false, ""},
      {"GET index", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    std::string path = "stale";
    EXPECT_EQ(ParseRequestLine(c.request, path), c.get);
    if (c.get) {
      EXPECT_EQ(path, c.path);
    }
  }
  // A head is complete only with its blank line, written either as "\r\n\r\n" or as a bare "\n\n".
  EXPECT_TRUE(RequestHeadComplete("GET / HTTP/1.0\r\nA: b\r\n\r\n"));
  EXPECT_TRUE(RequestHeadComplete("GET / HTTP/1.0\n\n"));
  EXPECT_FALSE(RequestHeadComplete("GET / HTTP/1.0\r\nA: b\r\n"));
}

// Upper-case tag and attribute names match, and a later meta tag is found after one with another
// name. Content before name, single quotes, a longer name and a missing content all fail, while a
// tag without '>' still counts.
TEST(StatusPage, MetaContentSearch) {
  struct Case {
    const char* body;
    bool found;
    const char* content;
  } cases[] = {
      {"<html><META NAME=\"Keywords\" CONTENT=\"Statistics\"></html>", true, "Statistics"},
      {"<meta name=\"author\" content=\"me\"><meta name=\"keywords\" content=\"version\">", true,
       "version"},
      {"<meta content=\"statistics\" name=\"keywords\">", false, ""},
      {"<meta name='keywords' content='statistics'>", false, ""},
      {"<meta name=\"keywordsx\" content=\"statistics\">", false, ""},
      {"<meta name=\"keywords\">", false, ""},
      {"<meta name=\"keywords\" content=\"statistics\"", true, "statistics"},  // no '>'
      {"no tags at all", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string content;
    EXPECT_EQ(FindMetaContent(c.body, "keywords", content), c.found);
    if (c.found) {
      EXPECT_EQ(content, c.content);
    }
  }
}

// The call counters check laziness: statistics are asked for in the first two cases only (the
// fourth is text/plain, the fifth has no meta tag) and version in the second and third, so each is
// 2. The first case shows that only one #DBCOUNT# is replaced and lower-case #dbcount# never is.
TEST(StatusPage, TemplateFilling) {
  int stat_calls = 0, version_calls = 0;
  sTPageSources sources;
  sources.statistics = [&] {
    ++stat_calls;
    return xTMarkerValues{{"DBCOUNT", "3"}, {"ERRCOUNT", "0"}};
  };
  sources.version = [&] {
    ++version_calls;
    return xTMarkerValues{{"SRVPORT", "8085"}};
  };
  struct Case {
    const char* type;
    const char* body;
    const char* filled;
  } cases[] = {
      {"text/html", "<meta name=\"keywords\" content=\"Statistics\">#DBCOUNT# #DBCOUNT# #dbcount#",
       "<meta name=\"keywords\" content=\"Statistics\">3 #DBCOUNT# #dbcount#"},
      {"text/html", "<meta name=\"keywords\" content=\"statistics, version\">#SRVPORT#/#ERRCOUNT#",
       "<meta name=\"keywords\" content=\"statistics, version\">8085/0"},
      {"text/html", "<meta name=\"keywords\" content=\"version\">#DBCOUNT##SRVPORT#",
       "<meta name=\"keywords\" content=\"version\">#DBCOUNT#8085"},
      {"text/plain", "<meta name=\"keywords\" content=\"statistics\">#DBCOUNT#",
       "<meta name=\"keywords\" content=\"statistics\">#DBCOUNT#"},
      {"text/html", "<p>#DBCOUNT#</p>", "<p>#DBCOUNT#</p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<char> body = Bytes(c.body);
    FillTemplate(c.type, body, sources);
    EXPECT_EQ(Text(body), c.filled);
  }
  EXPECT_EQ(stat_calls, 2);  // only pages that ask for a group pay for it
  EXPECT_EQ(version_calls, 2);
}

// The final non-ASCII character passes through EscapeHtml unchanged, and ErrorPageText inserts its
// arguments verbatim between the fixed head and body.
TEST(StatusPage, ErrorPageEscapesThePath) {
  EXPECT_EQ(EscapeHtml(L"<script>a&b\"c'</script>‹"),
            L"&lt;script&gt;a&amp;b&quot;c&#39;&lt;/script&gt;‹");
  EXPECT_EQ(ErrorPageText("Tarnvale", "Error:", "x"),
            "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
            "charset=windows-1251\"><title>Tarnvale</title></head><body>Error:<br>x</body></html>");
}

// Both directions of the resize are checked: an empty value shrinks "a#K#b" to "ab", a second call
// finds no marker and returns false, and a three-byte marker replaced by 100 bytes leaves exactly
// 100.
TEST(StatusPage, MarkerReplacementGrowsAndShrinks) {
  std::vector<char> body = Bytes("a#K#b");
  EXPECT_TRUE(ReplaceMarker("K", "", body));
  EXPECT_EQ(Text(body), "ab");
  EXPECT_FALSE(ReplaceMarker("K", "x", body));
  body = Bytes("#K#");
  EXPECT_TRUE(ReplaceMarker("K", std::string(100, 'z'), body));
  EXPECT_EQ(body.size(), 100u);
}

}  // namespace
}  // namespace tarn
