// FTP resource and pipe: an FTP server that holds the file (FTP_RESOURCE, the
// RESOURCE of type 103) and the DATA_PIPE of type 203 that downloads the
// ranges the dispatcher gives it over a control connection and passive-mode
// data connections, with REST for ranges that do not start at 0. Data goes
// to the task through the pipe interface in buffers of whole units.
//
// Passive data connections always go to the address of the control
// connection's server, whatever address the server names in its 227 reply;
// only the port is taken from the reply.
//
// Engine thread only.
#pragma once

#include <cstdint>

#include "engine/kernel/data_pipe.h"
#include "engine/kernel/resource.h"
#include "engine/runtime/range_list.h"
#include "engine/runtime/speed_limit.h"
#include "engine/runtime/url.h"

// ---- status codes ----
constexpr int32_t FTP_ERR_REPLY_BUFFER = 10241;     // reply buffer full, or no reply buffer
constexpr int32_t FTP_ERR_PIPE_SET = 10242;         // the out pointer already holds a pipe
constexpr int32_t FTP_ERR_NOT_FTP_PIPE = 10243;     // not an FTP pipe
constexpr int32_t FTP_ERR_NO_DATA_MANAGER = 10244;  // no data manager
constexpr int32_t FTP_ERR_NOT_FTP_RES = 10245;      // resource is not FTP
constexpr int32_t FTP_ERR_NO_HOST = 10246;          // resource without host, or not FTP on destroy
constexpr int32_t FTP_ERR_BAD_URL = 10247;          // bad FTP URL
constexpr int32_t FTP_ERR_CLOSING = 10248;          // pipe is closing
constexpr int32_t FTP_ERR_FAILED = 10249;           // pipe failed, or a callback in an unexpected state
constexpr int32_t FTP_ERR_CANNOT_OPEN = 10250;      // cannot open in this state
constexpr int32_t FTP_ERR_EMPTY_RANGE = 10251;      // empty range, or no range to transfer
constexpr int32_t FTP_ERR_NOTHING_TO_RECV = 10252;  // nothing to receive
constexpr int32_t FTP_ERR_WAITING_BUFFER = 10253;   // already waiting for a data buffer
constexpr int32_t FTP_ERR_CWD = 10255;              // CWD refused
constexpr int32_t FTP_ERR_NO_RESUME = 10256;        // server cannot resume and the range does not start at 0
constexpr int32_t FTP_ERR_CLOSED = 10258;           // server closed the connection
constexpr int32_t FTP_ERR_TIMER_STATE = 10259;      // timer fired in an unexpected state
constexpr int32_t FTP_ERR_RETR = 10260;             // RETR refused
constexpr int32_t FTP_ERR_LOGIN = 10261;            // login refused
constexpr int32_t FTP_ERR_BEYOND_SIZE = 10262;      // range starts beyond the file size
constexpr int32_t FTP_ERR_NO_FILE_NAME = 10263;     // URL has no file name
constexpr int32_t FTP_ERR_BAD_COMMAND = 10264;      // unknown command number, or 502 after an unexpected command
constexpr int32_t FTP_ERR_UNEXPECTED = 10265;       // unexpected reply
constexpr int32_t FTP_ERR_SIZE_TEXT = 10267;        // SIZE reply not a number
constexpr int32_t FTP_ERR_PASV_FORMAT = 10268;      // malformed 227 reply
constexpr int32_t FTP_ERR_PASV_LONG = 10269;        // 227 field too long
constexpr int32_t FTP_ERR_SIZE_CHANGED = 10271;     // file size disagrees with the task's
constexpr int32_t FTP_ERR_NEEDS_REST = 10273;       // range needs REST that the server lacks

// ---- commands (FTP_PIPE.last_cmd) ----
constexpr uint32_t FTP_CMD_USER = 1;
constexpr uint32_t FTP_CMD_PASS = 2;
constexpr uint32_t FTP_CMD_FEAT = 3;
constexpr uint32_t FTP_CMD_CWD = 4;
constexpr uint32_t FTP_CMD_TYPE = 5;
constexpr uint32_t FTP_CMD_MDTM = 6;
constexpr uint32_t FTP_CMD_SIZE = 7;
constexpr uint32_t FTP_CMD_PASV = 8;
constexpr uint32_t FTP_CMD_REST = 9;
constexpr uint32_t FTP_CMD_RETR = 10;
constexpr uint32_t FTP_CMD_ABOR = 11;
constexpr uint32_t FTP_CMD_QUIT = 12;

