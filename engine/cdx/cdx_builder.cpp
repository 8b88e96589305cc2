// Building CDX tags.
#include <cstring>

#include "engine/cdx/cdx.h"

namespace keyscope {

void WriteEmptyRoot(TCdxTag& tag) {
  uint8_t page[kCdxPageSize];
  MakeEmptyLeaf(page, tag.KeyLength, kCdxAttrRoot | kCdxAttrLeaf);
  tag.RootPage = tag.TagFile->AllocPage();
  tag.TagFile->WritePage(tag.RootPage, page, kCdxPageSize);
}

void BuildTag(TCdxTag& tag) {
  WriteEmptyRoot(tag);
  tag.HeaderDirty = true;
  tag.WriteHeader();
}

}  // namespace keyscope
