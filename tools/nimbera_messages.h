// The command-line program's words for the statuses it can meet: the task
// API's refusals, a failed task's code (engine, kernel, BitTorrent, eMule and
// download-manager codes, a system error number passed up, an HTTP status)
// and the "no data at all" code. Every message names the cause and ends with
// the number, so that a report can still be matched with the code.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "ozr_status.h"

namespace nimbera {

// Turns a numeric status into one English line. The lookup is layered: cause_of searches the
// engine table, then the system error table, then falls back on number ranges, and gives an empty
// string when nothing fits. reason_of adds the number to that cause, or shows the number alone.
// failure_text sits on top for failed tasks and first splits off codes with bit 31 set, whose low
// 16 bits hold a second status that is worded by its own rules. The tables are constant and the
// functions keep no state, so the result depends on the code passed in, apart from the C library's
// wording.
struct CodeText {
    // Signed and 64 bits wide, so that the row for -2 and a full unsigned 32-bit task code both
    // fit without wrapping. A uint32_t passed on by failure_text stays positive here, so 103425
    // meets its row as 103425.
    int64_t code;
    // Points to a string literal, which lives as long as the program, so nobody frees it. Keep it
    // non-null, because cause_of builds a std::string from it, and not empty, because reason_of
    // takes an empty cause to mean an unknown status. Leave the number out of the text too, since
    // reason_of appends it.
    const char* text;
};

// Codes of the engine's status headers. Some numbers serve two modules; the
// one text covers both. The small numbers 2 and 107 to 112 are the file
// state's codes, not system error numbers.
inline constexpr CodeText kCodeTexts[] = {
    // common and platform
    {-2, "a socket call would block"},
    {OZ_ERR_NOT_RUNNING, "the engine is not running or a step failed"},
    {2, "the partial file (.vx) is gone from the download folder"},
    {107, "the folder is read-only or the file cannot be created in it"},
    {108, "a write to the file failed"},
    {109, "the file's data cannot be put in order (nothing to move)"},
    {110, "out of memory"},
    {111, "out of memory"},
    {112, "no space left on the disk"},
    {1025, "out of memory"},
    {1026, "a path is too long"},
    {1029, "an engine message had no handler (internal error)"},
    {1124, "an engine queue is full"},
    {1174, "a lock is held by another thread (internal error)"},
    {1274, "a list entry exists twice (internal error)"},
    {1324, "a list entry is missing (internal error)"},
    {1374, "a list entry past the end was removed (internal error)"},
    {1424, "a name or path (such as a file name in the torrent) is too long to be used here"},
    {1624, "the link is too long or malformed"},
    {1724, "the machine's network address cannot be read"},
    {OZ_ERR_NETWORK_CLOSED, "the network is not open"},
    {1734, "a socket took descriptor 0 (internal error)"},
    {1924, "an address is not a dotted IPv4 address"},
    {1925, "the machine's peer id cannot be made"},
    {1926, "an upload read is already running"},
    {1927, "an uploaded block is not written yet"},
    {1928, "the file is over 4 GiB and the disk's file system (FAT) cannot hold it"},
    {2049, "an engine operation does not fit its device (internal error)"},
    {2050, "an engine operation has no handler (internal error)"},
    {2058, "downloads of this kind are not supported yet"},
    {2148, "a worker message is in the wrong state (internal error)"},
    {2149, "a socket is unknown to the engine (internal error)"},
    {2150, "a socket event came with nothing queued (internal error)"},
    {2151, "a socket request is in the wrong state (internal error)"},
    {2152, "a socket operation is neither a read nor a write (internal error)"},
    {2249, "the server or peer closed the connection"},
    {2298, "a file ended before the data that was read"},
    {2349, "the engine's set of sockets is full"},
    {2350, "a socket is missing from the engine's set (internal error)"},
    {2351, "no socket was ready (internal error)"},
    {2548, "a timer was in a bad slot (internal error)"},
    {2750, "the server's host name cannot be resolved"},
    {3081, "a file took descriptor 0 (internal error)"},
    {3172, "a file of that name is in the folder and much larger than the download"},
    {3173, "no space left on the disk"},
    {3174, "a read or write of a file stopped short"},
    {3175, "a path is not a regular file (a link or a folder is in the way)"},
    {3176, "a file is larger than it may be"},
    {3272, "an engine hook slot is out of range (internal error)"},
    {3273, "an engine hook is missing (internal error)"},
    {OZ_ERR_ALREADY_RUNNING, "the engine is already running"},
    {6163, "a folder path is empty or too long"},
    {12289, "out of memory for a socket operation"},
    {12290, "a connection was asked with a bad host or port"},
    {12291, "the proxy's reply cannot be read"},
    {14337, "the settings file has no path"},
    {14340, "a setting has no name"},
    {14341, "a setting has no value"},
    {14342, "the settings file is empty"},
    {19463, "no decompressor is installed (internal error)"},
    {OZR_ERR_BUSY, "the download manager is busy with another call"},
    {OZR_ERR_BUFFER_TOO_SMALL, "a buffer of the task list is too small"},
    {OZR_ERR_STORE_WRITE, "the task list cannot be written"},
    {OZR_ERR_STORE_READ, "the task list cannot be read"},
    {OZR_ERR_INVALID_CALL, "the download manager's call was cancelled"},
    {OZR_ERR_INVALID_PATH, "the download folder is missing or unusable"},
    {103425, "the task list file is damaged (a record is missing)"},
    {103426, "the task list file is damaged (a parent record is missing)"},
    {103430, "the task list file is not open"},
    {103431, "the task list file is damaged (a record has no name)"},
    {103435, "the task list file is damaged (a record of an unknown kind)"},
    {103436, "the task list file is damaged (it contradicts itself)"},
    {103437, "the task list file is damaged (a bad record)"},
    // HTTP
    {9217, "the server's reply head is too long"},
    {9218, "an HTTP connection exists already (internal error)"},
    {9219, "an HTTP connection is of another kind (internal error)"},
    {9220, "an HTTP connection has no source (internal error)"},
    {9221, "an HTTP source is of another kind (internal error)"},
    {9223, "the link is not a usable http or https link"},
    {9225, "the HTTP connection is closing"},
    {9226, "the HTTP connection is in the wrong state"},
    {9227, "the HTTP connection cannot do that now"},
    {9228, "no part of the file is left to ask for"},
    {9229, "the server's reply is incomplete"},
    {9230, "the server's reply has a malformed status line"},
    {9231, "the server's reply has no status"},
    {9237, "the server redirected without a usable address"},
    {9238, "no buffer for the server's data (internal error)"},
    {9239, "the server sent more than was asked for"},
    {9241, "the connection ended with nothing to download"},
    {9244, "the server sent a web page instead of the file"},
    {9245, "the proxy asks for a password (HTTP 407)"},
    {9246, "the server refuses the part asked for (HTTP 416)"},
    {9247, "the server's reply contradicts the file"},
    {9249, "the link's path is over 1024 characters"},
    {9250, "the server does not send parts of the file"},
    {9251, "the server's chunked reply is malformed"},
    {9252, "the server redirected to an ftp link"},
    {9253, "the server redirected to another host"},
    {9262, "the server is busy (HTTP 502 or 503)"},
    {9263, "the secure connection (TLS) to the server failed"},
    {9264, "certificate: unknown issuer"},
    {9265, "certificate: it does not name the server's host"},
    {9266, "certificate: self-signed and not trusted"},
    {9267, "certificate: not valid (expired, not yet valid or malformed)"},
    // FTP
    {10241, "the FTP server's reply is too long"},
    {10242, "an FTP connection exists already (internal error)"},
    {10243, "an FTP connection is of another kind (internal error)"},
    {10244, "an FTP connection has no file (internal error)"},
    {10245, "an FTP source is of another kind (internal error)"},
    {10246, "the ftp link has no host"},
    {10247, "the link is not a usable ftp link"},
    {10248, "the FTP connection is closing"},
    {10249, "the FTP connection failed"},
    {10250, "the FTP connection cannot open now"},
    {10251, "no part of the file is left to ask the FTP server for"},
    {10252, "nothing is left to receive from the FTP server"},
    {10253, "the FTP connection waits for a buffer"},
    {10255, "FTP 550: the FTP server refuses the folder (CWD)"},
    {10256, "the FTP server cannot resume the file"},
    {10258, "the FTP server closed the connection"},
    {10259, "the FTP connection's timer came in a wrong state"},
    {10260, "FTP 550: the FTP server refuses the file (RETR)"},
    {10261, "FTP 530: the FTP server refuses the login"},
    {10262, "the part asked lies beyond the file's size on the FTP server"},
    {10263, "the ftp link names no file"},
    {10264, "the FTP server does not know a command"},
    {10265, "the FTP server gave an unexpected reply"},
    {10267, "the FTP server's file size is not a number"},
    {10268, "the FTP server's passive-mode reply is malformed"},
    {10269, "the FTP server's passive-mode reply is too long"},
    {10271, "the file's size on the FTP server changed"},
    {10273, "the FTP server cannot start in the middle of the file (no REST)"},
    // source hubs and the connect manager
    {7169, "a peer's connection was refused"},
    {7170, "the peer is connected already"},
    {7171, "no such file in the task"},
    {7172, "the server is known already"},
    {7173, "the peer is known already"},
    {7174, "the BitTorrent peer is known already"},
    {7175, "the eMule peer is known already"},
    {8193, "a hub's answer cannot be read"},
    {8194, "a hub query lacks its answer handler (internal error)"},
    {8195, "a hub was given up (not set up, or no answer after the retries)"},
    {8196, "a hub's answer is too large"},
    {8197, "a hub did not answer within 50 seconds"},
    {17908, "the peer is offline"},
    {18008, "no relay node for the peer"},
    // download kernel
    {OZ_ERR_NO_TASK, "the task has no such source or does not exist"},
    {4120, "the task's release is still running"},
    {4199, "the partial download cannot be continued: its .vx or .vx.cfg file is missing"},
    {OZ_ERR_BAD_URL, "the link is missing, too long or unusable"},
    {OZ_ERR_BAD_DIRECTORY, "the download folder is missing"},
    {OZ_ERR_BAD_FILE_NAME, "no file name can be made from the link"},
    {OZ_ERR_NO_CID, "the file's content id is missing or unknown"},
    {4208, "the task is missing (internal error)"},
    {4210, "the task is not running"},
    {4215, "a buffer is too small (internal error)"},
    {4216, "another task downloads the same file"},
    {4218, "the partial download has no usable link"},
    {4219, "the file's content id is not known yet"},
    {4220, "the task is already started"},
    {4221, "the link cannot be put in its plain form"},
    {4222, "a file of that name is already in the download folder"},
    {6145, "a data buffer has a bad length (internal error)"},
    {6146, "the engine's data buffers are used up"},
    {6147, "a block lies beyond the file's hash table"},
    {6148, "a block is not in memory"},
    {6149, "a block's data do not match its hash"},
    {6151, "a read completed for another buffer (internal error)"},
    {6152, "a name, link or path is too long"},
    {6153, "the sources disagree about the file's size"},
    {6155, "the task has no folder"},
    {6156, "the task has no file name"},
    {6157, "no free file name can be made in the download folder"},
    {6158, "the file was not opened yet"},
    {6159, "the partial download cannot be continued from its state file"},
    {6160, "a source gave a tiny file size before the size was known"},
    {6161, "a source gave a tiny file size for a large file"},
    {OZR_ERR_BODY_FILE, "the request's body file is missing"},
    {6164, "a data buffer is full (internal error)"},
    {6165, "the data wait for the file to open"},
    {6175, "data lie outside the file"},
    {6176, "data already received came again"},
    {6194, "out of memory while checking the file"},
    {6195, "the file cannot be read back for its check"},
    {6244, "the file's block map does not fit the file"},
    {6245, "a read or write of the file moved fewer bytes than asked"},
    {6246, "the file is closing"},
    {6247, "a write to the file was cancelled"},
    {6248, "a read of the file was cancelled"},
    {6250, "no free slot for a block of the file"},
    {6251, "the file was opened after its close was asked"},
    {11267, "a peer connection's close waits for its operations"},
    {11279, "no path to the peer could be opened"},
    {17408, "the peer reset the connection"},
    {17508, "the peer sent nothing for 180 seconds"},
    {17608, "the connection to the peer failed"},
    {17708, "the peer speaks an old protocol version"},
    {17808, "the peer sent an unknown command"},
    // BitTorrent, eMule, DHT
    {15361, "the torrent file cannot be read"},
    {15362, "the torrent file cannot be read"},
    {15363, "the torrent file is 4 GiB or larger"},
    {15364, "the torrent has no file of that number"},
    {15367, "the torrent file cannot be read"},
    {OZ_ERR_BAD_ENCODING_MODE, "the torrent's text encoding is unknown"},
    {15369, "a name in the torrent cannot be converted from GBK"},
    {15370, "a name in the torrent cannot be converted from GBK"},
    {15371, "a name in the torrent cannot be converted from UTF-8"},
    {15372, "a name in the torrent cannot be converted from UTF-8"},
    {15373, "a name in the torrent cannot be converted from Big5"},
    {15374, "a name in the torrent cannot be converted from Big5"},
    {15375, "the torrent has no UTF-8 names"},
    {15377, "the torrent has no files"},
    {15378, "the torrent's data are out of bounds"},
    {15380, "a part of the torrent's data could not be read back"},
    {15383, "a bad range of the torrent's data"},
    {15384, "a file of the torrent has no record"},
    {15385, "no buffer free for the torrent's data"},
    {15386, "a file of the torrent does not match its content id"},
    {15387, "a part of the torrent covers no whole unit"},
    {15388, "a position lies past the torrent's end"},
    {15389, "a file of the torrent is idle"},
    {15393, "a file of the torrent does not match its global content id"},
    {15394, "a file of the torrent cannot be opened in the download folder"},
    {15395, "the torrent's pieces are still being checked"},
    {15396, "out of memory while checking a file of the torrent"},
    {15397, "out of memory for a file of the torrent"},
    {15398, "the torrent's file is being played"},
    {15399, "the torrent's file reopens"},
    {15400,
     "a file of the torrent cannot be saved (a file name in the torrent is not allowed here, or the folder "
     "refuses it)"},
    {15401, "no piece lies wholly in the file"},
    {15403, "a file of the torrent is closing"},
    {15404, "not a boundary range of the torrent"},
    {15405, "a part of the torrent is not written yet"},
    {15406, "a file of the torrent's content id cannot be computed"},
    {15407, "the torrent's reader is not ready"},
    {15408, "a file of the torrent is not chosen"},
    {15410, "the torrent's played file is complete"},
    {15414, "the torrent could not be fetched from the peers"},
    {15415, "the peers sent a damaged torrent"},
    {15390, "a BitTorrent peer sent an over-long message"},
    {15416, "a BitTorrent peer sent a metadata message without data"},
    {19457, "a DHT or Kad lookup of a bad kind"},
    {19458, "a DHT or Kad packet was refused"},
    {19459, "a Kad contact has no id"},
    {19460, "the DHT or Kad lookup runs already"},
    {19461, "the Kad network is not running"},
    {19462, "a DHT or Kad request is pending for another lookup"},
    {102, "a part of the ed2k file does not match its hash"},
    {130, "no source and no connection for the idle time"},
    {20481, "an eMule peer connection has too many sends in flight"},
    {20482, "not a valid ed2k link"},
    // download manager and engine API
    {OZ_ERR_BAD_TASK_KIND, "downloads of this kind are not supported"},
    {OZ_ERR_ENGINE_EXISTS, "the engine runs already"},
    {OZ_ERR_TOO_MANY_TASKS, "the engine's task list is full"},
    {OZ_ERR_TASK_BUSY, "the task is running"},
    {OZ_ERR_TASK_NOT_STARTED, "the task is not started"},
    {OZ_ERR_BAD_ARGUMENT, "a bad argument of the engine"},
    {OZ_ERR_NO_TASKS, "the engine has no tasks"},
    {OZ_ERR_IDS_TOO_SMALL, "a task id list is too small (internal error)"},
    {OZ_ERR_TASK_KIND_UNSUPPORTED, "this kind of task does not do that"},
    {OZ_ERR_TASK_NOT_IDLE, "the task is not idle"},
    {OZ_ERR_CALL_PENDING, "another task is being created or deleted"},
    {OZR_ERR_ENGINE_VERSION, "the task list was written by another version"},
    {OZR_ERR_QUEUE_FULL, "the queue of tasks is full (or a cloud-play task meets a cache task)"},
    {OZR_ERR_RUNNING_TABLE_FULL, "all running places of the scheduler are taken"},
    {OZR_ERR_RUNNING_TABLE_BUSY, "the scheduler's running table stayed busy"},
    {OZR_ERR_RESTART_TOO_SOON, "the engine was restarted too soon"},
    {OZR_ERR_PENDING, "the network's opening is still pending"},
    {OZR_ERR_NETWORK_REFUSED, "the network was refused"},
    {OZR_ERR_TASK_WAITING, "the task waits: it cannot start now"},
    {OZR_ERR_TASK_EXISTS, "a task for that link exists already"},
    {OZR_ERR_RECORD_CACHE_FULL, "too many tasks hold their records in memory"},
    {OZR_ERR_FILE_EXISTS, "a file of that name is already in the download folder"},
    {OZR_ERR_STORE_FULL, "the task list is full"},
    {OZR_ERR_NOT_FOUND, "no such task"},
    {OZR_ERR_INVALID_TASK_ID, "no such task"},
    {OZR_ERR_WRONG_TASK_TYPE, "the task is of another kind"},
    {OZR_ERR_WRONG_TASK_STATE, "the task is in another state"},
    {OZR_ERR_RECORD_INVALID, "the task's record is damaged"},
    {OZR_ERR_INVALID_URL, "not a valid link"},
    {OZR_ERR_INVALID_TORRENT_PATH, "the torrent file cannot be read"},
    {OZR_ERR_NO_FILE_SIZE, "the file's size is unknown"},
    {OZR_ERR_INVALID_CID, "not a valid content id"},
    {OZR_ERR_GCID, "not a valid global content id"},
    {OZR_ERR_NO_FILE_NAME, "no file name can be taken from the link"},
    {OZR_ERR_NO_SUBFILE, "no file of the torrent can be chosen"},
    {OZR_ERR_SUBFILE_LIST, "no file of the torrent can be chosen"},
    {OZR_ERR_COOKIE, "the cookie is too long"},
    {OZR_ERR_UNSUPPORTED_LINK, "this kind of link is not supported"},
    {OZR_ERR_QUEUE_TOO_LONG, "the task list is full"},
};

// System error numbers a file or socket operation can pass up (those not
// taken by the engine's own small codes above).
inline constexpr CodeText kErrnoTexts[] = {
    {1, "the operation is not permitted"},
    {5, "the disk failed to read or write (input/output error)"},
    {12, "out of memory"},
    {13, "permission denied: the folder or file cannot be written"},
    {17, "a file of that name is in the way"},
    {20, "a part of the path is not a folder"},
    {21, "a folder is in the way of the file"},
    {23, "too many files are open on the machine"},
    {24, "too many files are open"},
    {27, "the file is too large for the disk's file system"},
    {28, "no space left on the disk"},
    {30, "the folder is read-only"},
    {36, "a file name is too long for the disk's file system"},
    {104, "the server or peer reset the connection"},
    {113, "the server cannot be reached"},
    {122, "the disk quota is used up"},
};

// The cause of a status, without its number; empty when unknown.
inline std::string cause_of(int64_t code) {
    // The engine's table has to be searched before the system one, because both families use small
    // numbers. Status 112 must come out as "no space left on the disk", the file state's meaning,
    // and 2 as the lost partial file. With the loops swapped, a system row added later for one of
    // these numbers would hide the engine's text.
    for (const CodeText& c : kCodeTexts) {
        // The first row that matches wins, so a second row with the same number further down has
        // no effect. Check for an existing row before adding one, also behind the named constants.
        // The rows are not in numeric order (15390 follows 15415, and 102 comes after 19462), so
        // this scan cannot be replaced by a binary search without sorting them first.
        if (c.code == code) return c.text;
    }
    // Reached when the engine table has no row for the code. These texts replace the C library's
    // wording with one that speaks of the download: 17 becomes "a file of that name is in the
    // way". A number that also stands in the engine table would not be looked up here.
    for (const CodeText& c : kErrnoTexts) {
        // Returning the literal as std::string copies it, so the caller owns its text and may
        // extend it, as reason_of does.
        if (c.code == code) return c.text;
    }
    // Client and server errors, 400 to 599, get a common sentence instead of a row each: a 404
    // that no table row claims becomes "HTTP 404: the server refused the file". A status that
    // needs better words can be given a row in the tables, which are read first. Statuses below
    // 400 are not treated as a refusal and drop through.
    if (code >= 400 && code < 600) return "HTTP " + std::to_string(code) + ": the server refused the file";
    // The remaining numbers from 1 to 133 are taken as system errors without a row and get the C
    // library's words. The cast cannot lose anything in this range. strerror may reuse its buffer
    // at the next call, so its text is copied into the returned string at once. The HTTP range
    // above does not overlap this one, so the order of these two tests is free.
    if (code > 0 && code < 134) return std::strerror(static_cast<int>(code));
    // The empty string is the agreed sign for "unknown" that reason_of tests. Zero, negative
    // numbers and large numbers without a row end here. Putting a phrase such as "unknown error"
    // here would make reason_of treat it as a real cause.
    return std::string();
}

// "cause (error N)", or "error N" for a status the program does not know.
inline std::string reason_of(int64_t code) {
    // Looked up once and kept, because the text is needed both for the test for an unknown status
    // and for the message itself.
    const std::string cause = cause_of(code);
    // Built in both cases, so that the number appears whether or not a cause is known.
    // std::to_string takes the full 64-bit value, so a negative status keeps its sign: -2 gives
    // "error -2".
    const std::string number = "error " + std::to_string(code);
    // For 112 the result is "no space left on the disk (error 112)". A status without a cause
    // gives the bare "error N", with no brackets, so it still reads well after the "download
    // failed: " that failure_text puts in front.
    return cause.empty() ? number : cause + " (" + number + ")";
}

// Why a task failed. A task that got no data at all carries bit 31, with
// the link's own server's last error in the low 16 bits.
inline std::string failure_text(uint32_t code) {
    // Bit 31 is a flag and not part of a status number, so it must be tested before any lookup.
    // Passed to reason_of whole, 0x80000194 would be searched for as 2147484052 and the 404 inside
    // it would be lost.
    if ((code & 0x80000000u) != 0) {
        // The mask drops the flag together with bits 16 to 30, which leaves a value from 0 to
        // 65535. 0x80000194 gives 0x194, which is 404, and 0x8000241C gives 0x241C, which is 9244.
        // Codes above 65535, such as the task list's 103425, do not fit in this field.
        const uint32_t origin = code & 0xFFFFu;
        // The base sentence stands by itself when the origin is 0, that is, when no error of the
        // link's server was recorded. The branches below add a colon and the cause, so this text
        // must not end in punctuation.
        std::string r = "no server or peer sent any data";
        // An HTTP origin is worded here instead of through reason_of. The number is already part
        // of "HTTP 404", so the message stays short and does not name it a second time as "(error
        // 404)". The test covers the same range, 400 to 599, as the one in cause_of, and the two
        // should be changed together.
        if (origin >= 400 && origin < 600) {
            // For 0x80000194 the whole message becomes "no server or peer sent any data: HTTP
            // 404". The next branch, for 1 to 133, calls strerror directly because the origin is a
            // connection's error there. Through reason_of, 111 would find the engine's row and
            // read "out of memory", while on Linux strerror gives "Connection refused".
            r += ": HTTP " + std::to_string(origin);
        } else if (origin > 0 && origin < 134) {
            // a system error number of the connection
            r +=
                std::string(": ") + std::strerror(static_cast<int>(origin)) + " (error " + std::to_string(origin) + ")";
        } else if (origin != 0) {
            // What is left are origins outside the HTTP and system ranges, where the engine's rows
            // have the right meaning. 0x8000241C ends as "no server or peer sent any data: the
            // server sent a web page instead of the file (error 9244)". An origin without a row
            // still shows its number.
            r += ": " + reason_of(origin);
        }
        // Leaves before the ordinary path, so a flagged code does not also get the "download
        // failed" prefix. "No server or peer sent any data" already says that the download failed.
        return r;
    }
    // A failed task may come without a code. Zero is caught here because a lookup would add
    // nothing useful: cause_of has no fallback range for it, and "error 0" would read like a
    // success.
    if (code == 0) return "download failed";
    // The ordinary case, where the whole 32-bit code is the status. With bit 31 clear it lies
    // between 1 and 2147483647. A code of 112 gives "download failed: no space left on the disk
    // (error 112)".
    return "download failed: " + reason_of(code);
}

}  // namespace nimbera
