// Member login protocol: the member client's conversation with the service's
// member servers. A small binary command protocol in HTTP POST bodies (login
// by name and password, login with a session id, user information, ping,
// logout, and the query for a list of further servers), an HTTP GET of the
// member's VIP information as key=value text, and the download of the
// member's portrait. It chooses the server of every command, walks the main
// and VIP server lists when a server fails, and hands each outcome to the
// member client.
//
// Everything runs on the task-manager thread (the download manager's
// thread), the reply handlers included; nothing is locked. The login command
// carries the password only as its MD5 digest text: once enciphered with the
// member RSA key, once as the digest text itself. No password, digest,
// session id or jump key is written to the log.
#pragma once

#include <cstdint>

#include "engine/services/member_bignum.h"

// ---- sizes ----
constexpr uint32_t MEMBER_HOST_MAX = 127;
constexpr uint32_t MEMBER_LIST_MAX = 15;                       // list entries taken from a list reply
constexpr uint32_t MEMBER_SERVER_SLOTS = MEMBER_LIST_MAX + 1;  // slot 0: the configured server
constexpr uint32_t MEMBER_SEND_BUFFER_SIZE = 16384;
constexpr uint32_t MEMBER_REPLY_BUFFER_SIZE = 16384;
constexpr uint32_t MEMBER_FOLDER_MAX = 511;
constexpr uint32_t MEMBER_TIMEOUT_S = 16;
constexpr uint32_t MEMBER_SHORT_WINDOW_MS = 10000;
constexpr uint32_t MEMBER_LONG_WINDOW_MS = 60000;
constexpr uint32_t MEMBER_PEER_ID_LEN = 16;
constexpr uint32_t MEMBER_DIGEST_LEN = 32;  // lower-case MD5 hex
constexpr uint32_t MEMBER_VIP_VALUE_MAX = 63;
constexpr uint32_t MEMBER_RSA_DIGITS_MAX = 255;  // hex digits of a modulus setting

// ---- commands ----
constexpr uint32_t MEMBER_CMD_MAGIC = 100;
constexpr uint32_t MEMBER_CMD_HEADER_SIZE = 20;  // up to and with the command code
constexpr uint16_t MEMBER_CMD_LOGIN = 1;
constexpr uint16_t MEMBER_CMD_USER_INFO = 3;
constexpr uint16_t MEMBER_CMD_LOGOUT = 9;
constexpr uint16_t MEMBER_CMD_PING = 17;
constexpr uint16_t MEMBER_CMD_SERVER_LIST = 23;
constexpr uint16_t MEMBER_CMD_SESSION_LOGIN = 49;
constexpr uint32_t MEMBER_LIST_KIND_MAIN = 3;
constexpr uint32_t MEMBER_LIST_KIND_VIP = 4;

// ---- results of the login replies ----
constexpr int32_t MEMBER_RESULT_OK = 0;
constexpr int32_t MEMBER_RESULT_NO_ACCOUNT = 2;
constexpr int32_t MEMBER_RESULT_WRONG_PASSWORD = 3;
constexpr int32_t MEMBER_RESULT_MAINTENANCE = 6;
constexpr int32_t MEMBER_RESULT_LOCKED = 7;
constexpr int32_t MEMBER_RESULT_SERVER_ERROR = 8;

// ---- exchange states ----
constexpr int32_t MEMBER_LOGIN_WAITING = 0;  // waiting for a server
constexpr int32_t MEMBER_LOGIN_SENT = 1;
constexpr int32_t MEMBER_LOGIN_ANSWERED = 2;
constexpr int32_t MEMBER_LOGIN_FAILED = 3;
constexpr int32_t MEMBER_VIP_WAITING = 0;
constexpr int32_t MEMBER_VIP_SENT = 1;
constexpr int32_t MEMBER_VIP_ANSWERED = 2;
constexpr int32_t MEMBER_VIP_FAILED = 3;

// ---- records ----

struct MEMBER_SERVER_ADDR {
    uint32_t ip;  // network order
    uint16_t port;
};

// The current login by name (kept by the member client; the protocol keeps a
// copy while the exchange runs). The password text is what the member
// client hands over (its own digest of the password), never the password.
struct MEMBER_LOGIN_PARAM {
    char user_name[64];  // at most 63 bytes
    uint32_t user_name_len;
    uint32_t flag;           // 0, sent as one byte
    uint32_t business_type;  // sent as one byte
    char password[65];       // at most 64 bytes
    uint32_t password_len;
    char peer_id[MEMBER_PEER_ID_LEN + 1];
    uint32_t peer_id_len;  // 16
};

// The current session-id login.
struct MEMBER_SESSION_LOGIN_PARAM {
    char session_id[129];  // at most 128 bytes
    uint32_t session_id_len;
    uint16_t zero;
    uint8_t business_type;
    char peer_id[MEMBER_PEER_ID_LEN + 1];
    uint32_t peer_id_len;  // 16
    uint64_t user_id;
    uint8_t zero2;
};

// The signed-in member's session, carried by the ping and the logout.
struct MEMBER_SESSION {
    uint64_t user_id;
    char session_id[65];  // at most 64 bytes
    uint32_t session_id_len;
};

