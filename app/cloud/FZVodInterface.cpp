/*
 * Sends the cloud-play requests to the service and turns the replies into shared model data and
 * calls on the cloud-play module. A request method builds the address, query and cookie, marks the
 * request with a token and hands it to the shared HTTP manager with this object as the delegate.
 * The reply comes back through httpResponseDidReceive, where the token picks the parser. A parser
 * writes its results into the shared FZVodData or FZPlayData first and calls deliver afterwards,
 * so the module finds the data in place when it is told. Failed and refused requests use the same
 * deliver switch but skip the parsers. User data set on a request comes back with its outcome and
 * carries context such as the list offset or the record to delete.
 */
#include "cloud/FZVodInterface.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "cloud/FZLogicVod.h"
#include "core/FZErrorDomains.h"
#include "core/FZLogicCenter.h"
#include "core/FZPlayData.h"
#include "core/FZSupportCore.h"
#include "core/FZUserData.h"
#include "core/FZVodData.h"
#include "core/NSError_FZ.h"
#include "core/QEHttpRequest_FZ.h"
#include "platform/run_loop.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/NSString_QE.h"
#include "qe_framework/QEHttpManager.h"

using json = nlohmann::json;

namespace {

// Each path is appended directly to the service address, so it starts with a slash and the address
// should not end with one. The list and BitTorrent requests add further parameters as path
// segments behind it.
constexpr const char* kAddRecord = "/req_add_record";
constexpr const char* kLastPlayPos = "/req_last_play_pos";
constexpr const char* kReportPlayPos = "/req_report_play_pos";
constexpr const char* kTryVod = "/req_try_vod";
constexpr const char* kGetMethodVod = "/req_get_method_vod";
constexpr const char* kPlayList = "/req_history_play_list";
constexpr const char* kSubBt = "/req_subBT";
constexpr const char* kDelList = "/req_del_list";
constexpr const char* kSubTitleList = "/subtitle/list";
constexpr const char* kScreenSnpt = "/req_screensnpt_url";

// A wait reported as negative is stored as one second more than a day.
constexpr int32_t kUnknownTransWait = 86401;

// The mutex guards the three strings; the accessors below work on copies, so no reference to a
// string leaves the lock.
struct Settings {
    std::mutex mutex;
    std::string service = "http://vod.nimbera.invalid";
    std::string referer = "http://vod-site.nimbera.invalid/";
    std::string vizzel = "http://pubnet.nimbera.invalid:8080";
};

// A function-local static is created on first use, so the settings can be read or set during the
// start of the program without depending on the order in which other globals are built.
Settings& settings() {
    static Settings s;
    return s;
}

// The member pointer selects which string to read. The return value is copied before the lock is
// released.
std::string read(std::string Settings::*field) {
    std::lock_guard<std::mutex> lock(settings().mutex);
    return settings().*field;
}

void write(std::string Settings::*field, std::string value) {
    std::lock_guard<std::mutex> lock(settings().mutex);
    settings().*field = std::move(value);
}

// ---- checks of what goes into an address or a header ----

bool hasControl(const std::string& text) {
    // The cast matters where char is signed: bytes of UTF-8 text above 0x7f would otherwise be
    // negative, count as less than 0x20 and make ordinary Chinese text look like control
    // characters. A line break is what must not get into a header, since it would end the header
    // line.
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Exactly forty hexadecimal digits, the text form of a 20-byte hash. Passing this check also means
// that the text holds no slash or other character that would change the path it is put into.
bool isHex40(const std::string& text) {
    return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(c) != 0; });
}

