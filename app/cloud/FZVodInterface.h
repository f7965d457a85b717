// FZVodInterface: the client of the cloud-play service, which keeps the
// member's history of streamed videos (the cloud-play records), their play
// positions, transcoding states, subtitle lists and screenshots. Each request
// is built from the signed-in member (FZUserData) and the caller's
// arguments, sent through QEHttpManager with a token that selects its reply
// parser, and answered by one response method of the cloud-play module
// (FZLogicVod) with nil or an error object, after the parser has stored
// what the reply carries in FZPlayData, FZVodData and their records.
//
//   token  path                       module response method
//   1      /req_add_record            responseAddVodFile
//   2      /req_last_play_pos         responseQueryPlayPos
//   3      /req_report_play_pos       responseRecordePlayPos
//   4      /req_try_vod               responseTransWait
//   5      /req_history_play_list     responsePlayList
//   6      /req_subBT                 responseOpenBt
//   7      /req_del_list              responseDeleteTask
//   9      /subtitle/list             responseGetSubTitle
//   10     /req_screensnpt_url        responseGetScreenSnpt
//   0      /req_get_method_vod        (reply dropped)
//
// Requests the client refuses to build send nothing: their response method
// gets an FZInterfaceErrorDomain -1 error in a later pass of the main loop,
// and the request method answers -1. Refused are a session id or jump key
// holding a control character (it would split the Cookie header or the
// address), an info hash that is not 40 hexadecimal characters and a URL
// hash that is not decimal digits.
//
// A reply body above FZVodMaxReplyBytes, or one that is not JSON, reaches the
// module as a reading error (NSCocoaErrorDomain 3840), whatever its HTTP
// status. Transport failures reach it as the HTTP manager's error, unchanged.
//
// The client keeps no state between requests: what a parser needs travels
// as the request's user data. Main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ns_error.h"
#include "platform/ns_object.h"
#include "platform/value.h"
#include "qe_framework/QEHttpConnDelegate.h"
#include "qe_framework/QEHttpRequest.h"
#include "qe_framework/QEHttpResponse.h"

class FZLogicVod;
class FZVodCellData;

enum FZVodInterfaceToken : int {
    FZVodTokenAddRecord = 1,
    FZVodTokenLastPlayPos = 2,
    FZVodTokenReportPlayPos = 3,
    FZVodTokenTransWait = 4,
    FZVodTokenPlayList = 5,
    FZVodTokenOpenBt = 6,
    FZVodTokenDeleteTask = 7,
    FZVodTokenSubTitle = 9,
    FZVodTokenScreenSnpt = 10,
};

// Time-outs of the requests, in seconds.
inline constexpr double FZVodShortTimeout = 5.0;
inline constexpr double FZVodLongTimeout = 10.0;

// The largest reply body read (4 MiB).
inline constexpr size_t FZVodMaxReplyBytes = 4u << 20;

// The error of a body that cannot be read as JSON (or is too large).
inline constexpr const char* FZVodReadingErrorDomain = "NSCocoaErrorDomain";
inline constexpr int32_t FZVodReadingErrorCode = 3840;
// The code of a request refused before sending (FZInterfaceErrorDomain).
inline constexpr int32_t FZVodRefusedCode = -1;

// The name of a record that arrives without one, and the demo record left
// out of the list.
inline constexpr const char* FZVodUnknownFileName = "未知文件名";
inline constexpr const char* FZVodDemoFileName = "播放特权视频演示.mp4";

class FZVodInterface : public NSObject, public QEHttpConnDelegate {
  public:
    static std::shared_ptr<FZVodInterface> defaultFZVodInterface();

    // ---- settings ----
    // The service endpoint, under which every path lies.
    static void setServiceAddress(std::string address);
    static std::string serviceAddress();
    // The web-site address sent as "Referer" by the two try-vod requests.
    static void setRefererAddress(std::string address);
    static std::string refererAddress();
    // The link prefix (scheme, host and port) of the service's public
    // download network.
    static void setVizzelUrlPrefix(std::string prefix);
    static std::string vizzelUrlPrefix();

