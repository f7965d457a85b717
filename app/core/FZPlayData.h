// FZPlayData: the one video being opened or played, filled by whichever logic
// opens a video and read and updated by the player; FZPlayDataSubTitle, one
// subtitle offered for it (archived per video under "cacheForSubTitles" by
// the player logic). Main thread; no locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/keyed_archive.h"
#include "platform/ns_object.h"
#include "platform/value.h"

// User default of the player logic: from a video's global content id to an
// archive of its marSubTitles.
inline constexpr const char* FZPlayDataSubTitlesCacheKey = "cacheForSubTitles";

class FZPlayDataSubTitle : public NSObject, public NSCoding {
  public:
    static constexpr const char* kCodingClassName = "FZPlayDataSubTitle";
    static std::vector<NSCodingClass> codingClasses();

    // The name shown in the subtitle list.
    std::string strSubTitleName;
    // The subtitle's id in the service's subtitle list.
    std::string strScid;
    // Where the subtitle file is downloaded from.
    std::string strUrl;
    // 0 not loaded, 1 being downloaded, 2 loaded and in use.
    int uSubTitleState = 0;
    // The downloaded file.
    std::string strPath;

    // Keys "strSubTitleName" (the one key without a leading underscore),
    // "_strScid", "_strUrl", "_strPath" (objects), "_uSubTitleState" (integer).
    std::string codingClassName() const override { return kCodingClassName; }
    void encodeWithCoder(NSCoder& coder) const override;
    bool initWithCoder(const NSCoder& coder) override;
};

class FZPlayData : public NSObject {
  public:
    // The source link, as the list entry that opened the video holds it.
    std::string strOrignUrl;
    // A local or cached file to play.
    std::string strLocalUrl;
    // Play addresses of the high and standard definitions, and their cookie.
    std::string strHighUrl;
    std::string strNormalUrl;
    std::string strCookie;
    // The cloud-play record's URL hash.
    uint64_t ullUrlHash = 0;
    // The service's transcoding wait.
    int iTransWaitTime = 0;
    // Where playback starts (the remembered position) and where it ended, in
    // seconds.
    int iVideoStartTime = 0;
    int iVideoEndTime = 0;
    std::string strVideoName;
    std::string strBtTaskName;
    // 1 a local file; 0 a stream offered in definitions.
    int movieType = 0;
    // Duration and current position in seconds.
    float fVideoTotalTime = 0;
    float fVideoCurrentTime = 0;
    // A sub-file of a BitTorrent task, at this index, of the task with this
    // info hash and source link.
    bool bIsBt = false;
    uint32_t uBtIndex = 0;
    std::string strInfoHash;
    std::string strBtOriginUrl;
    bool bTransWaitOver24Hours = false;
    // Global content id and content id (hexadecimal text), and the size.
    std::string strGcid;
    std::string strCid;
    uint64_t ullFileSize = 0;
    // The subtitles offered for the video.
    std::vector<std::shared_ptr<FZPlayDataSubTitle>> marSubTitles;
    // The address being played now.
    std::string strCurrentUrl;
    // Not used.
    ValueArray marLocalSubTitles;
    // Index in marSubTitles of the subtitle chosen last.
    uint32_t uSelectedSubtileIndex = 0;
    // 0 a cloud stream, 1 a local or file-box file.
    int iPlayType = 0;
    // Addresses of the large screenshots shown while the progress bar is dragged.
    std::vector<std::string> marBigScreenSnptUrl;
    // The streaming server's host, and the engine's streaming task id.
    std::string strVodServerHost;
    uint32_t uVodTaskId = 0;

    // Before a new video: every text empty, every number 0 or NO, the two
    // lists emptied in place; strCookie, strInfoHash, marLocalSubTitles and
    // uVodTaskId stay as they are.
    void resetProperties();
};
