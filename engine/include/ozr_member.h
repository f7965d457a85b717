// The member API of the download manager: sign-in to the service's member
// system by name and password or with a saved session id, the signed-in
// member's record, the portrait path and the member events. Every call runs
// its back end on the download manager's thread and waits for it; the event
// callback runs on that thread too. Self-contained; included by ozr_api.h.
#pragma once

#include <cstdint>

// The member record (1,828 bytes, fixed layout, no gaps: the 64-bit user id
// is aligned on 4 bytes). Texts are NUL-terminated UTF-8.
#pragma pack(push, 4)
struct OZR_MEMBER_INFO {
    int32_t _is_vip;       // a paying member
    int32_t _is_year;      // a yearly membership
    int32_t _is_platinum;  // a VIP whose value-added type is 3
    uint64_t _userid;
    int32_t _is_new;  // the account has no user name of its own: _username holds the account number
    char _username[64];
    char _nickname[64];
    char _military_title[16];  // the title of the level
    uint16_t _level;
    uint16_t _vip_rank;
    char _expire_date[32];      // YYYYMMDD as the VIP reply gives it
    uint32_t _current_account;  // growth value
    uint32_t _total_account;    // growth value at which the next level begins
    uint32_t _order;
    uint32_t _update_days;         // days until the next level
    char _picture_filename[1024];  // full path of the portrait file; empty when none
    char _session_id[64];
    uint32_t _session_id_len;
    char _jumpkey[512];
    uint32_t _jumpkey_len;
};
#pragma pack(pop)
static_assert(sizeof(OZR_MEMBER_INFO) == 1828, "the member record has a fixed layout");

// Events to the member callback, with their codes.
enum OZR_MEMBER_EVENT : int32_t {
    // 0 after an online login; -200 when the login failed and the account
    // cache signed the member in; -201 when the login command succeeded but
    // the VIP information did not, and the cache signed the member in with
    // the new session.
    OZR_LOGIN_SUCCESS_EVENT = 0,
    OZR_LOGIN_FAILED_EVENT = 1,  // the failure code
    OZR_USER_PICTURE_EVENT = 2,  // 0: the portrait path is known (once per login)
    OZR_KICK_OUT_EVENT = 3,      // -107: the account logged in elsewhere
    OZR_NEED_RELOGIN_EVENT = 4,  // -108: the session id is no longer valid
};

// (event, code), on the download manager's thread; it must not make a
// synchronous call of this API.
typedef void (*OZR_MEMBER_CALLBACK)(int32_t event, int32_t code);

// Each answers -1 while the download manager is not started, then its
// recorded critical error, then 1624 for a missing argument.
int32_t ozr_member_set_callback(OZR_MEMBER_CALLBACK callback);
// Starts a login (the password's MD5 digest is what goes further); 0 when
// started (the outcome comes as an event), -106 while logging in or logged in.
int32_t ozr_member_login(const char* user_name, const char* password);
// Starts a login with a saved session id (at most 128 bytes; 1624 above, and
// for user id 0).
int32_t ozr_member_session_login(const char* session_id, uint64_t user_id);
int32_t ozr_member_logout(void);
// Asks the service whether the member's session still holds (a ping); 0
// when sent, -102 without a signed-in member's session.
int32_t ozr_member_refresh_user_info(void);
// Copies the member record; -106 unless logged in.
int32_t ozr_member_get_info(OZR_MEMBER_INFO* info);
// The portrait path in a 1,024-byte buffer of the API (valid until the next
// call), or null when not logged in, without a portrait, or not started.
const char* ozr_member_get_picture_path(void);
