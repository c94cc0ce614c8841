// Test helper: a restart file made by the foundation library's ini writer.
#pragma once

#include <string>

void WriteRestartFileLikeTheServer(const std::wstring& file_name, const std::wstring& text);
