// The server killed with SIGKILL while clients insert rows and save query
// results, then started again on the same folder, a few times over. After
// every kill each table must open in the engine and in the outside readers
// and hold a prefix of the rows that its client sent: every row answered as
// done, at most the one that was under way, no half record and no garbage.
// A saved table is whole, and there once a save of it was answered; what
// the killed saves and commits left is gone once the engine opens the
// folder again. A last round ends with SIGINT
// under the same load. TARN_KILL_CYCLES makes it longer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tools/tarnproto/tarn_client.h"
#include "tools/tests/server_process.h"
#include "tools/tests/table_readers.h"

namespace tarn::tool::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Long enough that a record spans more than one write of a careless writer.
std::string RowText(int seq) {
  std::string t = "r" + std::to_string(seq) + "-";
  while (t.size() < 60) t += static_cast<char>('a' + (seq + static_cast<int>(t.size())) % 26);
  return t;
}

std::string Row(int seq) { return std::to_string(seq) + "|" + RowText(seq); }

struct sTTable {
  std::string name;  // as SQL names it
  std::string file;  // in the data folder
  bool paradox = false;
  int answered = 0;  // rows answered as done, all cycles
  bool memo = false;  // txt is a memo field
};

std::vector<std::string> Prefix(int n) {
  std::vector<std::string> rows;
  for (int i = 0; i < n; ++i) rows.push_back(Row(i));
  return rows;
}

// The table read by every reader that takes its format; each must give the
// same rows, and they must be a prefix of what was sent, no shorter than
// what was answered and at most one row longer. Returns the rows found.
int CheckPrefix(const std::string& folder, const sTTable& t) {
  std::vector<sTReadResult> reads;
  std::vector<std::string> names;
  reads.push_back(EngineRows(folder, "SELECT seq, txt FROM " + t.name));
  names.push_back("engine");
  const std::string path = folder + "/" + t.file;
  if (t.paradox) {
    reads.push_back(PxlibRows(path));
    names.push_back("pxlib");
  } else {
    reads.push_back(PythonDbfRows(path));
    names.push_back("python3-dbf");
    reads.push_back(PerlXBaseRows(path));
    names.push_back("DBD::XBase");
  }
  const int found = static_cast<int>(reads[0].rows.size());
  // pxlib gives a memo value as its length.
  std::vector<std::string> as_pxlib = reads[0].rows;
  if (t.memo)
    for (std::string& row : as_pxlib) row = row.substr(0, row.find('|') + 1) + "<" + std::to_string(row.size() - row.find('|') - 1) + " bytes>";
  for (std::size_t i = 0; i < reads.size(); ++i) {
    EXPECT_TRUE(reads[i].ok) << t.file << " in " << names[i] << ": " << reads[i].error;
    if (!reads[i].ok) continue;
    EXPECT_EQ(reads[i].rows, names[i] == "pxlib" ? as_pxlib : reads[0].rows)
        << t.file << ": " << names[i] << " reads other rows than the engine";
  }
  EXPECT_GE(found, t.answered) << t.file << " lost rows answered as done";
  EXPECT_LE(found, t.answered + 1) << t.file << " holds rows never sent";
  EXPECT_EQ(reads[0].rows, Prefix(found)) << t.file << " is not a prefix of the rows sent";
  return found;
}

