// Member login protocol: the context and its settings, the choice of server,
// the login exchange with its retries over the server lists, the VIP
// information, the user information, ping, logout and the portrait.
#include "engine/services/member_proto.h"
#include "engine/services/member_proto_codec.h"

#include <string.h>

#include <cstdio>
#include <cstring>

#include "engine/manager/download_manager.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/ozr_settings.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/pw_thread.h"
#include "engine/services/member.h"
#include "engine/services/member_proto_http.h"
#include "engine/services/member_proto_test_hooks.h"
#include "platform/log.h"

namespace {

// Each request to the member servers is one MemberJob: start_job hands it to the HTTP transport,
// and on_job routes the reply by kind and then frees the job. A login runs from send_login_kind
// through on_login_reply to the VIP request, whose good answer is what reports success through
// final_handler; the user information and portrait requests run beside it without affecting that
// result. Failures go through retry_login and retry_vip_info, which step an index through the
// server lists until the time window is spent. All steps share g_ctx and g_ex, so
// member_proto_init must come first, and the statuses in g_ex tell a late reply whether it still
// matters.
constexpr const char* kLog = "member_proto";

// Error codes of the exchanges.
constexpr int32_t kErrNoNetwork = 1726;
constexpr int32_t kErrIndexBeyondList = -103;
constexpr int32_t kErrJobRefused = -105;
constexpr int32_t kErrNoPictureFolder = -109;
// Returned once main_index reaches main_count, by a send as well as by a retry; kErrVipListTried
// plays the same part for the VIP list.
constexpr int32_t kErrMainListTried = -110;
constexpr int32_t kErrMainListEmpty = -113;
constexpr int32_t kErrVipListTried = -114;
constexpr int32_t kErrNoSessionId = -115;
constexpr int32_t kErrVipListEmpty = -116;

// Placeholder hosts: nothing is reached until the settings name the
// service's servers.
constexpr const char* kDefaultMainHost = "login.member.nimbera.invalid";
constexpr const char* kDefaultPortalHost = "portal.member.nimbera.invalid";
constexpr const char* kDefaultVipHost = "vip.member.nimbera.invalid";
constexpr int32_t kDefaultMainPort = 80;
constexpr int32_t kDefaultPortalPort = 80;
constexpr int32_t kDefaultVipPort = 8001;
constexpr int32_t kDefaultVipPortalPort = 80;
// The member RSA public key.
constexpr const char* kDefaultRsaModulus = "6E0C93F1D2A85B4C07E1F96D3A2C5E08";
// Hexadecimal like the modulus: 10001 reads as 65537.
constexpr const char* kDefaultRsaExponent = "10001";
// The smallest 25-digit hexadecimal number is 16^24, and a 24-digit block is at most 16^24 - 1, so
// counting digits is enough and no comparison is needed.
constexpr uint32_t kBlockDigitsMin = 25;  // a modulus above every 24-digit block
// bn_mod_exp works with values up to two limbs wider than the modulus, so 35 - 2 = 33 limbs (1,056
// bits) is the widest modulus whose intermediates still fit a record.
constexpr uint32_t kModulusLimbsMax = MEMBER_BIGNUM_LIMBS - 2;

constexpr uint32_t kVersionSize = 32;
constexpr uint32_t kUrlSize = 1024;

// ---- module state ----

struct Exchange {
    char* send_buffer = nullptr;       // login, session login, user info, ping, logout
    char* main_list_buffer = nullptr;  // main server list query
    char* vip_list_buffer = nullptr;   // VIP server list query
    // WAITING until a command goes out, then SENT, then ANSWERED or FAILED; a retry puts it back
    // to WAITING. on_list_reply reads it to decide whether an arriving list must trigger a resend.
    int32_t login_status = MEMBER_LOGIN_WAITING;
    int32_t vip_status = MEMBER_VIP_WAITING;
    // Differs from main_list_in_flight: this flag belongs to the current exchange and is cleared
    // when it ends, while the other follows the HTTP job and stays set until its reply comes.
    bool main_list_pending = false;  // the exchange awaits the list
    bool vip_list_pending = false;
    bool main_list_in_flight = false;  // a query is under way (perhaps of an exchange that has ended)
    bool vip_list_in_flight = false;
    // Taken when a login command is sent at index 0. The VIP retries measure against the same
    // start, so login and VIP information share one window.
    uint32_t start_ms = 0;
    // 0 means no window is chosen yet; end_exchange puts it back to 0.
    uint32_t window_ms = 0;
    uint8_t business_type = 0;  // of the last login; the ping and logout carry it
    uint32_t generation = 0;    // replies of jobs of an earlier init are not acted on
};

MEMBER_PROTOCOL g_own;
// Null before member_proto_init and after member_proto_uninit. The exchange functions test it and
// return ERR_INVALID_ARGUMENT, and on_job uses it to skip replies that arrive after the end.
MEMBER_PROTOCOL* g_ctx = nullptr;
Exchange g_ex;
MEMBER_SYSTEM_PATH_FN g_path_source = nullptr;
uint32_t g_short_window_ms = MEMBER_SHORT_WINDOW_MS;
uint32_t g_long_window_ms = MEMBER_LONG_WINDOW_MS;

// Where results leave this module. The calls go through g_client, so a test can put its own table
// in place of this one.
const MEMBER_PROTO_CLIENT kClient = {member_on_login_result, member_on_session_login_result, member_take_session,
                                     member_on_user_info,    member_on_ping_result,          member_on_picture};
const MEMBER_PROTO_CLIENT* g_client = &kClient;

// What a job's reply goes to.
enum class JobKind { kLogin, kSessionLogin, kMainList, kVipList, kUserInfo, kPing, kLogout, kVipInfo, kPicture };

// The user data of a job: freed with its reply buffer by the reply handler.
struct MemberJob {
    JobKind kind;
    // Copied from g_ex when the job is made; on_job acts on a reply only while the two still
    // match.
    uint32_t generation;
    // Null for a portrait download, which goes to file_path instead; start_job tells the two sorts
    // of job apart by this pointer.
    char* reply;
    char file_path[PW_MAX_PATH];
};

// Clears memory that held a secret (the compiler may not drop it).
void wipe(void* p, size_t n) { explicit_bzero(p, n); }

// ---- settings ----

void load_host(const char* key, const char* fallback, char* out, uint32_t* out_len) {
    // The buffer starts out as the fallback, so a lookup that leaves it untouched yields the
    // built-in host.
    char value[256];
    std::snprintf(value, sizeof value, "%s", fallback);
    ozr_settings_get_str(key, value);
    size_t n = std::strlen(value);
    if (n == 0 || n > MEMBER_HOST_MAX) {
        LOG_WARN(kLog, "setting %s holds no usable host name; %s is used", key, fallback);
        std::snprintf(value, sizeof value, "%s", fallback);
        n = std::strlen(value);
    }
    // Copies the terminator too, so out needs MEMBER_HOST_MAX + 1 bytes.
    std::memcpy(out, value, n + 1);
    *out_len = static_cast<uint32_t>(n);
}

uint16_t load_port(const char* key, int32_t fallback) {
    int32_t value = fallback;
    ozr_settings_get_int(key, &value);
    // Tested while still 32 bits wide: cast directly, 65616 would quietly become port 80.
    if (value < 1 || value > 65535) {
        LOG_WARN(kLog, "setting %s=%d is no port; %d is used", key, value, fallback);
        value = fallback;
    }
    return static_cast<uint16_t>(value);
}

uint32_t hex_digits(const MEMBER_BIGNUM& n) {
    // bn_to_hex wants count x 8 to be smaller than the buffer; for a full record that is 280
    // against 281, so the one extra byte is what makes it fit.
    char text[MEMBER_BIGNUM_LIMBS * 8 + 1];
    // Zero counts as one digit (\"0\"), so a result of 0 means that the record could not be
    // written as text, not that the number is zero.
    return bn_to_hex(&n, text, sizeof text) == 0 ? static_cast<uint32_t>(std::strlen(text)) : 0;
}

bool read_key_number(const char* key, const char* fallback, MEMBER_BIGNUM* out) {
    char value[256];
    std::snprintf(value, sizeof value, "%s", fallback);
    ozr_settings_get_str(key, value);
    const uint32_t n = static_cast<uint32_t>(std::strlen(value));
    // bn_from_hex would take a foreign character as a 0 digit, so a mistyped key would turn into a
    // different number without an error. The text is checked first for that reason.
    for (uint32_t i = 0; i < n; ++i) {
        const char c = value[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return n > 0 && bn_from_hex(out, value, n) == 0;
}

// The member RSA key: a modulus above every 24-digit block that the kit
// can raise to a power, and a non-zero exponent; else the built-in key.
void load_rsa_key(MEMBER_PROTOCOL* c) {
    MEMBER_BIGNUM m{};
    MEMBER_BIGNUM e{};
    // Both numbers must pass or both are replaced, so a configured modulus is never paired with
    // the built-in exponent or the reverse. A zero exponent is turned down here because bn_mod_exp
    // refuses it, which would otherwise make each login by name fail later.
    const bool ok = read_key_number("member.rsa_modulus", kDefaultRsaModulus, &m) &&
                    read_key_number("member.rsa_exponent", kDefaultRsaExponent, &e) &&
                    hex_digits(m) >= kBlockDigitsMin && m.count <= kModulusLimbsMax && hex_digits(e) > 0 &&
                    !(e.count == 1 && e.limb[0] == 0);
    if (!ok) {
        LOG_WARN(kLog,
                 "settings member.rsa_modulus / member.rsa_exponent hold no usable key; the built-in key is used");
        bn_from_hex(&m, kDefaultRsaModulus, static_cast<uint32_t>(std::strlen(kDefaultRsaModulus)));
        bn_from_hex(&e, kDefaultRsaExponent, static_cast<uint32_t>(std::strlen(kDefaultRsaExponent)));
    }
    c->rsa_modulus = m;
    c->rsa_exponent = e;
    // Measured after the choice, so it fits the modulus really in use; build_login_command passes
    // it on with the key.
    c->rsa_block_digits = hex_digits(m);
}

void load_settings(MEMBER_PROTOCOL* c) {
    load_host("member.main_server_host", kDefaultMainHost, c->main_host, &c->main_host_len);
    c->main_port = load_port("member.main_server_port", kDefaultMainPort);
    load_host("member.portal_server_host", kDefaultPortalHost, c->portal_host, &c->portal_host_len);
    c->portal_port = load_port("member.portal_server_port", kDefaultPortalPort);
    load_host("member.vip_main_server_host", kDefaultVipHost, c->vip_main_host, &c->vip_main_host_len);
    c->vip_main_port = load_port("member.vip_main_server_port", kDefaultVipPort);
    // The VIP portal has no default host of its own and falls back to the main portal's.
    load_host("member.vip_portal_server_host", kDefaultPortalHost, c->vip_portal_host, &c->vip_portal_host_len);
    c->vip_portal_port = load_port("member.vip_portal_server_port", kDefaultVipPortalPort);
    load_rsa_key(c);
}

// The folder with one "/" at its end when it is at least 2 characters long
// and names an existing folder; false otherwise.
bool take_folder(const char* folder, uint32_t len, char* out) {
    // The upper limit leaves room for the added slash and the terminator: MEMBER_FOLDER_MAX - 1
    // characters, \"/\" and the zero byte fill path exactly.
    if (folder == nullptr || len < 2 || len > MEMBER_FOLDER_MAX - 1) return false;
    char path[MEMBER_FOLDER_MAX + 1];
    std::memcpy(path, folder, len);
    path[len] = '\0';
    // A shorter strlen means a zero byte inside the given length; the folder tested would then not
    // be the one the caller named.
    if (std::strlen(path) != len || pw_dir_exists(path) != 1) return false;
    // A trailing backslash counts as a separator as well. \"/data/pics\" becomes \"/data/pics/\",
    // and the portrait paths are later built by simply appending the file name.
    if (path[len - 1] != '/' && path[len - 1] != '\\') {
        path[len] = '/';
        path[len + 1] = '\0';
    }
    std::memcpy(out, path, std::strlen(path) + 1);
    return true;
}

// The folder is kept twice: the context's copy builds the paths, the one in the reply record goes
// to the client with the login result.
void set_picture_folder(const char* folder) {
    std::snprintf(g_ctx->picture_folder, sizeof g_ctx->picture_folder, "%s", folder);
    MEMBER_REPLY& r = g_ctx->reply;
    std::snprintf(r.picture_folder, sizeof r.picture_folder, "%s", folder);
    r.picture_folder_len = static_cast<uint32_t>(std::strlen(r.picture_folder));
}

// ---- small helpers ----

// Time since the exchange began; 0 when the clock went back.
uint32_t elapsed_ms() {
    const uint32_t now = pw_now_ms();
    // Without the test the unsigned difference would wrap: start 500 and now 400 would give
    // 4,294,967,196 ms, and the window would look spent.
    return now < g_ex.start_ms ? 0 : now - g_ex.start_ms;
}

// The download manager's network (opened when it is not), and a network type.
bool network_ok() { return ozr_is_network_ok(1) == 1 && pw_get_network_type() != PW_NET_TYPE_NONE; }

void version_text(char* out) {
    // Leaves an empty version if pw_get_version writes nothing; the last byte is set afterwards so
    // that a text filling the buffer still ends.
    out[0] = '\0';
    pw_get_version(out, kVersionSize);
    out[kVersionSize - 1] = '\0';
}

MEMBER_TEXT text_of(const char* text, uint32_t len) { return MEMBER_TEXT{text, len}; }

// Both done functions clear final_handler through end_exchange before they call the client. A
// second failure in the same exchange therefore finds null here and reports nothing, which lets
// the error paths call this without checking who reported first.
void call_final_handler(int32_t code) {
    if (g_ctx != nullptr && g_ctx->final_handler != nullptr) g_ctx->final_handler(code);
}

// ---- jobs ----

void on_job(void* user, int32_t result, char* reply, uint32_t reply_len);

// Gives the caller a zeroed job stamped with the current generation. When either allocation fails
// nothing stays allocated and out is not written.
int32_t new_job(JobKind kind, bool with_reply, MemberJob** out) {
    void* mem = nullptr;
    int32_t ret = pw_malloc(sizeof(MemberJob), &mem);
    if (ret != 0) return ret;
    auto* job = static_cast<MemberJob*>(mem);
    // Zeroing matters beyond tidiness: a null reply is how start_job recognises a download to a
    // file.
    std::memset(job, 0, sizeof *job);
    job->kind = kind;
    job->generation = g_ex.generation;
    if (with_reply) {
        ret = pw_malloc(MEMBER_REPLY_BUFFER_SIZE, &mem);
        if (ret != 0) {
            pw_free(job);
            return ret;
        }
        job->reply = static_cast<char*>(mem);
    }
    *out = job;
    return 0;
}

void free_job(MemberJob* job) {
    // Null for a portrait job, so this relies on pw_free accepting null.
    pw_free(job->reply);
    pw_free(job);
}

// Starts an HTTP job; on failure the job and its reply buffer are freed.
int32_t start_job(MemberJob* job, const char* url, const char* body, uint32_t body_len, uint32_t timeout_s) {
    MEMBER_HTTP_PARAM p{};
    p.url = url;
    p.url_len = static_cast<uint32_t>(std::strlen(url));
    p.body = body;
    p.body_len = body_len;
    p.reply = job->reply;
    p.reply_capacity = job->reply != nullptr ? MEMBER_REPLY_BUFFER_SIZE : 0;
    // Exactly one target is set: the reply buffer, or the file path when there is no buffer.
    p.file_path = job->reply != nullptr ? nullptr : job->file_path;
    p.timeout_s = timeout_s;
    p.callback = on_job;
    p.user_data = job;
    // Once this returns 0 the job belongs to on_job, which frees it; after a failure it is freed
    // below. Either way the caller must not touch the job after start_job.
    const int32_t ret = member_http_start(&p, nullptr);
    if (ret != 0) {
        LOG_DEBUG(kLog, "a request to the member servers did not start (%d)", ret);
        free_job(job);
    }
    return ret;
}

// member_proto_post: the command in body to host:port at the root path.
int32_t post(const char* host, uint16_t port, const char* body, uint32_t len, JobKind kind) {
    MemberJob* job = nullptr;
    int32_t ret = new_job(kind, true, &job);
    if (ret != 0) return ret;
    char url[kUrlSize];
    std::snprintf(url, sizeof url, "http://%s:%u/", host, unsigned(port));
    return start_job(job, url, body, len, g_ctx->timeout_s);
}

// The main server in use: the configured one by name while the index is 0,
// else the list slot's address.
void main_server(char* host, uint16_t* port) {
    if (g_ctx->main_index == 0) {
        std::memcpy(host, g_ctx->main_host, g_ctx->main_host_len + 1);
        *port = g_ctx->main_port;
        return;
    }
    // Slots count from 1, because index 0 stands for the configured host; on_list_reply fills the
    // list the same way.
    const MEMBER_SERVER_ADDR& a = g_ctx->main_list[g_ctx->main_index];
    pw_ip_to_text(a.ip, host, MEMBER_HOST_MAX + 1);
    *port = a.port;
}

int32_t post_to_main(const char* body, uint32_t len, JobKind kind) {
    char host[MEMBER_HOST_MAX + 1];
    uint16_t port = 0;
    // The server is looked up at each send, so a resend needs nothing more than a changed
    // main_index.
    main_server(host, &port);
    return post(host, port, body, len, kind);
}

// ---- commands ----

int32_t build_login_command(uint32_t* length) {
    const MEMBER_LOGIN_PARAM& p = g_ctx->login_param;
    char version[kVersionSize];
    version_text(version);
    char digest[MEMBER_DIGEST_LEN + 1];
    char enciphered[2 * MEMBER_RSA_DIGITS_MAX + 1];
    // The digest is made first, then enciphered with the key, and the command gets both. The
    // result is carried along in ret instead of returning early, so that the two wipes below run
    // on failure too.
    int32_t ret = member_md5_hex(p.password, p.password_len, digest);
    if (ret == 0) {
        ret = member_rsa_encrypt_password(digest, &g_ctx->rsa_modulus, &g_ctx->rsa_exponent, g_ctx->rsa_block_digits,
                                          enciphered, sizeof enciphered);
    }
    if (ret == 0) {
        ret = member_proto_build_login(g_ex.send_buffer, MEMBER_SEND_BUFFER_SIZE, length,
                                       text_of(p.user_name, p.user_name_len), static_cast<uint8_t>(p.flag),
                                       static_cast<uint8_t>(p.business_type),
                                       text_of(version, static_cast<uint32_t>(std::strlen(version))),
                                       text_of(enciphered, static_cast<uint32_t>(std::strlen(enciphered))),
                                       text_of(p.peer_id, p.peer_id_len), text_of(digest, MEMBER_DIGEST_LEN));
    }
    wipe(digest, sizeof digest);
    wipe(enciphered, sizeof enciphered);
    return ret;
}

// Needs no key or digest: the session id and user id stored by member_proto_session_login identify
// the member.
int32_t build_session_login_command(uint32_t* length) {
    const MEMBER_SESSION_LOGIN_PARAM& p = g_ctx->session_param;
    char version[kVersionSize];
    version_text(version);
    return member_proto_build_session_login(
        g_ex.send_buffer, MEMBER_SEND_BUFFER_SIZE, length, text_of(p.session_id, p.session_id_len), p.business_type,
        text_of(version, static_cast<uint32_t>(std::strlen(version))), text_of(p.peer_id, p.peer_id_len), p.user_id);
}

// Steps 1 to 5 of sending a login command of either kind.
int32_t send_login_kind(bool by_name) {
    if (g_ctx == nullptr || g_ex.send_buffer == nullptr) return ERR_INVALID_ARGUMENT;
    if (g_ctx->main_index >= g_ctx->main_count) return kErrMainListTried;
    // A session login uses the long window whatever was set before; a login by name keeps the one
    // that member_proto_login chose.
    if (!by_name) g_ex.window_ms = g_long_window_ms;
    // Covers a send by name that did not come through member_proto_login, where the window is
    // still 0.
    if (g_ex.window_ms == 0) g_ex.window_ms = g_short_window_ms;
    // Resends to list slots 1 and up leave the start alone, so moving to another server does not
    // buy more time.
    if (g_ctx->main_index == 0) g_ex.start_ms = pw_now_ms();
    // The final handler runs inside this call, so the client can hear of the failure before
    // member_proto_login has returned. The 0 tells the callers that the exchange is already
    // reported; an error code would make them handle it a second time.
    if (!network_ok()) {
        call_final_handler(kErrNoNetwork);
        return 0;
    }
    uint32_t length = 0;
    int32_t ret = by_name ? build_login_command(&length) : build_session_login_command(&length);
    if (ret == 0) {
        // While the status is SENT, a list that arrives is stored but does not cause a second
        // login command.
        g_ex.login_status = MEMBER_LOGIN_SENT;
        ret = post_to_main(g_ex.send_buffer, length, by_name ? JobKind::kLogin : JobKind::kSessionLogin);
    }
    wipe(g_ex.send_buffer, length);  // the job took its own copy
    if (ret != 0) {
        g_ex.login_status = MEMBER_LOGIN_FAILED;
        return ret;
    }
    // With no list known yet, both are fetched while the login is under way, so a failure can move
    // on to another server sooner. Their results are not checked: a query that fails to start
    // clears its pending flag, and the retry functions ask again.
    if (g_ctx->main_count == 1 && g_ctx->main_index == 0) {
        member_proto_query_main_servers();
        member_proto_query_vip_servers();
    }
    return 0;
}

// Goes through the public senders, so the index, window and network checks apply to each resend as
// well.
int32_t resend(JobKind kind) {
    return kind == JobKind::kLogin ? member_proto_send_login() : member_proto_send_session_login();
}

int32_t query_servers(uint32_t kind) {
    if (g_ctx == nullptr || g_ex.send_buffer == nullptr) return ERR_INVALID_ARGUMENT;
    const bool main = kind == MEMBER_LIST_KIND_MAIN;
    bool& pending = main ? g_ex.main_list_pending : g_ex.vip_list_pending;
    bool& in_flight = main ? g_ex.main_list_in_flight : g_ex.vip_list_in_flight;
    // The exchange already waits for this list, so a retry that asks again simply joins the wait
    // and gets 0.
    if (pending) return 0;
    pending = true;
    // A query of an earlier exchange still under way answers this one too:
    // never two of a kind at once.
    if (in_flight) return 0;
    char* buffer = main ? g_ex.main_list_buffer : g_ex.vip_list_buffer;
    // The query is posted to the portal server, while the host given to the builder is the main or
    // VIP server whose list is wanted.
    const MEMBER_TEXT host = main ? text_of(g_ctx->main_host, g_ctx->main_host_len)
                                  : text_of(g_ctx->vip_main_host, g_ctx->vip_main_host_len);
    uint32_t length = 0;
    int32_t ret =
        member_proto_build_server_list(buffer, MEMBER_SEND_BUFFER_SIZE, &length, g_ex.business_type, host, kind);
    if (ret == 0) {
        ret = main ? post(g_ctx->portal_host, g_ctx->portal_port, buffer, length, JobKind::kMainList)
                   : post(g_ctx->vip_portal_host, g_ctx->vip_portal_port, buffer, length, JobKind::kVipList);
    }
    // Left set, the flag would make the next retry wait for a reply that is not coming.
    if (ret != 0) pending = false;
    in_flight = ret == 0;
    return ret;
}

// User information, ping and logout: to the main server in use.
int32_t send_session_command(uint16_t code, uint64_t user_id, const char* session_id, uint32_t session_id_len,
                             JobKind kind, int32_t refused) {
    if (g_ctx == nullptr || g_ex.send_buffer == nullptr) return ERR_INVALID_ARGUMENT;
    // main_index still names the server that answered the last login, so these commands follow the
    // session there.
    if (g_ctx->main_index >= g_ctx->main_count) return kErrIndexBeyondList;
    char version[kVersionSize];
    version_text(version);
    uint32_t length = 0;
    int32_t ret = member_proto_build_session_command(g_ex.send_buffer, MEMBER_SEND_BUFFER_SIZE, &length, code, user_id,
                                                     text_of(session_id, session_id_len), g_ex.business_type,
                                                     text_of(version, static_cast<uint32_t>(std::strlen(version))));
    if (ret != 0) return ret;
    ret = post_to_main(g_ex.send_buffer, length, kind);
    // Only a failed post is replaced by the refused code; builder errors have already returned
    // unchanged. Ping and logout pass kErrJobRefused, user information passes 0 to keep the
    // original code.
    return ret != 0 && refused != 0 ? refused : ret;
}

// ---- replies ----

void retry_login(JobKind kind) {
    // Must come before the list query below: on_list_reply sends the command again only for an
    // exchange in this state. A direct resend moves it on to SENT.
    g_ex.login_status = MEMBER_LOGIN_WAITING;
    int32_t ret = 0;
    // The limit itself still counts as inside: with a window of 10,000 ms a failure at 10,000 ms
    // is retried, and one at 10,001 ms ends the exchange with -1.
    if (elapsed_ms() > g_ex.window_ms) {
        ret = -1;
    } else if (g_ctx->main_count != 1 || g_ctx->main_index != 0) {
        // With main_count 3 the failures lead from index 0 to 1 to 2; the next makes it 3, no
        // longer below the count, and the exchange ends with kErrMainListTried. Resetting to count
        // 1 and index 0 makes a later exchange fetch a new list.
        g_ctx->main_index += 1;
        if (g_ctx->main_index < g_ctx->main_count) {
            ret = resend(kind);
        } else {
            g_ctx->main_count = 1;  // every server was tried: the list is forgotten
            g_ctx->main_index = 0;
            ret = kErrMainListTried;
        }
    } else {
        ret = member_proto_query_main_servers();  // its reply sends the command again
    }
    if (ret != 0) {
        g_ex.login_status = MEMBER_LOGIN_FAILED;
        call_final_handler(ret);
    }
}

void on_login_reply(JobKind kind, int32_t result, const char* reply, uint32_t len) {
    g_ex.login_status = MEMBER_LOGIN_ANSWERED;
    if (result != 0) {
        LOG_INFO(kLog, "login command failed at server %u (%d)", g_ctx->main_index, result);
        retry_login(kind);
        return;
    }
    uint8_t res = 0;
    int32_t code = member_proto_parse_login_reply(reply, len, &res, &g_ctx->reply);
    // A reply that cannot be parsed gives the parser's code; otherwise the server's own result
    // byte decides.
    if (code == 0) code = res;
    // These two results concern the server, not the member, so another server may do better. Other
    // non-zero results end the exchange at once, since they would not be retried.
    if (code == MEMBER_RESULT_MAINTENANCE || code == MEMBER_RESULT_SERVER_ERROR) {
        LOG_INFO(kLog, "server %u answers the login with %d", g_ctx->main_index, code);
        retry_login(kind);
        return;
    }
    if (code != 0) {
        g_ex.login_status = MEMBER_LOGIN_FAILED;
        call_final_handler(code);
        return;
    }
    // The parser has filled g_ctx->reply, and the client gets the session before the VIP request
    // goes out. The login is not reported as done here: final_handler gets 0 only from
    // on_vip_info_reply.
    g_client->take_session(&g_ctx->reply);
    const int32_t ret = member_proto_request_vip_info();
    if (ret != 0) {
        call_final_handler(ret);
        return;
    }
    // The results of both calls are dropped on purpose of the flow: without user information or a
    // portrait the login still succeeds.
    member_proto_send_user_info();
    member_proto_download_picture();
}

// A list that the exchange waited for: its first server is tried.
void resend_after_list(bool main) {
    int32_t ret = 0;
    if (main) {
        g_ctx->main_index = 1;
        // The kind of login is told from the records: member_proto_login clears the session record
        // and member_proto_session_login wipes the login record, so one of them holds data.
        if (g_ctx->login_param.user_name_len > 0 && g_ctx->login_param.password_len > 0) {
            ret = member_proto_send_login();
        } else if (g_ctx->session_param.session_id_len > 0) {
            ret = member_proto_send_session_login();
        } else {
            ret = ERR_INVALID_ARGUMENT;
        }
    } else {
        g_ctx->vip_index = 1;
        ret = member_proto_request_vip_info();
        if (ret != 0) g_ex.vip_status = MEMBER_VIP_FAILED;
    }
    if (ret != 0) call_final_handler(ret);
}

// The list of a server list reply into the context; the resend or the end.
void on_list_reply(bool main, int32_t result, const char* reply, uint32_t len) {
    bool& pending = main ? g_ex.main_list_pending : g_ex.vip_list_pending;
    // The exchange that asked has ended and end_exchange cleared the flag; its late list is
    // dropped.
    if (!pending) return;
    pending = false;
    // Whether the exchange waits for this list.
    const bool waiting = main ? g_ex.login_status == MEMBER_LOGIN_WAITING
                              : g_ex.login_status == MEMBER_LOGIN_ANSWERED && g_ex.vip_status == MEMBER_VIP_WAITING;
    // Parsed into a local array first, so an unreadable or empty reply leaves the stored list as
    // it was.
    MEMBER_SERVER_ADDR slots[MEMBER_SERVER_SLOTS] = {};
    uint32_t count = 0;
    int32_t code = result;
    if (code == 0) code = member_proto_parse_server_list(reply, len, slots, &count);
    if (code == 0 && count == 0) code = main ? kErrMainListEmpty : kErrVipListEmpty;
    if (code != 0) {
        LOG_INFO(kLog, "%s server list query failed (%d)", main ? "main" : "VIP", code);
        // When a request is still in flight the failed query is only logged; should that request
        // fail, the retry asks for the list anew.
        if (waiting) {
            if (!main) g_ex.vip_status = MEMBER_VIP_FAILED;
            call_final_handler(code);
        }
        return;
    }
    MEMBER_SERVER_ADDR* list = main ? g_ctx->main_list : g_ctx->vip_list;
    // Three servers fill slots 1 to 3 and make the count 4, with slot 0 standing for the
    // configured host. The parser's count must stay below MEMBER_SERVER_SLOTS.
    for (uint32_t i = 1; i <= count; ++i) list[i] = slots[i];
    (main ? g_ctx->main_count : g_ctx->vip_count) = count + 1;
    if (!waiting) return;  // the request in flight goes on; later retries use the list
    resend_after_list(main);
}

// A failed VIP-information request: the next VIP server within the window,
// the VIP list when none is known, or the end of the exchange.
void retry_vip_info() {
    g_ex.vip_status = MEMBER_VIP_WAITING;
    // Measured from the start of the login, so time spent on login retries is no longer available
    // here. Setting the login to FAILED also makes late user information and portrait replies be
    // ignored.
    if (elapsed_ms() > g_ex.window_ms) {
        g_ex.login_status = MEMBER_LOGIN_FAILED;
        call_final_handler(-1);
        return;
    }
    int32_t ret = 0;
    // Steps through the VIP list as retry_login does through the main one: count 1 with index 0
    // means that no list is known.
    if (g_ctx->vip_count != 1 || g_ctx->vip_index != 0) {
        g_ctx->vip_index += 1;
        if (g_ctx->vip_index < g_ctx->vip_count) {
            ret = member_proto_request_vip_info();
        } else {
            g_ctx->vip_count = 1;  // every VIP server was tried: the list is forgotten
            g_ctx->vip_index = 0;
            ret = kErrVipListTried;
        }
    } else {
        ret = member_proto_query_vip_servers();  // its reply asks again
    }
    if (ret != 0) {
        g_ex.vip_status = MEMBER_VIP_FAILED;
        call_final_handler(ret);
    }
}

void on_vip_info_reply(int32_t result, const char* reply, uint32_t len) {
    // The login has moved on, for example to a newly sent command, so this answer belongs to
    // nothing current and is dropped without a report.
    if (g_ex.login_status != MEMBER_LOGIN_ANSWERED) {
        g_ex.vip_status = MEMBER_VIP_FAILED;
        return;
    }
    // Only a failed transfer leads to another VIP server; an answer that is unreadable or a
    // refusal ends the exchange below.
    if (result != 0) {
        LOG_INFO(kLog, "VIP information failed at server %u (%d)", g_ctx->vip_index, result);
        retry_vip_info();
        return;
    }
    int32_t ret = 0;
    const int32_t code = member_proto_parse_vip_info(reply, len, &ret, &g_ctx->reply);
    if (code != 0 || ret != 0) {
        LOG_INFO(kLog, "VIP information refused (%d)", code != 0 ? code : ret);
        g_ex.vip_status = MEMBER_VIP_FAILED;
        call_final_handler(code != 0 ? code : ret);
        return;
    }
    g_ex.vip_status = MEMBER_VIP_ANSWERED;
    call_final_handler(0);
}

void on_user_info_reply(int32_t result, const char* reply, uint32_t len) {
    // May come before or after the login result, since nothing waits for it. A failed transfer is
    // dropped silently.
    if (g_ex.login_status != MEMBER_LOGIN_ANSWERED || result != 0) return;
    uint8_t res = 0;
    const int32_t code = member_proto_parse_user_info_reply(reply, len, &res, &g_ctx->reply);
    if (code != 0) LOG_INFO(kLog, "user information reply unreadable (%d)", code);
    g_client->on_user_info(&g_ctx->reply);
}

void on_ping_reply(int32_t result, const char* reply, uint32_t len) {
    uint8_t res = 0;
    uint8_t verdict = 0;
    int32_t code = result;
    if (code == 0) code = member_proto_parse_ping_reply(reply, len, &res, &verdict);
    // The client sees one code from three sources, in this order: transport, parser, server
    // result. The verdict is passed on only when all three are 0.
    if (code == 0) code = res;
    g_client->on_ping_result(code, code == 0 ? verdict : 0);
}

void on_logout_reply(int32_t result, const char* reply, uint32_t len) {
    uint8_t res = 0;
    if (result == 0) member_proto_parse_logout_reply(reply, len, &res);
    // Done whether or not the server accepted the logout, so the next login starts at the
    // configured server again.
    if (g_ctx->main_index != 0) {
        g_ctx->main_index = 0;
        g_ctx->vip_index = 0;
    }
}

// Copies the downloaded portrait (the open file in context) into the
// replace's temporary file.
int32_t copy_portrait(int32_t fd, void* context) {
    const int32_t from = *static_cast<const int32_t*>(context);
    uint8_t buffer[16384];
    for (;;) {
        uint32_t n = 0;
        int32_t ret = pw_read(from, buffer, sizeof buffer, &n);
        // A read of 0 bytes with result 0 is the end of the file and returns success. With full
        // reads a 40,000-byte portrait takes 16,384, 16,384 and 7,232 bytes, then the empty read.
        if (ret != 0 || n == 0) return ret;
        ret = pw_write_full(fd, buffer, n);
        if (ret != 0) return ret;
    }
}

// The download at `downloaded` becomes the portrait at final_path in one
// crash-safe replace: the old portrait stays whole until the new one is
// flushed in its place. The download is "<final_path>.tmp", the replace's own
// temporary name, which the replace removes before making its temporary: the
// download is read through the descriptor opened here.
int32_t replace_portrait(const char* downloaded, const char* final_path) {
    int32_t from = -1;
    int32_t ret = pw_open(downloaded, 2 | PW_OPEN_NOFOLLOW, &from);
    if (ret != 0) return ret;
    ret = pw_replace_file(final_path, copy_portrait, &from);
    // Closed only after the replace, because copy_portrait reads through this descriptor while the
    // replace runs.
    pw_close(from);
    return ret;
}

void on_picture_done(MemberJob* job, int32_t result, uint32_t len) {
    // Without a good download or an answered login the temporary file is of no use; it is removed
    // so that none pile up in the folder.
    if (result != 0 || g_ex.login_status != MEMBER_LOGIN_ANSWERED) {
        pw_delete_file(job->file_path);
        return;
    }
    char name[sizeof g_ctx->reply.picture_file];
    std::snprintf(name, sizeof name, "%llu.jpg", static_cast<unsigned long long>(g_ctx->reply.user_id));
    char final_path[PW_MAX_PATH];
    // The folder already ends in a separator from take_folder: \"/data/pics/\" and \"12345.jpg\"
    // give \"/data/pics/12345.jpg\".
    std::snprintf(final_path, sizeof final_path, "%s%s", g_ctx->picture_folder, name);
    const int32_t ret = replace_portrait(job->file_path, final_path);
    // Gone already when the replace took its name; else what is left of it.
    pw_delete_file(job->file_path);
    if (ret != 0) {
        LOG_WARN(kLog, "portrait not moved into place (%d)", ret);
        return;
    }
    // The reply record names the portrait only once the file is in place, so the client is not
    // pointed at a missing or half-written picture.
    MEMBER_REPLY& r = g_ctx->reply;
    std::snprintf(r.picture_file, sizeof r.picture_file, "%s", name);
    r.picture_file_len = static_cast<uint32_t>(std::strlen(r.picture_file));
    r.picture_size = len;
    g_client->on_picture(g_ctx->picture_folder, r.picture_file);
}

void on_job(void* user, int32_t result, char* reply, uint32_t reply_len) {
    auto* job = static_cast<MemberJob*>(user);
    // A job of an earlier init, or one answered during member_proto_uninit, skips the switch but
    // is still wiped and freed below.
    if (g_ctx != nullptr && job->generation == g_ex.generation) {
        switch (job->kind) {
            case JobKind::kLogin:
            case JobKind::kSessionLogin:
                on_login_reply(job->kind, result, reply, reply_len);
                break;
            case JobKind::kMainList:
                // Cleared before the handler runs: the handler may reach the client, and a login
                // started from there would otherwise count on this finished query for its list.
                g_ex.main_list_in_flight = false;
                on_list_reply(true, result, reply, reply_len);
                break;
            case JobKind::kVipList:
                g_ex.vip_list_in_flight = false;
                on_list_reply(false, result, reply, reply_len);
                break;
            case JobKind::kUserInfo:
                on_user_info_reply(result, reply, reply_len);
                break;
            case JobKind::kPing:
                on_ping_reply(result, reply, reply_len);
                break;
            case JobKind::kLogout:
                on_logout_reply(result, reply, reply_len);
                break;
            case JobKind::kVipInfo:
                on_vip_info_reply(result, reply, reply_len);
                break;
            case JobKind::kPicture:
                on_picture_done(job, result, reply_len);
                break;
        }
    }
    if (job->reply != nullptr) wipe(job->reply, MEMBER_REPLY_BUFFER_SIZE);  // may hold a session id
    free_job(job);
}

// The end of a login exchange of either kind.
void end_exchange(int32_t code) {
    // The in-flight flags stay as they are, so a query still under way can serve the next exchange
    // instead of being sent twice.
    g_ex.main_list_pending = false;
    g_ex.vip_list_pending = false;
    g_ex.start_ms = 0;
    g_ex.window_ms = 0;
    // After a failure the next login starts at the configured servers. After a success the indexes
    // stay, because ping, logout and user information must reach the server that holds the
    // session.
    if (code != 0 && g_ctx->main_index != 0) {
        g_ctx->main_index = 0;
        g_ctx->vip_index = 0;
    }
    g_ctx->final_handler = nullptr;
    // The copies served the exchange's commands; the password text goes now.
    wipe(&g_ctx->login_param, sizeof g_ctx->login_param);
}

}  // namespace

// ---- life ----

MEMBER_PROTOCOL* member_proto_context(void) { return &g_own; }

int32_t member_proto_set_path_source(MEMBER_SYSTEM_PATH_FN fn) {
    // Asked only when a portrait is due and no folder is set. Neither init nor uninit changes it,
    // so it may be set before either.
    g_path_source = fn;
    return 0;
}

int32_t member_proto_init(MEMBER_PROTOCOL* context, const char* folder, uint32_t folder_len, uint32_t timeout_s) {
    if (context == nullptr) return ERR_INVALID_ARGUMENT;
    // A second init first ends the earlier one, including its jobs and buffers, even when the same
    // context is passed again.
    if (g_ctx != nullptr) member_proto_uninit();
    char* buffers[3] = {};
    for (char*& b : buffers) {
        void* mem = nullptr;
        const int32_t ret = pw_malloc(MEMBER_SEND_BUFFER_SIZE, &mem);
        if (ret != 0) {
            // Entries not yet allocated are still null here and are passed to pw_free as well.
            for (char* taken : buffers) pw_free(taken);
            return ret;
        }
        b = static_cast<char*>(mem);
    }
    // Carried over the reset of g_ex; starting again from 0 could let an old job match. An init at
    // 1 followed by another gives 2 in uninit and 3 here.
    const uint32_t generation = g_ex.generation + 1;
    g_ex = Exchange{};
    g_ex.generation = generation;
    g_ex.send_buffer = buffers[0];
    g_ex.main_list_buffer = buffers[1];
    g_ex.vip_list_buffer = buffers[2];
    std::memset(context, 0, sizeof *context);
    // Must be set before the folder is stored below, since set_picture_folder writes through
    // g_ctx.
    g_ctx = context;
    load_settings(context);
    // Count 1 with index 0 means the configured server alone, with no list fetched; the retry
    // functions test for exactly this pair.
    context->main_count = 1;
    context->main_index = 0;
    context->vip_count = 1;
    context->vip_index = 0;
    context->timeout_s = timeout_s;
    char path[MEMBER_FOLDER_MAX + 1];
    // An unusable folder is no error: it stays empty, and member_proto_download_picture asks the
    // path source later.
    if (take_folder(folder, folder_len, path)) set_picture_folder(path);
    return 0;
}

int32_t member_proto_uninit(void) {
    if (g_ctx != nullptr) wipe(&g_ctx->login_param, sizeof g_ctx->login_param);
    // The context and generation change before the jobs are finished, so callbacks that arrive
    // meanwhile only free their jobs. The send buffers are freed after that.
    g_ctx = nullptr;
    g_ex.generation += 1;  // replies still to come change nothing
    member_http_finish_all();
    pw_free(g_ex.send_buffer);
    pw_free(g_ex.main_list_buffer);
    pw_free(g_ex.vip_list_buffer);
    const uint32_t generation = g_ex.generation;
    g_ex = Exchange{};
    g_ex.generation = generation;
    return 0;
}

// ---- exchanges ----

int32_t member_proto_login(const MEMBER_LOGIN_PARAM* param, int32_t short_window) {
    if (g_ctx == nullptr || param == nullptr) return ERR_INVALID_ARGUMENT;
    g_ctx->login_param = *param;
    std::memset(&g_ctx->session_param, 0, sizeof g_ctx->session_param);
    g_ex.business_type = static_cast<uint8_t>(param->business_type);
    // Set before sending, because a missing network calls the handler from within the send.
    g_ctx->final_handler = member_proto_on_login_done;
    if (!short_window) {
        g_ex.window_ms = g_long_window_ms;
    } else if (g_ex.window_ms == 0) {
        g_ex.window_ms = g_short_window_ms;
    }
    const int32_t ret = member_proto_send_login();
    // Passing 0 leaves the server indexes alone. The handler is cleared as well, so the return
    // value is the only report of this failure.
    if (ret != 0) end_exchange(0);  // it never started
    return ret;
}

int32_t member_proto_session_login(const MEMBER_SESSION_LOGIN_PARAM* param) {
    if (g_ctx == nullptr || param == nullptr) return ERR_INVALID_ARGUMENT;
    g_ctx->session_param = *param;
    // resend_after_list looks at the login record first; a name and password left from before
    // would make it send the wrong kind of login.
    wipe(&g_ctx->login_param, sizeof g_ctx->login_param);
    g_ex.business_type = param->business_type;
    g_ctx->final_handler = member_proto_on_session_login_done;
    const int32_t ret = member_proto_send_session_login();
    if (ret != 0) end_exchange(0);
    return ret;
}

int32_t member_proto_ping(const MEMBER_SESSION* session) {
    if (session == nullptr) return ERR_INVALID_ARGUMENT;
    return send_session_command(MEMBER_CMD_PING, session->user_id, session->session_id, session->session_id_len,
                                JobKind::kPing, kErrJobRefused);
}

int32_t member_proto_logout(const MEMBER_SESSION* session) {
    if (g_ctx == nullptr || session == nullptr) return ERR_INVALID_ARGUMENT;
    MEMBER_SESSION s = *session;  // the caller's record may be the one cleared below
    // Forgets the session before the command is even sent; with the session id gone, a further VIP
    // request ends with kErrNoSessionId.
    wipe(&g_ctx->reply, sizeof g_ctx->reply);
    set_picture_folder(g_ctx->picture_folder);
    const int32_t ret = send_session_command(MEMBER_CMD_LOGOUT, s.user_id, s.session_id, s.session_id_len,
                                             JobKind::kLogout, kErrJobRefused);
    wipe(&s, sizeof s);
    return ret;
}

int32_t member_proto_send_login(void) { return send_login_kind(true); }

int32_t member_proto_send_session_login(void) { return send_login_kind(false); }

int32_t member_proto_query_main_servers(void) { return query_servers(MEMBER_LIST_KIND_MAIN); }

int32_t member_proto_query_vip_servers(void) { return query_servers(MEMBER_LIST_KIND_VIP); }

int32_t member_proto_request_vip_info(void) {
    if (g_ctx == nullptr) return ERR_INVALID_ARGUMENT;
    // Serves the first request as well as the retries, which only change vip_index beforehand.
    if (g_ctx->vip_index >= g_ctx->vip_count) return kErrVipListTried;
    g_ex.vip_status = MEMBER_VIP_SENT;
    const MEMBER_REPLY& r = g_ctx->reply;
    if (r.session_id_len == 0) return kErrNoSessionId;
    char host[MEMBER_HOST_MAX + 1];
    uint16_t port = 0;
    if (g_ctx->vip_index == 0) {
        std::memcpy(host, g_ctx->vip_main_host, g_ctx->vip_main_host_len + 1);
        port = g_ctx->vip_main_port;
    } else {
        const MEMBER_SERVER_ADDR& a = g_ctx->vip_list[g_ctx->vip_index];
        pw_ip_to_text(a.ip, host, sizeof host);
        port = a.port;
    }
    MemberJob* job = nullptr;
    int32_t ret = new_job(JobKind::kVipInfo, true, &job);
    if (ret == 0) {
        char url[kUrlSize];
        std::snprintf(url, sizeof url, "http://%s:%u/cache?userid=%llu&secure=false&sessionid=%s", host, unsigned(port),
                      static_cast<unsigned long long>(r.user_id), r.session_id);
        ret = start_job(job, url, nullptr, 0, g_ctx->timeout_s);
        // The URL carries the session id.
        wipe(url, sizeof url);
    }
    if (ret != 0) g_ex.vip_status = MEMBER_VIP_FAILED;
    return ret;
}

int32_t member_proto_send_user_info(void) {
    if (g_ctx == nullptr) return ERR_INVALID_ARGUMENT;
    const MEMBER_REPLY& r = g_ctx->reply;
    return send_session_command(MEMBER_CMD_USER_INFO, r.user_id, r.session_id, r.session_id_len, JobKind::kUserInfo, 0);
}

int32_t member_proto_download_picture(void) {
    if (g_ctx == nullptr) return ERR_INVALID_ARGUMENT;
    // 1. The portrait folder, or the download manager's folder now.
    if (g_ctx->picture_folder[0] == '\0') {
        // An empty folder means that init got none it could use. The folder found here is stored,
        // so later portraits do not ask again.
        const char* system = g_path_source != nullptr ? g_path_source() : nullptr;
        char path[MEMBER_FOLDER_MAX + 1];
        if (system == nullptr || !take_folder(system, static_cast<uint32_t>(std::strlen(system)), path)) {
            return kErrNoPictureFolder;
        }
        set_picture_folder(path);
    }
    // 2. "<user id>.jpg", downloaded as "<user id>.jpg.tmp".
    MemberJob* job = nullptr;
    // No reply buffer, so the transport writes to file_path.
    int32_t ret = new_job(JobKind::kPicture, false, &job);
    if (ret != 0) return ret;
    std::snprintf(job->file_path, sizeof job->file_path, "%s%llu.jpg.tmp", g_ctx->picture_folder,
                  static_cast<unsigned long long>(g_ctx->reply.user_id));
    // 3. The portrait URL into that file, with the transport's default time-out.
    ret = start_job(job, g_ctx->reply.portrait_url, nullptr, 0, 0);
    return ret != 0 ? kErrJobRefused : 0;
}

void member_proto_on_login_done(int32_t code) {
    if (g_ctx == nullptr) return;
    // Comes before the client call, so that a client which starts a new login from its callback
    // does not have the new handler, window and login record cleared afterwards.
    end_exchange(code);
    // The record passed is the context's own, not a copy; logout wipes it.
    g_client->on_login_result(code, code == 0 ? &g_ctx->reply : nullptr);
}

void member_proto_on_session_login_done(int32_t code) {
    if (g_ctx == nullptr) return;
    end_exchange(code);
    g_client->on_session_login_result(code, code == 0 ? &g_ctx->reply : nullptr);
}

// ---- test hooks ----

void member_proto_test_set_client(const MEMBER_PROTO_CLIENT* client) {
    g_client = client != nullptr ? client : &kClient;
}

void member_proto_test_set_windows(uint32_t short_ms, uint32_t long_ms) {
    // 0 brings the default back. An exchange already running keeps the window it started with.
    g_short_window_ms = short_ms != 0 ? short_ms : MEMBER_SHORT_WINDOW_MS;
    g_long_window_ms = long_ms != 0 ? long_ms : MEMBER_LONG_WINDOW_MS;
}

int32_t member_proto_test_state(MEMBER_PROTO_TEST_STATE* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    out->login_status = g_ex.login_status;
    out->vip_status = g_ex.vip_status;
    out->main_list_pending = g_ex.main_list_pending ? 1 : 0;
    out->vip_list_pending = g_ex.vip_list_pending ? 1 : 0;
    out->start_ms = g_ex.start_ms;
    out->window_ms = g_ex.window_ms;
    out->has_send_buffers = g_ex.send_buffer != nullptr ? 1 : 0;
    return 0;
}
