// Verification of a tag's tree and, with the owner table, of its keys.
//
// The tree check reads every page from the root down through the engine's
// nodes and reports: a page outside the file or reached twice, keys out of
// order (equal keys out of record-number order where the file keeps them
// so), a key outside its branch entry's bounds, leaves at different depths,
// node counts above the page's capacity, broken sibling links, and a walk of
// the tag that does not give the tree's entries. Reports of the engine made
// while checking are the caller's to collect as findings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/disk_file.h"
#include "engine/core/index_format.h"

namespace keyscope {

struct TCheckResult {
  std::vector<std::string> Findings;
  std::vector<std::string> Notes;  // what was not checked, and why
  int NotCompared = 0;             // tags that could not be compared with the table
  int64_t Pages = 0;               // pages read
  int64_t Keys = 0;                // leaf entries
};

// The tree of one tag; findings begin with "tag NAME: ".
void CheckTree(TIndexFormat format, TIndexFile& file, TIndexTag& tag, TCheckResult& result);

// With the index file's owner table: every record that the FOR expression
// admits has its key exactly once (a unique tag: every key value once), no
// key points past the table. A tag whose expressions the engine cannot
// evaluate is skipped with a note. Reads every record of the owner.
void CheckAgainstTable(TIndexFormat format, TIndexFile& file, TIndexTag& tag, TCheckResult& result);

}  // namespace keyscope