// What the replies tell. Each text holds at most the number of bytes its
// array has minus one, then a terminator.
struct MEMBER_REPLY {
    // login reply
    uint64_t user_id;
    char user_name[65];
    uint32_t user_name_len;
    uint64_t account_number;
    uint8_t account_kind;  // 1: the account has a user name of its own
    char session_id[65];
    uint32_t session_id_len;
    char jump_key[513];
    uint32_t jump_key_len;
    char portrait_url[129];  // rewritten to the 100x100 picture, at most 127 characters
    uint32_t portrait_url_len;
    // user-info reply
    char nickname[65];
    uint32_t nickname_len;
    uint32_t growth;
    uint8_t level;
    uint32_t order;
    uint8_t info_byte_1;
    char info_text_1[33];
    uint32_t info_text_1_len;
    char info_text_2[33];
    uint32_t info_text_2_len;
    char info_text_3[33];
    uint32_t info_text_3_len;
    uint8_t info_byte_2;
    uint8_t info_byte_3;
    uint32_t info_word_1;
    uint32_t info_word_2;
    char info_text_4[65];
    uint32_t info_text_4_len;
    // VIP reply
    uint8_t is_vip;
    uint8_t is_year;
    uint32_t is_platinum;
    uint32_t user_vas;
    uint16_t vip_level;
    uint32_t vip_growth;
    uint32_t pay_id;
    char pay_name[64];
    uint32_t pay_name_len;
    char expire[32];
    uint32_t expire_len;
    uint8_t auto_deduct;
    uint8_t remind;
    uint32_t daily;
    // portrait
    char picture_folder[512];
    uint32_t picture_folder_len;
    char picture_file[64];
    uint32_t picture_file_len;
    uint64_t picture_size;
};

// The final handler of a login exchange (member_proto_on_login_done or
// member_proto_on_session_login_done): 0 or the failure code.
typedef void (*MEMBER_LOGIN_DONE_FN)(int32_t code);

// The protocol context, one for the process.
struct MEMBER_PROTOCOL {
    char main_host[MEMBER_HOST_MAX + 1];
    uint32_t main_host_len;
    uint16_t main_port;
    char portal_host[MEMBER_HOST_MAX + 1];
    uint32_t portal_host_len;
    uint16_t portal_port;
    uint32_t main_count;
    uint32_t main_index;
    MEMBER_SERVER_ADDR main_list[MEMBER_SERVER_SLOTS];
    char vip_main_host[MEMBER_HOST_MAX + 1];
    uint32_t vip_main_host_len;
    uint16_t vip_main_port;
    char vip_portal_host[MEMBER_HOST_MAX + 1];
    uint32_t vip_portal_host_len;
    uint16_t vip_portal_port;
    uint32_t vip_count;
    uint32_t vip_index;
    MEMBER_SERVER_ADDR vip_list[MEMBER_SERVER_SLOTS];
    uint32_t timeout_s;
    MEMBER_LOGIN_DONE_FN final_handler;
    MEMBER_LOGIN_PARAM login_param;
    MEMBER_SESSION_LOGIN_PARAM session_param;
    MEMBER_REPLY reply;
    char picture_folder[MEMBER_FOLDER_MAX + 1];
    // The member RSA public key (settings "member.rsa_modulus" and
    // "member.rsa_exponent", hex) and the hex digits of one enciphered block.
    MEMBER_BIGNUM rsa_modulus;
    MEMBER_BIGNUM rsa_exponent;
    uint32_t rsa_block_digits;
};

// ---- life ----
// The process's context.
MEMBER_PROTOCOL* member_proto_context(void);
// Allocates the three send buffers (on a failure frees what it took and
// returns the error), clears the context, reads the settings from "ozr.cfg",
// sets both server counts to 1 and both indexes to 0, stores the time-out
// and, when the folder (at least 2 characters) names an existing folder,
// takes it as the portrait folder with a "/" at its end. 0, 1624 for a null
// context, or the allocation error.
int32_t member_proto_init(MEMBER_PROTOCOL* context, const char* folder, uint32_t folder_len, uint32_t timeout_s);
// Frees the send buffers and clears the exchange state; the HTTP exchanges
// still running end at once (their replies change nothing). 0.
int32_t member_proto_uninit(void);

// Where the portrait goes when no folder was given at init: the download
// manager's folder (ozr_get_system_path). Null or empty: none.
typedef const char* (*MEMBER_SYSTEM_PATH_FN)(void);
int32_t member_proto_set_path_source(MEMBER_SYSTEM_PATH_FN fn);

// ---- exchanges ----
// Copies the login record and sends the login command; with the short
// window the retry window is 10,000 ms unless one is set, otherwise
// 60,000 ms. 0 or an error; a failure that needs no reply (no network) has
// already gone to the result function when it returns 0.
int32_t member_proto_login(const MEMBER_LOGIN_PARAM* param, int32_t short_window);
// Copies the record and sends the session-id login command (window 60,000 ms).
int32_t member_proto_session_login(const MEMBER_SESSION_LOGIN_PARAM* param);
// The ping command for a session: 0, -103 when the server index lies beyond
// the list, -105 when its job does not start.
int32_t member_proto_ping(const MEMBER_SESSION* session);
// Clears the reply record and sends the logout command (codes as the ping).
int32_t member_proto_logout(const MEMBER_SESSION* session);

// ---- steps (named by the protocol's steps; also used by the tests) ----
int32_t member_proto_send_login(void);
int32_t member_proto_send_session_login(void);
int32_t member_proto_query_main_servers(void);
int32_t member_proto_query_vip_servers(void);
int32_t member_proto_request_vip_info(void);
int32_t member_proto_send_user_info(void);
int32_t member_proto_download_picture(void);
void member_proto_on_login_done(int32_t code);
void member_proto_on_session_login_done(int32_t code);
