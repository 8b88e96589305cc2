// Which index files are a table's: the production index its header marks,
// files of its name, files named, and guesses by the fields a key names.
#include "engine/api/table_indexes.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/ndx/ndx.h"
#include "engine/ntx/ntx.h"
#include "support/dbf_writer.h"
#include "support/file_bytes.h"
#include "support/fixtures.h"

namespace keyscope::testing {
namespace {

// A file of a case: a table (version, production flag, fields) or an index
// file (its key expression, for NTX and NDX files).
struct CaseFile {
  // The extension alone tells a table from an index file: WriteCase asks IsTableName and never
  // looks at which helper made the entry.
  std::string Name;
  // Version, Flag and Fields count for tables only. Index() fills them with 0, false and an empty
  // list, which WriteCase passes over for an index file.
  uint8_t Version = 0x03;
  bool Flag = false;
  std::vector<std::string> Fields = {"NAME", "CITY"};
  std::string Key;  // index files
};

CaseFile Table(std::string name, uint8_t version, bool flag,
               std::vector<std::string> fields = {"NAME", "CITY"}) {
  return {std::move(name), version, flag, std::move(fields), ""};
}
CaseFile Index(std::string name, std::string key = "NAME") {
  return {std::move(name), 0, false, {}, std::move(key)};
}

// Writes the files of a case into its folder. Tables get a header and no records, since the cases
// turn on names, header marks and fields.
void WriteCase(const ScratchDir& dir, const std::vector<CaseFile>& files) {
  for (const CaseFile& f : files) {
    if (IsTableName(f.Name)) {
      DbfWriter w;
      // All fields are character fields of width 10, because only their names differ between
      // cases.
      for (const std::string& field : f.Fields) w.Field(field, 'C', 10);
      w.version = f.Version;
      // The flag goes into the lowest bit of the header's table flags, which is the mark for a
      // production index that the search is tested on.
      w.tableFlags = f.Flag ? 1 : 0;
      w.Write(dir.file(f.Name));
      continue;
    }
    // Discovery reads no more of an index file than its key expression.
    std::string bytes(1024, '\0');
    // NDX is the one extension with a layout of its own here. CDX and MDX files get the NTX mark
    // and key position too, so their cases must rest on file names and the table's header, not on
    // contents.
    const bool ndx = IndexExtensionOf(f.Name) == "NDX";
    bytes[0] = ndx ? 0 : static_cast<char>(kNtxMark);
    // Overwriting exactly as many bytes as the key has keeps the file at 1024 bytes, and the zero
    // bytes behind the key end the expression.
    bytes.replace(ndx ? kNdxHdrKeyExpr : kNtxHdrKeyExpr, f.Key.size(), f.Key);
    WriteBytes(dir.file(f.Name), bytes);
  }
}

// Writes the indexes as one line in the order found, so comparing it also pins that order. The
// folder and one separator are cut from each path: cust.ntx and cust.mdx in the folder might give
// "cust.mdx:same name cust.ntx:same name". Each path must start with dir.
std::string Roles(const TTableIndexes& found, const std::string& dir) {
  std::string out;
  for (const TFoundIndex& index : found.Indexes)
    out +=
        (out.empty() ? "" : " ") + index.Path.substr(dir.size() + 1) + ":" + RoleText(index.Role);
  return out;
}

// An empty list gives an empty text, which is how the cases state that nothing was reported.
// Otherwise one search covers all lines at once.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// One search for a table's indexes. Want is compared whole, order included, while Finding and Note
// need only occur somewhere in the joined texts.
struct DiscoveryCase {
  const char* What;
  std::vector<CaseFile> Files;
  std::string Table;
  std::vector<std::string> Named;  // names in the case's folder
  bool Guess = false;
  std::string Want;     // name:role ...
  std::string Finding;  // a text the findings hold; "" for none
  std::string Note;     // a text the notes hold; "" for none
};

// The start of an absolute name: "/" on POSIX, the drive's root on Windows.
std::string Root() {
  // The cases are built before their scratch folders exist, so an expected message can quote no
  // more of the folder's path than its root.
  return std::filesystem::current_path().root_path().string();
}

// Covers the production mark set and missing, names differing in case, files named by the caller,
// and guesses from key fields. A file that is found twice is to be listed once, under the role it
// has without being named.
TEST(TableIndexes, FindsWhatTheApplicationOpens) {
  const std::vector<DiscoveryCase> cases = {
      {"production flag set",
       {Table("CUST.DBF", 0x30, true), Index("CUST.CDX"), Index("OTHER.CDX")},
       "CUST.DBF",
       {},
       false,
       "CUST.CDX:production",
       "",
       ""},
      {"production flag set, the file missing (Visual FoxPro)",
       {Table("CUST.DBF", 0x30, true)},
       "CUST.DBF",
       {},
       false,
       "",
       "the table's header marks a production index, but there is no CUST.CDX beside it (looked "
       "in " +
           Root(),
       ""},
      {"production flag set, the file missing (dBase III form)",
       {Table("cust.dbf", 0x03, true), Index("cust.ntx")},
       "cust.dbf",
       {},
       false,
       "cust.ntx:same name",
       "no cust.cdx or cust.mdx beside it",
       ""},
      {"production flag set, an MDX file beside a FoxPro table",
       {Table("cust.dbf", 0x30, true), Index("cust.mdx")},
       "cust.dbf",
       {},
       false,
       "cust.mdx:same name",
       "no cust.cdx beside it",
       ""},
      {"production flag set, dBase IV with memo",
       {Table("cust.dbf", 0x8B, true), Index("cust.mdx")},
       "cust.dbf",
       {},
       false,
       "cust.mdx:production",
       "",
       ""},
      {"production flag missing: the file of the name, with a note",
       {Table("cust.dbf", 0x30, false), Index("cust.cdx")},
       "cust.dbf",
       {},
       false,
       "cust.cdx:production",
       "",
       "the table's header marks no production index; cust.cdx, of its name, is taken as one"},
      {"production flag missing, a CDX and an MDX file of the name",
       {Table("cust.dbf", 0x03, false), Index("cust.cdx"), Index("cust.mdx")},
       "cust.dbf",
       {},
       false,
       "cust.cdx:same name cust.mdx:same name",
       "",
       ""},
      {"the same name in another case",
       {Table("Cust.Dbf", 0x30, true), Index("CUST.CDX"), Index("cust.ntx"), Index("cUsT.NdX")},
       "Cust.Dbf",
       {},
       false,
       "CUST.CDX:production cUsT.NdX:same name cust.ntx:same name",
       "",
       ""},
      {"an NTX file of another name is not the table's",
       {Table("cust.dbf", 0x03, false), Index("byname.ntx")},
       "cust.dbf",
       {},
       false,
       "",
       "",
       ""},
      {"an NTX file named by --index",
       {Table("cust.dbf", 0x03, false), Index("byname.ntx", "ZIP")},
       "cust.dbf",
       {"byname.ntx"},
       false,
       "byname.ntx:named",
       "",
       ""},
      {"--index naming a file found anyway",
       {Table("cust.dbf", 0x03, false), Index("cust.ntx")},
       "cust.dbf",
       {"cust.ntx"},
       false,
       "cust.ntx:same name",
       "",
       ""},
      {"--index naming a missing file",
       {Table("cust.dbf", 0x03, false)},
       "cust.dbf",
       {"nosuch.ntx"},
       false,
       "",
       "nosuch.ntx: no such index file (looked for " + Root(),
       ""},
      {"--guess: every field of the key is the table's",
       {Table("cust.dbf", 0x03, false), Index("byname.ntx", "UPPER(cust->NAME)+CITY"),
        Index("bycity.ndx", "CITY")},
       "cust.dbf",
       {},
       true,
       "bycity.ndx:guess byname.ntx:guess",
       "",
       "by a guess: every field its expressions name (NAME, CITY) is a field of the table"},
      {"--guess: a field the table lacks",
       {Table("cust.dbf", 0x03, false), Index("byzip.ntx", "NAME+ZIP")},
       "cust.dbf",
       {},
       true,
       "",
       "",
       ""},
      {"--guess: the fields of two tables",
       {Table("cust.dbf", 0x03, false), Table("old.dbf", 0x03, false), Index("byname.ntx")},
       "cust.dbf",
       {},
       true,
       "",
       "",
       ""},
      {"--guess: an NTX file of another table's name is that table's",
       {Table("cust.dbf", 0x03, false), Table("orders.dbf", 0x03, false, {"NUM"}),
        Index("orders.ntx", "NAME")},
       "cust.dbf",
       {},
       true,
       "",
       "",
       ""},
  };
  // Each case has a scratch folder of its own, so no file of an earlier case can be found or
  // guessed at by a later one.
  for (const DiscoveryCase& c : cases) {
    SCOPED_TRACE(c.What);
    ScratchDir dir("table-indexes");
    WriteCase(dir, c.Files);
    TIndexSearch search;
    // Named files are passed with their full path, because the names in a case are relative to a
    // folder made only now.
    for (const std::string& n : c.Named) search.Named.push_back(dir.file(n));
    search.Guess = c.Guess;
    const std::string table = dir.file(c.Table);
    TTableIndexes found = FindTableIndexes(table, search);
    EXPECT_EQ(found.Table, table);
    // A missing production index or a missing named file is a finding, not an error: the search
    // itself still succeeds.
    EXPECT_EQ(found.Error, "");
    EXPECT_EQ(Roles(found, dir.path().string()), c.Want);
    const std::string findings = Joined(found.Findings), notes = Joined(found.Notes);
    // An empty expectation is strict: a finding of whatever kind then fails the case.
    if (c.Finding.empty())
      EXPECT_EQ(findings, "");
    else
      EXPECT_NE(findings.find(c.Finding), std::string::npos) << findings;
    if (c.Note.empty())
      EXPECT_EQ(notes, "");
    else
      EXPECT_NE(notes.find(c.Note), std::string::npos) << notes;
  }
}

// Three tables share the fields NAME and CITY. CUST.CDX goes to cust.dbf by name, lost.dbf lacks
// its marked file, and three index files are left over for different reasons: byname.ntx fits
// several tables, byzip.ntx names a field that none has, and stray.cdx has no table of its name.
TEST(TableIndexes, AFolderListsWhatNoTableClaims) {
  ScratchDir dir("folder-indexes");
  WriteCase(dir, {Table("cust.dbf", 0x30, true), Index("CUST.CDX"), Table("old.dbf", 0x03, false),
                  Table("lost.dbf", 0x30, true), Index("byname.ntx"), Index("byzip.ntx", "ZIP"),
                  Index("stray.cdx")});
  TFolder folder;
  // The folder is listed once, before the search, and FindFolderIndexes works from that listing.
  ASSERT_TRUE(folder.Read(dir.path().string()));
  TIndexSearch search;
  search.Guess = true;
  TFolderIndexes found = FindFolderIndexes(folder, search);
  // The tables come sorted by name, not in the order written: lost.dbf is second although old.dbf
  // was written before it.
  ASSERT_EQ(found.Tables.size(), 3u);
  const std::string d = dir.path().string() + "/";
  EXPECT_EQ(found.Tables[0].Table, d + "cust.dbf");
  EXPECT_EQ(Roles(found.Tables[0], dir.path().string()), "CUST.CDX:production");
  EXPECT_EQ(found.Tables[1].Table, d + "lost.dbf");
  ASSERT_EQ(found.Tables[1].Findings.size(), 1u);
  EXPECT_NE(found.Tables[1].Findings[0].find("no lost.cdx beside it"), std::string::npos);
  // byname.ntx names NAME, a field of every table: a note, no owner.
  EXPECT_EQ(found.Unclaimed,
            (std::vector<std::string>{d + "byname.ntx", d + "byzip.ntx", d + "stray.cdx"}));
  // Only the ambiguous guess is explained. The other two unclaimed files are listed without a
  // note.
  ASSERT_EQ(found.Notes.size(), 1u);
  EXPECT_NE(found.Notes[0].find("byname.ntx: the fields its expressions name (NAME) are fields of "
                                "several tables"),
            std::string::npos)
      << found.Notes[0];
  // A folder that is not there.
  TFolder none;
  EXPECT_FALSE(none.Read(d + "nosuch"));
}

// The names are matched without regard to letter case, but the answer keeps the spelling on disk:
// CUST.NTX leads to Cust.DBF. No match and a missing folder both give an empty text.
TEST(TableIndexes, TheTableBesideAnIndex) {
  ScratchDir dir("table-beside");
  WriteCase(dir, {Table("Cust.DBF", 0x03, false), Index("CUST.NTX"), Index("other.ntx")});
  EXPECT_EQ(TableBeside(dir.file("CUST.NTX")), dir.file("Cust.DBF"));
  EXPECT_EQ(TableBeside(dir.file("cust.cdx")), dir.file("Cust.DBF"));  // need not exist itself
  EXPECT_EQ(TableBeside(dir.file("other.ntx")), "");
  EXPECT_EQ(TableBeside(dir.file("nosuch/x.ntx")), "");
}

// Names come back in upper case, once each, in order of first mention. Left out are function
// names, aliases, memory variables (M-> and MEMVAR->), text in all three kinds of quotes, numbers,
// date literals, macros and operators between dots. A bare AND has no dots, so it counts as a
// field.
TEST(TableIndexes, TheFieldsAnExpressionNames) {
  const std::map<std::string, std::vector<std::string>> cases = {
      {"NAME", {"NAME"}},
      {"UPPER(name)+DTOS(BORN)", {"NAME", "BORN"}},
      {"cust->NAME+M->LIMIT+MEMVAR->X+'CITY'+\"ZIP\"+[STATE]", {"NAME"}},
      {"c.name + STR(amount, 10, 2)", {"NAME", "AMOUNT"}},
      {"IIF(.NOT.DELETED() .AND. PAID, 'Y', 'N')", {"PAID"}},
      {"1.5*QTY+.5", {"QTY"}},
      {"NAME+NAME", {"NAME"}},
      {"DTOS({^2020-01-01})+&macro", {}},
      {"A AND B", {"A", "B"}},
  };
  for (const auto& [expr, want] : cases) EXPECT_EQ(FieldNamesOf(expr), want) << expr;
}

}  // namespace
}  // namespace keyscope::testing
