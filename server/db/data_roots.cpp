// The data roots: found once, then a prefix test on real paths.
#include "server/db/data_roots.h"

#include <algorithm>

#include "kel/core/path/path.h"
#include "platform/netconn/netconn.h"
#include "server/config/config.h"

namespace tarn {

xTDataRoots::xTDataRoots(const std::vector<std::wstring>& named, bool serve_all) : serve_all_(serve_all) {
  for (const std::wstring& root : named) {
    std::string file_name, real;
    if (!kel::PathToFileName(root, file_name) || file_name.empty() || file_name[0] != '/' ||
        !kel::PathFindFolder(file_name, real)) {
      missing_.push_back(root);
    } else if (std::find(roots_.begin(), roots_.end(), real) == roots_.end()) {
      roots_.push_back(real);
    }
  }
}

xTDataRoots xTDataRoots::FromConfig(const xTConfig& config) {
  std::vector<std::wstring> named = config.DataRoots();
  if (named.empty()) {
    // Each mapped drive's root; the host has mapped them before the
    // listener starts.
    for (const auto& entry : config.DriveMapping()) {
      std::wstring drive = entry.first.substr(0, 1);
      named.push_back(drive + L":\\");
    }
    for (const std::wstring& folder : netconn::ShareTableFolders()) named.push_back(folder);
  }
  return xTDataRoots(named, config.ServeAllFolders());
}

bool xTDataRoots::Holds(const std::string& path) const {
  if (serve_all_) return true;
  for (const std::string& root : roots_) {
    if (root == "/" || path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                                         path[root.size()] == '/'))
      return true;
  }
  return false;
}

}  // namespace tarn