TEST(ServerKill, TablesHoldAPrefixOfTheCommittedRows) {
  const int cycles = EnvNumber("TARN_KILL_CYCLES", Sanitized() ? 1 : 3);
  xTServerProcess server;
  const std::string db = server.DataFolder();
  std::vector<sTTable> tables;
  for (int i = 0; i < 3; ++i) {
    tables.push_back({"k_d" + std::to_string(i), "k_d" + std::to_string(i) + ".dbf", false, 0});
    tables.push_back({"\"k_p" + std::to_string(i) + ".db\"", "k_p" + std::to_string(i) + ".db", true, 0});
  }
  // Text longer than a memo's leader: the values go into the .mb in place.
  tables.push_back({"\"k_m.db\"", "k_m.db", true, 0, true});
  const std::vector<std::pair<std::string, std::string>> saves = {{"ks_d", "DBASE"}, {"ks_p", "PARADOX"}};
  const int source_rows = 300;

  ASSERT_NO_THROW(server.Start());
  {
    xTConnection setup(server.Endpoint());
    auto run = [&](const std::string& sql) {
      const sTAnswer a = setup.Exchange(SqlRequest(db, "setup", sql));
      ASSERT_EQ(a.type, kAnswer) << sql.substr(0, 200) << ": " << ErrorText(a);
    };
    for (const auto& t : tables) run("CREATE TABLE " + t.name + " (seq INTEGER, txt " + (t.memo ? "MEMO" : "CHAR(60)") + ")");
    run("CREATE TABLE k_src (seq INTEGER, txt CHAR(60))");
    for (int first = 0; first < source_rows; first += 50) {
      std::string values;
      for (int i = first; i < first + 50; ++i) values += (i > first ? ", (" : "(") + std::to_string(i) + ", '" + RowText(i) + "')";
      run("INSERT INTO k_src VALUES " + values);
    }
  }

  // Saves answered as done, all cycles: from then on the table is there.
  std::vector<std::atomic<bool>> saved(saves.size());
  std::mt19937 rng(20261215u);
  // The last cycle ends with SIGINT instead: a stop in the middle of the
  // same load ends the program cleanly and keeps the same promise.
  for (int cycle = 0; cycle <= cycles; ++cycle) {
    const bool kill = cycle < cycles;
    if (cycle > 0) {
      ASSERT_NO_THROW(server.Start());
    }
    std::atomic<bool> stop{false};
    std::vector<std::atomic<int>> progress(tables.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < tables.size(); ++i) {
      threads.emplace_back([&, i] {
        sTTable& t = tables[i];
        try {
          xTConnection c(server.Endpoint());
          for (int seq = t.answered; !stop.load(); ++seq) {
            const sTAnswer a = c.Exchange(SqlRequest(
                db, "ins", "INSERT INTO " + t.name + " VALUES (" + std::to_string(seq) + ", '" + RowText(seq) + "')"));
            if (a.type != kAnswer) {
              ADD_FAILURE() << t.file << ": INSERT " << seq << " refused: " << ErrorText(a);
              return;
            }
            t.answered = seq + 1;
            ++progress[i];
          }
        } catch (const std::exception&) {
          // The kill ends the connection; what was answered before counts.
        }
      });
    }
    for (std::size_t k = 0; k < saves.size(); ++k) {
      threads.emplace_back([&, k] {
        const auto& [table, type] = saves[k];
        try {
          xTConnection c(server.Endpoint());
          while (!stop.load())
            if (c.Exchange(SaveRequest(db, "save", "SELECT seq, txt FROM k_src", table, type)).type == kAnswer)
              saved[k] = true;
        } catch (const std::exception&) {
        }
      });
    }
    // The kill comes once every table has grown a little, at a moment of chance.
    const Clock::time_point bound = Clock::now() + std::chrono::seconds(30);
    auto grown = [&] {
      for (auto& p : progress)
        if (p.load() < 3) return false;
      return true;
    };
    while (!grown() && Clock::now() < bound) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 200));
    int stopped = 0;
    if (kill) {
      server.Kill();
    } else {
      stopped = server.Stop();
    }
    stop = true;
    for (auto& t : threads) t.join();
    ASSERT_TRUE(grown()) << "the clients made no progress before the kill";

    EXPECT_EQ(stopped, 0) << "the stop under load ended with " << stopped << "\n" << server.Output();
    std::cout << (kill ? "kill " : "stop ") << cycle + 1 << ": rows";
    for (sTTable& t : tables) {
      t.answered = CheckPrefix(db, t);
      std::cout << " " << t.file << " " << t.answered;
    }
    for (std::size_t k = 0; k < saves.size(); ++k) {
      const auto& [table, type] = saves[k];
      const std::string file = table + (type == "PARADOX" ? ".db" : ".dbf");
      const bool there = std::filesystem::exists(db + "/" + file);
      std::cout << "; " << file << (there ? " whole" : " absent");
      if (!there) {
        // A save replaces the table whole: one that was answered stays.
        EXPECT_FALSE(saved[k].load()) << file << " was saved, and is gone after the kill";
        continue;
      }
      CheckPrefix(db, sTTable{"\"" + file + "\"", file, type == "PARADOX", source_rows});
    }
    std::cout << "\n";
    // The engine opened the folder to read it: what the killed saves and
    // commits left is finished or gone.
    for (const auto& e : std::filesystem::directory_iterator(db)) {
      const std::string n = e.path().filename().string();
      EXPECT_NE(n.rfind("~tarn", 0), 0u) << "a save's work folder is left: " << n;
      EXPECT_EQ(n.find(".replace"), std::string::npos) << "a replacement is left half done: " << n;
      EXPECT_NE(n[0], '.') << "a temporary file is left: " << n;
    }
    if (HasFailure()) {
      std::cerr << "after cycle " << cycle + 1 << ", server log:\n" << server.LogText().substr(0, 20000) << "\n";
      return;
    }
  }
}

}  // namespace
}  // namespace tarn::tool::testing
