// Keys against Harbour's. A CDX built over dates from 0001-01-01 to
// 9999-12-31 (century and 400-year boundaries, leap days, the empty date)
// holds the same keys in the same order as the index Harbour builds from the
// same table; Harbour's indexes over N(19,16) and N(20,4) fields, whose
// texts Harbour reads one rounding off past 2^53, check clean. Skips when
// the peer programs are absent.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/run_cli.h"
#include "support/dbf_writer.h"
#include "support/fixtures.h"
#include "support/peers.h"

namespace keyscope::testing {
namespace {

// 1900 is no leap year and 2000 is one, so of these two only 2000 gets a 29 February row below.
bool IsLeap(int y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

// Zero padding keeps early years at the eight characters field D holds: year 99, month 1, day 1
// gives "00990101".
std::string Dtos(int y, int m, int d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, d);
  return buf;
}

TEST(PeerDates, CdxDateKeysAreHarboursFromYear1To9999) {
  const std::filesystem::path peer = FixtureDir().parent_path() / "peers" / "bin" / "hb-idxone";
  if (!HavePeer("hb-idxone")) GTEST_SKIP() << "no Harbour peer";
  ScratchDir dir("peer-dates");
  DbfWriter w;
  w.Field("D", 'D', 8);
  for (int y : {1,    99,   100,  101,  399,  400,  1582, 1600, 1700, 1800, 1899, 1900, 2000,
                2100, 2400, 3999, 4000, 4001, 4100, 5000, 6000, 8000, 9000, 9600, 9999}) {
    // 28 February and 1 March sit on either side of the leap day, and 1 January and 31 December on
    // either side of the year's end, where a slip in day counting would show.
    for (const std::string& md :
         {std::string("0101"), std::string("0228"), std::string("0301"), std::string("1231")})
      w.Record({Dtos(y, 1, 1).substr(0, 4) + md});
    if (IsLeap(y)) w.Record({Dtos(y, 2, 29)});
  }
  // The remainders keep the month within 1 to 12 and the day within 1 to 28, so the date exists in
  // any month: year 38 gives "00380311".
  for (int y = 1; y <= 9999; y += 37) w.Record({Dtos(y, 1 + y % 12, 1 + y % 28)});
  w.Record({""});
  // Each program indexes its own copy, so neither build can touch the other's table; the same rows
  // in the same order keep the record numbers comparable.
  const std::string table = dir.file("DATES.DBF"), copy = dir.file("DATES2.DBF");
  w.Write(table);
  w.Write(copy);
  const std::string theirs = dir.file("HB.CDX"), ours = dir.file("KS.CDX");
  CliResult hb = RunProgram(peer.string(), {table, "CDX", "D", theirs, "D"});
  ASSERT_EQ(hb.status, 0) << hb.out << hb.err;
  CliResult ks = RunCli({"index", copy, ours, "--key", "D", "--tag", "D", "--quiet"});
  ASSERT_EQ(ks.status, 0) << ks.err;
  CliResult a = RunCli({"keys", theirs, "--json", "--table", table});
  CliResult b = RunCli({"keys", ours, "--json", "--table", copy});
  ASSERT_EQ(a.status, 0) << a.err;
  // Pins one key outright, because the comparison below would also hold for two listings that lack
  // it.
  EXPECT_NE(a.out.find("\"9999-12-31\",\"hex\":\"C1547F8B00000000\""), std::string::npos);
  EXPECT_EQ(b.out, a.out);
  CliResult check = RunCli({"check", theirs, "--table", table});
  EXPECT_EQ(check.status, 0) << check.out;
}

TEST(PeerNumbers, HarboursLongNumbersCheckClean) {
  const std::filesystem::path peer = FixtureDir().parent_path() / "peers" / "bin" / "hb-idxone";
  if (!HavePeer("hb-idxone")) GTEST_SKIP() << "no Harbour peer";
  ScratchDir dir("peer-numbers");
  DbfWriter w;
  w.Field("PREC", 'N', 19, 16).Field("WIDE", 'N', 20, 4);
  // The fixed seed lets a failing run be repeated with the same build.
  std::mt19937_64 rng(19);
  auto digits = [&](int n) {
    std::string d;
    for (int i = 0; i < n; ++i) d += static_cast<char>('0' + rng() % 10);
    return d;
  };
  // WIDE gets at most 15 digits before the point, so with the point and four decimals it fits its
  // 20 columns.
  for (int i = 0; i < 600; ++i)
    w.Record({(rng() % 3 == 0 ? "-" : "") + std::to_string(rng() % 100) + "." + digits(16),
              std::to_string(rng() % 1000000000000000ULL) + "." + digits(4)});
  // Read without its point, 1.0000000000000002 is 10000000000000002, already past 2^53
  // (9007199254740992).
  w.Record({"1.0000000000000002", "419432601629965.0000"});
  // Zero written with a minus sign, in both fields.
  w.Record({"-0.0000000000000000", "-0.0000"});
  const std::string table = dir.file("PREC.DBF");
  w.Write(table);
  for (const char* format : {"CDX", "NTX"}) {
    for (const char* field : {"PREC", "WIDE"}) {
      const std::string index = dir.file(std::string(field) + "." + format);
      CliResult hb = RunProgram(peer.string(), {table, format, field, index, field});
      ASSERT_EQ(hb.status, 0) << hb.out << hb.err;
      // No index of our own is built here: check compares Harbour's stored keys with the table,
      // and any finding makes the status nonzero.
      CliResult check = RunCli({"check", index, "--table", table});
      EXPECT_EQ(check.status, 0) << format << " " << field << ": " << check.out;
    }
  }
}

}  // namespace
}  // namespace keyscope::testing
