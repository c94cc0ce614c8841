// The data roots: found once, each by its real path and its name.
#include "server/db/data_roots.h"

#include <algorithm>

#include "kel/core/path/path.h"
#include "platform/netconn/netconn.h"
#include "server/config/config.h"

namespace tarn {

xTDataRoots::xTDataRoots(const std::vector<std::wstring>& named, bool serve_all) : serve_all_(serve_all) {
  for (const std::wstring& root : named) {
    std::string file_name, real;
    if (!kel::PathToFileName(kel::PathWithoutDots(root), file_name) || file_name.empty() || file_name[0] != '/' ||
        !kel::PathFindFolder(file_name, real)) {
      missing_.push_back(root);
      continue;
    }
    if (std::find(roots_.begin(), roots_.end(), real) == roots_.end()) roots_.push_back(real);
    if (!serve_all_) paths_.Add(real, file_name);
  }
  if (serve_all_) paths_.Add("/");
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

}  // namespace tarn
