// Process launch after the Windows rules, on posix_spawn.
#pragma once

#include <string>
#include <vector>

namespace setupaid {

// Splits a command line as a Windows program's start-up code does: the
// program name runs to the next '"' when it starts with one, else to the
// first blank or TAB; further arguments are separated by blanks and TABs,
// '"' opens and closes quoted parts, "" inside quotes is one '"', and
// backslashes count only before a '"' (2n of them give n and a quote, 2n+1
// give n and a literal '"'). Empty when there is no program name.
std::vector<std::string> SplitCommandLine(const std::string& line);

// The program to run for a name: a name with '/' or '\' is a path ('\'
// turned into '/'), relative ones taken from `caller_folder`; any other
// name is looked up on PATH. Empty when there is no such executable file.
std::string FindProgram(const std::string& name, const std::string& caller_folder);

}  // namespace setupaid
