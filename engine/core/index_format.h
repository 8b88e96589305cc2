// The four index formats, for the operations that show and check what any of
// them holds.
#pragma once

namespace keyscope {

enum class TIndexFormat { None, Cdx, Ndx, Mdx, Ntx };

}  // namespace keyscope