// Twenty digits are enough for the largest unsigned 64-bit number, 18446744073709551615. Empty
// text and signs are turned down.
bool isDecimal(const std::string& text) {
    return !text.empty() && text.size() <= 20 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- reading replies ----

std::shared_ptr<NSError> readingError(const std::string& why) {
    // The argument is the clause after "because", without a full stop, as the sentence is
    // completed here.
    return NSError_FZ::errorWithDomain(FZVodReadingErrorDomain, FZVodReadingErrorCode,
                                       "The data couldn't be read because " + why + ".");
}

// The body as JSON; the reading error otherwise.
std::shared_ptr<NSError> parseBody(const std::vector<uint8_t>& data, json* out) {
    // The size is tested before parsing, so an oversized body costs no parse and no memory for a
    // tree.
    if (data.size() > FZVodMaxReplyBytes) return readingError("it is too large");
    // The last argument switches exceptions off; malformed text then gives a discarded value,
    // which the next line turns into an error. The caller's object is written only after both
    // checks have passed.
    json j = json::parse(data.begin(), data.end(), nullptr, false);
    if (j.is_discarded()) return readingError("it isn't in the correct format");
    *out = std::move(j);
    return nullptr;
}

// A member of an object; null when the value is not an object or lacks it.
const json* member(const json* object, const char* key) {
    // Accepting null lets lookups be chained without a test between them: a missing "resp" simply
    // makes the member inside it missing too. The pointer returned leads into the parsed tree, so
    // it must not outlive the root it came from.
    if (object == nullptr || !object->is_object()) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

const json* objectMember(const json* object, const char* key) {
    // A member of the wrong type is treated as absent, so callers need only the one null test.
    const json* m = member(object, key);
    return m != nullptr && m->is_object() ? m : nullptr;
}

const json* arrayMember(const json* object, const char* key) {
    const json* m = member(object, key);
    return m != nullptr && m->is_array() ? m : nullptr;
}

// The leading integer of a text, as the platform's texts read one: blanks,
// a sign, digits; 0 without digits; saturated.
int64_t leadingInteger(const std::string& text) {
    // The text is read up to its first character that does not fit: "12 min" gives 12 and "abc"
    // gives 0.
    const char* p = text.c_str();
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    char* end = nullptr;
    const long long v = std::strtoll(p, &end, 10);
    // An end pointer that has not moved means that no digits were read.
    return end == p ? 0 : static_cast<int64_t>(v);
}

// An integer member: a JSON number or a text holding one; 0 otherwise.
int64_t integer(const json* v) {
    // Reads the forms in which a number may arrive, since the replies are not relied on to use one
    // type. A missing member and a real 0 cannot be told apart in the result.
    if (v == nullptr) return 0;
    // This test has to come before the next one, because the library's is_number_integer is also
    // true for unsigned numbers.
    if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
    if (v->is_number_integer()) return v->get<int64_t>();
    if (v->is_number_float()) {
        const double d = v->get<double>();
        // Only NaN is unequal to itself.
        if (!(d == d)) return 0;
        // Converting a double outside the target range is undefined behaviour. The limit lies a
        // little below 2^63, about 9.223e18, so that whatever passes both tests fits.
        if (d >= 9.2e18) return INT64_MAX;
        if (d <= -9.2e18) return INT64_MIN;
        // The fraction is cut off towards zero: 2.9 gives 2 and -2.9 gives -2.
        return static_cast<int64_t>(d);
    }
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    if (v->is_string()) return leadingInteger(v->get<std::string>());
    return 0;
}

// Keeps the low 32 bits of the value, without clamping.
int32_t integer32(const json* v) { return static_cast<int32_t>(integer(v)); }

// A size: a JSON number as unsigned, a text as a signed integer; 0 for a
// negative value or anything else.
uint64_t size64(const json* v) {
    if (v == nullptr) return 0;
    // An unsigned number is returned directly, so the full 64-bit range survives; the other forms
    // go through the signed reading below.
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_integer() || v->is_number_float() || v->is_string()) {
        const int64_t n = integer(v);
        return n > 0 ? static_cast<uint64_t>(n) : 0;
    }
    return 0;
}

// A URL hash: a text in decimal (hexadecimal after "0x"), a JSON number taken
// unchanged (a negative one by its bits).
uint64_t hash64(const json* v) {
    // A hash is an identifier and not a quantity, so the bits are kept instead of clamping: the
    // JSON number -1 becomes 18446744073709551615.
    if (v == nullptr) return 0;
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    if (v->is_number_integer()) return static_cast<uint64_t>(v->get<int64_t>());
    if (v->is_number_float()) return static_cast<uint64_t>(integer(v));
    if (v->is_string()) {
        const std::string text = v->get<std::string>();
        // More than two characters are required, so a bare "0x" is read as decimal and gives 0,
        // while "0xff" gives 255. The base is always passed explicitly, so a leading zero never
        // means octal.
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        return std::strtoull(hex ? text.c_str() + 2 : text.c_str(), nullptr, hex ? 16 : 10);
    }
    return 0;
}

// A text member; nullopt when absent or not a text.
std::optional<std::string> text(const json* v) {
    // Keeps an absent text apart from an empty one, for callers that treat the two differently;
    // textOrEmpty below merges them.
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::string textOrEmpty(const json* v) { return text(v).value_or(std::string()); }

// A content id: a JSON null or the text "NULL" is no value.
std::string contentId(const json* v) {
    // The comparison is exact, so "null" in small letters would be kept as an id. An empty result
    // matters to the list parser, which then tries to take the ids from the record's link.
    std::optional<std::string> t = text(v);
    if (!t || *t == "NULL") return std::string();
    return *t;
}

// The text with its percent escapes decoded as UTF-8; nullopt when an escape
// is not "%" and two hexadecimal digits or the bytes are not UTF-8.
std::optional<std::string> percentDecoded(const std::string& text) {
    // Checks every escape before anything is decoded. "a%20b" passes; "100%" and "%4" fail because
    // two characters no longer follow the percent sign, and "%%41" fails at its first one.
    for (size_t i = text.find('%'); i != std::string::npos; i = text.find('%', i + 1)) {
        if (i + 2 >= text.size() || std::isxdigit(static_cast<unsigned char>(text[i + 1])) == 0 ||
            std::isxdigit(static_cast<unsigned char>(text[i + 2])) == 0)
            return std::nullopt;
    }
    return qe_urlDecodedString(text);
}

std::string upper(std::string text) {
    // toupper is defined only for unsigned char values and EOF, so a plain negative char must not
    // be passed to it.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string lastPathComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t slash = trimmed.find_last_of('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// The result code: "ret" of the "resp" object, or of the top for the two
// replies without one; 0 when absent.
int64_t resultCode(const json& root, bool topLevel) {
    // When "resp" is missing the holder is null and the code reads as 0, so a well-formed reply
    // without a code counts as a success.
    const json* holder = topLevel ? &root : objectMember(&root, "resp");
    return integer(member(holder, "ret"));
}

std::shared_ptr<NSError> serviceError(int64_t code) {
    return NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, static_cast<int32_t>(code), "");
}

// The body as JSON and its result code: the reading error, or the
// service's error for a code other than 0.
std::shared_ptr<NSError> parseReply(const std::vector<uint8_t>& data, json* root, bool topLevel) {
    // On a reading error the root stays as the caller passed it. On a service error it has been
    // filled, but the parsers do not go on to read it.
    if (std::shared_ptr<NSError> error = parseBody(data, root)) return error;
    const int64_t ret = resultCode(*root, topLevel);
    return ret != 0 ? serviceError(ret) : nullptr;
}

std::shared_ptr<FZVodData> vodData() { return qe_globalClassObject<FZVodData>(); }
std::shared_ptr<FZPlayData> playData() { return qe_globalClassObject<FZPlayData>(); }
std::shared_ptr<FZUserData> userData() { return qe_globalClassObject<FZUserData>(); }

}  // namespace

// ---- settings ----

void FZVodInterface::setServiceAddress(std::string address) { write(&Settings::service, std::move(address)); }
std::string FZVodInterface::serviceAddress() { return read(&Settings::service); }
void FZVodInterface::setRefererAddress(std::string address) { write(&Settings::referer, std::move(address)); }
std::string FZVodInterface::refererAddress() { return read(&Settings::referer); }
void FZVodInterface::setVizzelUrlPrefix(std::string prefix) { write(&Settings::vizzel, std::move(prefix)); }
std::string FZVodInterface::vizzelUrlPrefix() { return read(&Settings::vizzel); }

std::shared_ptr<FZVodInterface> FZVodInterface::defaultFZVodInterface() {
    return qe_globalClassObject<FZVodInterface>();
}

// A module set on this object takes precedence; otherwise the logic centre is asked anew on each
// call. The result is null while neither is there, and deliver then drops the outcome.
std::shared_ptr<FZLogicVod> FZVodInterface::vodLogic() const {
    if (vod_) return vod_;
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    return core && core->logicLayer ? core->logicLayer->vodLogic : nullptr;
}

void FZVodInterface::send(const std::shared_ptr<QEHttpRequest>& request) {
    // Taking a shared pointer to this object requires that one already owns it; an instance on the
    // stack could not send. The cast is needed because the base class hands out a pointer to
    // NSObject.
    auto self = std::dynamic_pointer_cast<FZVodInterface>(shared_from_this());
    QEHttpManager::sharedManager()->sendHttpRequest(request, std::static_pointer_cast<QEHttpConnDelegate>(self));
}

// Used when a value may not go into an address or header. Nothing is sent; the caller gets -1 and
// the module hears of the refusal through the response method it would have had for the reply,
// with the same user data.
int FZVodInterface::refuse(int token, const Value& userData) {
    // A weak pointer keeps the queued block from prolonging this object's life; if the object has
    // gone by then, the refusal is dropped.
    std::weak_ptr<NSObject> weak = weak_from_this();
    RunLoop::main().performOnMain([weak, token, userData] {
        auto self = std::dynamic_pointer_cast<FZVodInterface>(weak.lock());
        if (!self) return;
        self->deliver(token, NSError_FZ::errorWithDomain(FZInterfaceErrorDomain, FZVodRefusedCode, "请求参数错误"),
                      userData);
    });
    return -1;
}

// The common way to the module for parsed replies, transport failures and refusals. A null error
// means success.
void FZVodInterface::deliver(int token, const std::shared_ptr<NSError>& error, const Value& userData) {
    std::shared_ptr<FZLogicVod> vod = vodLogic();
    if (!vod) return;
    switch (token) {
        case FZVodTokenAddRecord:
            vod->responseAddVodFile(error);
            break;
        case FZVodTokenLastPlayPos:
            vod->responseQueryPlayPos(error);
            break;
        case FZVodTokenReportPlayPos:
            vod->responseRecordePlayPos(error);
            break;
        case FZVodTokenTransWait:
            // Tested here as well as in the parser, because failures and refusals arrive without
            // passing through the parser. An outcome that belongs to an older or cancelled open
            // stops at this point.
            if (vod->acceptsTransWaitReply(userData)) vod->responseTransWait(error);
            break;
        case FZVodTokenPlayList:
            vod->responsePlayList(error);
            break;
        case FZVodTokenOpenBt:
            vod->responseOpenBt(error);
            break;
        case FZVodTokenDeleteTask: {
            // Stays empty unless the user data is the dictionary built by requestDeleteTask, which
            // must use the same two keys, "bt" and "hash". The module takes an empty value as
            // record not known.
            std::optional<FZVodDeletedRecord> deleted;
            if (userData.dictionary() != nullptr)
                deleted = FZVodDeletedRecord{userData.objectForKey("bt").boolValue(),
                                             userData.objectForKey("hash").stringValue()};
            vod->responseDeleteTask(error, deleted);
            break;
        }
        case FZVodTokenSubTitle:
            vod->responseGetSubTitle(error);
            break;
        case FZVodTokenScreenSnpt:
            vod->responseGetScreenSnpt(error);
            break;
        default:
            break;  // no token, or one of no request of ours: dropped
    }
}

std::optional<std::string> FZVodInterface::sessionCookie() const {
    std::shared_ptr<FZUserData> user = userData();
    // Both texts go into a header line as they are, so a control character in either gives no
    // cookie at all. Callers must then refuse the request. Empty texts are accepted.
    if (hasControl(user->strSessionid) || hasControl(user->strJunmkey)) return std::nullopt;
    return "sessionid=" + user->strSessionid + "; jumpkey=" + user->strJunmkey +
           "; userid=" + std::to_string(user->ullUserId);
}

// ---- requests ----

int FZVodInterface::requestAddVodTask(const std::optional<std::string>& url,
                                      const std::optional<std::string>& videoName) {
    // A missing address or name ends the call with -1 and no reply to the module, unlike the
    // refusal below, which does reach it.
    if (!url || !videoName) return -1;
    std::shared_ptr<FZUserData> user = userData();
    if (hasControl(user->strSessionid)) return refuse(FZVodTokenAddRecord);
    std::string body;
    try {
        // dump throws on text that is not valid UTF-8, hence the try block. Building the body
        // through the library also takes care of escaping quotes and backslashes in the name.
        body = json{{"urls", json::array({json{{"id", "1"}, {"url", *url}, {"name", *videoName}}})}}.dump();
    } catch (const json::exception&) {
        return 1;  // not UTF-8
    }
    const std::string query = "userid=" + std::to_string(user->ullUserId) +
                              "&from=vlist&platform=1&sessionid=" + user->strSessionid + "&option=2";
    auto request = QEHttpRequest::postRequestWithURL(serviceAddress() + kAddRecord + "?" + query, body);
    // The token has to be set before sending, as it is the only thing that leads the reply to its
    // parser.
    request->setToken(FZVodTokenAddRecord);
    request->timeoutInterval = FZVodShortTimeout;
    send(request);
    return 0;
}

int FZVodInterface::requestLastPlayPos(uint64_t urlHash, int32_t isBt, int32_t btIndex) {
    // For hash 42 of a plain video the query ends in "query_list=42_0"; with the BitTorrent flag
    // it ends in "42_1".
    const std::string query = "userid=" + std::to_string(userData()->ullUserId) +
                              "&query_list=" + std::to_string(urlHash) + "_" + std::to_string(isBt);
    auto request = QEHttpRequest::requestWithURL(serviceAddress() + kLastPlayPos, query);
    request->setToken(FZVodTokenLastPlayPos);
    // The sub-file index is not part of the query. It travels as user data, so that
    // responseQueryPlayPos can pick the matching entry from the returned sub-file list.
    request->setUserData(Value(btIndex));
    request->timeoutInterval = FZVodShortTimeout;
    send(request);
    return 0;
}

int FZVodInterface::requestRecoredPlayPos(uint64_t urlHash, int64_t playPos, int32_t isBt, int32_t btIndex) {
    // The position goes out as the protocol's unsigned field.
    const std::string query =
        "userid=" + std::to_string(userData()->ullUserId) + "&report_data=" + std::to_string(urlHash) + "_" +
        std::to_string(static_cast<uint64_t>(playPos)) + "_" + std::to_string(isBt) + "_" + std::to_string(btIndex);
    // The fields are joined in the order hash, position, flag, index: 42, 90, 1 and 3 give
    // "42_90_1_3". A position of -1 would go out as 18446744073709551615.
    auto request = QEHttpRequest::requestWithURL(serviceAddress() + kReportPlayPos, query);
    request->setToken(FZVodTokenReportPlayPos);
    request->timeoutInterval = FZVodShortTimeout;
    send(request);
    return 0;
}

namespace {

// Shared by the transcoding request and the one without a reply. The link and the name are encoded
// because they may hold "&" or "="; the session id goes in as it is, so callers must check it
// first.
std::string tryVodQuery(const std::string& url, const Value& userId, const std::string& sessionId, bool isVip,
                        const std::string& videoName) {
    return "ver=2.72&url=" + qe_urlEncodedString(url) + "&video_name=" + qe_urlEncodedString(videoName) +
           "&userid=" + std::to_string(userId.unsignedLongLongValue()) + "&vip=" + (isVip ? "1" : "0") +
           "&from=vorsk&platform=1&sessionid=" + sessionId;
}

}  // namespace

int FZVodInterface::requestTransWaitWithUrl(const std::string& url, const Value& userId, const std::string& sessionId,
                                            bool isVip, const std::string& videoName, const Value& userData) {
    std::optional<std::string> cookie = sessionCookie();
    // The session id is checked separately from the cookie because it is a parameter and need not
    // equal the stored one. Passing the user data on lets deliver judge a refusal by the same open
    // as a reply.
    if (!cookie || hasControl(sessionId)) return refuse(FZVodTokenTransWait, userData);
    auto request = QEHttpRequest_FZ::requestWithURLAndCookie(
        serviceAddress() + kTryVod, tryVodQuery(url, userId, sessionId, isVip, videoName), *cookie);
    request->setValue(refererAddress(), "Referer");
    request->setToken(FZVodTokenTransWait);
    // Identifies the open that asked; acceptsTransWaitReply compares it when the outcome arrives.
    request->setUserData(userData);
    request->timeoutInterval = FZVodShortTimeout;
    send(request);
    return 0;
}

int FZVodInterface::requestTryVodNoResponse(const std::string& url, const Value& userId, const std::string& sessionId,
                                            bool isVip, const std::string& videoName) {
    std::optional<std::string> cookie = sessionCookie();
    if (!cookie || hasControl(sessionId)) return -1;  // no token: nobody to tell
    // With no token set, both the reply and a failure end in the default branches of the switches,
    // so the module hears nothing.
    auto request = QEHttpRequest_FZ::requestWithURLAndCookie(
        serviceAddress() + kGetMethodVod, tryVodQuery(url, userId, sessionId, isVip, videoName), *cookie);
    request->setValue(refererAddress(), "Referer");
    request->timeoutInterval = FZVodShortTimeout;
    send(request);
    return 0;
}

int FZVodInterface::requestGetPlayList(int32_t offset, int32_t num) {
    std::optional<std::string> cookie = sessionCookie();
    // The refusal carries the offset just as a sent request would.
    if (!cookie) return refuse(FZVodTokenPlayList, Value(offset));
    const std::string url =
        serviceAddress() + kPlayList + "/req_num/" + std::to_string(num) + "/req_offset/" + std::to_string(offset);
    auto request = QEHttpRequest_FZ::requestWithURLAndCookie(url, "type=all&order=commit", *cookie);
    request->setToken(FZVodTokenPlayList);
    // The parser needs the offset to tell a first page, which replaces the list, from a later one,
    // which is appended. With pages of 30, the third page is "/req_num/30/req_offset/60".
    request->setUserData(Value(offset));
    request->timeoutInterval = FZVodLongTimeout;
    send(request);
    return 0;
}

int FZVodInterface::requestOpenBt(const std::string& infoHash, int32_t offset, int32_t num, uint32_t fatherIndex) {
    std::optional<std::string> cookie = sessionCookie();
    // The hash becomes a path segment, so anything but forty hexadecimal digits is refused.
    if (!cookie || !isHex40(infoHash)) return refuse(FZVodTokenOpenBt, Value(fatherIndex));
    const std::string url = serviceAddress() + kSubBt + "/info_hash/" + infoHash + "/req_num/" + std::to_string(num) +
                            "/req_offset/" + std::to_string(offset);
    auto request = QEHttpRequest_FZ::requestWithURLAndCookie(url, "", *cookie);
    request->setToken(FZVodTokenOpenBt);
    // The position of the parent record in marVodList; the parser copies that record's times to
    // its sub-files.
    request->setUserData(Value(fatherIndex));
    request->timeoutInterval = FZVodLongTimeout;
    send(request);
    return 0;
}

int FZVodInterface::requestDeleteTask(bool isBt, const std::string& hash) {
    // Built before the checks, so that a refusal names the record in the same form as a reply
    // does.
    const Value deleted(ValueDictionary{{"bt", Value(isBt)}, {"hash", Value(hash)}});
    std::optional<std::string> cookie = sessionCookie();
    // The two kinds of record are named differently: a BitTorrent record by its info hash, any
    // other by its URL hash in decimal.
    if (!cookie || (isBt ? !isHex40(hash) : !isDecimal(hash))) return refuse(FZVodTokenDeleteTask, deleted);
    const std::string query =
        std::string(isBt ? "info_hash=" : "url_hash=") + hash + "&flag=0&sessionid=" + userData()->strSessionid;
    auto request = QEHttpRequest_FZ::requestWithURLAndCookie(serviceAddress() + kDelList, query, *cookie);
    request->setToken(FZVodTokenDeleteTask);
    // Which record it deletes, so that the reply removes that one.
    request->setUserData(deleted);
    request->timeoutInterval = FZVodLongTimeout;
    send(request);
    return 0;
}

int FZVodInterface::requestGetSubTitleByGcid(const std::optional<std::string>& gcid,
                                             const std::optional<std::string>& cid) {
    // Missing ids go out as empty values, so all three parameters are present in each request.
    const std::string query = qe_urlEncodedString("gcid") + "=" + qe_urlEncodedString(gcid.value_or("")) + "&" +
                              qe_urlEncodedString("cid") + "=" + qe_urlEncodedString(cid.value_or("")) + "&" +
                              qe_urlEncodedString("userid") + "=" +
                              qe_urlEncodedString(std::to_string(userData()->ullUserId));
    auto request = QEHttpRequest::requestWithURL(serviceAddress() + kSubTitleList, query);
    request->setToken(FZVodTokenSubTitle);
    request->timeoutInterval = FZVodShortTimeout;
    send(request);
    return 0;
}

int FZVodInterface::requestGetScreenSnptByUrl(const std::string& url) {
    // The video's own address is a parameter value here; without encoding, an "&" inside it would
    // cut it short.
    const std::string query = "userid=" + std::to_string(userData()->ullUserId) + "&url=" + qe_urlEncodedString(url);
    auto request = QEHttpRequest::requestWithURL(serviceAddress() + kScreenSnpt, query);
    request->setToken(FZVodTokenScreenSnpt);
    request->timeoutInterval = FZVodShortTimeout;
    send(request);
    return 0;
}

// ---- callbacks ----

bool FZVodInterface::httpResponseDidReceive(const std::shared_ptr<QEHttpResponse>& response,
                                            const std::vector<uint8_t>& data) {
    if (!response) return true;
    // The response carries the token and user data of its request. A token not listed here is
    // ignored.
    switch (response->token) {
        case FZVodTokenAddRecord:
            responseAddVodFile(response, data);
            break;
        case FZVodTokenLastPlayPos:
            responseQueryPlayPos(response, data);
            break;
        case FZVodTokenReportPlayPos:
            responseRecordePlayPos(response, data);
            break;
        case FZVodTokenTransWait:
            responseTransWait(response, data);
            break;
        case FZVodTokenPlayList:
            responsePlayList(response, data);
            break;
        case FZVodTokenOpenBt:
            responseOpenBt(response, data);
            break;
        case FZVodTokenDeleteTask:
            responseDeleteTask(response, data);
            break;
        case FZVodTokenSubTitle:
            responseGetSubTitle(response, data);
            break;
        case FZVodTokenScreenSnpt:
            responseGetScreenSnpt(response, data);
            break;
        default:
            break;
    }
    return true;
}

bool FZVodInterface::httpRequestDidFail(const std::shared_ptr<QEHttpRequest>& request,
                                        const std::shared_ptr<NSError>& error) {
    // There is no response on this path, so token and user data are read from the request. No
    // parser runs, which leaves the shared data as it was.
    if (request) deliver(request->token(), error, request->userData());
    return true;
}

// ---- parsers ----

void FZVodInterface::responseAddVodFile(const std::shared_ptr<QEHttpResponse>& response,
                                        const std::vector<uint8_t>& data) {
    json root;
    std::shared_ptr<NSError> error = parseReply(data, &root, false);
    if (!error) {
        const json* res = arrayMember(objectMember(&root, "resp"), "res");
        if (res == nullptr || res->empty()) return;  // the module is not told
        // Success has two levels: the reply's own code and the result of the entry. One video is
        // sent per request, so the first entry is the one that counts.
        const int64_t result = integer(member(&res->front(), "result"));
        if (result != 0) error = serviceError(result);
    }
    deliver(FZVodTokenAddRecord, error, response->userData);
}

void FZVodInterface::responseQueryPlayPos(const std::shared_ptr<QEHttpResponse>& response,
                                          const std::vector<uint8_t>& data) {
    json root;
    std::shared_ptr<NSError> error = parseReply(data, &root, false);
    if (!error) {
        const json* list = arrayMember(objectMember(&root, "resp"), "res_list");
        if (list == nullptr || list->empty()) return;
        const json& item = list->front();
        // Stays 0 when no sub-file has the wanted index, which means a start from the beginning.
        int64_t position = 0;
        if (integer(member(&item, "is_bt_play")) == 1) {
            const json* subs = arrayMember(&item, "sub_list");
            if (subs == nullptr || subs->empty()) return;
            const int64_t wanted = response->userData.integerValue();
            for (const json& sub : *subs) {
                if (integer(member(&sub, "idx")) == wanted) {
                    position = integer(member(&sub, "last_play_pos"));
                    break;
                }
            }
        } else {
            position = integer(member(&item, "last_play_pos"));
        }
        // Written before deliver, since the module reads the start position from FZPlayData. The
        // conversion keeps the low 32 bits.
        playData()->iVideoStartTime = static_cast<int32_t>(static_cast<uint32_t>(position));
    }
    deliver(FZVodTokenLastPlayPos, error, response->userData);
}

void FZVodInterface::responseRecordePlayPos(const std::shared_ptr<QEHttpResponse>& response,
                                            const std::vector<uint8_t>& data) {
    json root;
    std::shared_ptr<NSError> error = parseReply(data, &root, false);
    deliver(FZVodTokenReportPlayPos, error, response->userData);
}

void FZVodInterface::responseTransWait(const std::shared_ptr<QEHttpResponse>& response,
                                       const std::vector<uint8_t>& data) {
    // A reply the module no longer waits for (a cancelled or older open)
    // leaves the video being opened as it is.
    std::shared_ptr<FZLogicVod> vod = vodLogic();
    // deliver makes the same test, but that would come too late here: this parser writes into
    // FZPlayData, which by then may describe another video.
    if (vod && !vod->acceptsTransWaitReply(response->userData)) return;
    json root;
    std::shared_ptr<NSError> error = parseReply(data, &root, false);
    if (!error) {
        const json* resp = objectMember(&root, "resp");
        std::shared_ptr<FZPlayData> play = playData();
        // With status 0 the wait is not touched and keeps the value from before the request, so
        // whoever sends the request has to set it beforehand.
        if (integer(member(resp, "status")) != 0) {
            // A wait of -1 is stored as 86401 and 120 as 120; a value beyond the 32-bit range is
            // capped at its maximum.
            const int64_t wait = integer(member(resp, "trans_wait"));
            play->iTransWaitTime =
                wait < 0 ? kUnknownTransWait : static_cast<int32_t>(std::min<int64_t>(wait, INT32_MAX));
        }
        // Without this object the ids and the name already in FZPlayData remain; with it all three
        // are overwritten, even by empty texts.
        if (const json* src = objectMember(resp, "src_info")) {
            // A null (or absent) id is stored as no value.
            play->strGcid = textOrEmpty(member(src, "gcid"));
            play->strCid = textOrEmpty(member(src, "cid"));
            play->strVideoName = textOrEmpty(member(src, "file_name"));
        }
    }
    deliver(FZVodTokenTransWait, error, response->userData);
}

void FZVodInterface::responsePlayList(const std::shared_ptr<QEHttpResponse>& response,
                                      const std::vector<uint8_t>& data) {
    json root;
    std::shared_ptr<NSError> error = parseReply(data, &root, false);
    // Returning before the list is touched keeps the present records on screen when a refresh
    // fails.
    if (error) {
        deliver(FZVodTokenPlayList, error, response->userData);
        return;
    }
    const json* resp = objectMember(&root, "resp");
    std::shared_ptr<FZVodData> vod = vodData();
    // Offset 0 means the first page, which replaces the list; other pages are added behind the
    // records already there.
    if (response->userData.integerValue() == 0) vod->marVodList.clear();
    vod->iTaskNum = integer32(member(resp, "record_num"));
    // With no records on the service the reply is still a success. After a first page the list is
    // empty by now, so the module can show that.
    if (vod->iTaskNum == 0) {
        deliver(FZVodTokenPlayList, nullptr, response->userData);
        return;
    }
    const std::string vizzel = vizzelUrlPrefix();
    if (const json* list = arrayMember(resp, "history_play_list")) {
        for (const json& item : *list) {
            if (!item.is_object()) continue;
            auto record = std::make_shared<FZVodCellData>();
            record->strGcid = contentId(member(&item, "gcid"));
            record->strCid = contentId(member(&item, "cid"));
            std::optional<std::string> name;
            if (std::optional<std::string> raw = text(member(&item, "file_name"))) name = percentDecoded(*raw);
            // Stands in both for a missing name and for one whose percent escapes cannot be
            // decoded.
            record->strFileName = name.value_or(FZVodUnknownFileName);
            record->ullFileSize = size64(member(&item, "file_size"));
            record->ullUrlHash = hash64(member(&item, "url_hash"));
            record->strOrignUrl = textOrEmpty(member(&item, "src_url"));
            // The reply counts in thousandths of a second; the division drops the rest, so 125999
            // becomes 125.
            record->iVideoTime = static_cast<int>(integer(member(&item, "duration")) / 1000);
            record->strPlayTime = textOrEmpty(member(&item, "playtime"));
            record->strCreateTime = textOrEmpty(member(&item, "createtime"));
            // Depends on the play time set two lines earlier. A missing or malformed time yields
            // no date, which gives code 0, the oldest section.
            record->enumCellDataSection =
                FZLogicVod::vodCellDataSectionForDate(FZLogicVod::dateFromVodCellDateString(record->strPlayTime));
            // The name must have been set by now, as the filter compares it. A dropped record also
            // leaves the total, so that the count does not include a row the list will not show.
            if (filterForVodCellData(*record)) {
                --vod->iTaskNum;
                continue;
            }
            // Only this local copy is decoded; strOrignUrl keeps the text as received. A link that
            // cannot be decoded becomes empty and so matches neither prefix below.
            const std::string link = percentDecoded(record->strOrignUrl).value_or(std::string());
            record->bIsBt = link.rfind("bt://", 0) == 0;
            // The hash from the decoded link: an encoded one has no "/" to split at.
            if (record->bIsBt) record->strInfoHash = lastPathComponent(link);
            record->uBtIndex = 0;
            // The test for an empty prefix is needed because every text starts with the empty one.
            // The link is consulted only if at least one id is missing, but then it replaces both
            // ids and the file size.
            if (!vizzel.empty() && link.rfind(vizzel, 0) == 0 && (record->strCid.empty() || record->strGcid.empty())) {
                const ValueArray ids = analysisVizzelUrl(link);
                // Three values mean that the link was understood; any other outcome of the
                // analysis is an empty array.
                if (ids.size() == 3) {
                    record->strGcid = upper(ids[0].stringValue());
                    record->strCid = upper(ids[1].stringValue());
                    record->ullFileSize = ids[2].unsignedLongLongValue();
                } else {
                    // a link that does not hold them gives the record none
                    record->strGcid.clear();
                    record->strCid.clear();
                }
            }
            vod->marVodList.push_back(std::move(record));
        }
    }
    deliver(FZVodTokenPlayList, nullptr, response->userData);
}

void FZVodInterface::responseOpenBt(const std::shared_ptr<QEHttpResponse>& response, const std::vector<uint8_t>& data) {
    json root;
    std::shared_ptr<NSError> error = parseReply(data, &root, false);
    if (error) {
        deliver(FZVodTokenOpenBt, error, response->userData);
        return;
    }
    const json* resp = objectMember(&root, "resp");
    const std::string infoHash = textOrEmpty(member(resp, "info_hash"));
    const uint64_t mainHash = hash64(member(resp, "main_task_url_hash"));
    std::shared_ptr<FZVodData> vod = vodData();
    // Reached only after a successful reply, so a failed request leaves the earlier sub-files in
    // place.
    vod->marSubFileList.clear();
    std::string createTime, playTime;
    const uint64_t father = response->userData.unsignedLongLongValue();
    // The position was noted when the request went out and the list may have become shorter since.
    // If it no longer fits, the sub-files get empty times.
    if (father < vod->marVodList.size() && vod->marVodList[father]) {
        createTime = vod->marVodList[father]->strCreateTime;
        playTime = vod->marVodList[father]->strPlayTime;
    }
    if (const json* list = arrayMember(resp, "subfile_list")) {
        for (const json& item : *list) {
            if (!item.is_object()) continue;
            auto record = std::make_shared<FZVodCellData>();
            record->strGcid = textOrEmpty(member(&item, "gcid"));
            record->strCid = textOrEmpty(member(&item, "cid"));
            if (std::optional<std::string> raw = text(member(&item, "name")))
                record->strFileName = percentDecoded(*raw).value_or(std::string());
            record->ullFileSize = size64(member(&item, "file_size"));
            record->iVideoTime = static_cast<int>(integer(member(&item, "duration")) / 1000);
            record->bIsBt = false;
            record->uBtIndex = static_cast<uint32_t>(integer(member(&item, "index")));
            record->strInfoHash = infoHash;
            // Ties the sub-file to its parent record, along with the info hash.
            record->ullMainUrlHash = mainHash;
            record->strCreateTime = createTime;
            record->strPlayTime = playTime;
            record->strOrignUrl = "bt://" + infoHash + "/" + std::to_string(record->uBtIndex);
            vod->marSubFileList.push_back(std::move(record));
        }
    }
    deliver(FZVodTokenOpenBt, nullptr, response->userData);
}

void FZVodInterface::responseDeleteTask(const std::shared_ptr<QEHttpResponse>& response,
                                        const std::vector<uint8_t>& data) {
    json root;
    std::shared_ptr<NSError> error = parseReply(data, &root, false);
    // The list is not changed here; the user data tells the module which record the reply is
    // about.
    deliver(FZVodTokenDeleteTask, error, response->userData);
}

void FZVodInterface::responseGetSubTitle(const std::shared_ptr<QEHttpResponse>& response,
                                         const std::vector<uint8_t>& data) {
    json root;
    // This reply and the screenshot reply carry "ret" at the top and not inside "resp", hence the
    // true.
    std::shared_ptr<NSError> error = parseReply(data, &root, true);
    if (!error) {
        std::shared_ptr<FZPlayData> play = playData();
        if (const json* list = arrayMember(&root, "sublist")) {
            for (const json& item : *list) {
                std::optional<std::string> name = text(member(&item, "sname"));
                // Must stay ahead of the dereference below, which needs a value. Entries without a
                // name are left out of the list.
                if (qe_isEmptyString(name)) continue;
                auto subtitle = std::make_shared<FZPlayDataSubTitle>();
                subtitle->strSubTitleName = *name;
                subtitle->strScid = textOrEmpty(member(&item, "scid"));
                subtitle->strUrl = textOrEmpty(member(&item, "surl"));
                // Appends to what marSubTitles already holds; this parser does not clear it, so a
                // caller that wants only the new entries must empty it before asking.
                play->marSubTitles.push_back(std::move(subtitle));
            }
        }
    }
    deliver(FZVodTokenSubTitle, error, response->userData);
}

void FZVodInterface::responseGetScreenSnpt(const std::shared_ptr<QEHttpResponse>& response,
                                           const std::vector<uint8_t>& data) {
    json root;
    std::shared_ptr<NSError> error = parseReply(data, &root, true);
    if (!error) {
        std::shared_ptr<FZPlayData> play = playData();
        // Cleared only once the reply has proved good, so an error keeps the earlier addresses. A
        // good reply without a list leaves it empty.
        play->marBigScreenSnptUrl.clear();
        if (const json* list = arrayMember(&root, "res_list")) {
            for (const json& item : *list) {
                const json* shots = arrayMember(&item, "snpt_list");
                if (shots == nullptr) continue;
                // The nested lists are flattened into one, in the order of the reply; entries
                // without a text address are skipped.
                for (const json& shot : *shots)
                    if (std::optional<std::string> url = text(member(&shot, "snpt_url")))
                        play->marBigScreenSnptUrl.push_back(*url);
            }
        }
    }
    deliver(FZVodTokenScreenSnpt, error, response->userData);
}

// ---- helpers ----

ValueArray FZVodInterface::analysisVizzelUrl(const std::string& url) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The last piece ends at the end of the text; start then becomes one more than the length,
    // which ends the loop.
    while (start <= url.size()) {
        size_t slash = url.find('/', start);
        if (slash == std::string::npos) slash = url.size();
        if (slash > start) parts.push_back(url.substr(start, slash - start));
        start = slash + 1;
    }
    if (parts.size() < 6 || !isHex40(parts[3]) || !isHex40(parts[4])) return {};
    const std::string& size = parts[5];
    // Sixteen hexadecimal digits are exactly 64 bits, so the conversion below cannot overflow.
    if (size.empty() || size.size() > 16 ||
        !std::all_of(size.begin(), size.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return {};
    // The caller relies on this order: gcid, cid, size.
    return ValueArray{Value(parts[3]), Value(parts[4]),
                      Value(static_cast<uint64_t>(std::strtoull(size.c_str(), nullptr, 16)))};
}

bool FZVodInterface::filterForVodCellData(const FZVodCellData& record) {
    // Compares the whole name, case included, so only a record with exactly this name is filtered.
    return record.strFileName == FZVodDemoFileName;
}
