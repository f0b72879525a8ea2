#pragma once

// Changes to the dependency tables of a package.json made on its text:
// everything but the change keeps its bytes, so key order, indentation,
// line endings and the final newline stay as the author wrote them.

#include <string>
#include <string_view>

#include "base/result.h"

namespace zelk::manifest {

// Sets name to value in the table field ("dependencies", ...). An existing
// member keeps its place; a new one is inserted in order when the table's
// names are sorted and appended otherwise. A missing table is appended to
// the document, indented as the document is.
Result<std::string> SetDependency(std::string_view text, std::string_view field, std::string_view name,
                                  std::string_view value);

// What becomes of a table whose last member goes: it stays, as {}, or it
// goes too.
enum class EmptyTable { Keep, Remove };

// Removes every member named name from the table field; the text is
// returned unchanged when there is none.
Result<std::string> RemoveDependency(std::string_view text, std::string_view field, std::string_view name,
                                     EmptyTable empty = EmptyTable::Keep);

}  // namespace zelk::manifest
