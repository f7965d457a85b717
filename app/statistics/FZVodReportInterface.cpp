/*
 * Builds the addresses of three playback reports and posts them through the engine's feedback
 * entry. An address has three parts: head gives the common parameters up to the report kind, the
 * middle holds what that kind measures, and tail adds network, device and server. The shared data
 * objects are read while the address is formed, on the caller's thread. The queue then gets a
 * finished string, so later changes to user or play data do not alter a report that is waiting.
 */
#include "statistics/FZVodReportInterface.h"

#include <cstdio>

#include "core/FZAssistLayer.h"
#include "core/FZDeviceData.h"
#include "core/FZOzr.h"
#include "core/FZPlayData.h"
#include "core/FZSupportCore.h"
#include "core/FZUserData.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/NSString_QE.h"

namespace {

// Built on first use, so it does not depend on the order of static initialisation. It is returned
// by reference because setImageAddress assigns through it. No lock guards it: set it before
// reports are formed on other threads.
std::string& address() {
    static std::string a = "http://vodstat.nimbera.invalid/stat/s.gif";
    return a;
}

// A text the platform would print for a missing object.
std::string orNull(const std::string& s) { return s.empty() ? std::string("(null)") : s; }

// Status 2 gives "3g"; every other value, also the 0 used when there is no core or assist layer,
// gives "wifi".
std::string playnet() {
    std::shared_ptr<FZSupportCore> core = FZSupportCore::shareSupportCore();
    const int64_t status = core && core->assistLayer ? core->assistLayer->networkStatus() : 0;
    return status == 2 ? "3g" : "wifi";
}

// "?p=null&u=..&v=..&usertype=..&from=IosVod&d=null&f=<kind>"
std::string head(const char* kind) {
    auto user = qe_globalClassObject<FZUserData>();
    return address() + "?p=null&u=" + std::to_string(user->ullUserId) + "&v=" + std::to_string(user->usVipRank) +
           "&usertype=" + std::to_string(user->usVipRank) + "&from=IosVod&d=null&f=" + kind;
}

std::string tail() {
    auto play = qe_globalClassObject<FZPlayData>();
    return "&playnet=" + playnet() + "&phonemode=" + orNull(qe_globalClassObject<FZDeviceData>()->strModel) +
           "&final_server_host=" + orNull(play->strVodServerHost);
}

std::string gcid() { return orNull(qe_globalClassObject<FZPlayData>()->strGcid); }

}  // namespace

std::shared_ptr<FZVodReportInterface> FZVodReportInterface::defaultFZVodReportInterface() {
    return qe_globalClassObject<FZVodReportInterface>();
}

void FZVodReportInterface::setImageAddress(std::string a) { address() = std::move(a); }
std::string FZVodReportInterface::imageAddress() { return address(); }

std::string FZVodReportInterface::firstBufferAddress(uint32_t seconds) {
    return head("firstbuffer") + "&gcid=null&ygcid=" + gcid() + "&time=" + std::to_string(seconds) +
           "&playtype=null&flashversion=null" + tail();
}

std::string FZVodReportInterface::bufferAddress(float position, const std::string& playUrl, int buffType) {
    // Types 0, 1 and 2 become -3, -2 and -5; any other type is sent as 0.
    const int code = buffType == 0 ? -3 : buffType == 1 ? -2 : buffType == 2 ? -5 : 0;
    char t[64];
    // "%f" writes six decimals, so 1.5 becomes "1.500000"; even the largest float fits in the 64
    // bytes.
    std::snprintf(t, sizeof(t), "%f", static_cast<double>(position));
    return head("buffer") + "&gcid=" + gcid() + "&gdl=null&vod=" + qe_urlEncodedString(playUrl) + "&t=" + t +
           "&e=" + std::to_string(code) + tail();
}

std::string FZVodReportInterface::playSpeedAddress(uint64_t speed, const std::string& playUrl) {
    // The low 32 bits are printed as a signed number: 3000000000 goes out as -1294967296.
    return head("playspeed") + "&gcid=" + gcid() + "&s=" + std::to_string(static_cast<int32_t>(speed & 0xFFFFFFFFu)) +
           "&vod=" + qe_urlEncodedString(playUrl) + tail();
}

int FZVodReportInterface::requestFirstBufferReport(uint32_t seconds) { return send(firstBufferAddress(seconds)); }
int FZVodReportInterface::requestBufferReport(float position, const std::string& playUrl, int buffType) {
    return send(bufferAddress(position, playUrl, buffType));
}
int FZVodReportInterface::requestPlaySpeedReport(uint64_t speed, const std::string& playUrl) {
    return send(playSpeedAddress(speed, playUrl));
}

// Posts on the calling thread and bypasses queue_, so waitUntilSent does not cover it.
void FZVodReportInterface::reportPost(const std::string& url) {
    (void)FZOzr().ozr_feedback_post(url.data(), static_cast<uint32_t>(url.size()));
}

int FZVodReportInterface::send(std::string url) {
    // fire and forget: the queue posts with its own copy of the address
    queue_.async([u = std::move(url)] { (void)FZOzr().ozr_feedback_post(u.data(), static_cast<uint32_t>(u.size())); });
    return 0;
}
