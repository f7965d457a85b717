// The member client against the fake member servers on 127.0.0.1: login by
// name and with a session id, the member record and the events in their
// order, the account cache (sign-in when the service cannot be reached, its
// removal on the service's verdicts, a damaged, expired or older cache, the
// file readable by the user alone and no password in it), ping verdicts,
// logout, and the level tables.
#include "engine/services/member.h"

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/runtime/errcode.h"
#include "engine/runtime/ozr_settings.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/treefile.h"
#include "engine/services/member_exchange_test_util.h"
#include "engine/services/member_test_hooks.h"
#include "ozr_api.h"

namespace {

using namespace membertest;

// ---- the application's member callback ----

using Event = std::pair<int32_t, int32_t>;  // event, code

// The storage is static because the callback is a plain static function with no object to reach.
// The download manager's thread writes here while the test thread reads, so each access goes
// through mutex(). The list grows until clear(), which means an index such as all()[2] counts from
// the last clear() and not from the last login.
class Events {
  public:
    static void callback(int32_t event, int32_t code) {
        std::lock_guard<std::mutex> lock(mutex());
        list().emplace_back(event, code);
        cv().notify_all();
    }
    // Has to run before the login or ping under test, because wait() counts the whole list: one
    // leftover event would satisfy wait(1) at once and the test would read the wrong code at index
    // 0.
    static void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        list().clear();
    }
    // Returns a copy made under the lock, so a test can index it while the callback is still
    // adding events.
    static std::vector<Event> all() {
        std::lock_guard<std::mutex> lock(mutex());
        return list();
    }
    // Waits until n events have arrived (bounded).
    static bool wait(size_t n, std::chrono::milliseconds timeout = 15000ms) {
        // The predicate is checked before the first sleep, so events that came in before the call
        // count as well. It asks for at least n: wait(2) also succeeds with three events, so a
        // test that needs an exact number checks all().size() afterwards. On a timeout the result
        // is false and the list stays as it is.
        std::unique_lock<std::mutex> lock(mutex());
        return cv().wait_for(lock, timeout, [&] { return list().size() >= n; });
    }

  private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::condition_variable& cv() {
        static std::condition_variable c;
        return c;
    }
    static std::vector<Event>& list() {
        static std::vector<Event> l;
        return l;
    }
};

// Holds the test's folder outside the fixture, because the path source given to the client in
// SetUp() is a lambda without captures and cannot see dir_. The pointer it returns stays valid
// until the next SetUp() assigns a new path.
std::string& folder() {
    static std::string path;
    return path;
}

// Only its MD5 text, digest_, is handed to the client as the password. The plain text is kept to
// search the cache file and the log for it.
const char* const kUserPassword = "secret pass";

// The member client over the protocol, pointed at the fake's servers:
// "main" (the configured login server), "portal", "vip", "vip_portal" and
// "pic" for the portrait; the server lists are empty, so a failing main
// server ends the login at once.
class MemberClient : public ::testing::Test {
  protected:
    test_util::TempDir dir_{"nimbera_member_client"};
    MemberFake fake_{{"main", "portal", "vip", "vip_portal", "pic"}};
    RsaKey key_{512};
    Json config_;
    const std::string digest_ = md5_hex(kUserPassword);  // what the member client takes as password text

    std::string port_text(const std::string& server) const { return std::to_string(fake_.port(server)); }

    // The order matters: folder() is filled before the path source that reads it is installed, and
    // the fake has its configuration before the client can send anything. ASSERT_NO_FATAL_FAILURE
    // is needed around the helper because an ASSERT inside it only leaves the helper itself.
    void SetUp() override {
        ASSERT_TRUE(fake_.ready());
        ASSERT_TRUE(key_.ok());
        folder() = dir_.path();
        ASSERT_NO_FATAL_FAILURE(start_manager(dir_.path()));
        point_at_fake(fake_, key_, "127.0.0.1");
        config_ = alice_config(digest_, key_, fake_, true);
        configure();
        Events::clear();
        // the download manager's member client is set up again for the test
        int32_t ret = -100;
        // The client is called through on_tm() throughout the fixture. The lambdas capture locals
        // by reference and their results are read on the next line, so on_tm() must not return
        // before the lambda has run. The start value -100 shows up in the assertion if no result
        // was stored.
        on_tm([&] {
            member_uninit();
            member_test_set_path_source([]() -> const char* { return folder().c_str(); });
            member_proto_test_set_windows(3000, 5000);
            ret = member_init();
            member_set_business_type(21);
            member_set_callback(Events::callback);
        });
        ASSERT_EQ(0, ret);
    }

    // The client goes down first, then its test hooks are reset so that they do not reach the next
    // test, then the open exchanges run out, and only then the manager stops. The check on the
    // jobs is an EXPECT, so ozr_uninit() runs even when it fails. The fake and the folder are
    // members and outlive this method.
    void TearDown() override {
        on_tm([] {
            member_uninit();
            member_proto_test_set_windows(0, 0);
            member_test_set_path_source(nullptr);
        });
        EXPECT_TRUE(eventually([] { return member_http_test_jobs() == 0; }));
        ozr_uninit();
    }

    // Changes to config_ have no effect on the fake until this is called; tests that edit config_
    // directly must call it themselves.
    void configure() { fake_.set_config(config_); }
    // What one server does with its requests: a script, then a default.
    void script(const std::string& server, const Json& behaviours, const Json& fallback = Json{{"action", "reply"}}) {
        // Replaces the whole entry of this one server, while the scripts of the other servers
        // stay. A delay set for "vip" therefore still stands in config_ after "main" has been
        // scripted.
        config_["servers"][server] = Json{{"script", behaviours}, {"default", fallback}};
        configure();
    }
    // The login and portal servers do not answer: a login by name fails at once.
    void service_down() {
        script("main", Json::array(), Json{{"action", "close"}});
        script("portal", Json::array(), Json{{"action", "close"}});
    }
    void service_up() {
        // Drops the scripts of every server but leaves the rest of config_ alone. A changed ping
        // verdict or session id survives this call and has to be set back separately.
        config_["servers"] = Json::object();
        configure();
    }

