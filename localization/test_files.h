// Test helper: a temporary folder that is removed with its contents, and
// files written byte for byte into it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vox_test {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tongora-XXXXXX").string();
    if (char* made = ::mkdtemp(pattern.data())) path_ = made;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::wstring wpath() const { return std::wstring(path_.begin(), path_.end()); }

  // Writes `bytes` to the file `name` below the folder, making its folders.
  std::wstring Write(const std::string& name, const std::string& bytes) const {
    std::filesystem::path file = std::filesystem::path(path_) / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    std::string s = file.string();
    return std::wstring(s.begin(), s.end());
  }

 private:
  std::string path_;
};

// UTF-8 with a byte-order mark, as the files with non-ASCII texts are kept.
inline std::string Utf8Bom(const std::string& text) { return "\xEF\xBB\xBF" + text; }

}  // namespace vox_test
