// Test helper: a restart file made and read by the foundation library's ini
// file, as the server makes and reads it.
#pragma once

#include <string>

// True when the file holds the text.
bool WriteRestartFileLikeTheServer(const std::wstring& file_name, const std::wstring& text);
std::wstring ReadRunErrorLikeTheServer(const std::wstring& file_name);
