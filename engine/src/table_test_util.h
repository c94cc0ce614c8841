// Test helpers: the format layers' calls by a file's path, for tests that
// make and read tables in a folder of their own. The engine itself reaches
// every table through its database's opened folder.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/src/dbase/dbase_table.h"
#include "engine/src/file_util.h"
#include "engine/src/formats.h"
#include "engine/src/paradox/paradox_table.h"

namespace engine {

inline std::shared_ptr<const Folder> FolderOfFile(const std::string& path) { return Folder::Open(FolderOf(path)); }

inline std::unique_ptr<TableFile> OpenDbaseTable(const std::string& path, OpenMode mode,
                                                 std::chrono::milliseconds wait) {
  return OpenDbaseTable(FolderOfFile(path), BaseName(path), mode, wait);
}
inline void CreateDbaseTable(const std::string& path, const std::vector<Field>& fields) {
  CreateDbaseTable(*FolderOfFile(path), BaseName(path), fields);
}
inline std::unique_ptr<TableFile> OpenParadoxTable(const std::string& path, OpenMode mode,
                                                   std::chrono::milliseconds wait) {
  return OpenParadoxTable(FolderOfFile(path), BaseName(path), mode, wait);
}
inline void CreateParadoxTable(const std::string& path, const std::vector<Field>& fields) {
  CreateParadoxTable(*FolderOfFile(path), BaseName(path), fields);
}
inline bool IsParadoxTableFile(const std::string& path) { return IsParadoxTableFile(*FolderOfFile(path), BaseName(path)); }
inline std::vector<std::string> ParadoxCompanionFiles(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& name : ParadoxCompanionFiles(*FolderOfFile(path), BaseName(path)))
    out.push_back(JoinPath(FolderOf(path), name));
  return out;
}
inline std::unique_ptr<TableFile> OpenTable(TableKind kind, const std::string& path, OpenMode mode,
                                            std::chrono::milliseconds wait) {
  return OpenTable(FoundTable{FolderOfFile(path), BaseName(path), kind}, mode, wait);
}
inline void CreateTable(TableKind kind, const std::string& path, const std::vector<Field>& fields) {
  CreateTable(kind, *FolderOfFile(path), BaseName(path), fields);
}
inline UniqueFd OpenLockedFile(const std::string& path, OpenMode mode, std::chrono::steady_clock::time_point deadline) {
  return OpenLockedFile(*FolderOfFile(path), BaseName(path), mode, deadline);
}
inline std::shared_ptr<const FolderListing> ListFolderCached(const std::string& folder) {
  return ListFolderCached(*Folder::Open(folder));
}
inline std::chrono::milliseconds FolderStampGranularity(const std::string& folder) {
  return FileStampGranularity(Folder::Open(folder)->fd());
}

}  // namespace engine
