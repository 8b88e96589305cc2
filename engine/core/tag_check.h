// Verification of an index file: each tag's tree and, with the owner table,
// its keys; then the file as a whole.
//
// The tree check reads every page from the root down through the engine's
// nodes and reports: a page outside the file or reached twice, keys out of
// order (equal keys out of record-number order where the file keeps them
// so), a key outside its branch entry's bounds, leaves at different depths,
// node counts above the page's capacity, broken sibling links, and a walk of
// the tag that does not give the tree's entries. Reports of the engine made
// while checking are the caller's to collect as findings.
//
// The check keeps one hash per leaf entry and, against the table, one hash
// and one count per record; key sets only for unique tags. What a format's
// pages look like it asks of the file (TIndexFile::Geometry).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/index_file.h"

namespace keyscope {

struct TCheckResult {
  std::vector<std::string> Findings;
  std::vector<std::string> Notes;  // what was not checked, and why
  int NotCompared = 0;             // tags that could not be compared with the table
  int64_t Pages = 0;               // pages read
  int64_t Keys = 0;                // leaf entries
  // Per Align bytes of the file: 1 when a tag's tree reaches them. Filled by
  // CheckTag, read by CheckFile.
  std::vector<uint8_t> Reached;
  bool TreesWhole = true;  // every tag's tree was read to its leaves
  // Asked now and then while a tag is checked (each page of its tree, every
  // few thousand keys of a walk or records of the table); false stops the
  // check there: Stopped is set, and what was found of that tag is not whole.
  std::function<bool()> Going;
  bool Stopped = false;
};

// The tree of one tag (findings begin with "tag NAME: ") and, with compare
// and the file's owner table, its keys against the table: every record that
// the FOR expression admits has its key exactly once (a unique tag: every
// key value once), no key points past the table. A tag whose expressions
// the engine cannot evaluate is not compared, with a note. A tag whose
// header another tag of the file already names is reported, not checked
// again.
void CheckTag(TIndexFile& file, TIndexTag& tag, bool compare, TCheckResult& result);

// After CheckTag of every tag: the file's tag directory, a file that is not
// a whole number of pages, pages that neither a tree nor the file's own
// structures (headers, tag tables, free lists) reach, and a file without
// tags that its table names as its production index.
void CheckFile(TIndexFile& file, TCheckResult& result);

}  // namespace keyscope
