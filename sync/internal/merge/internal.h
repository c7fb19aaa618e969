// Helpers shared by the diff and the merge; not part of the package's interface.
#pragma once

#include <string_view>
#include <vector>

#include "sync/internal/merge/merge.h"

namespace velbrook::merge {

// Diff into *out; false when the edit distance passed kMaxEditDistance, in which case
// *out is the whole differing middle as one replacement.
bool diffCapped(const std::vector<std::string_view>& x, const std::vector<std::string_view>& y,
                std::vector<Edit>* out);

}  // namespace velbrook::merge
