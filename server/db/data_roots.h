// The folders that clients may reach: every database folder must lie under
// one of the data roots, so that a request can never name a folder of the
// machine that the administrator did not hand out ("/", the program's own
// folder with its settings and keys, "/etc").
//
// The roots are [Server] DataRoots; where that is empty, the folders of the
// drive mappings and of the share table, so that mapped drives and the
// share names work without a setting. [Server] ServeAllFolders serves every
// folder instead. Each root is found when the listener starts, as a
// database folder is found (drive and network names through the path
// resolver, letter case as Windows finds it, links resolved), and kept as
// its real path; a root that is not found is left out. A folder lies under
// a root when its real path does, part by part and case-sensitively, so
// neither "..", a link nor another letter case leads out.
//
// Threads: read-only once made, so any thread may ask. Nothing throws.
#pragma once

#include <string>
#include <vector>

namespace tarn {

class xTConfig;

class xTDataRoots {
 public:
  // `named` as configured (absolute, or drive and network names); found now.
  xTDataRoots(const std::vector<std::wstring>& named, bool serve_all);

  // The configured roots, else the defaults described above.
  static xTDataRoots FromConfig(const xTConfig& config);

  bool ServesAll() const { return serve_all_; }
  // Real paths (UTF-8), each once, in the order named.
  const std::vector<std::string>& Roots() const { return roots_; }
  // The named roots that were not found, as named.
  const std::vector<std::wstring>& Missing() const { return missing_; }
  // True when the real path `path` is a root or lies below one.
  bool Holds(const std::string& path) const;

 private:
  bool serve_all_;
  std::vector<std::string> roots_;
  std::vector<std::wstring> missing_;
};

}  // namespace tarn
