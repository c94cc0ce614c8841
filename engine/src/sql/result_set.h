// A materialised query result: field definitions in the engine's types and
// every row. Cursors and table copies read it; nothing changes it after it
// was made, so it can be shared between threads without a lock.
#pragma once

#include <string>
#include <vector>

#include "engine/src/table_file.h"

namespace engine {

struct ResultSet {
  std::vector<Field> fields;  // names UTF-8; native is the source format's letter or 0
  std::vector<Row> rows;      // each value of its field's type, or blank
  std::string table_name;     // set for a cursor opened on a table
  std::string table_type;     // "DBASE" or "PARADOX" for such a cursor
};

}  // namespace engine
