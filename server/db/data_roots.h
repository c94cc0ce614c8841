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
// its real path together with the local name it was named by; a root that
// is not found is left out. A database folder is then found below a root
// by kel::PathFind: the name must begin with a root (its real path or its
// name), and every link on the way must lead, by its target's text, under a
// root again. Nothing outside the roots is ever looked at, so neither "..",
// a link nor another letter case leads out, and no answer tells what exists
// outside.
//
// Threads: read-only once made, so any thread may ask. Nothing throws.
#pragma once

#include <string>
#include <vector>

#include "kel/core/path/path.h"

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
  // The roots as kel::PathFind takes them; the one root "/" when every
  // folder is served, none when no root was found.
  const kel::xTPathRoots& Paths() const { return paths_; }

 private:
  bool serve_all_;
  std::vector<std::string> roots_;
  kel::xTPathRoots paths_;
  std::vector<std::wstring> missing_;
};

}  // namespace tarn
