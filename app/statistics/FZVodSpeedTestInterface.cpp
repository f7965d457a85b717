/*
 * Sends the speed test's four GET requests and turns two of the replies into calls on the
 * delegate. The requests go through one helper, which drops failures before a handler sees them.
 * The two queries parse the body with static functions that answer nullopt for an unexpected
 * shape, and then nothing is told to the delegate. A caller waiting for an answer must therefore
 * allow for none coming.
 */
#include "statistics/FZVodSpeedTestInterface.h"

#include <nlohmann/json.hpp>

#include "core/FZUserData.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QEHttpManager.h"
#include "statistics/FZLogicVodSpeedTest.h"

namespace {

std::string& server() {
    static std::string s = "http://vod.nimbera.invalid/";
    return s;
}

std::string userId() { return std::to_string(qe_globalClassObject<FZUserData>()->ullUserId); }

// A null done makes the request fire and forget: registration and the report use it that way.
void get(const std::string& url, std::function<void(const std::string& body)> done) {
    auto request = std::make_shared<QEHttpRequest>(url);
    QEHttpManager::sharedManager()->sendHttpRequest(
        request, [done](const std::shared_ptr<QEHttpResponse>& response, const std::vector<uint8_t>* data,
                        const std::shared_ptr<NSError>& error) {
            if (error || data == nullptr || !done) return;
            // The status is checked just when there is a response object; without one, the error
            // and data checks above decide.
            if (response && (response->statusCode < 200 || response->statusCode >= 300)) return;
            done(std::string(data->begin(), data->end()));
        });
}

}  // namespace

std::shared_ptr<FZVodSpeedTestInterface> FZVodSpeedTestInterface::defaultFZVodSpeedTestInterface() {
    return qe_globalClassObject<FZVodSpeedTestInterface>();
}

void FZVodSpeedTestInterface::setServerAddress(std::string address) { server() = std::move(address); }
std::string FZVodSpeedTestInterface::serverAddress() { return server(); }

std::optional<int64_t> FZVodSpeedTestInterface::parseCdnInfo(const std::string& body) {
    // The last argument turns exceptions off, so malformed text gives a discarded value instead of
    // a throw.
    const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    const auto resp = j.find("resp");
    if (resp == j.end() || !resp->is_object()) return std::nullopt;
    const auto ret = resp->find("ret");
    // The type must be an integer: {"resp":{"ret":1}} gives 1, while "1" as a string or 1.0 gives
    // nullopt.
    if (ret == resp->end() || !ret->is_number_integer()) return std::nullopt;
    return ret->get<int64_t>();
}

std::optional<FZCdnTable> FZVodSpeedTestInterface::parseTestHosts(const std::string& body) {
    const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    const auto resp = j.find("resp");
    if (resp == j.end() || !resp->is_object()) return std::nullopt;
    const auto ret = resp->find("ret");
    // Here "ret" may be absent, but if present it must be the integer 0.
    if (ret != resp->end() && !(ret->is_number_integer() && ret->get<int64_t>() == 0)) return std::nullopt;
    const auto hosts = resp->find("test_hosts");
    if (hosts == resp->end() || !hosts->is_array()) return std::nullopt;
    FZCdnTable table;
    for (const nlohmann::json& pair : *hosts) {
        // One malformed pair rejects the whole reply, so a partly filled table is never returned.
        // An empty array is accepted and gives an empty table.
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return std::nullopt;
        // When a first element is repeated, the later pair replaces the earlier.
        table[pair[0].get<std::string>()] = pair[1].get<std::string>();
    }
    return table;
}

void FZVodSpeedTestInterface::requestRegist() { get(server() + "cdn/req_regist?userid=" + userId(), nullptr); }

void FZVodSpeedTestInterface::requestQueryCdnInfo() {
    // The delegate is captured weakly when the request is made: a pending request does not keep
    // the logic alive, and setting another delegate later does not redirect its reply.
    std::weak_ptr<FZLogicVodSpeedTest> target = delegate;
    get(server() + "cdn/req_query_cdn_info?userid=" + userId(), [target](const std::string& body) {
        const std::optional<int64_t> ret = parseCdnInfo(body);
        if (auto logic = target.lock(); logic && ret) logic->responseQueryCdnInfo(*ret);
    });
}

void FZVodSpeedTestInterface::requestQueryCdnTestHosts() {
    std::weak_ptr<FZLogicVodSpeedTest> target = delegate;
    get(server() + "cdn/req_cdn_test_hosts", [target](const std::string& body) {
        std::optional<FZCdnTable> table = parseTestHosts(body);
        if (auto logic = target.lock(); logic && table) logic->responseQueryCdnHosts(*table);
    });
}

void FZVodSpeedTestInterface::requestReportCdnInfo(const std::map<std::string, int64_t>& hostSpeeds) {
    std::string scns, speeds;
    // Both lists are filled in the map's key order, so positions match: {a:12, b:30} gives
    // scns=a_b_ and speeds=12_30_, each with a trailing underscore.
    for (const auto& [host, ms] : hostSpeeds) {
        scns += host + "_";
        speeds += std::to_string(ms) + "_";
    }
    get(server() + "cdn/req_report_cdn_info?userid=" + userId() + "&scns=" + scns + "&speeds=" + speeds, nullptr);
}