    // The return value tells only whether the login could begin; its outcome arrives later through
    // Events. An empty password_text stands for the right password, so this helper cannot send an
    // empty one.
    int32_t login(const std::string& name = "alice", const std::string& password_text = "") {
        const std::string text = password_text.empty() ? digest_ : password_text;
        int32_t ret = -100;
        on_tm([&] { ret = member_login(name.c_str(), uint32_t(name.size()), text.c_str(), uint32_t(text.size())); });
        return ret;
    }
    int32_t session_login(const std::string& session, uint64_t user_id) {
        int32_t ret = -100;
        on_tm([&] { ret = member_session_login(session.c_str(), uint32_t(session.size()), user_id); });
        return ret;
    }
    int32_t state() {
        int32_t s = -1;
        on_tm([&] { s = member_get_state(); });
        return s;
    }
    int32_t info(OZR_MEMBER_INFO* out) {
        int32_t ret = -100;
        on_tm([&] { ret = member_get_info(out); });
        return ret;
    }
    int32_t ping() {
        int32_t ret = -100;
        on_tm([&] { ret = member_ping(); });
        return ret;
    }
    int32_t logout() {
        int32_t ret = -100;
        on_tm([&] { ret = member_logout(); });
        return ret;
    }
    // The cache is named after the user name, unlike the portrait and the stored settings, which
    // are named after the user number. A test with a long or unusual name has to pass the form the
    // client makes of it.
    std::string cache_path(const std::string& name = "alice") const { return dir_.file(name + ".acnt"); }
    bool cache_exists(const std::string& name = "alice") const {
        struct stat st {};
        return ::stat(cache_path(name).c_str(), &st) == 0;
    }
    std::string setting(const std::string& key) {
        char value[256] = "";
        on_tm([&] { ozr_settings_get_str(key.c_str(), value); });
        return value;
    }
    // Events::clear() does not touch the fake's record of requests, so tests that repeat a command
    // take the count beforehand and compare against it.
    size_t requests(const std::string& server, int code) const { return fake_.requests(server, code).size(); }

    // A login by name that succeeds, with its events (0, then 2 for the portrait).
    void good_login(const std::string& name = "alice") {
        // Clearing first makes wait(2) count this login's own events. Both the login and the
        // portrait event are required, so a test in which no portrait arrives has to call login()
        // directly.
        Events::clear();
        ASSERT_EQ(0, login(name));
        ASSERT_TRUE(Events::wait(2)) << "no login and portrait events";
        ASSERT_EQ(MEMBER_STATE_LOGGED_IN, state());
        // the ping that follows the login
        ASSERT_TRUE(eventually([&] { return requests("main", 17) >= 1; }));
    }
    // Logs out, waits until every exchange has ended (the logout command
    // included) and forgets the events.
    void fresh() {
        // The events are cleared last, because an exchange still running could otherwise add one
        // to the next login's list. The logout is expected to return 0 after a failed login too,
        // and it leaves the cache file in place, which the offline tests build on.
        ASSERT_EQ(0, logout());
        ASSERT_TRUE(eventually([] { return member_http_test_jobs() == 0; }));
        Events::clear();
    }
    // The user information and the portrait are in place before the login
    // completes: the record and the cache hold them.
    void portrait_first() { script("vip", Json::array({Json{{"action", "reply"}, {"delay_ms", 600}}})); }
};

// ---- login by name ----