// ---- control and data connection states ----
constexpr int32_t FTP_CTRL_IDLE = 0;
constexpr int32_t FTP_CTRL_WAIT_RECONNECT = 1;
constexpr int32_t FTP_CTRL_CONNECTING = 2;
constexpr int32_t FTP_CTRL_LOGGED_IN = 3;
constexpr int32_t FTP_CTRL_SENDING = 4;
constexpr int32_t FTP_CTRL_AWAIT_REPLY = 5;
constexpr int32_t FTP_CTRL_ENDED_EARLY = 6;  // transfer ended before its range
constexpr int32_t FTP_CTRL_TRANSFERRING = 7;
constexpr int32_t FTP_CTRL_AFTER_TRANSFER = 8;
constexpr int32_t FTP_CTRL_CLOSING = 9;
constexpr int32_t FTP_CTRL_FAILED = -1;

constexpr uint32_t FTP_REPLY_BUF_SIZE = 4096;  // usable bytes of the reply buffer
constexpr uint32_t FTP_MAX_URL_LEN = 1023;
constexpr uint64_t FTP_SIZE_UNKNOWN_REST = ~0ull;  // file_size after a REST without known size

// Settings.
constexpr const char* FTP_UNITS_PER_BUFFER_KEY = "ftp_data_pipe.receive_ranges_number";
constexpr const char* FTP_ANON_PASSWORD_KEY = "ftp_data_pipe.anonymous_password";
constexpr const char* FTP_ANON_PASSWORD_DEFAULT = "nimbera_user@example.org";  // 24 characters

struct FTP_RESOURCE {
    RESOURCE base;            // type 103
    URL_INFO url;             // user, password, host, port (21), directory and file name
    uint32_t dir_charset;     // url_text_recode mode that worked for CWD (0 or 9: none learnt)
    uint32_t name_charset;    // the same for RETR
    uint64_t file_size;       // size the server announced; 0 unknown; all bits after a REST without size
    uint32_t is_origin;       // 1 for the task's own address
    uint32_t size_confirmed;  // 1 once a size came from SIZE or the 150 reply
    uint32_t path_rebuilt;    // 1 once the directory was rebuilt from a 550 reply
    uint32_t rest_supported;  // 1 once the server accepted REST or listed it in FEAT
};

struct FTP_REPLY {
    char* buf;          // FTP_REPLY_BUF_SIZE usable bytes and a terminator
    uint32_t len;       // bytes in it
    uint32_t code;      // last reply code
    const char* text;   // last reply text (inside buf; valid while it is handled)
    uint32_t text_len;  // its length
};

struct FTP_CONN;  // one socket with its outstanding operations

struct FTP_PIPE {
    DATA_PIPE base;  // type 203; type_word_a: rest_ok; type_word_b: ready (logged in and set up)
    FTP_REPLY reply;
    char* data_buf;
    uint32_t data_buf_len;
    RANGE buf_range;  // units the buffer stands for
    uint32_t buf_bytes;
    uint32_t buf_filled;
    uint64_t xfer_bytes;     // bytes this RETR cycle is to deliver
    uint64_t xfer_received;  // received so far
    int32_t data_sock;
    int32_t data_state;
    char pasv_host[128];  // data address named in the 227 reply (not connected to)
    uint16_t pasv_port;
    int32_t ctrl_sock;
    int32_t ctrl_state;
    uint64_t total_bytes;
    uint32_t last_error;
    uint32_t buffer_timer;
    uint32_t size_timer;
    uint32_t range_pending;
    uint32_t waiting_buffer;
    uint32_t waiting_size;
    uint32_t closing;
    uint32_t connected;
    uint32_t last_cmd;
    char* cmd_buf;
    uint32_t cmd_buf_size;
    SPEED_METER speed;
    uint32_t recode_mode;
    uint32_t retry_recode;
    uint32_t units_per_buffer;
    // bookkeeping of this implementation
    RANGE xfer_range;         // units of the current transfer
    uint64_t xfer_start;      // its first byte
    uint64_t pending_size;    // a size waiting for the data manager (size timer)
    uint32_t state_time;      // ms of the last connect
    uint32_t last_data_time;  // ms of the last receive
    uint32_t in_dispatch;     // 1 while the dispatcher is asked for work from inside the pipe
    uint32_t in_close;        // 1 while ftp_pipe_close gives up the connections
    uint32_t conns;           // FTP_CONN records not yet freed
    FTP_CONN* ctrl;
    FTP_CONN* data;
    // Over IPv6 the passive address is asked for with EPSV (RFC 2428);
    // a server that refuses it is asked with PASV.
    uint8_t epsv_sent;     // the last FTP_CMD_PASV went out as EPSV
    uint8_t epsv_refused;  // the server does not know EPSV
};

