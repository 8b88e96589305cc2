// Placeholder for the tree operations of the tag: only what releasing a tag
// needs until the search path and tag navigation land (they replace this file).

#include "engine/core/index_node.h"
#include "engine/core/index_tag.h"

namespace keyscope {

TIndexNode::~TIndexNode() = default;

void TIndexTag::Flush() {
  Root.reset();
  if (HeaderDirty) WriteHeader();
}

}  // namespace keyscope
