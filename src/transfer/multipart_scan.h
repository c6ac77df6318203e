#pragma once
// The scan of part data for where a delimiter could begin, apart from the parser so that its steps are read on
// their own. Standard library only, like the parser.
#include <cstddef>

namespace qs::transfer {

// The first CR followed by LF in p[0, size), or a CR that ends the input (its LF may come with the next
// piece); size when there is none.
std::size_t findDelimiterStart(const char* p, std::size_t size);

}  // namespace qs::transfer