// Resource and pipe pools (each created only when missing); the anonymous
// password setting. 0 or the pool's error (a failure of the second pool
// frees the first).
int32_t ftp_pipe_module_init(void);
int32_t ftp_pipe_module_uninit(void);

// 10247 for a null URL, 1024 characters or more, one that does not parse,
// is not "ftp://", carries a query ("?") or has no file name; 1624 for a
// null out pointer or before the module init. An origin gets level 255.
int32_t ftp_resource_create(const char* url, uint32_t url_len, uint32_t is_origin, RESOURCE** resource);
// 10246 for null or a resource of another type; 0 with *resource cleared.
int32_t ftp_resource_destroy(RESOURCE** resource);
// The URL's file name made into a file name; 1 when valid, else 0.
int32_t ftp_resource_get_file_name(RESOURCE* resource, char* buffer, uint32_t size, uint32_t force);
// 1 once the server accepted REST or listed it in FEAT.
uint32_t ftp_resource_accepts_rest(const RESOURCE* resource);
// 1 when a pipe's error is a definite refusal of an FTP source: the login
// refused (530: FTP_ERR_LOGIN), the file or its folder not there or not
// readable after every form of its name (550: FTP_ERR_RETR, FTP_ERR_CWD),
// or the file's size changed. 0 for anything worth another try.
int32_t ftp_resource_is_refusal(uint32_t err_code);

// owner: the task's data manager. 0 with *pipe set.
int32_t ftp_pipe_create(void* owner, RESOURCE* resource, DATA_PIPE** pipe);
int32_t ftp_pipe_open(DATA_PIPE* pipe);
// Takes a dispatched range (pipe coordinates): the assigned list becomes it.
int32_t ftp_pipe_change_range(DATA_PIPE* pipe, const RANGE* range);
// The pipe is freed once its sockets and timers are back.
int32_t ftp_pipe_close(DATA_PIPE* pipe);
// Received bytes per second (also stored in the base's speed).
uint32_t ftp_pipe_get_speed(DATA_PIPE* pipe);
// The FTP pipes' type table (the connect manager registers it).
const PIPE_TYPE_OPS* ftp_pipe_get_type(void);

// ---- reply reading (also used by the fuzz harness) ----
struct FTP_REPLY_LINE {
    uint32_t code;
    const char* text;  // after "ddd " (empty for a bare code)
    uint32_t text_len;
    uint32_t end;  // offset just past the line's CR LF
};
// Scans buf[0..*len) (buf[*len] must be a terminator) line by line: lines
// that are not "ddd" or "ddd text" are skipped; a 220 line and everything
// before it is removed (buf and *len change); 451 lines are skipped, and so
// are 225 and 226 lines while last_cmd is PASV and "227" stands later. 0 with
// *out set for the first other line; 1 when no such line is complete yet.
int32_t ftp_reply_find(char* buf, uint32_t* len, uint32_t last_cmd, FTP_REPLY_LINE* out);
// Byte count from the last "(" ... ")" of a 150 text: the digits before the
// first space, 1 to 20 of them. 1 with *size set, else 0.
int32_t ftp_reply_size_in_parens(const char* text, uint32_t len, uint64_t* size);
// The six numbers of a 227 text: host "a.b.c.d" (at most 127 characters) and
// port p1 x 256 + p2. 0, 10268 malformed, 10269 too long.
int32_t ftp_reply_parse_pasv(const char* text, uint32_t len, char* host, uint32_t host_size, uint16_t* port);
// The port of a 229 text, "(|||port|)" with any one delimiter (RFC 2428).
// 0, or 10268 malformed.
int32_t ftp_reply_parse_epsv(const char* text, uint32_t len, uint16_t* port);