TEST_F(MemberClient, LoginByNameFillsTheRecordWritesTheCacheAndPings) {
    // Created before the login so that it sees everything the client logs during it; the text is
    // searched at the end of the test.
    LogCapture log;
    portrait_first();
    ASSERT_NO_FATAL_FAILURE(good_login());
    const auto events = Events::all();
    // good_login() waited for at least two events; this makes sure there were no more.
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(Event(OZR_LOGIN_SUCCESS_EVENT, 0), events[0]);
    EXPECT_EQ(Event(OZR_USER_PICTURE_EVENT, 0), events[1]);

    OZR_MEMBER_INFO m{};
    ASSERT_EQ(0, info(&m));
    EXPECT_EQ(1, m._is_vip);
    EXPECT_EQ(1, m._is_year);
    EXPECT_EQ(1, m._is_platinum);
    EXPECT_EQ(kUserId, uint64_t{m._userid});
    EXPECT_EQ(0, m._is_new);
    EXPECT_STREQ("alice", m._username);
    EXPECT_STREQ("Ally", m._nickname);
    EXPECT_EQ(7, m._level);
    EXPECT_STREQ("上校", m._military_title);
    EXPECT_EQ(3, m._vip_rank);
    EXPECT_STREQ("20351231", m._expire_date);
    EXPECT_EQ(1500u, m._current_account);
    EXPECT_EQ(4400u, m._total_account);  // level 8 begins at 50 x 8 x 11
    EXPECT_EQ(3u, m._order);
    // The growth value 1500 lies between level 4, which begins at 1400, and level 5 at 50 x 5 x 8
    // = 2000. That leaves 500, and 500 / 100 gives 5 days. The days follow the growth value,
    // whereas _total_account follows the reported level 7 and shows the start of level 8.
    EXPECT_EQ(5u, m._update_days);  // 500 to 2,000 at 100 a day (rank 3)
    EXPECT_EQ(dir_.file(std::to_string(kUserId) + ".jpg"), m._picture_filename);
    EXPECT_EQ("JPEG-BYTES-OF-ALICE", test_util::read_text(m._picture_filename));
    EXPECT_STREQ("SESSION-0123456789", m._session_id);
    EXPECT_EQ(18u, m._session_id_len);
    EXPECT_EQ(std::string(300, 'J'), m._jumpkey);
    EXPECT_EQ(300u, m._jumpkey_len);

    // the command carried the business type; the ping the new session
    const auto logins = fake_.requests("main", 1);
    ASSERT_EQ(1u, logins.size());
    EXPECT_EQ(21, logins[0].value("business_type", -1));
    EXPECT_TRUE(logins[0].value("digest_ok", false));
    EXPECT_TRUE(logins[0].value("rsa_ok", false));
    // Index 0 exists because good_login() returned only after the fake had recorded a ping. The
    // ping must carry the session id from the login reply.
    const auto pings = fake_.requests("main", 17);
    EXPECT_EQ("SESSION-0123456789", pings[0].value("session_id", ""));
    EXPECT_EQ(kUserId, pings[0].value("user_id", uint64_t(0)));

    // the per-user records
    const std::string uid = std::to_string(kUserId);
    EXPECT_EQ("Ally", setting(uid + ".nickname"));
    EXPECT_EQ("7", setting(uid + ".rank"));
    EXPECT_EQ(uid + ".jpg", setting(uid + ".icon"));

    // the account cache: the user's alone, no password or digest in it
    struct stat st {};
    ASSERT_EQ(0, ::stat(cache_path().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    const std::string bytes = test_util::read_text(cache_path());
    EXPECT_EQ(std::string::npos, bytes.find(digest_));
    EXPECT_EQ(std::string::npos, bytes.find(kUserPassword));
    // These two searches must succeed. They show that a real record was read, so the two searches
    // above did not pass merely because the file was empty.
    EXPECT_NE(std::string::npos, bytes.find("p1$"));
    EXPECT_NE(std::string::npos, bytes.find("SESSION-0123456789"));

    // nothing secret in the log
    const std::string text = log.text();
    for (const std::string& secret :
         {digest_, std::string(kUserPassword), std::string("SESSION-0123456789"), std::string(300, 'J')}) {
        EXPECT_EQ(std::string::npos, text.find(secret)) << secret;
    }
}

TEST_F(MemberClient, ALoginWhileOneRunsOrAMemberIsSignedInIsRefused) {
    // The VIP reply is held back for 800 ms, and the login cannot complete without it. The next
    // calls therefore meet a login that is still running.
    script("vip", Json::array({Json{{"action", "reply"}, {"delay_ms", 800}}}));
    ASSERT_EQ(0, login());
    EXPECT_EQ(MEMBER_STATE_LOGGING_IN, state());
    EXPECT_EQ(MEMBER_ERR_WRONG_STATE, login());
    EXPECT_EQ(MEMBER_ERR_WRONG_STATE, session_login("S", 5));
    ASSERT_TRUE(Events::wait(1));
    EXPECT_EQ(Event(OZR_LOGIN_SUCCESS_EVENT, 0), Events::all()[0]);
    // One login command in all: the refused calls were turned away before anything was sent.
    EXPECT_EQ(1u, requests("main", 1));
    EXPECT_EQ(MEMBER_ERR_WRONG_STATE, login());
}

TEST_F(MemberClient, ALongUserNameIsCutTo63BytesInTheCommandAndTheCacheName) {
    // Of the 70 bytes 63 remain, the same length at which the cache reader ends a user name
    // without a terminator.
    const std::string name(70, 'n');
    ASSERT_NO_FATAL_FAILURE(good_login(name));
    const auto logins = fake_.requests("main", 1);
    ASSERT_EQ(1u, logins.size());
    EXPECT_EQ(name.substr(0, 63), logins[0].value("user_name", ""));
    EXPECT_TRUE(cache_exists(name.substr(0, 63)));
}

TEST_F(MemberClient, PathSeparatorsInTheUserNameStayInsideTheFolder) {
    // The name is ../a\b/c; both kinds of separator become an underscore, which gives .._a_b_c.
    // The leading dots may stay, since without a separator after them they do not lead out of the
    // folder.
    ASSERT_NO_FATAL_FAILURE(good_login("../a\\b/c"));
    EXPECT_TRUE(cache_exists(".._a_b_c"));
}

TEST_F(MemberClient, AnAccountWithoutUserNameShowsItsNumberAndTheStoredNickname) {
    config_["login"]["account_kind"] = 0;
    config_["user_info"]["nickname"] = "";
    config_["user_info"]["level"] = 0;
    configure();
    on_tm([] {
        // These are the keys under which a login stores the nickname and the rank, as the first
        // test reads them back. The configured user information has an empty nickname and level 0,
        // so values like "Stored" and 12 can come only from here.
        ozr_settings_set_str((std::to_string(kUserId) + ".nickname").c_str(), "Stored");
        ozr_settings_set_int((std::to_string(kUserId) + ".rank").c_str(), 12);
    });
    // the user-info reply must not come before the login completes, so that
    // the stored records are what the record shows
    script("main", Json::array({Json{{"action", "reply"}}, Json{{"action", "close"}}}));
    ASSERT_NO_FATAL_FAILURE(good_login());
    OZR_MEMBER_INFO m{};
    ASSERT_EQ(0, info(&m));
    EXPECT_EQ(1, m._is_new);
    EXPECT_STREQ("777", m._username);
    EXPECT_STREQ("Stored", m._nickname);
    EXPECT_EQ(12, m._level);
    EXPECT_STREQ("少将", m._military_title);
}

// ---- the service's verdicts and the account cache ----

TEST_F(MemberClient, TheServiceVerdictsFailTheLoginAndRemoveTheCache) {
    // Each round starts with a good login so that there is a cache to lose, then logs out and lets
    // the login command alone be answered with the verdict. The verdict itself becomes the event's
    // code. service_up() at the end removes the script so that the next round can sign in online
    // again.
    for (int result : {2, 3, 7}) {
        SCOPED_TRACE(result);
        ASSERT_NO_FATAL_FAILURE(good_login());
        ASSERT_TRUE(cache_exists());
        ASSERT_NO_FATAL_FAILURE(fresh());
        script("main", Json::array({Json{{"action", "reply"}, {"result", result}}}));
        ASSERT_EQ(0, login());
        ASSERT_TRUE(Events::wait(1));
        EXPECT_EQ(Event(OZR_LOGIN_FAILED_EVENT, result), Events::all()[0]);
        EXPECT_EQ(MEMBER_STATE_FAILED, state());
        EXPECT_FALSE(cache_exists());
        OZR_MEMBER_INFO m{};
        EXPECT_EQ(MEMBER_ERR_WRONG_STATE, info(&m));
        service_up();
    }
}

TEST_F(MemberClient, WhenTheServiceCannotBeReachedTheCacheSignsTheMemberIn) {
    // Without the delayed VIP reply the cache could be written before the portrait's path is in
    // the record, and the check of _picture_filename after the offline login would depend on
    // timing.
    portrait_first();
    ASSERT_NO_FATAL_FAILURE(good_login());
    ASSERT_NO_FATAL_FAILURE(fresh());
    EXPECT_EQ(1u, requests("main", 9));  // an online login ends with the logout command
    service_down();
    ASSERT_EQ(0, login());
    ASSERT_TRUE(Events::wait(2));
    const auto events = Events::all();
    EXPECT_EQ(Event(OZR_LOGIN_SUCCESS_EVENT, MEMBER_CODE_FROM_CACHE), events[0]);
    EXPECT_EQ(Event(OZR_USER_PICTURE_EVENT, 0), events[1]);
    EXPECT_EQ(MEMBER_STATE_LOGGED_IN, state());
    OZR_MEMBER_INFO m{};
    ASSERT_EQ(0, info(&m));
    EXPECT_STREQ("alice", m._username);
    EXPECT_STREQ("Ally", m._nickname);
    EXPECT_STREQ("SESSION-0123456789", m._session_id);
    EXPECT_EQ(18u, m._session_id_len);
    EXPECT_EQ(dir_.file(std::to_string(kUserId) + ".jpg"), m._picture_filename);
    // the check never reaches the application
    const auto* bytes = reinterpret_cast<const uint8_t*>(&m);
    // In the cache file this range holds the check made from the password, the same range
    // write_raw_cache() fills. In the record given to the application it has to be blank up to
    // byte 1244.
    for (uint32_t i = MEMBER_CACHE_CHECK_NUL; i < 1244; ++i) ASSERT_EQ(0, bytes[i]) << i;

    // the cached session is pinged; the service no longer knows it
    service_up();
    // Although the login was made offline, its session id came from the cache and is good enough
    // for a ping. The verdict ends the login and also removes the cache, so the same dead session
    // cannot sign the member in again.
    config_["ping"]["verdict"] = 2;
    configure();
    ASSERT_EQ(0, ping());
    ASSERT_TRUE(Events::wait(3));
    EXPECT_EQ(Event(OZR_NEED_RELOGIN_EVENT, MEMBER_ERR_SESSION_EXPIRED), Events::all()[2]);
    EXPECT_EQ(MEMBER_STATE_FAILED, state());
    EXPECT_FALSE(cache_exists());
}

TEST_F(MemberClient, ALoginFromTheCacheSendsNoLogoutCommand) {
    ASSERT_NO_FATAL_FAILURE(good_login());
    ASSERT_NO_FATAL_FAILURE(fresh());
    service_down();
    ASSERT_EQ(0, login());
    ASSERT_TRUE(Events::wait(1));
    EXPECT_EQ(MEMBER_CODE_FROM_CACHE, Events::all()[0].second);
    service_up();
    // Taken before the logout of the cached login, since the logout in fresh() already sent one
    // command. The final count of logouts + 1 then belongs to the later online login, and the
    // cached one added nothing.
    const size_t logouts = requests("main", 9);
    ASSERT_EQ(0, logout());
    EXPECT_EQ(MEMBER_STATE_LOGGED_OUT, state());
    EXPECT_EQ(MEMBER_ERR_NO_SESSION, ping());
    // a later online login and its logout: the logout command goes out again
    ASSERT_NO_FATAL_FAILURE(good_login());
    ASSERT_EQ(0, logout());
    EXPECT_TRUE(eventually([&] { return requests("main", 9) == logouts + 1; }));
}

TEST_F(MemberClient, AFailedVipRequestSignsInFromTheCacheWithTheNewSession) {
    portrait_first();
    ASSERT_NO_FATAL_FAILURE(good_login());
    ASSERT_NO_FATAL_FAILURE(fresh());
    config_["login"]["session_id"] = "SESSION-NEW";
    config_["login"]["jump_key"] = "JUMP-NEW";
    // The login command succeeds and brings a new session, but the VIP step after it fails. The
    // client then takes the member's data from the cache and puts the new session id and jump key
    // over the cached ones, which the event's code tells apart from a purely offline login.
    config_["vip"] = "ret=5";
    configure();
    ASSERT_EQ(0, login());
    ASSERT_TRUE(Events::wait(1));
    EXPECT_EQ(Event(OZR_LOGIN_SUCCESS_EVENT, MEMBER_CODE_FROM_CACHE_NEW_SESSION), Events::all()[0]);
    OZR_MEMBER_INFO m{};
    ASSERT_EQ(0, info(&m));
    EXPECT_STREQ("SESSION-NEW", m._session_id);
    EXPECT_EQ(11u, m._session_id_len);
    EXPECT_STREQ("JUMP-NEW", m._jumpkey);
    EXPECT_EQ(8u, m._jumpkey_len);
    EXPECT_STREQ("Ally", m._nickname);
    // the cache holds the new session now
    EXPECT_NE(std::string::npos, test_util::read_text(cache_path()).find("SESSION-NEW"));
    ASSERT_TRUE(eventually([&] {
        // The first login's pings with the old session id are in the same list, so the test looks
        // for one with the new id instead of relying on a position.
        for (const auto& p : fake_.requests("main", 17)) {
            if (p.value("session_id", "") == "SESSION-NEW") return true;
        }
        return false;
    }));
}

TEST_F(MemberClient, ACacheOfAnotherPasswordIsRemovedAndTheExchangeCodeReported) {
    ASSERT_NO_FATAL_FAILURE(good_login());
    ASSERT_NO_FATAL_FAILURE(fresh());
    service_down();
    ASSERT_EQ(0, login("alice", md5_hex("another password")));
    ASSERT_TRUE(Events::wait(1));
    const Event e = Events::all()[0];
    EXPECT_EQ(OZR_LOGIN_FAILED_EVENT, e.first);
    // The service never answered, so the client cannot report a wrong password as its verdict,
    // even though the cache was refused for that reason. The code comes from the failed exchange,
    // and the test requires only that it is neither 0 nor the wrong-password result.
    EXPECT_NE(MEMBER_RESULT_WRONG_PASSWORD, e.second);
    EXPECT_NE(0, e.second);
    EXPECT_FALSE(cache_exists());
    EXPECT_EQ(MEMBER_STATE_FAILED, state());
}

TEST_F(MemberClient, NoCacheAndNoServiceFailsTheLogin) {
    service_down();
    ASSERT_EQ(0, login());
    ASSERT_TRUE(Events::wait(1));
    EXPECT_EQ(OZR_LOGIN_FAILED_EVENT, Events::all()[0].first);
    EXPECT_EQ(MEMBER_STATE_FAILED, state());
    char path[1024] = "";
    int32_t ret = -100;
    on_tm([&] { ret = member_get_picture_path(path); });
    EXPECT_EQ(MEMBER_ERR_WRONG_STATE, ret);
}

// A cached record written by the client itself (a VIP or not, an expiry date).
void write_cache(const std::string& password_text, int32_t vip, const std::string& expire) {
    // The record starts zeroed and only the fields the tests look at are set; _session_id_len has
    // to match the 6 characters of CACHED.
    OZR_MEMBER_INFO r{};
    r._is_vip = vip;
    r._userid = kUserId;
    std::snprintf(r._username, sizeof r._username, "alice");
    std::snprintf(r._expire_date, sizeof r._expire_date, "%s", expire.c_str());
    std::snprintf(r._session_id, sizeof r._session_id, "CACHED");
    r._session_id_len = 6;
    int32_t ret = -100;
    on_tm([&] {
        // The writer makes the check from password_text, so a later login passes it only with the
        // same text.
        ret = member_account_cache_write("alice", 5, password_text.c_str(), uint32_t(password_text.size()), &r);
    });
    ASSERT_EQ(0, ret);
}

std::string date_text(int days_from_today) {
    // Moves the current time by whole days of 86400 seconds and formats it as a local date: -1
    // gives yesterday and 0 today. The eight digits and the terminator fit into the 16 bytes.
    const time_t t = ::time(nullptr) + days_from_today * 86400;
    struct tm tm {};
    ::localtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &tm);
    return text;
}

TEST_F(MemberClient, AnExpiredVipCacheIsRemovedAndANonVipCacheNeverExpires) {
    // A VIP whose date was yesterday is refused, while one whose date is today still signs in, so
    // the last day counts. Without VIP the date is ignored, even when it lies 400 days back.
    struct Case {
        int32_t vip;
        int days;
        bool signs_in;
    } cases[] = {{1, -1, false}, {1, 0, true}, {0, -400, true}, {1, 30, true}};
    service_down();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.vip) + " " + std::to_string(c.days));
        ASSERT_NO_FATAL_FAILURE(write_cache(digest_, c.vip, date_text(c.days)));
        ASSERT_EQ(0, login());
        ASSERT_TRUE(Events::wait(1));
        const Event e = Events::all()[0];
        if (c.signs_in) {
            EXPECT_EQ(Event(OZR_LOGIN_SUCCESS_EVENT, MEMBER_CODE_FROM_CACHE), e);
            OZR_MEMBER_INFO m{};
            ASSERT_EQ(0, info(&m));
            EXPECT_STREQ("CACHED", m._session_id);
            EXPECT_TRUE(cache_exists());
        } else {
            EXPECT_EQ(OZR_LOGIN_FAILED_EVENT, e.first);
            EXPECT_FALSE(cache_exists());
        }
        // A member who is signed in would have the next login refused with MEMBER_ERR_WRONG_STATE,
        // so each case ends with a logout.
        ASSERT_NO_FATAL_FAILURE(fresh());
    }
}

