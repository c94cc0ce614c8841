// tarnclient: sends one request to a tarnval2 server and prints its answer.
// Exit status: 0 an answer, 1 an error answer, 2 no connection, a bad frame
// or a bad command line. Texts go to the server in Windows-1251 and come back
// as UTF-8, so a terminal shows them as written.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "kel/core/text/text.h"
#include "tools/tarnproto/tarn_client.h"

namespace {

// Reads options up to the first word that is not an option, builds one request from that command
// and its arguments, sends it over one connection and prints each line that DescribeAnswer makes
// of the answer. Every text from the command line is turned into the default narrow text format
// before it goes into the request, and every answer line or error text is turned back into UTF-8
// for output. A bad command line ends in Usage with exit 2, and so does an exception from
// connecting or exchanging; an error answer exits 1 and any other answer 0.
const char kUsage[] =
    "usage: tarnclient [options] COMMAND ARGS...\n"
    "options:\n"
    "  --host ADDR        server address (default 127.0.0.1)\n"
    "  --port N           server port (required)\n"
    "  --tls LEVEL        TLS at this security level (default 0, plain TCP)\n"
    "  --cert FILE --key FILE --ca FILE\n"
    "                     client certificate, its key and the CA file for TLS;\n"
    "                     the key's password, if any, is read from $TARN_KEY_PASSWORD\n"
    "  --db FOLDER        database folder as the server sees it (required)\n"
    "  --user NAME        user name sent with the request (default: $USER or \"tarnclient\")\n"
    "  --timeout MS       wait for each send and for the answer (default 60000)\n"
    "commands:\n"
    "  sql STATEMENT                  run an SQL statement (type 3)\n"
    "  next NAME                      next value of a known generator (type 4)\n"
    "  init NAME [TABLE FIELD]...     next value, started from SELECT MAX (type 5)\n"
    "  save QUERY TABLE DBASE|PARADOX save a query's result as a table (type 6)\n"
    "  lock TABLE RECORD              lock a record (type 7, operation 0)\n"
    "  unlock TABLE RECORD            unlock a record (type 7, operation 1)\n"
    "  unlock-all                     remove every record lock of the database (type 7, -1)\n";

// Prints the reason only when there is one, then the usage, and exits with 2; being noreturn lets
// BuildRequest end on a call to it without a return.
[[noreturn]] void Usage(const std::string& why) {
  if (!why.empty()) std::cerr << "tarnclient: " << why << "\n";
  std::cerr << kUsage;
  std::exit(2);
}

// UTF-8 from the command line to the server's Windows-1251.
std::string ToAnsi(const std::string& utf8) {
  const std::wstring wide = kel::Utf8ToUtf16(utf8);
  std::string out;
  kel::WideToNarrow(wide, out, kel::DefaultTextFormat());
  // Round trip: a character the narrow format cannot hold does not come back as it was, so a
  // difference between the two wide texts is how such input is found, and it ends the program
  // before anything is sent.
  std::wstring back;
  kel::NarrowToWide(out, back, kel::DefaultTextFormat());
  if (back != wide) Usage("\"" + utf8 + "\" has characters that Windows-1251 cannot hold");
  return out;
}

// The reverse of ToAnsi, without the check; used on answer lines and on exception texts.
std::string FromAnsi(const std::string& ansi) {
  std::wstring wide;
  kel::NarrowToWide(ansi, wide, kel::DefaultTextFormat());
  return kel::Utf16ToUtf8(wide);
}

std::uint32_t Record(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  // Refuses empty text, anything after the digits, overflow seen through errno, values above
  // 4294967295 (so "4294967296" fails) and a leading minus, which strtoull would otherwise accept,
  // as in "-0" reading as 0.
  if (text.empty() || *end != '\0' || errno != 0 || v > 0xFFFFFFFFull || text[0] == '-') {
    Usage("record number \"" + text + "\" is not a number from 0 to 4294967295");
  }
  return static_cast<std::uint32_t>(v);
}

// The range of plus or minus one billion keeps the cast to int exact; the port's own range is
// checked in main.
int Number(const std::string& option, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < -1000000000 || v > 1000000000) {
    Usage(option + " takes a number, not \"" + text + "\"");
  }
  return static_cast<int>(v);
}

