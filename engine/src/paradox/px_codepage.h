// The Paradox layer names the engine's code pages as its own: a table's text
// is in the single-byte page that its header names (engine/src/codepage.h).
#pragma once

#include "engine/src/codepage.h"

namespace engine::paradox {

using CodePage = engine::CodePage;

}  // namespace engine::paradox
