// Member client: the member's state, the decisions on the outcome of a login
// exchange, the account cache, the per-user records of "ozr.cfg" and the
// events to the application.
//
// Everything runs on the download manager's thread (the task-manager
// thread): the back ends of the member API through the synchronous call, and
// the receivers below, which the member login protocol calls. Nothing is
// locked. No password, digest, session id or jump key is written to the log.
//
// The account cache "<user name>.acnt" in the download manager's folder is a
// tree file whose one node holds the member record of the last good login;
// it carries the password only as a salted one-way check (never the
// password, nor the digest the login sends) and is readable by the user
// alone.
#pragma once

#include <cstdint>

#include "ozr_member.h"
#include "engine/services/member_proto.h"

// Member states.
constexpr int32_t MEMBER_STATE_IDLE = 0;
constexpr int32_t MEMBER_STATE_LOGGING_IN = 1;
constexpr int32_t MEMBER_STATE_LOGGED_IN = 2;
constexpr int32_t MEMBER_STATE_LOGGED_OUT = 3;
constexpr int32_t MEMBER_STATE_FAILED = 4;

// Codes of the member client.
constexpr int32_t MEMBER_ERR_NO_SESSION = -102;
constexpr int32_t MEMBER_ERR_WRONG_STATE = -106;
constexpr int32_t MEMBER_ERR_KICKED_OUT = -107;
constexpr int32_t MEMBER_ERR_SESSION_EXPIRED = -108;
constexpr int32_t MEMBER_CODE_FROM_CACHE = -200;
constexpr int32_t MEMBER_CODE_FROM_CACHE_NEW_SESSION = -201;

constexpr uint32_t MEMBER_INFO_SIZE = 1828;
constexpr uint32_t MEMBER_TIMEOUT_SECONDS = 16;
// The password check in the account cache: a NUL at record offset 1179,
// then the check text (at most 62 characters, NUL-filled) at 1180 to 1242.
constexpr uint32_t MEMBER_CACHE_CHECK_NUL = 1179;
constexpr uint32_t MEMBER_CACHE_CHECK_AT = 1180;
constexpr uint32_t MEMBER_CACHE_CHECK_MAX = 62;

// ---- module ----
// Clears the member record and state (state 0), and sets up the protocol
// context with the download manager's folder and a time-out of 16 seconds.
// 0 or the protocol's error (then undone as member_uninit does).
int32_t member_init(void);
// Drops the callback and both flags and frees the protocol's buffers; the
// state and the record stay. 0.
int32_t member_uninit(void);
// The business type every later command carries.
int32_t member_set_business_type(uint32_t type);

// ---- back ends of the member API ----
int32_t member_set_callback(OZR_MEMBER_CALLBACK callback);
// The password as the member client takes it: the lower-case hex of its MD5
// (33 bytes with the terminator).
int32_t member_password_md5_hex(const char* password, uint32_t len, char out[MEMBER_DIGEST_LEN + 1]);
// Login by name with the password text (the digest above): 0 when the
// exchange started, -106 while logging in or logged in, or the exchange's error.
int32_t member_login(const char* user_name, uint32_t user_name_len, const char* password, uint32_t password_len);
// Login with a saved session id: 1624 when it is longer than 128 bytes.
int32_t member_session_login(const char* session_id, uint32_t len, uint64_t user_id);
int32_t member_logout(void);
// The ping command for the member's session: 0, or -102 without one.
int32_t member_ping(void);
// Copies the member record: 0, or -106 unless logged in.
int32_t member_get_info(OZR_MEMBER_INFO* info);
// The portrait path into buffer (1,024 bytes): 0; -106 unless logged in; -1
// without a portrait path.
int32_t member_get_picture_path(char* buffer);
// 1 between member_init and member_uninit.
int32_t member_is_inited(void);
// The current state (MEMBER_STATE_*).
int32_t member_get_state(void);

// ---- receivers of the member login protocol ----
// The outcome of a login exchange by name / with a session id: 0 with the
// filled reply, or a failure code with null.
void member_on_login_result(int32_t code, const MEMBER_REPLY* reply);
void member_on_session_login_result(int32_t code, const MEMBER_REPLY* reply);
// A login command succeeded (before the VIP information).
void member_take_session(const MEMBER_REPLY* reply);
// Every user-information reply.
void member_on_user_info(const MEMBER_REPLY* reply);
// Every ping reply: code 0 with the verdict kind, or the failure.
void member_on_ping_result(int32_t code, uint8_t verdict);
// A downloaded portrait is in place.
void member_on_picture(const char* folder, const char* file_name);
// Ends the login: state 4 and event 3 (-107) or 4 (-108).
void member_on_session_lost(int32_t code);

// ---- account cache ----
// Reads the cache of a user name into record and checks the password text
// against it: 0; 3 for another password; -1 or the store's error for a
// cache that is missing, damaged, without check or of an expired VIP (the
// file is then removed).
int32_t member_account_cache_read(const char* user_name, uint32_t user_name_len, const char* password,
                                  uint32_t password_len, OZR_MEMBER_INFO* record);
// The cached node data (up to 1,828 bytes) into record, its check taken
// out and its texts terminated, checked against the password text as the
// read does: 0; 3 for another password; -1 without check or for an expired
// VIP. *old_form: 1 when the check was the password text itself.
int32_t member_account_cache_parse(const uint8_t* data, uint32_t len, const char* password, uint32_t password_len,
                                   OZR_MEMBER_INFO* record, int32_t* old_form);
// Replaces the cache of a user name with the record and the password check.
int32_t member_account_cache_write(const char* user_name, uint32_t user_name_len, const char* password,
                                   uint32_t password_len, const OZR_MEMBER_INFO* record);
int32_t member_account_cache_remove(const char* user_name, uint32_t user_name_len);
// The cache file's full path; false when no folder is known or it does not fit.
bool member_account_cache_path(const char* user_name, uint32_t user_name_len, char* out, uint32_t out_size);

// ---- level tables ----
// The growth value at which level k begins (k = 1 to 55; 99,999,999 beyond).
uint32_t member_level_threshold(uint32_t level);
// Growth per day of a VIP rank.
uint32_t member_daily_growth(uint32_t vip_rank);
// The title of a level (empty for level 0).
const char* member_level_title(uint32_t level);
uint32_t member_days_to_next_level(uint32_t growth, uint32_t vip_rank);
