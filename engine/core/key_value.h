// Key values from the compiled expressions: the value that fixes a new tag's
// key type and length, and each record's value in the text a tag's
// EncodeKey takes.
#pragma once

#include <string>
#include <string_view>

namespace keyscope {

class TIndexTag;
class TExpression;
struct TExprValue;

// The key of a new tag as the rule of its dialect finds it: Clipper
// evaluates the key expression on the blank record past the end of the
// table; FoxPro and dBase on the first record (the blank record when the
// table is empty). sample is the value's key text at its full width (a
// number: STR with the value's width and decimals), type its letter (C N D
// L; a datetime is C, or T where the format keys datetimes as such),
// decimals those of a number. Without a table the
// Part's rule holds: the tag name padded to 10, type C. The owner's Evaluate
// hook is asked first; the FOR expression is compiled and evaluated on the
// same record. False after a report: 1006/5212 naming the term when either
// expression does not compile or evaluate, or naming the key expression when
// its value is an empty text there (no key length can come of it).
[[nodiscard]] bool NewKeySample(TIndexTag& tag, std::string& sample, char& type, int& decimals,
                                bool datetimeKeys = false);

// expr (the tag's key or FOR expression) for the owner's current record, in
// the text the tag's EncodeKey takes (TIndexTag::ValueText). The owner's
// Evaluate hook is asked first with out and type as given. False after a
// 1006/5212 report.
[[nodiscard]] bool EvaluateRecord(TIndexTag& tag, std::string_view expr, std::string& out,
                                  char& type);

// The stored key of the owner's current record (TIndexTag::StoredKey of the
// compiled key expression's value), for scans that need no value text. The
// owner's Evaluate hook is asked first with text and type as given; what it
// gives goes through RecordKey. compiled caches the key expression between
// calls (null at first). False after a 1006/5212 report, key then
// RecordKey(text). With valueOnly, a key the compiled expression's value
// would give is left to the caller: *valueOnly tells whether value holds it
// (key then untouched).
[[nodiscard]] bool EvaluateRecordKey(TIndexTag& tag, TExpression*& compiled, TExprValue& value,
                                     std::string& text, std::string& key, char& type,
                                     bool* valueOnly = nullptr);

}  // namespace keyscope
