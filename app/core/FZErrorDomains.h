// The four error domains of the application and the logic layer's own codes.
// A screen compares the domain before the code: the same code means different
// things in different domains.
#pragma once

#include <cstdint>

// Logic modules and bridges: the codes below, or an engine status where a
// logic step fails on a download-engine call.
inline constexpr const char* FZLogicErrorDomain = "FZLogicErrorDomain";
// After a download-engine call: the engine's non-zero status, unchanged; and
// the login logic's session events 2 (signed in elsewhere) and 3 (must sign in
// again).
inline constexpr const char* FZOzrErrorDomain = "FZOzrErrorDomain";
// HTTP service clients: -1 fetch, parse or argument failure; -2 a field the
// protocol requires is missing; else the service's own result code.
inline constexpr const char* FZInterfaceErrorDomain = "FZInterfaceErrorDomain";
// The registration client only.
inline constexpr const char* FZLogicDomain = "FZLogicDomain";

// Codes of FZLogicErrorDomain.
enum FZLogicErrorCode : int32_t {
    FZLogicErrorBadArgument = -1,         // an argument is missing, too short or wrong
    FZLogicErrorCreatePath = -2,          // the application folders could not be created
    FZLogicErrorNotFound = -3,            // the file, node or task is not in the list, or the file is gone
    FZLogicErrorNoDownloadUrl = -4,       // the file has no download address
    FZLogicErrorCreateCache = -5,         // the cache file or folder could not be created
    FZLogicErrorClearCache = -6,          // clearing the cache failed
    FZLogicErrorCancelCache = -7,         // cancelling a cache download failed
    FZLogicErrorSameFeedback = -8,        // the same feedback text was sent twice
    FZLogicErrorCaddraSpaceFull = -10,    // the file box has too little free space
    FZLogicErrorUserCancelled = -11,      // the user cancelled the operation
    FZLogicErrorDownloadToCache = -12,    // downloading a file into the cache failed
    FZLogicErrorNoMemory = -13,           // memory could not be allocated
    FZLogicErrorFetch = -15,              // a fetch failed
    FZLogicErrorNoNetwork = -18,          // there is no network connection
    FZLogicErrorOstrelSpaceFull = -19,    // the offline space is full
    FZLogicErrorUnknownType = -21,        // unknown file type, cannot be opened
    FZLogicErrorUnsupportedFormat = -22,  // the format cannot be opened in the application
    FZLogicErrorOpenElsewhere = -23,      // to be opened with another application
    FZLogicErrorCreateOstrelTask = -24,   // creating an offline task failed
    FZLogicErrorEmptyDownloadUrl = 123,   // the download address given is empty
    FZLogicErrorLocalDiskFull = 3173,     // the phone's disk has too little free space
};

// The code of FZInterfaceErrorDomain for a reply that lacks a required field;
// its description is "未找到协议当中的字段" with two blanks, the field name and
// a blank.
inline constexpr int32_t FZInterfaceErrorMissingField = -2;