// The caller makes sure a is not empty; n counts the arguments after the command.
tarn::tool::sTRequest BuildRequest(const std::string& db, const std::string& user,
                                   const std::vector<std::string>& a) {
  using namespace tarn::tool;
  const std::string& cmd = a[0];
  const std::size_t n = a.size() - 1;
  if (cmd == "sql" && n == 1) return SqlRequest(db, user, ToAnsi(a[1]));
  if (cmd == "next" && n == 1) return NextValueRequest(db, user, ToAnsi(a[1]));
  // An odd n is a generator name followed by table and field pairs, e.g. "init g t1 f1 t2 f2"
  // gives n = 5 and the loop takes i = 2 and 4, making (t1, f1) and (t2, f2).
  if (cmd == "init" && n >= 1 && n % 2 == 1) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::size_t i = 2; i + 1 < a.size(); i += 2) pairs.emplace_back(ToAnsi(a[i]), ToAnsi(a[i + 1]));
    return InitValueRequest(db, user, ToAnsi(a[1]), pairs);
  }
  // The format word a[3] goes through unconverted.
  if (cmd == "save" && n == 3) return SaveRequest(db, user, ToAnsi(a[1]), ToAnsi(a[2]), a[3]);
  if (cmd == "lock" && n == 2) return LockRequest(db, user, ToAnsi(a[1]), Record(a[2]));
  if (cmd == "unlock" && n == 2) return UnlockRequest(db, user, ToAnsi(a[1]), Record(a[2]));
  if (cmd == "unlock-all" && n == 0) return UnlockAllRequest(db, user);
  Usage("unknown command or wrong number of arguments: " + cmd);
}

}  // namespace

int main(int argc, char** argv) {
  tarn::tool::sTEndpoint e;
  std::string db;
  std::string user = std::getenv("USER") != nullptr ? std::getenv("USER") : "tarnclient";
  bool have_db = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next word as this option's value and moves i past it, so a value that starts with
    // "--" is never read as an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(arg + " needs a value");
      return argv[++i];
    };
    // Once the command has begun, every later word, even one like "--port", is a command argument;
    // options must come first.
    if (!rest.empty()) {
      rest.push_back(arg);
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--host") {
      e.host = value();
    } else if (arg == "--port") {
      e.port = Number(arg, value());
    } else if (arg == "--tls") {
      e.security_level = Number(arg, value());
    } else if (arg == "--cert") {
      e.cert_file = value();
    } else if (arg == "--key") {
      e.key_file = value();
    } else if (arg == "--ca") {
      e.ca_file = value();
    } else if (arg == "--db") {
      db = value();
      have_db = true;
    } else if (arg == "--user") {
      user = value();
    } else if (arg == "--timeout") {
      e.timeout_ms = Number(arg, value());
    } else if (arg.rfind("--", 0) == 0) {
      Usage("unknown option " + arg);
    } else {
      rest.push_back(arg);
    }
  }
  if (e.port <= 0 || e.port > 65535) Usage("--port is required (1 to 65535)");
  if (!have_db) Usage("--db is required");
  if (rest.empty()) Usage("no command");
  if (const char* pw = std::getenv("TARN_KEY_PASSWORD")) e.key_password = pw;

  try {
    // The request is built before any connection, so a bad command or a text the narrow format
    // cannot hold exits 2 without contacting the server.
    const tarn::tool::sTRequest request = BuildRequest(ToAnsi(db), ToAnsi(user), rest);
    // TLS settings are applied only for a level above 0; 0 or a negative level stays plain TCP.
    if (e.security_level > 0) tarn::tool::ApplyTlsSettings(e);
    tarn::tool::xTConnection c(e);
    const tarn::tool::sTAnswer answer = c.Exchange(request);
    for (const std::string& line : tarn::tool::DescribeAnswer(request, answer)) {
      std::cout << FromAnsi(line) << "\n";
    }
    return answer.type == tarn::tool::kErrorAnswer ? 1 : 0;
  } catch (const std::exception& ex) {
    // Exception texts are taken as narrow text and converted like answer lines.
    std::cerr << "tarnclient: " << FromAnsi(ex.what()) << "\n";
    return 2;
  }
}
