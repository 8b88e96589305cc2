// Text utilities, heap strings and the engine's case tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace keyscope {

// A 256-entry character table; null means characters stand for themselves.
using CharTable = const uint8_t*;

extern uint8_t* UpperTable;        // code page 437 upper-casing
extern uint8_t* LowerTable;        // built from UpperTable
extern CharTable SortCharTable;    // the sorter's character comparisons; null by default
extern CharTable KeyCompareTable;  // key searches and run comparisons; null by default

void InitCaseTables();  // installs DoneCaseTables in the shut-down chain
void DoneCaseTables();

// Heap strings: one block of a 16-bit size word (length + 3), the characters
// and a zero; the pointer is to the first character. Null for empty texts.
char* HeapStrNew(const char* s);
void HeapStrDispose(char* p);
uint16_t HeapStrBlockSize(const char* p);

void PadRight(std::string& buf, char ch, int len);
void TrimRight(std::string& buf);
std::string TrimLeftStr(std::string_view s);
std::string TrimRightStr(std::string_view s);
void TranslateStr(std::string& s, CharTable table);
std::string TranslatedCopy(std::string_view s, CharTable table);
void TranslateText(std::string& s, CharTable table);
std::string UpperCase(std::string_view s);  // through UpperTable

int CompareChar(uint8_t a, uint8_t b, CharTable table);
// -1, 0 or 1; pos is one past the deciding position (length + 1 when equal).
// A proper prefix sorts first; zero bytes compare like any other byte.
int CompareStr(std::string_view s1, std::string_view s2, CharTable table, int* pos = nullptr);
// The same with absent texts: null sorts below any text.
int CompareStr(const std::string* s1, const std::string* s2, CharTable table, int* pos = nullptr);

}  // namespace keyscope