TEST_F(MemberClient, ADamagedCacheFailsTheLoginAndIsRemoved) {
    service_down();
    // The third entry gives its length of 4 explicitly: built from the bare literal, the string
    // would end at its first zero byte and be empty, repeating the first entry.
    const std::vector<std::string> damages = {
        "",                                          // empty file
        std::string(3000, '\xff'),                   // no tree file at all
        std::string("\x00\x00\x02\x00", 4) + "junk"  // a head cut short
    };
    for (size_t i = 0; i < damages.size(); ++i) {
        SCOPED_TRACE(i);
        test_util::write_file(cache_path(), damages[i]);
        ASSERT_EQ(0, login());
        ASSERT_TRUE(Events::wait(1));
        EXPECT_EQ(OZR_LOGIN_FAILED_EVENT, Events::all()[0].first);
        EXPECT_FALSE(cache_exists());
        // A damaged file that was only renamed would pass the check above, so the renamed copy is
        // looked for too.
        EXPECT_FALSE(test_util::file_exists(cache_path() + ".old"));
        ASSERT_NO_FATAL_FAILURE(fresh());
    }
}

// A tree file with one node: the record with its check text (and a node
// data length).
void write_raw_cache(const std::string& path, const OZR_MEMBER_INFO& record, const std::string& check,
                     uint32_t length = sizeof(OZR_MEMBER_INFO)) {
    // Builds the bytes by hand so that tests can store records the client's own writer would not
    // produce. The check's place is zeroed before the check is copied in; the other way round
    // would wipe it. The zeros after it also end its text. A length below the record's size cuts
    // the node short.
    std::vector<char> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    std::memset(bytes.data() + MEMBER_CACHE_CHECK_NUL, 0, 1244 - MEMBER_CACHE_CHECK_NUL);
    std::memcpy(bytes.data() + MEMBER_CACHE_CHECK_AT, check.data(), check.size());
    int32_t ret = -100;
    on_tm([&] {
        uint32_t file = 0, node = 0;
        ret = treefile_open(path.c_str(), 1, &file);
        // Runs only if the file could be opened, so ret keeps the first failure for the assertion
        // below.
        if (ret == 0) ret = treefile_add_node(file, file, "1700000000", 10, bytes.data(), length, &node);
        treefile_close(file);
    });
    ASSERT_EQ(0, ret);
}

