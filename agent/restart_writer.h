// Test helper: a restart file made and read by the foundation library's ini
// file, as the server makes and reads it.
#pragma once

#include <string>

void WriteRestartFileLikeTheServer(const std::wstring& file_name, const std::wstring& text);
std::wstring ReadRunErrorLikeTheServer(const std::wstring& file_name);
