// Member client: state, outcome of the login exchanges, member record,
// account cache, per-user records and events.
#include "engine/services/member.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/manager/download_manager.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/ozr_settings.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/treefile.h"
#include "engine/services/member_proto_codec.h"
#include "engine/services/member_test_hooks.h"
#include "platform/log.h"

// Keeps one process-wide member: its login state, the session, the record the application reads
// and the event callback. A login moves the state to MEMBER_STATE_LOGGING_IN and sends a request
// through the member_proto calls; the outcome comes back through the member_on_ receivers, which
// fill the record, sign in from the account cache or fail. The cache is a file per user name that
// holds the raw record with a password check tucked into the end of the portrait field, so it
// opens only for the password it was written with. member_init clears the callback, so the
// callback has to be set after it, and a login result that finds no callback is dropped.
static_assert(offsetof(OZR_MEMBER_INFO, _userid) == 12, "member record layout");
// The record goes into the account cache byte for byte, so these offsets are a file format as well
// as a struct layout. A field that moved would make existing cache files read as shifted data.
static_assert(offsetof(OZR_MEMBER_INFO, _username) == 24, "member record layout");
static_assert(offsetof(OZR_MEMBER_INFO, _military_title) == 152, "member record layout");
static_assert(offsetof(OZR_MEMBER_INFO, _level) == 168, "member record layout");
static_assert(offsetof(OZR_MEMBER_INFO, _expire_date) == 172, "member record layout");
static_assert(offsetof(OZR_MEMBER_INFO, _current_account) == 204, "member record layout");
static_assert(offsetof(OZR_MEMBER_INFO, _picture_filename) == 220, "member record layout");
static_assert(offsetof(OZR_MEMBER_INFO, _session_id) == 1244, "member record layout");
static_assert(offsetof(OZR_MEMBER_INFO, _session_id_len) == 1308, "member record layout");
static_assert(offsetof(OZR_MEMBER_INFO, _jumpkey) == 1312, "member record layout");
static_assert(offsetof(OZR_MEMBER_INFO, _jumpkey_len) == 1824, "member record layout");
static_assert(sizeof(OZR_MEMBER_INFO) == MEMBER_INFO_SIZE, "member record layout");

namespace {

constexpr const char* kLog = "member";

// Highest level with a threshold of its own; anything above it gets kTopThreshold.
constexpr uint32_t kMaxLevel = 55;
constexpr uint32_t kTopThreshold = 99999999;
constexpr uint32_t kVersionSize = 32;
// Bounds the copy of the caller's session id in member_session_login.
constexpr uint32_t kSessionLoginMax = 128;
constexpr uint32_t kPathSize = PW_MAX_PATH;
// The portrait path that fits in front of the password check.
constexpr uint32_t kCachedPictureMax = MEMBER_CACHE_CHECK_NUL - offsetof(OZR_MEMBER_INFO, _picture_filename);

// The password check: "p1$" + salt (16 hex digits) + "$" + PBKDF2-HMAC-SHA256
// of the password text (20 bytes, 40 hex digits). A check text without the
// prefix is a password text stored as it stands (an older cache).
constexpr const char* kCheckPrefix = "p1$";
// Has to equal the length of kCheckPrefix, since make_check copies this many bytes and
// check_matches skips as many.
constexpr uint32_t kCheckPrefixLen = 3;
constexpr uint32_t kSaltBytes = 8;
constexpr uint32_t kHashBytes = 20;
// 3 + 16 + 1 + 40: the prefix takes places 0 to 2, the salt 3 to 18, the second "$" place 19 and
// the hash 20 to 59.
constexpr uint32_t kCheckLen = kCheckPrefixLen + 2 * kSaltBytes + 1 + 2 * kHashBytes;  // 60
// The count is not stored in the check text. Another value would make checks already on disk fail,
// and a failed check deletes the cache, so a change needs a new prefix to tell the two forms
// apart.
constexpr int kCheckIterations = 10000;
static_assert(kCheckLen <= MEMBER_CACHE_CHECK_MAX, "the check fits its place");

// State shared by the calls of the application and the receivers of the exchanges. No lock is
// taken around it here, so the two sides must not run at the same time.
struct Member {
    bool inited = false;
    int32_t state = MEMBER_STATE_IDLE;
    // Called directly from the code that changes the state. The state is therefore set before an
    // event goes out, so that the callback can already ask for the record or the state.
    OZR_MEMBER_CALLBACK callback = nullptr;
    // Outlives the exchange: the receivers take the name and password from here for the account
    // cache. The password goes once the login has its outcome, while the name stays for
    // member_on_ping_result.
    MEMBER_LOGIN_PARAM login_param{};
    MEMBER_SESSION_LOGIN_PARAM session_param{};
    // What ping and logout send. It counts as present when the user id is not 0 and the session id
    // is not empty.
    MEMBER_SESSION session{};
    // Handed out only in MEMBER_STATE_LOGGED_IN. During a login it may already hold the session or
    // portrait of the running exchange.
    OZR_MEMBER_INFO info{};
    // Limits the portrait event to one per login, whichever of the login, the cache or
    // member_on_picture has the portrait first.
    bool picture_event_sent = false;
    // True after a sign-in from the account cache; member_logout then sends no command to the
    // service.
    bool from_cache = false;
    uint32_t business_type = 0;
    char version[kVersionSize] = {};
};

Member g;

const char* default_path_source() { return ozr_get_system_path(); }
// Never null: it starts with the default, and the test hook puts the default back when it is given
// null.
MEMBER_SYSTEM_PATH_FN g_path_source = default_path_source;

// The member exchanges run over the engine: the download manager starts it
// on demand (when the network is open).
void start_engine() {
    if (dm_engine_ready() != 1) LOG_DEBUG(kLog, "the engine does not run yet");
}

// explicit_bzero rather than memset, because a compiler may drop a memset of a buffer that is not
// read again, which is the usual case for the secrets cleared here.
void wipe(void* p, size_t n) { explicit_bzero(p, n); }

// Copies at most size - 1 bytes of a text of len bytes (up to a NUL), terminated.
void copy_text(char* out, size_t size, const char* text, size_t len) {
    // n + 1 < size leaves room for the terminator: with size 4 and the text "abcdef", n stops at 3
    // and the result is "abc".
    size_t n = 0;
    while (n < len && n + 1 < size && text[n] != '\0') ++n;
    std::memcpy(out, text, n);
    // Zeroes the whole rest of the field, not just one terminator, so nothing of a longer earlier
    // text stays behind. The caller's buffer must therefore really have size bytes.
    std::memset(out + n, 0, size - n);
}

void take_version() {
    g.version[0] = '\0';
    pw_get_version(g.version, sizeof g.version);
    g.version[sizeof g.version - 1] = '\0';
}

void send_event(int32_t event, int32_t code) {
    if (g.callback != nullptr) g.callback(event, code);
}

void clear_record() { wipe(&g.info, sizeof g.info); }

// ---- per-user records of "ozr.cfg" ----

std::string key_of(uint64_t user_id, const char* field) {
    // For user 12345 and the field "rank" the key is "12345.rank". An id has at most 20 digits,
    // which leaves 43 characters for the dot and the field name.
    char key[64];
    std::snprintf(key, sizeof key, "%llu.%s", static_cast<unsigned long long>(user_id), field);
    return key;
}

// A text of the settings (empty when absent).
std::string setting_text(uint64_t user_id, const char* field) {
    char value[256] = "";
    ozr_settings_get_str(key_of(user_id, field).c_str(), value);
    value[sizeof value - 1] = '\0';
    return value;
}

// The settings file holds one record per line: a text from the service
// goes in without line breaks or other control bytes.
void store_text(uint64_t user_id, const char* field, const char* text) {
    // Texts longer than 255 bytes are cut.
    char value[256];
    copy_text(value, sizeof value, text, std::strlen(text));
    for (char* p = value; *p != '\0'; ++p) {
        // The cast matters where char is signed: the bytes of UTF-8 text would be negative,
        // compare below 0x20 and turn into spaces.
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) *p = ' ';
    }
    ozr_settings_set_str(key_of(user_id, field).c_str(), value);
}