    // The module that receives the outcomes (by default the logic centre's).
    void setVodLogic(std::shared_ptr<FZLogicVod> logic) { vod_ = std::move(logic); }

    // ---- requests (each returns at once) ----
    // -1 without a link or a name (or a refused session id), 1 when the body
    // cannot be made into JSON, else 0.
    int requestAddVodTask(const std::optional<std::string>& url, const std::optional<std::string>& videoName);
    int requestLastPlayPos(uint64_t urlHash, int32_t isBt, int32_t btIndex);
    int requestRecoredPlayPos(uint64_t urlHash, int64_t playPos, int32_t isBt, int32_t btIndex);
    // userId: a number object. userData travels with the request; the reply
    // is parsed and answered only when the module accepts it
    // (acceptsTransWaitReply).
    int requestTransWaitWithUrl(const std::string& url, const Value& userId, const std::string& sessionId, bool isVip,
                                const std::string& videoName, const Value& userData = Value());
    int requestTryVodNoResponse(const std::string& url, const Value& userId, const std::string& sessionId, bool isVip,
                                const std::string& videoName);
    int requestGetPlayList(int32_t offset, int32_t num);
    int requestOpenBt(const std::string& infoHash, int32_t offset, int32_t num, uint32_t fatherIndex);
    // hash: the info hash (isBt) or the URL hash in decimal.
    int requestDeleteTask(bool isBt, const std::string& hash);
    int requestGetSubTitleByGcid(const std::optional<std::string>& gcid, const std::optional<std::string>& cid);
    // url: the link as the record holds it; the client percent-encodes it.
    int requestGetScreenSnptByUrl(const std::string& url);

    // ---- callbacks of the HTTP manager ----
    bool httpResponseDidReceive(const std::shared_ptr<QEHttpResponse>& response,
                                const std::vector<uint8_t>& data) override;
    bool httpRequestDidFail(const std::shared_ptr<QEHttpRequest>& request,
                            const std::shared_ptr<NSError>& error) override;

    // ---- reply parsers ----
    void responseAddVodFile(const std::shared_ptr<QEHttpResponse>& response, const std::vector<uint8_t>& data);
    void responseQueryPlayPos(const std::shared_ptr<QEHttpResponse>& response, const std::vector<uint8_t>& data);
    void responseRecordePlayPos(const std::shared_ptr<QEHttpResponse>& response, const std::vector<uint8_t>& data);
    void responseTransWait(const std::shared_ptr<QEHttpResponse>& response, const std::vector<uint8_t>& data);
    void responsePlayList(const std::shared_ptr<QEHttpResponse>& response, const std::vector<uint8_t>& data);
    void responseOpenBt(const std::shared_ptr<QEHttpResponse>& response, const std::vector<uint8_t>& data);
    void responseDeleteTask(const std::shared_ptr<QEHttpResponse>& response, const std::vector<uint8_t>& data);
    void responseGetSubTitle(const std::shared_ptr<QEHttpResponse>& response, const std::vector<uint8_t>& data);
    void responseGetScreenSnpt(const std::shared_ptr<QEHttpResponse>& response, const std::vector<uint8_t>& data);

    // The gcid text, the cid text and the size (a number) read from a link of
    // the public download network: path components 3, 4 and 5 (empty
    // components dropped). Empty unless there are at least six components,
    // both ids are 40 hexadecimal characters and the size is 1 to 16
    // hexadecimal digits.
    static ValueArray analysisVizzelUrl(const std::string& url);
    // Whether the record is the demo video left out of the list.
    static bool filterForVodCellData(const FZVodCellData& record);

  private:
    std::shared_ptr<FZLogicVod> vodLogic() const;
    void send(const std::shared_ptr<QEHttpRequest>& request);
    // Answers the token's response method with the refusal error in a later
    // pass; -1.
    int refuse(int token, const Value& userData = Value());
    void deliver(int token, const std::shared_ptr<NSError>& error, const Value& userData);
    std::optional<std::string> sessionCookie() const;

    std::shared_ptr<FZLogicVod> vod_;
};
