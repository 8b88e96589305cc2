// The window's open dialog filter, in the order of the format table.
#include "app/gui/open_dialog.h"

#include <gtest/gtest.h>

namespace keyscope {
namespace {

TEST(OpenDialog, FilterIndexOfEachFormat) {
  EXPECT_EQ(FilterIndexOf(TIndexFormat::Cdx), 1);
  EXPECT_EQ(FilterIndexOf(TIndexFormat::Ndx), 2);
  EXPECT_EQ(FilterIndexOf(TIndexFormat::Mdx), 3);
  EXPECT_EQ(FilterIndexOf(TIndexFormat::Ntx), 4);
  EXPECT_EQ(FilterIndexOf(TIndexFormat::None), 0);
  EXPECT_STREQ(kOpenDialogFilter,
               "FoxPro Index (*.CDX)|*.CDX|DBase 3 Index (*.NDX)|*.NDX|DBase 4 Index "
               "(*.MDX)|*.MDX|Clipper Index (*.NTX)|*.NTX");
}

}  // namespace
}  // namespace keyscope
