// FZModularThumbnail: the thumbnail bridge. Asks the cloud-play service for
// the screenshot address of a video by its GCID and caches the answers in the
// user default "vodScreenshotCache"; makes thumbnails of downloaded pictures
// and keeps their index (thumbnailData's dicThumbnailName, saved as
// "thumbnailDictionary"); removes a task's thumbnail; asks the engine for a
// file's GCID by its CID and size. Reached as the bridge manager's
// thumbnailModular. Main thread; the GCID lookup's block runs on the main
// thread too.
//
// Notifications, object the bridge:
//   "rspVodGetScreenShot:"  nil, when the screenshot queue has run empty
//   "getThumbnailSuccess:"  the task's index in localData's marTaskList
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ns_error.h"
#include "platform/ns_object.h"
#include "platform/value.h"
#include "qe_framework/QEHttpResponse.h"

inline constexpr const char* kFZNotificationRspVodGetScreenShot = "rspVodGetScreenShot:";
inline constexpr const char* kFZNotificationGetThumbnailSuccess = "getThumbnailSuccess:";

class FZModularThumbnail : public NSObject {
  public:
    // The GCID lookup's answer: the engine's status (0 = found) and the GCID
    // as 40 upper-case hexadecimal characters (empty on failure).
    using GcidBlock = std::function<void(int status, const std::string& gcid)>;

    FZModularThumbnail();
    ~FZModularThumbnail() override;

    // Queues a screenshot-address request for a GCID (nothing without a
    // network or for a GCID whose reply was an error before).
    void reqGetThumbnailWithGicd(const std::string& gcid);
    // Asks the engine for the GCID of a file by its CID (40 hexadecimal
    // characters) and size; nothing happens for an empty CID or a size of 0.
    // The block runs later on the main thread, once, with the engine's answer
    // (a status other than 0 and an empty GCID when the hub did not know the
    // file or the query failed); never when the engine refused the query or
    // the bridge is gone by then. The query carries a handle of the lookup,
    // not a pointer.
    void reqGetGcidByCid(const std::string& cid, uint64_t fileSize, GcidBlock block);
    // Lookups the engine has not answered yet (all bridges).
    static size_t pendingGcidLookupCount();
    // [picture path, task id, thumbnail name]: nil when the thumbnail is being
    // made or was reused, else the refusal.
    std::shared_ptr<NSError> reqCreateThumbnail(const Value& args);
    // [task id]: drops the task's thumbnail (and its file with the last
    // reference). nil; an error for an empty array.
    std::shared_ptr<NSError> reqRemoveThumbnail(const Value& args);
    // Records a written thumbnail under a task id text.
    void saveThumnailPath(const std::string& path, const std::string& key);
    // Index of the first entry of marTaskList with that task id, or -1.
    int64_t indexInLocalListByTaskId(uint32_t taskId);

    // The screenshot queue's callbacks (main thread): a request of a GCID
    // answered, a request failed in transport, no request left.
    void requestFinished(const std::string& gcid, const std::shared_ptr<QEHttpResponse>& response,
                         const std::vector<uint8_t>& data);
    void requestFailed(const std::string& gcid, const std::shared_ptr<NSError>& error);
    void queueFinished();
    // Parses a screenshot reply body; nil or the error.
    std::shared_ptr<NSError> analysisReciveData(const std::vector<uint8_t>& data);

    // GCIDs whose screenshot reply was an error, each mapped to itself.
    const ValueDictionary& dicFailedItems() const;
    // Requests queued or running on the screenshot queue.
    size_t queuedRequestCount() const;

    // The cloud-play service's address ("http://host[:port]"), a setting;
    // screenshot requests go to its "/req_screenshot".
    static void setServerAddress(std::string address);
    static std::string serverAddress();

    const SelectorTable& selectorTable() const override;

    struct Impl;

  private:
    // Starts queued requests while fewer than two run.
    void startQueued();

    std::unique_ptr<Impl> impl_;
};