TEST_F(MemberClient, ACacheHoldingThePasswordTextIsReadOnceAndRewrittenWithTheCheck) {
    OZR_MEMBER_INFO r{};
    r._userid = kUserId;
    std::snprintf(r._username, sizeof r._username, "alice");
    std::snprintf(r._nickname, sizeof r._nickname, "Old");
    // the path fills its whole place: no terminator before the check
    std::memset(r._picture_filename, 'p', sizeof r._picture_filename);
    // Here the check's place holds the password text itself, the older form. One successful login
    // has to replace it with the p1$ form and narrow the file's mode from 0644 to 0600.
    ASSERT_NO_FATAL_FAILURE(write_raw_cache(cache_path(), r, digest_));
    ::chmod(cache_path().c_str(), 0644);
    service_down();
    ASSERT_EQ(0, login());
    ASSERT_TRUE(Events::wait(1));
    EXPECT_EQ(Event(OZR_LOGIN_SUCCESS_EVENT, MEMBER_CODE_FROM_CACHE), Events::all()[0]);
    OZR_MEMBER_INFO m{};
    ASSERT_EQ(0, info(&m));
    EXPECT_STREQ("Old", m._nickname);
    // The path was written without a terminator before the check; the reader has to stop there
    // instead of running on into the password text. The reader test with no terminator anywhere
    // ends at the same 959.
    EXPECT_EQ(959u, std::strlen(m._picture_filename));
    const std::string bytes = test_util::read_text(cache_path());
    EXPECT_EQ(std::string::npos, bytes.find(digest_));
    EXPECT_NE(std::string::npos, bytes.find("p1$"));
    struct stat st {};
    ASSERT_EQ(0, ::stat(cache_path().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(MemberClient, ACacheWithoutCheckOrWithAShortRecordIsRemoved) {
    OZR_MEMBER_INFO r{};
    r._userid = kUserId;
    service_down();
    // The first record has no check at all and the third only begins like the salted form. The
    // second carries the right password text, so its node length of 600 bytes is the one thing
    // that can make it fail.
    struct Case {
        std::string check;
        uint32_t length;
    } cases[] = {{"", sizeof r}, {digest_, 600}, {"p1$zz", sizeof r}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        ASSERT_NO_FATAL_FAILURE(write_raw_cache(cache_path(), r, c.check, c.length));
        ASSERT_EQ(0, login());
        ASSERT_TRUE(Events::wait(1));
        EXPECT_EQ(OZR_LOGIN_FAILED_EVENT, Events::all()[0].first);
        EXPECT_FALSE(cache_exists());
        ASSERT_NO_FATAL_FAILURE(fresh());
    }
}

TEST_F(MemberClient, AMalformedReplyFailsTheLoginClearlyAndLosesNoCache) {
    const Json malformed[] = {
        Json{{"action", "lying"}, {"by", 64}},  // fields past the reply's end
        Json{{"action", "http"}, {"text", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n\x01\x02\x03\x04\x05"}},
        Json{{"action", "http"}, {"text", "NOT HTTP AT ALL\r\n\r\n"}},
        Json{{"action", "status"}, {"status", 500}},
    };
    // without a cache: event 1 with a failure code
    script("main", Json::array({malformed[0]}));
    ASSERT_EQ(0, login());
    ASSERT_TRUE(Events::wait(1));
    EXPECT_EQ(Event(OZR_LOGIN_FAILED_EVENT, 1424), Events::all()[0]);
    EXPECT_EQ(MEMBER_STATE_FAILED, state());
    ASSERT_NO_FATAL_FAILURE(fresh());
    service_up();
    // with a cache: the cache signs in and stays
    portrait_first();
    ASSERT_NO_FATAL_FAILURE(good_login());
    ASSERT_NO_FATAL_FAILURE(fresh());
    // A reply that cannot be read is no verdict on the account. Unlike the results 2, 3 and 7 it
    // must leave the cache in place, which is also why all four behaviours can use the cache from
    // the single login above.
    for (const Json& behaviour : malformed) {
        SCOPED_TRACE(behaviour.dump());
        script("main", Json::array({behaviour}));
        ASSERT_EQ(0, login());
        ASSERT_TRUE(Events::wait(1));
        EXPECT_EQ(Event(OZR_LOGIN_SUCCESS_EVENT, MEMBER_CODE_FROM_CACHE), Events::all()[0]);
        EXPECT_TRUE(cache_exists());
        OZR_MEMBER_INFO m{};
        ASSERT_EQ(0, info(&m));
        EXPECT_STREQ("alice", m._username);
        ASSERT_NO_FATAL_FAILURE(fresh());
    }
}

// ---- session-id login ----

TEST_F(MemberClient, SessionLoginFillsTheRecordWithoutCacheOrPing) {
    ASSERT_EQ(0, session_login("SAVED-SESSION", kUserId));
    ASSERT_TRUE(Events::wait(1));
    EXPECT_EQ(Event(OZR_LOGIN_SUCCESS_EVENT, 0), Events::all()[0]);
    const auto commands = fake_.requests("main", 49);
    ASSERT_EQ(1u, commands.size());
    EXPECT_EQ("SAVED-SESSION", commands[0].value("session_id", ""));
    EXPECT_EQ(kUserId, commands[0].value("user_id", uint64_t(0)));
    EXPECT_EQ(21, commands[0].value("business_type", -1));
    OZR_MEMBER_INFO m{};
    ASSERT_EQ(0, info(&m));
    EXPECT_EQ(kUserId, uint64_t{m._userid});
    // The record shows the session id from the reply and not the one the login was made with.
    EXPECT_STREQ("SESSION-0123456789", m._session_id);
    EXPECT_FALSE(cache_exists());
    EXPECT_EQ(0u, requests("main", 17));
}

TEST_F(MemberClient, SessionLoginLimitsAndFailure) {
    // 129 bytes are refused at once: no login starts and the state stays idle. 128 bytes are the
    // longest id accepted, and the fake's record at the end shows that it was sent in full.
    EXPECT_EQ(ERR_INVALID_ARGUMENT, session_login(std::string(129, 's'), kUserId));
    EXPECT_EQ(MEMBER_STATE_IDLE, state());
    script("main", Json::array({Json{{"action", "reply"}, {"result", 2}}}));
    ASSERT_EQ(0, session_login(std::string(128, 's'), kUserId));
    ASSERT_TRUE(Events::wait(1));
    EXPECT_EQ(Event(OZR_LOGIN_FAILED_EVENT, 2), Events::all()[0]);
    EXPECT_EQ(MEMBER_STATE_FAILED, state());
    EXPECT_EQ(std::string(128, 's'), fake_.requests("main", 49).at(0).value("session_id", ""));
}

// ---- ping ----

TEST_F(MemberClient, PingVerdictsEndTheLoginOrChangeNothing) {
    EXPECT_EQ(MEMBER_ERR_NO_SESSION, ping());
    ASSERT_NO_FATAL_FAILURE(good_login());
    Events::clear();
    for (int verdict : {0, 3}) {
        config_["ping"]["verdict"] = verdict;
        configure();
        // The ping that followed the login is already in the fake's list, so the new one is
        // recognised by the count going up by one.
        const size_t before = requests("main", 17);
        ASSERT_EQ(0, ping());
        ASSERT_TRUE(eventually([&] { return requests("main", 17) == before + 1; }));
        std::this_thread::sleep_for(300ms);  // the reply is taken on the download manager's thread
        EXPECT_EQ(MEMBER_STATE_LOGGED_IN, state());
    }
    EXPECT_TRUE(Events::all().empty());
    EXPECT_TRUE(cache_exists());
    config_["ping"]["verdict"] = 1;
    configure();
    ASSERT_EQ(0, ping());
    ASSERT_TRUE(Events::wait(1));
    EXPECT_EQ(Event(OZR_KICK_OUT_EVENT, MEMBER_ERR_KICKED_OUT), Events::all()[0]);
    EXPECT_EQ(MEMBER_STATE_FAILED, state());
    EXPECT_FALSE(cache_exists());
    // a failed member may log in again
    service_up();
    // service_up() does not reset the verdict. If it stayed at 1, the ping that follows the next
    // login would throw the member out again.
    config_["ping"]["verdict"] = 0;
    configure();
    ASSERT_NO_FATAL_FAILURE(good_login());
}

TEST_F(MemberClient, APingThatFailsChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(good_login());
    Events::clear();
    // Set only after the login, whose commands go to the same server. The reply is well-formed
    // HTTP, but its three bytes are no member reply, so the ping fails while reading it and not
    // while connecting.
    script("main", Json::array(),
           Json{{"action", "http"}, {"text", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nbad"}});
    const size_t before = requests("main", 17);
    ASSERT_EQ(0, ping());
    ASSERT_TRUE(eventually([&] { return requests("main", 17) == before + 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(MEMBER_STATE_LOGGED_IN, state());
    EXPECT_TRUE(Events::all().empty());
}

// ---- portrait ----

TEST_F(MemberClient, NoPortraitGivesNoPath) {
    config_["login"]["portrait_url"] = "http://127.0.0.1:" + port_text("pic") + "/none.jpg";
    configure();
    script("pic", Json::array(), Json{{"action", "status"}, {"status", 404}});
    ASSERT_EQ(0, login());
    // Just one event is awaited here, since a missing portrait is not reported. The wait for the
    // picture request and the short sleep give a wrong second event time to appear before the
    // count is checked at the end.
    ASSERT_TRUE(Events::wait(1));
    EXPECT_EQ(Event(OZR_LOGIN_SUCCESS_EVENT, 0), Events::all()[0]);
    ASSERT_TRUE(eventually([&] { return fake_.requests("pic").size() == 1; }));
    std::this_thread::sleep_for(200ms);
    char path[1024] = "x";
    int32_t ret = -100;
    on_tm([&] { ret = member_get_picture_path(path); });
    // The member is signed in, so the answer is -1 for a missing picture and not
    // MEMBER_ERR_WRONG_STATE, which a failed login gives.
    EXPECT_EQ(-1, ret);
    EXPECT_EQ(1u, Events::all().size());
}

// ---- no callback, uninit ----

TEST_F(MemberClient, ResultsAfterUninitAreNotReported) {
    script("vip", Json::array({Json{{"action", "reply"}, {"delay_ms", 500}}}));
    ASSERT_EQ(0, login());
    on_tm([] { member_uninit(); });
    // The VIP reply is due after 500 ms, so after 800 ms it would have completed the login and
    // raised an event if the client still listened. The state stays where uninit found it.
    std::this_thread::sleep_for(800ms);
    EXPECT_TRUE(Events::all().empty());
    EXPECT_EQ(MEMBER_STATE_LOGGING_IN, state());
}

// ---- the cached record's reader ----

// The seeds of the cache reader's fuzz harness, made by python (the check
// with hashlib's PBKDF2), read for the password text the harness uses.
TEST(MemberCacheParse, ChecksOfBothFormsExpiryAndDamage) {
    const std::string seeds = std::string(NIMBERA_SOURCE_DIR) + "/tools/fuzz/seeds/member_cache/";
    const std::string password = "0123456789abcdef0123456789abcdef";
    // Result 0 means a usable record, 3 a check that does not fit the password, and -1 a record
    // that is missing, cut short, without a check or expired. old_form is 1 when the check is the
    // password text itself.
    struct Case {
        const char* seed;
        int32_t result;
        int32_t old_form;
    } cases[] = {
        {"0", -1, 0},  // nothing
        {"1", -1, 0},  // no check
        {"2", 0, 1},   // the password text itself
        {"3", 0, 0},   // the salted check
        {"4", 3, 0},   // the salted check of another password
        {"5", -1, 0},  // a VIP whose membership ended in 2000
        {"6", 0, 1},   // a VIP until 2999
        {"8", 3, 0},   // a check that is no check
        {"9", -1, 0},  // cut before the check
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> data = test_util::read_file(seeds + c.seed);
        OZR_MEMBER_INFO r{};
        int32_t old_form = -1;
        EXPECT_EQ(c.result, member_account_cache_parse(data.data(), uint32_t(data.size()), password.c_str(),
                                                       uint32_t(password.size()), &r, &old_form))
            << c.seed;
        // The record and old_form are compared only after a successful parse. The start value -1
        // of old_form makes sure that the parser has set it.
        if (c.result != 0) continue;
        EXPECT_EQ(c.old_form, old_form) << c.seed;
        EXPECT_STREQ("alice", r._username);
        EXPECT_STREQ("CACHED", r._session_id);
        EXPECT_EQ(6u, r._session_id_len);
    }
    // no terminator anywhere: every text ends inside its field
    const std::vector<uint8_t> full = test_util::read_file(seeds + "7");
    OZR_MEMBER_INFO r{};
    int32_t old_form = 0;
    ASSERT_EQ(0, member_account_cache_parse(full.data(), uint32_t(full.size()), password.c_str(),
                                            uint32_t(password.size()), &r, &old_form));
    EXPECT_EQ(63u, std::strlen(r._username));
    EXPECT_EQ(959u, std::strlen(r._picture_filename));
    EXPECT_EQ(63u, r._session_id_len);
    EXPECT_EQ(511u, r._jumpkey_len);
}

// ---- level tables ----

TEST(MemberLevels, ThresholdsTitlesAndDays) {
    // Up to level 55 the thresholds follow 50 x level x (level + 3): 50 x 4 x 7 = 1400 and 50 x 55
    // x 58 = 159500. Level 56 would be 165200 by that rule but gives the fixed end value 99999999
    // instead.
    EXPECT_EQ(200u, member_level_threshold(1));
    EXPECT_EQ(500u, member_level_threshold(2));
    EXPECT_EQ(1400u, member_level_threshold(4));
    EXPECT_EQ(159500u, member_level_threshold(55));
    EXPECT_EQ(99999999u, member_level_threshold(56));
    // Several titles cover a range of levels, and the pairs test both ends: 8 and 11 share one
    // title, 12 begins the next. Level 0 has none, and levels above 55 keep the last one.
    struct Title {
        uint32_t level;
        const char* title;
    } titles[] = {{0, ""},      {1, "列兵"},    {7, "上校"},    {8, "大校"},      {11, "大校"},
                  {12, "少将"}, {16, "中将"},   {31, "中将"},   {32, "上将"},     {36, "大将"},
                  {42, "元帅"}, {48, "大元帅"}, {54, "大元帅"}, {55, "联军司令"}, {90, "联军司令"}};
    for (const Title& t : titles) EXPECT_STREQ(t.title, member_level_title(t.level)) << t.level;
    // strlen counts bytes and not characters: the four characters of the last title take 12 bytes
    // in UTF-8.
    for (const Title& t : titles) EXPECT_LT(std::strlen(t.title), 16u);
    EXPECT_EQ(70u, member_daily_growth(0));
    EXPECT_EQ(140u, member_daily_growth(7));
    // Rank 9 grows no faster than rank 7; the daily growth stops rising there.
    EXPECT_EQ(140u, member_daily_growth(9));
    // The days are rounded up: 300 / 70 is a little over 4 and gives 5, which the + 69 in the
    // longest case does in whole numbers. A growth value equal to a threshold counts as that level
    // reached, so 159500 already aims at the end value. Beyond the end value the answer is 0,
    // where a plain unsigned subtraction would wrap around.
    struct Days {
        uint32_t growth, rank, days;
    } days[] = {{200, 0, 5},  // 300 to 500 at 70 a day, the remainder one more day
                {150, 0, 1},  // 50 to 200
                {0, 9, 2},    // 200 at 140
                {499, 1, 1},  // 1 to 500
                {159499, 0, 1}, {159500, 0, (99999999 - 159500 + 69) / 70}, {200000000, 0, 0}};
    for (const Days& d : days) EXPECT_EQ(d.days, member_days_to_next_level(d.growth, d.rank)) << d.growth;
}

// ---- the public API ----

TEST(MemberApiStopped, EveryCallAnswersNotStarted) {
    // Uses no fixture, so no manager is running; after a MemberClient test, TearDown() has already
    // stopped it. Calls that return a number answer -1, and the one that returns a path answers a
    // null pointer.
    OZR_MEMBER_INFO m{};
    EXPECT_EQ(-1, ozr_member_set_callback(Events::callback));
    EXPECT_EQ(-1, ozr_member_login("alice", "pw"));
    EXPECT_EQ(-1, ozr_member_session_login("S", 1));
    EXPECT_EQ(-1, ozr_member_logout());
    EXPECT_EQ(-1, ozr_member_refresh_user_info());
    EXPECT_EQ(-1, ozr_member_get_info(&m));
    EXPECT_EQ(nullptr, ozr_member_get_picture_path());
}

}  // namespace
