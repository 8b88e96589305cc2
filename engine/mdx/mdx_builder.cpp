// Building an MDX tag from its owner table.
#include "engine/base/table_file.h"
#include "engine/expr/evaluator.h"
#include "engine/mdx/mdx.h"

namespace keyscope {

bool BuildFromTable(TMdxTag& tag) {
  TTableFile* table = tag.File()->Owner;
  if (!tag.WriteEmptyRoot()) return false;
  if (table == nullptr) return true;
  bool ok = true;
  std::string buffer;
  char type = tag.KeyType;
  bool isVolatile = false;
  for (table->Move(kMoveFirst); !table->Eof; table->Move(kMoveNext)) {
    buffer.assign(1, 'T');
    if (tag.HasFor && !tag.ForExpr.empty()) {
      char forType = 'L';
      EvaluateKey(tag, tag.TagName, tag.ForExpr, buffer, forType, isVolatile);
    }
    if (buffer.empty() || buffer[0] != 'T') continue;
    if (!EvaluateKey(tag, tag.TagName, tag.KeyExpr, buffer, type, isVolatile)) continue;
    if (!tag.InsertKey(buffer, table->RecNo, 0) && !tag.Unique) ok = false;
  }
  tag.Flush();
  return ok;
}

}  // namespace keyscope
