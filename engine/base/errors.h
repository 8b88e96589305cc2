// The engine's error channel: every failure goes through ReportError, which
// records the code in LastError and calls the current context's error sink
// (the replaceable ErrorHandler in the default context).
// Nothing in the engine throws across its boundary.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace keyscope {

// Engine error codes (Code argument). File operations report DOS error numbers.
constexpr int16_t kErrListIndex = 213;       // list index out of range (SubCode -1)
constexpr int16_t kErrShortRead = 221;       // short read; kept in Status, never reported
constexpr int16_t kErrExpression = 1006;     // key or FOR expression (SubCode 5212)
constexpr int16_t kErrDamagedIndex = 1020;   // damaged or hostile index file, any format
constexpr int16_t kErrBadDefinition = 1021;  // a definition the format cannot hold
constexpr int16_t kErrBadTable = 1022;       // damaged or unreadable data table

// SubCodes of the file layer.
constexpr int16_t kSubRead = 1101;
constexpr int16_t kSubWrite = 1102;
constexpr int16_t kSubFileSize = 1105;
constexpr int16_t kSubOpen = 1107;
constexpr int16_t kSubCreate = 1108;
constexpr int16_t kSubTruncate = 1109;
constexpr int16_t kSubCommit = 1111;
constexpr int16_t kSubLock = 1112;
constexpr int16_t kSubUnlock = 1114;
constexpr int16_t kSubReplace = 1115;  // putting a rebuilt or new file in place of the old
constexpr int16_t kSubNotReadWhole =
    1116;  // kErrDamagedIndex: rebuilding a file whose tags were not all read
// The use an open asks for (exclusive, or shared while another program has
// exclusive use) cannot be had: the file is in use by another program.
// Code 32, sharing violation.
constexpr int16_t kSubInUse = 1117;
// A build would make the file pass the 4 GiB its 32-bit page references
// reach (Code 39, disk full, as a file that cannot grow): refused before it
// writes a page.
constexpr int16_t kSubPastLimit = 1118;
constexpr int16_t kSubTableHeader = 1201;
constexpr int16_t kSubExpression = 5212;
constexpr int16_t kSubNoHalt = -7;  // reports that must not end the program
// SubCodes of kErrDamagedIndex and kErrBadDefinition are per format:
// NTX 5101-5199, NDX 6101-6199, MDX 7101-7199, CDX 8101-8199.
// SubCodes of kErrBadTable: 2201-2299.
constexpr int16_t kSubTreeShape =
    3301;  // kErrDamagedIndex: a cycle or a tree deeper than 32 levels

// Set to the DOS error of the last failing platform call, and to the code of
// every report, on the thread that made them.
inline thread_local int16_t LastError = 0;
// Reports made on this thread since it began: an operation that must not go
// on after any failure compares it before and after.
inline thread_local uint32_t ReportCount = 0;

// Handler of every report. Name is the file or expression concerned, or null.
using TErrorHandler = std::function<void(int16_t code, int16_t subCode, const char* name)>;
// The default context's handler (see context.h: a context may have its own
// sink).
extern TErrorHandler ErrorHandler;

// Records Code in LastError and calls the current context's sink, else
// ErrorHandler.
void ReportError(int16_t code, int16_t subCode, const char* name);
inline void ReportError(int16_t code, int16_t subCode, const std::string& name) {
  ReportError(code, subCode, name.c_str());
}

// The line the default handler shows: "Ordix Error 2, SubCode 1107, /data/CUST.NTX",
// at most 255 characters.
std::string ErrorLine(int16_t code, int16_t subCode, const char* name);

// Shows ErrorLine through the platform's message hook (standard error without
// a window) and, unless subCode is -7, halts the program with exit code 0
// after running the shut-down chain.
void DefaultErrorHandler(int16_t code, int16_t subCode, const char* name);

// Error reporting unit start-up: LastError 0, ErrorHandler the default.
void InitErrorReporting();

}  // namespace keyscope
