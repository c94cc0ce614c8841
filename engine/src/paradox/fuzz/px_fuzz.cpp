// Damaged Paradox files under libFuzzer: the first byte picks the target.
// Even: the rest is a .db, opened and read row by row. Odd: the second byte
// sets a blob field's width, then come the field's bytes and a .mb file.
// Every input must end in a result or a TableError: never a crash, a hang
// or an allocation beyond the file's size.
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/src/paradox/paradox_table.h"
#include "engine/src/paradox/px_blob.h"

namespace {

// A plain array: the clean-up at exit must not outlive its folder's name.
char folder[] = "/tmp/px_fuzz_XXXXXX";
char table[sizeof folder + 8];

const char* TablePath() {
  if (table[0] == 0) {
    if (!mkdtemp(folder)) abort();
    snprintf(table, sizeof table, "%s/t.db", folder);
    atexit([] {
      unlink(table);
      rmdir(folder);
    });
  }
  return table;
}

void ReadTable(const uint8_t* data, size_t size) {
  const std::string path = TablePath();
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  fwrite(data, 1, size, f);
  fclose(f);
  try {
    auto t = engine::OpenParadoxTable(engine::Folder::Open(engine::FolderOf(path)), engine::BaseName(path),
                                      engine::OpenMode::Read, std::chrono::milliseconds(0));
    engine::Row row;
    for (uint64_t i = 0; i < t->RowCount(); ++i) t->Read(i, row);
  } catch (const engine::TableError&) {
  }
}

void ReadBlob(const uint8_t* data, size_t size) {
  if (size < 1) return;
  int width = engine::paradox::kBlobRefSize + data[0] % 60;
  if (size < 1 + static_cast<size_t>(width)) return;
  int fd = memfd_create("mb", MFD_CLOEXEC);
  if (fd < 0) return;
  size_t off = 1 + static_cast<size_t>(width);
  if (write(fd, data + off, size - off) == static_cast<ssize_t>(size - off)) {
    try {
      engine::paradox::MbReader reader(fd, "t.mb", "t.db");
      reader.Read(data + 1, width);
      reader.Read(data + 1, width);  // again, from the block it keeps
    } catch (const engine::TableError&) {
    }
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1) {
    ReadBlob(data + 1, size - 1);
  } else {
    ReadTable(data + 1, size - 1);
  }
  return 0;
}