// A portrait file name of the settings: a plain name, no path.
bool plain_file_name(const std::string& name) {
    // The name is appended to the picture folder in fill_record, so a separator or ".." in an
    // edited settings file could lead out of that folder.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

// ---- level tables ----

void apply_level(OZR_MEMBER_INFO& info) {
    copy_text(info._military_title, sizeof info._military_title, member_level_title(info._level),
              std::strlen(member_level_title(info._level)));
    // The threshold of the next level, not of the present one: level 1 gives 50 * 2 * 5 = 500. At
    // level 55 it is the level 56 value, kTopThreshold.
    info._total_account = member_level_threshold(info._level + 1u);
    info._update_days = member_days_to_next_level(info._current_account, info._vip_rank);
}

// ---- ping ----

void ping_if_session() {
    // A cache sign-in may carry no session id, and then there is nothing to ping.
    if (g.session.user_id == 0 || g.session.session_id_len == 0) return;
    const int32_t ret = member_proto_ping(&g.session);
    if (ret != 0) LOG_INFO(kLog, "ping not sent (%d)", ret);
}

// ---- the member record from a successful login ----

void fill_record(const MEMBER_REPLY* r) {
    OZR_MEMBER_INFO& info = g.info;
    clear_record();
    info._is_vip = r->is_vip;
    info._is_year = r->is_year;
    info._is_platinum = static_cast<int32_t>(r->is_platinum);
    // Kind 1 has a textual user name; for other kinds the account number, written in decimal,
    // serves as the name.
    if (r->account_kind == 1) {
        info._is_new = 0;
        copy_text(info._username, sizeof info._username, r->user_name, r->user_name_len);
    } else {
        info._is_new = 1;
        std::snprintf(info._username, sizeof info._username, "%llu",
                      static_cast<unsigned long long>(r->account_number));
    }
    info._userid = r->user_id;
    if (r->nickname_len > 0 && r->nickname[0] != '\0') {
        copy_text(info._nickname, sizeof info._nickname, r->nickname, r->nickname_len);
    } else {
        // The nickname comes from the reply, else from the one member_on_user_info stored for this
        // user, else from the name used to log in.
        const std::string stored = setting_text(r->user_id, "nickname");
        if (!stored.empty()) {
            copy_text(info._nickname, sizeof info._nickname, stored.c_str(), stored.size());
        } else {
            copy_text(info._nickname, sizeof info._nickname, g.login_param.user_name, g.login_param.user_name_len);
        }
    }
    if (r->level != 0) {
        info._level = r->level;
    } else {
        int32_t rank = 0;
        ozr_settings_get_int(key_of(r->user_id, "rank").c_str(), &rank);
        // A level of 0 in the reply is replaced by the stored rank. _level has 16 bits, so a
        // stored value outside 1 to 65535, such as 70000, counts as 0 instead of being cut to a
        // wrong level.
        info._level = rank > 0 && rank <= 0xFFFF ? static_cast<uint16_t>(rank) : 0;
    }
    info._vip_rank = r->vip_level;
    copy_text(info._expire_date, sizeof info._expire_date, r->expire, r->expire_len);
    info._current_account = r->growth;
    info._order = r->order;
    apply_level(info);
    g.session.user_id = r->user_id;
    copy_text(g.session.session_id, sizeof g.session.session_id, r->session_id, r->session_id_len);
    // The length is taken from the copied text, not from the reply, so it stays right when the
    // copy was cut or stopped at a NUL.
    g.session.session_id_len = static_cast<uint32_t>(std::strlen(g.session.session_id));
    // Set before the events below: a callback that calls member_get_info is refused in any other
    // state.
    g.state = MEMBER_STATE_LOGGED_IN;
    copy_text(info._session_id, sizeof info._session_id, r->session_id, r->session_id_len);
    info._session_id_len = static_cast<uint32_t>(std::strlen(info._session_id));
    copy_text(info._jumpkey, sizeof info._jumpkey, r->jump_key, r->jump_key_len);
    info._jumpkey_len = static_cast<uint32_t>(std::strlen(info._jumpkey));
    const bool downloaded = r->picture_file_len > 0 && r->picture_file[0] != '\0';
    if (downloaded) {
        std::snprintf(info._picture_filename, sizeof info._picture_filename, "%s%s", r->picture_folder,
                      r->picture_file);
        // Remembers the file name without its folder, so a later login whose reply names no
        // portrait can find it again.
        store_text(r->user_id, "icon", r->picture_file);
    } else if (r->picture_folder[0] != '\0') {
        // No portrait came with this login: the one remembered from earlier is put into the
        // record, but no picture event is sent for it.
        const std::string icon = setting_text(r->user_id, "icon");
        if (plain_file_name(icon)) {
            std::snprintf(info._picture_filename, sizeof info._picture_filename, "%s%s", r->picture_folder,
                          icon.c_str());
        }
    }
    send_event(OZR_LOGIN_SUCCESS_EVENT, 0);
    // Follows the success event, so the application knows the member before it hears of the
    // portrait.
    if (!g.picture_event_sent && downloaded) {
        g.picture_event_sent = true;
        send_event(OZR_USER_PICTURE_EVENT, 0);
    }
}

// A login that ends without a member: state 4, event 1, no record.
void fail_login(int32_t code) {
    g.state = MEMBER_STATE_FAILED;
    send_event(OZR_LOGIN_FAILED_EVENT, code);
    clear_record();
}

// These codes mean the service has judged the account itself. The cache must not overrule them,
// whereas other failures may be no more than a lost connection.
bool is_service_verdict(int32_t code) {
    return code == MEMBER_RESULT_NO_ACCOUNT || code == MEMBER_RESULT_WRONG_PASSWORD || code == MEMBER_RESULT_LOCKED;
}

// The login by name failed without a verdict of the service: the account
// cache signs the member in when it can.
void login_from_cache(int32_t code) {
    const MEMBER_LOGIN_PARAM& p = g.login_param;
    char kept_session[sizeof g.info._session_id];
    char kept_jump_key[sizeof g.info._jumpkey];
    // member_login emptied the session id, so one found here was delivered by member_take_session
    // during this very login. It is newer than the cached one and is set aside before the record
    // is overwritten.
    const bool kept = g.info._session_id_len > 0 && g.info._session_id[0] != '\0';
    if (kept) {
        std::memcpy(kept_session, g.info._session_id, sizeof kept_session);
        std::memcpy(kept_jump_key, g.info._jumpkey, sizeof kept_jump_key);
    }
    const int32_t event_code = kept ? MEMBER_CODE_FROM_CACHE_NEW_SESSION : MEMBER_CODE_FROM_CACHE;
    OZR_MEMBER_INFO record{};
    const int32_t ret = member_account_cache_read(p.user_name, p.user_name_len, p.password, p.password_len, &record);
    if (ret != 0) {
        LOG_INFO(kLog, "login failed (%d); the account cache cannot sign in (%d)", code, ret);
        if (kept) {
            wipe(kept_session, sizeof kept_session);
            wipe(kept_jump_key, sizeof kept_jump_key);
        }
        wipe(&record, sizeof record);
        // Reports the code of the failed login; the cache's own error goes to the log alone.
        fail_login(code);
        return;
    }
    g.info = record;
    wipe(&record, sizeof record);
    if (kept) {
        // The fresh session and jump key replace those that came out of the file.
        copy_text(g.info._session_id, sizeof g.info._session_id, kept_session, sizeof kept_session);
        g.info._session_id_len = static_cast<uint32_t>(std::strlen(g.info._session_id));
        copy_text(g.info._jumpkey, sizeof g.info._jumpkey, kept_jump_key, sizeof kept_jump_key);
        g.info._jumpkey_len = static_cast<uint32_t>(std::strlen(g.info._jumpkey));
        wipe(kept_session, sizeof kept_session);
        wipe(kept_jump_key, sizeof kept_jump_key);
    }
    // Stores the fresh session as well, so the next sign-in from the cache does not start with the
    // old one.
    if (kept) member_account_cache_write(p.user_name, p.user_name_len, p.password, p.password_len, &g.info);
    g.session.user_id = g.info._userid;
    copy_text(g.session.session_id, sizeof g.session.session_id, g.info._session_id, g.info._session_id_len);
    g.session.session_id_len = static_cast<uint32_t>(std::strlen(g.session.session_id));
    g.state = MEMBER_STATE_LOGGED_IN;
    LOG_INFO(kLog, "login failed (%d); signed in from the account cache", code);
    send_event(OZR_LOGIN_SUCCESS_EVENT, event_code);
    // Unlike fill_record, which wants a newly downloaded portrait, any path in the cached record
    // is enough here.
    if (!g.picture_event_sent && g.info._picture_filename[0] != '\0') {
        g.picture_event_sent = true;
        send_event(OZR_USER_PICTURE_EVENT, 0);
    }
    g.from_cache = true;
    // Lets the service judge the session taken over; a verdict of 1 or 2 in member_on_ping_result
    // ends it.
    ping_if_session();
}

// The password text is needed no longer once a login by name has its outcome.
void forget_password() {
    wipe(g.login_param.password, sizeof g.login_param.password);
    g.login_param.password_len = 0;
}

// ---- the password check of the account cache ----

void to_hex(const uint8_t* bytes, uint32_t n, char* out) {
    static const char* digits = "0123456789abcdef";
    for (uint32_t i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
}

// Reverses to_hex and takes lower-case digits only, as that is what to_hex writes. "3f" gives 3 *
// 16 + 15 = 63; any other character, a NUL included, makes it fail.
bool from_hex(const char* text, uint32_t n, uint8_t* out) {
    for (uint32_t i = 0; i < n; ++i) {
        int v = 0;
        for (int k = 0; k < 2; ++k) {
            const char c = text[2 * i + k];
            int d = -1;
            if (c >= '0' && c <= '9') d = c - '0';
            if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        out[i] = static_cast<uint8_t>(v);
    }
    return true;
}

// Writes kHashBytes bytes to out. make_check and check_matches both go through here, so storing
// and checking use the same salt size, count and digest.
bool derive(const char* password, uint32_t len, const uint8_t* salt, uint8_t* out) {
    return PKCS5_PBKDF2_HMAC(password, static_cast<int>(len), salt, kSaltBytes, kCheckIterations, EVP_sha256(),
                             kHashBytes, out) == 1;
}

// The check text of a password text with a new salt (kCheckLen characters,
// terminated).
bool make_check(const char* password, uint32_t len, char* out) {
    uint8_t salt[kSaltBytes];
    uint8_t hash[kHashBytes];
    // A fresh random salt for each check gives the same password a different text every time it is
    // stored.
    if (RAND_bytes(salt, sizeof salt) != 1 || !derive(password, len, salt, hash)) return false;
    char* p = out;
    std::memcpy(p, kCheckPrefix, kCheckPrefixLen);
    p += kCheckPrefixLen;
    to_hex(salt, kSaltBytes, p);
    p += 2 * kSaltBytes;
    *p++ = '$';
    to_hex(hash, kHashBytes, p);
    p += 2 * kHashBytes;
    *p = '\0';
    wipe(hash, sizeof hash);
    return true;
}

// Whether a check text (terminated) holds the password text; *old_form
// tells a check that is the password text itself.
bool check_matches(const char* check, const char* password, uint32_t len, bool* old_form) {
    const size_t n = std::strlen(check);
    *old_form = std::strncmp(check, kCheckPrefix, kCheckPrefixLen) != 0;
    // The lengths are compared first, so the byte comparison stays inside both texts.
    // CRYPTO_memcmp takes the same time wherever the texts differ.
    if (*old_form) return n == len && CRYPTO_memcmp(check, password, n) == 0;
    uint8_t salt[kSaltBytes];
    uint8_t want[kHashBytes];
    uint8_t got[kHashBytes];
    const char* p = check + kCheckPrefixLen;
    // The length test has to come first: it guarantees that the fixed places read after it exist.
    // The costly derivation comes last, for texts that are well formed.
    if (n != kCheckLen || !from_hex(p, kSaltBytes, salt) || p[2 * kSaltBytes] != '$' ||
        !from_hex(p + 2 * kSaltBytes + 1, kHashBytes, want) || !derive(password, len, salt, got)) {
        return false;
    }
    const bool same = CRYPTO_memcmp(want, got, kHashBytes) == 0;
    wipe(got, sizeof got);
    return same;
}

// ---- account cache files ----

// The cache file with the copies the store may have made of it.
void remove_cache_files(const char* path) {
    static const char* const kSuffixes[] = {"", ".bak", ".old", ".tmp", ".cur"};
    for (const char* suffix : kSuffixes) {
        // The extra 8 bytes hold the longest suffix even behind a path of full length.
        char p[kPathSize + 8];
        std::snprintf(p, sizeof p, "%s%s", path, suffix);
        if (pw_file_exists(p) == 1) pw_delete_file(p);
    }
}

// Readable by the user alone; false when it is no regular file.
bool restrict_file(const char* path) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at this place is refused rather than having
    // the mode of its target changed.
    if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // A file that already has mode 0600 is left alone; one with 0644, for instance, is changed,
    // and a failed change counts as failure.
    return (st.st_mode & 0777) == 0600 || ::chmod(path, 0600) == 0;
}

// Texts of a record read from a file end inside their fields, and the
// lengths follow the texts.
void terminate_texts(OZR_MEMBER_INFO& r) {
    r._username[sizeof r._username - 1] = '\0';
    r._nickname[sizeof r._nickname - 1] = '\0';
    r._military_title[sizeof r._military_title - 1] = '\0';
    r._expire_date[sizeof r._expire_date - 1] = '\0';
    r._picture_filename[sizeof r._picture_filename - 1] = '\0';
    r._session_id[sizeof r._session_id - 1] = '\0';
    r._jumpkey[sizeof r._jumpkey - 1] = '\0';
    r._session_id_len = static_cast<uint32_t>(std::strlen(r._session_id));
    r._jumpkey_len = static_cast<uint32_t>(std::strlen(r._jumpkey));
}

// Today lies after the expiry date "YYYYMMDD".
bool expired(const char* date) {
    char field[5] = {};
    std::memcpy(field, date, 4);
    const int year = std::atoi(field);
    std::memset(field, 0, sizeof field);
    std::memcpy(field, date + 4, 2);
    const int month = std::atoi(field);
    std::memset(field, 0, sizeof field);
    std::memcpy(field, date + 6, 2);
    const int day = std::atoi(field);
    int32_t now[8] = {};
    pw_get_local_time(now);
    // Indexes 5, 4 and 3 are year, month and day. Both dates become one number that sorts by time:
    // 1 February 2024 is 20240201, greater than 20240131, so that date has expired. On the expiry
    // day itself the numbers are equal and the membership still counts.
    const long today = now[5] * 10000L + now[4] * 100L + now[3];
    return today > year * 10000L + month * 100L + day;
}

}  // namespace

// ---- module ----

int32_t member_init(void) {
    g.state = MEMBER_STATE_IDLE;
    clear_record();
    wipe(&g.login_param, sizeof g.login_param);
    wipe(&g.session_param, sizeof g.session_param);
    wipe(&g.session, sizeof g.session);
    g.callback = nullptr;
    g.picture_event_sent = false;
    g.from_cache = false;
    g.business_type = 0;
    take_version();
    member_proto_set_path_source(g_path_source);
    const char* folder = g_path_source != nullptr ? g_path_source() : nullptr;
    // Without a system path the exchange layer gets an empty text of length 0 instead of a null
    // pointer.
    if (folder == nullptr) folder = "";
    const int32_t ret = member_proto_init(member_proto_context(), folder, static_cast<uint32_t>(std::strlen(folder)),
                                          MEMBER_TIMEOUT_SECONDS);
    if (ret != 0) {
        member_uninit();
        return ret;
    }
    g.inited = true;
    return 0;
}

// With the callback gone, a login result that still arrives is ignored.
int32_t member_uninit(void) {
    g.picture_event_sent = false;
    g.from_cache = false;
    g.callback = nullptr;
    member_proto_uninit();
    forget_password();
    g.inited = false;
    return 0;
}

// Takes effect with the next login, which copies the value into its parameters.
int32_t member_set_business_type(uint32_t type) {
    g.business_type = type;
    return 0;
}

// ---- back ends ----

int32_t member_set_callback(OZR_MEMBER_CALLBACK callback) {
    g.callback = callback;
    return 0;
}

int32_t member_password_md5_hex(const char* password, uint32_t len, char out[MEMBER_DIGEST_LEN + 1]) {
    return member_md5_hex(password, len, out);
}

// Returns 0 once the request is under way; the outcome follows through member_on_login_result. On
// an error from here no event is sent.
int32_t member_login(const char* user_name, uint32_t user_name_len, const char* password, uint32_t password_len) {
    // No command goes out without a name.
    if (user_name == nullptr || password == nullptr || user_name_len == 0 || user_name[0] == '\0') {
        return ERR_INVALID_ARGUMENT;
    }
    // Refused while a login runs or a member is signed in; member_logout has to come first then.
    if (g.state != MEMBER_STATE_IDLE && g.state != MEMBER_STATE_LOGGED_OUT && g.state != MEMBER_STATE_FAILED) {
        return MEMBER_ERR_WRONG_STATE;
    }
    g.picture_event_sent = false;
    g.from_cache = false;
    MEMBER_LOGIN_PARAM& p = g.login_param;
    wipe(&p, sizeof p);
    copy_text(p.user_name, sizeof p.user_name, user_name, user_name_len);
    // Measured on the copy, so a name that was cut or holds a NUL gets its real length: "ab", NUL,
    // "c" passed with length 4 counts as 2.
    p.user_name_len = static_cast<uint32_t>(std::strlen(p.user_name));
    p.flag = 0;
    p.business_type = g.business_type;
    copy_text(p.password, sizeof p.password, password, password_len);
    p.password_len = static_cast<uint32_t>(std::strlen(p.password));
    // The length stays 0 when no peer id can be had, and the login goes on without one.
    if (pw_get_peer_id(p.peer_id, MEMBER_PEER_ID_LEN) == 0) p.peer_id_len = MEMBER_PEER_ID_LEN;
    g.state = MEMBER_STATE_LOGGING_IN;
    // login_from_cache takes a session id in the record as one won by this login, so an earlier
    // member's must not survive until then.
    if (g.info._session_id_len > 0 || g.info._session_id[0] != '\0') {
        wipe(g.info._session_id, sizeof g.info._session_id);
        g.info._session_id_len = 0;
    }
    char path[kPathSize];
    const bool cached =
        member_account_cache_path(p.user_name, p.user_name_len, path, sizeof path) && pw_file_exists(path) == 1;
    take_version();
    start_engine();
    // Tells the exchange whether a cache file exists for this name; whether it opens with this
    // password is found out only if the login fails.
    const int32_t ret = member_proto_login(&p, cached ? 1 : 0);
    if (ret != 0) {
        LOG_INFO(kLog, "login did not start (%d)", ret);
        // Undoes the state set above, but leaves it alone if something else changed it during the
        // call.
        if (g.state == MEMBER_STATE_LOGGING_IN) g.state = MEMBER_STATE_IDLE;
        forget_password();
        return ret;
    }
    return 0;
}

int32_t member_session_login(const char* session_id, uint32_t len, uint64_t user_id) {
    if (session_id == nullptr) return ERR_INVALID_ARGUMENT;
    // Has to stand before the copy below, which trusts len.
    if (len > kSessionLoginMax) return ERR_INVALID_ARGUMENT;
    if (g.state != MEMBER_STATE_IDLE && g.state != MEMBER_STATE_LOGGED_OUT && g.state != MEMBER_STATE_FAILED) {
        return MEMBER_ERR_WRONG_STATE;
    }
    g.picture_event_sent = false;
    MEMBER_SESSION_LOGIN_PARAM& p = g.session_param;
    wipe(&p, sizeof p);
    // Copied as bytes with an explicit length, so unlike the texts of member_login the id is
    // neither cut at a NUL nor terminated here.
    std::memcpy(p.session_id, session_id, len);
    p.session_id_len = len;
    p.zero = 0;
    p.business_type = static_cast<uint8_t>(g.business_type);
    if (pw_get_peer_id(p.peer_id, MEMBER_PEER_ID_LEN) == 0) p.peer_id_len = MEMBER_PEER_ID_LEN;
    p.user_id = user_id;
    p.zero2 = 0;
    g.state = MEMBER_STATE_LOGGING_IN;
    take_version();
    start_engine();
    const int32_t ret = member_proto_session_login(&p);
    if (ret != 0) {
        LOG_INFO(kLog, "session login did not start (%d)", ret);
        if (g.state == MEMBER_STATE_LOGGING_IN) g.state = MEMBER_STATE_IDLE;
        return ret;
    }
    return 0;
}

// Always ends in MEMBER_STATE_LOGGED_OUT and returns 0, even when the command could not be sent.
// Called during a login it abandons it: the result finds another state and is dropped.
int32_t member_logout(void) {
    g.picture_event_sent = false;
    if (g.state == MEMBER_STATE_LOGGED_IN && !g.from_cache) {
        start_engine();
        // Needs the session, so it goes out before the session is wiped below.
        const int32_t ret = member_proto_logout(&g.session);
        if (ret != 0) LOG_INFO(kLog, "logout command not sent (%d)", ret);
    } else {
        g.from_cache = false;
    }
    g.state = MEMBER_STATE_LOGGED_OUT;
    clear_record();
    // The session has ended: nothing pings it any more.
    wipe(&g.session, sizeof g.session);
    forget_password();
    return 0;
}

// Fails only when there is no session; a ping that could not be sent is logged and still returns
// 0. The answer comes to member_on_ping_result.
int32_t member_ping(void) {
    if (g.session.user_id == 0 || g.session.session_id_len == 0) return MEMBER_ERR_NO_SESSION;
    take_version();
    start_engine();
    const int32_t ret = member_proto_ping(&g.session);
    if (ret != 0) LOG_INFO(kLog, "ping not sent (%d)", ret);
    return 0;
}

int32_t member_get_info(OZR_MEMBER_INFO* info) {
    if (info == nullptr) return ERR_INVALID_ARGUMENT;
    if (g.state != MEMBER_STATE_LOGGED_IN) return MEMBER_ERR_WRONG_STATE;
    std::memcpy(info, &g.info, sizeof *info);
    return 0;
}

int32_t member_get_picture_path(char* buffer) {
    if (buffer == nullptr) return ERR_INVALID_ARGUMENT;
    if (g.state != MEMBER_STATE_LOGGED_IN) return MEMBER_ERR_WRONG_STATE;
    if (g.info._picture_filename[0] == '\0') return ERR_GENERIC;
    // Fills the full size of the record's portrait field, 1024 bytes, however short the path is,
    // so the caller's buffer must be that large.
    copy_text(buffer, sizeof g.info._picture_filename, g.info._picture_filename, sizeof g.info._picture_filename);
    return 0;
}

int32_t member_is_inited(void) { return g.inited ? 1 : 0; }

int32_t member_get_state(void) { return g.state; }

// ---- receivers ----

void member_on_login_result(int32_t code, const MEMBER_REPLY* reply) {
    // A result counts only while a login is waiting for it; one that comes after a logout or a
    // second time is dropped.
    if (g.state != MEMBER_STATE_LOGGING_IN || g.callback == nullptr) return;
    const MEMBER_LOGIN_PARAM& p = g.login_param;
    if (code == 0 && reply != nullptr) {
        fill_record(reply);
        const int32_t ret =
            member_account_cache_write(p.user_name, p.user_name_len, p.password, p.password_len, &g.info);
        if (ret != 0) LOG_WARN(kLog, "account cache not written (%d)", ret);
        forget_password();
        ping_if_session();
        return;
    }
    if (code == 0) code = -1;  // a success without its reply
    if (is_service_verdict(code)) {
        LOG_INFO(kLog, "login refused by the service (%d)", code);
        // After a refusal the cached record must not sign the member in at a later login without
        // network.
        member_account_cache_remove(p.user_name, p.user_name_len);
        forget_password();
        fail_login(code);
        return;
    }
    login_from_cache(code);
    forget_password();
}

// Without a password there is no account cache to fall back on, so any failure ends the login; for
// the same reason a success writes no cache.
void member_on_session_login_result(int32_t code, const MEMBER_REPLY* reply) {
    if (g.state != MEMBER_STATE_LOGGING_IN || g.callback == nullptr) return;
    wipe(&g.session_param, sizeof g.session_param);  // the exchange is over
    if (code == 0 && reply != nullptr) {
        fill_record(reply);
        return;
    }
    LOG_INFO(kLog, "session login failed (%d)", code);
    fail_login(code == 0 ? -1 : code);
}

// Keeps a session obtained before the login is complete. If a later step fails, login_from_cache
// joins it to the cached record; if the login succeeds, fill_record sets it anew from its own
// reply.
void member_take_session(const MEMBER_REPLY* reply) {
    if (reply == nullptr || g.state != MEMBER_STATE_LOGGING_IN) return;
    copy_text(g.info._session_id, sizeof g.info._session_id, reply->session_id, reply->session_id_len);
    g.info._session_id_len = static_cast<uint32_t>(std::strlen(g.info._session_id));
    copy_text(g.info._jumpkey, sizeof g.info._jumpkey, reply->jump_key, reply->jump_key_len);
    g.info._jumpkey_len = static_cast<uint32_t>(std::strlen(g.info._jumpkey));
}

void member_on_user_info(const MEMBER_REPLY* reply) {
    if (reply == nullptr) return;
    // May arrive before or after the login result. When it comes first, fill_record clears these
    // fields again, but the nickname and rank stored below remain for it to use.
    if (g.state != MEMBER_STATE_LOGGING_IN && g.state != MEMBER_STATE_LOGGED_IN) return;
    OZR_MEMBER_INFO& info = g.info;
    copy_text(info._nickname, sizeof info._nickname, reply->nickname, reply->nickname_len);
    info._level = reply->level;
    info._current_account = reply->growth;
    info._order = reply->order;
    apply_level(info);
    store_text(reply->user_id, "nickname", info._nickname);
    // Read back by fill_record when a login reply brings level 0.
    ozr_settings_set_int(key_of(reply->user_id, "rank").c_str(), reply->level);
}

void member_on_ping_result(int32_t code, uint8_t verdict) {
    if (g.state != MEMBER_STATE_LOGGED_IN || code != 0) return;
    // Verdict 1 means the member was signed out by the service, 2 that the session has expired;
    // other values leave the login as it is.
    if (verdict != 1 && verdict != 2) return;
    // The cache holds the session that has just ended, so it goes too. The name is still there
    // because forget_password clears the password alone.
    member_account_cache_remove(g.login_param.user_name, g.login_param.user_name_len);
    member_on_session_lost(verdict == 1 ? MEMBER_ERR_KICKED_OUT : MEMBER_ERR_SESSION_EXPIRED);
}

void member_on_session_lost(int32_t code) {
    // Allows a new login at once, even from within the callback, and refuses the record from here
    // on.
    g.state = MEMBER_STATE_FAILED;
    LOG_INFO(kLog, "the member's session ended (%d)", code);
    if (code == MEMBER_ERR_SESSION_EXPIRED) {
        send_event(OZR_NEED_RELOGIN_EVENT, code);
    } else {
        send_event(OZR_KICK_OUT_EVENT, code);
    }
}

void member_on_picture(const char* folder, const char* file_name) {
    if (g.callback == nullptr || folder == nullptr || file_name == nullptr) return;
    // Updates the path on every call, while the event further down goes out once per login.
    std::snprintf(g.info._picture_filename, sizeof g.info._picture_filename, "%s%s", folder, file_name);
    // Before the login completes the record may still be an earlier
    // member's: the filling of the record takes the portrait up, and its
    // event follows the login's.
    if (g.info._userid == 0 || g.state != MEMBER_STATE_LOGGED_IN) return;
    store_text(g.info._userid, "icon", file_name);
    if (!g.picture_event_sent) {
        g.picture_event_sent = true;
        send_event(OZR_USER_PICTURE_EVENT, 0);
    }
}

// ---- account cache ----

bool member_account_cache_path(const char* user_name, uint32_t user_name_len, char* out, uint32_t out_size) {
    if (user_name == nullptr || out == nullptr) return false;
    char name[64];
    copy_text(name, sizeof name, user_name, user_name_len);
    if (name[0] == '\0') return false;
    for (char* p = name; *p != '\0'; ++p) {
        // A separator in the name would otherwise point into another folder.
        if (*p == '/' || *p == '\\') *p = '_';
    }
    const char* folder = g_path_source != nullptr ? g_path_source() : nullptr;
    if (folder == nullptr || folder[0] == '\0') return false;
    const size_t n = std::strlen(folder);
    // Reading folder[n - 1] relies on the test above that the folder is not empty.
    const char* sep = folder[n - 1] == '/' ? "" : "/";
    const int written = std::snprintf(out, out_size, "%s%s%s.acnt", folder, sep, name);
    // 8 more bytes for the names of the store's copies
    return written > 0 && static_cast<uint32_t>(written) + 8 < out_size && static_cast<uint32_t>(written) < kPathSize;
}

// Returns 0 also when there was no file; the one error is a name or folder that gives no path.
int32_t member_account_cache_remove(const char* user_name, uint32_t user_name_len) {
    char path[kPathSize];
    if (!member_account_cache_path(user_name, user_name_len, path, sizeof path)) return ERR_INVALID_ARGUMENT;
    treefile_remove(path);
    remove_cache_files(path);
    return 0;
}

// Turns the bytes of a cache file into a record, if the password fits. -1 stands for a missing
// check or an expired membership, MEMBER_RESULT_WRONG_PASSWORD for a check that does not match; on
// these the record is wiped, so no caller sees a half-verified one.
int32_t member_account_cache_parse(const uint8_t* data, uint32_t len, const char* password, uint32_t password_len,
                                   OZR_MEMBER_INFO* record, int32_t* old_form) {
    if (record == nullptr || password == nullptr || old_form == nullptr || (data == nullptr && len > 0)) {
        return ERR_INVALID_ARGUMENT;
    }
    std::memset(record, 0, sizeof *record);
    *old_form = 0;
    // Shorter data leaves the rest of the record zero, and longer data is cut at the record's
    // size.
    if (len > 0) std::memcpy(record, data, len < sizeof *record ? len : sizeof *record);
    auto* bytes = reinterpret_cast<char*>(record);
    char check[MEMBER_CACHE_CHECK_MAX + 1];
    // Taken out before the next step, which clears the place it was stored in.
    copy_text(check, sizeof check, bytes + MEMBER_CACHE_CHECK_AT, MEMBER_CACHE_CHECK_MAX);
    // Gives the portrait field back its clean tail, so that the check never shows up as part of a
    // record.
    std::memset(bytes + MEMBER_CACHE_CHECK_NUL, 0, offsetof(OZR_MEMBER_INFO, _session_id) - MEMBER_CACHE_CHECK_NUL);
    terminate_texts(*record);
    int32_t ret = 0;
    bool older = false;
    if (check[0] == '\0') {
        ret = -1;
    } else if (!check_matches(check, password, password_len, &older)) {
        // An expiry date matters only to a VIP who has one; others are let in without a date. The
        // password is tested first, so a wrong one is reported as such even for an expired record.
        ret = MEMBER_RESULT_WRONG_PASSWORD;
    } else if (record->_is_vip != 0 && record->_expire_date[0] != '\0' && expired(record->_expire_date)) {
        ret = -1;
    }
    wipe(check, sizeof check);
    if (ret != 0) {
        wipe(record, sizeof *record);
        return ret;
    }
    *old_form = older ? 1 : 0;
    return 0;
}

// Any file that cannot be opened, read or matched to the password is deleted, so a wrong password
// costs the cache and the next online login has to write it anew.
int32_t member_account_cache_read(const char* user_name, uint32_t user_name_len, const char* password,
                                  uint32_t password_len, OZR_MEMBER_INFO* record) {
    if (record == nullptr || password == nullptr) return ERR_INVALID_ARGUMENT;
    char path[kPathSize];
    if (!member_account_cache_path(user_name, user_name_len, path, sizeof path)) return ERR_INVALID_ARGUMENT;
    std::memset(record, 0, sizeof *record);
    if (pw_file_exists(path) != 1) return ERR_GENERIC;
    // Checked before the file is opened, so a link or a directory under this name is never read.
    if (!restrict_file(path)) {
        member_account_cache_remove(user_name, user_name_len);
        return ERR_GENERIC;
    }
    uint32_t file = 0;
    int32_t ret = treefile_open(path, 0, &file);
    if (ret != 0) {
        member_account_cache_remove(user_name, user_name_len);
        return ret;
    }
    uint32_t child = 0;
    ret = treefile_get_first_child(file, file, &child);
    // A file without any node has no record and is treated as an error.
    if (ret == 0 && child == 0) ret = -1;
    uint8_t data[MEMBER_INFO_SIZE] = {};
    uint32_t len = sizeof data;
    if (ret == 0) ret = treefile_get_node_data(file, child, data, &len);
    char written[TREEFILE_NAME_MAX];
    if (ret == 0) ret = treefile_get_node_name(file, child, written);
    // Closed before the result is looked at, so the file is not left open when it is removed
    // below.
    treefile_close(file);
    if (ret != 0) {
        LOG_INFO(kLog, "account cache unreadable (%d); removed", ret);
        wipe(data, sizeof data);
        member_account_cache_remove(user_name, user_name_len);
        return ret;
    }
    int32_t old_form = 0;
    ret = member_account_cache_parse(data, len, password, password_len, record, &old_form);
    wipe(data, sizeof data);
    if (ret != 0) {
        LOG_INFO(kLog, "account cache not usable (%d); removed", ret);
        member_account_cache_remove(user_name, user_name_len);
        return ret;
    }
    // A cache of the older form holds the password text itself: it takes
    // the present form at once.
    if (old_form) member_account_cache_write(user_name, user_name_len, password, password_len, record);
    return 0;
}

// Replaces the cache file rather than changing it. Once the old one is removed, a failure at any
// step leaves no file behind instead of a partial one.
int32_t member_account_cache_write(const char* user_name, uint32_t user_name_len, const char* password,
                                   uint32_t password_len, const OZR_MEMBER_INFO* record) {
    if (record == nullptr || password == nullptr) return ERR_INVALID_ARGUMENT;
    char path[kPathSize];
    if (!member_account_cache_path(user_name, user_name_len, path, sizeof path)) return ERR_INVALID_ARGUMENT;
    treefile_remove(path);
    remove_cache_files(path);
    // Works on a copy because the check is written into the portrait field, which the caller's
    // record must not show.
    OZR_MEMBER_INFO copy = *record;
    // A portrait path too long to end before the check is not kept at all.
    if (strnlen(copy._picture_filename, sizeof copy._picture_filename) >= kCachedPictureMax) {
        std::memset(copy._picture_filename, 0, sizeof copy._picture_filename);
    }
    auto* bytes = reinterpret_cast<char*>(&copy);
    // Clearing first leaves a NUL between the path and the check, so the path ends there, and no
    // old bytes follow the check.
    std::memset(bytes + MEMBER_CACHE_CHECK_NUL, 0, offsetof(OZR_MEMBER_INFO, _session_id) - MEMBER_CACHE_CHECK_NUL);
    if (!make_check(password, password_len, bytes + MEMBER_CACHE_CHECK_AT)) {
        wipe(&copy, sizeof copy);
        return ERR_GENERIC;
    }
    uint32_t file = 0;
    int32_t ret = treefile_open(path, 1, &file);
    if (ret != 0) {
        wipe(&copy, sizeof copy);
        remove_cache_files(path);
        return ret;
    }
    // Nothing secret is in the file before it is the user's alone.
    if (!restrict_file(path)) ret = -1;
    uint32_t seconds = 0;
    pw_time(&seconds);
    char name[16];
    // The node is named after the time of writing, for example "1700000000". Ten digits are the
    // most 32 bits need, and reading takes the first node whatever its name.
    const int n = std::snprintf(name, sizeof name, "%u", seconds);
    uint32_t node = 0;
    if (ret == 0) ret = treefile_add_node(file, file, name, static_cast<uint32_t>(n), &copy, sizeof copy, &node);
    const int32_t closed = treefile_close(file);
    // Data may reach the disk only at closing, so an error there counts as a failed write, unless
    // an earlier step has already failed.
    if (ret == 0) ret = closed;
    wipe(&copy, sizeof copy);
    if (ret != 0) {
        LOG_WARN(kLog, "account cache not written (%d)", ret);
        remove_cache_files(path);
    }
    return ret;
}

// ---- level tables ----

uint32_t member_level_threshold(uint32_t level) {
    if (level == 0) return 0;
    if (level > kMaxLevel) return kTopThreshold;
    return 50 * level * (level + 3);
}

// Growth per day: 70 at rank 0, 100 at rank 3, and 140 from rank 7 on.
uint32_t member_daily_growth(uint32_t vip_rank) { return vip_rank > 7 ? 140 : 70 + 10 * vip_rank; }

// The texts are constants, so the pointer stays valid and must not be freed.
const char* member_level_title(uint32_t level) {
    static const char* const kTitles[] = {"列兵", "少尉", "中尉", "上尉", "少校", "中校", "上校"};
    if (level == 0) return "";
    // Levels 1 to 7 have a title each; from level 8 on a title covers a range, such as 8 to 11.
    if (level <= 7) return kTitles[level - 1];
    if (level <= 11) return "大校";
    if (level <= 15) return "少将";
    if (level <= 31) return "中将";
    if (level <= 35) return "上将";
    if (level <= 41) return "大将";
    if (level <= 47) return "元帅";
    if (level <= 54) return "大元帅";
    return "联军司令";
}

// Days until the next threshold, rounded up. Growth 250 at rank 0 looks for the first threshold
// above it, 500; the 250 missing at 70 a day make 3 days and a rest of 40, so 4. From 159500 on
// the distance runs to kTopThreshold instead.
uint32_t member_days_to_next_level(uint32_t growth, uint32_t vip_rank) {
    uint32_t next = kTopThreshold;
    if (growth < member_level_threshold(kMaxLevel)) {
        for (uint32_t k = 1; k <= kMaxLevel; ++k) {
            // Strictly greater: growth of exactly 200 has reached level 1 and counts towards 500.
            if (member_level_threshold(k) > growth) {
                next = member_level_threshold(k);
                break;
            }
        }
    }
    // Also keeps the unsigned subtraction below from wrapping round.
    if (growth >= next) return 0;
    const uint32_t daily = member_daily_growth(vip_rank);
    const uint32_t diff = next - growth;
    return diff / daily + (diff % daily != 0 ? 1 : 0);
}

// ---- test hooks ----

void member_test_set_path_source(MEMBER_SYSTEM_PATH_FN fn) { g_path_source = fn != nullptr ? fn : default_path_source; }
