// Writes and reads a restart file with the foundation library's ini file, as the
// server does. Kept apart from the agent's own ini reader, whose names the
// foundation's would hide.
#include "agent/restart_writer.h"

#include "kel/core/ini/ini_file.h"

bool WriteRestartFileLikeTheServer(const std::wstring& file_name, const std::wstring& text) {
  kel::xTIniFile ini(file_name);
  ini.set_string("last_err", "run", text);
  return ini.save();
}

std::wstring ReadRunErrorLikeTheServer(const std::wstring& file_name) {
  kel::xTIniFile ini(file_name);
  return ini.get_string("last_err", "run", std::wstring());
}
