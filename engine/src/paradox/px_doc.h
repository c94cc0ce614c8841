// pxlib's document, owned: the reader of a header's field names
// (paradox_read.cpp) and the writer of a new table's header
// (paradox_write.cpp) use it, and nothing else of this folder calls pxlib.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/src/paradox/px_pxlib.h"

namespace engine::paradox {

class PxDoc {
 public:
  PxDoc() : doc_(PX_new3(&PxDoc::OnError, &PxDoc::Alloc, &PxDoc::Realloc, &PxDoc::Free, this)) {
    // Warnings would go to the process's stderr; errors come to OnError.
    if (doc_) PX_set_parameter(doc_, "warning", "false");
  }
  PxDoc(const PxDoc&) = delete;
  PxDoc& operator=(const PxDoc&) = delete;
  ~PxDoc() {
    if (doc_) {
      if (open_) PX_close(doc_);
      PX_delete(doc_);
    }
    if (fp_) fclose(fp_);
  }
  pxdoc_t* get() const { return doc_; }
  // Opens a table's header alone, held in memory (`bytes` must outlive the
  // document).
  bool OpenHeader(std::string& bytes) {
    if (!doc_) return false;
    fp_ = fmemopen(bytes.data(), bytes.size(), "rb");
    open_ = fp_ && PX_open_fp(doc_, fp_) == 0;
    return open_;
  }
  bool Create(int fd, pxfield_t* fields, int n) {
    if (!Attach(fd, "w+b")) {
      doc_->free(doc_, fields);
      return false;
    }
    open_ = PX_create_fp(doc_, fields, n, fp_, pxfFileTypNonIndexDB) == 0;
    return open_;
  }
  // Flushes what pxlib holds back and closes the stream.
  bool Close() {
    if (open_) PX_close(doc_);
    open_ = false;
    bool ok = true;
    if (fp_) {
      ok = fflush(fp_) == 0 && !ferror(fp_);
      ok = fclose(fp_) == 0 && ok;
      fp_ = nullptr;
    }
    return ok;
  }
  const std::string& error() const { return error_; }

 private:
  // Zeroed memory: pxlib leaves some header bytes of a new file unset, and
  // they must not carry whatever the heap held before.
  static void* Alloc(pxdoc_t*, size_t size, const char*) { return std::calloc(1, size); }
  static void* Realloc(pxdoc_t*, void* mem, size_t size, const char*) { return std::realloc(mem, size); }
  static void Free(pxdoc_t*, void* mem) { std::free(mem); }
  static void OnError(pxdoc_t*, int, const char* msg, void* data) {
    auto* self = static_cast<PxDoc*>(data);
    if (self && msg) self->error_ = msg;
  }
  bool Attach(int fd, const char* mode) {
    if (!doc_) return false;
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    fp_ = fdopen(copy, mode);
    if (!fp_) {
      close(copy);
      return false;
    }
    return true;
  }

  pxdoc_t* doc_;
  FILE* fp_ = nullptr;
  bool open_ = false;
  std::string error_;
};

}  // namespace engine::paradox
