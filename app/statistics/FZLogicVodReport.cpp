/*
 * Hands playback quality figures to the shared report interface. The play data is read at the
 * moment of each call, so the stream type then in force decides about a buffer report.
 */
#include "statistics/FZLogicVodReport.h"

#include "core/FZPlayData.h"
#include "qe_framework/NSObject_QE.h"
#include "statistics/FZVodReportInterface.h"

namespace {
bool cloudStream() { return qe_globalClassObject<FZPlayData>()->iPlayType == 0; }
}  // namespace

void FZLogicVodReport::reqFirstBufferReport(uint32_t seconds) {
    if (cloudStream()) FZVodReportInterface::defaultFZVodReportInterface()->requestFirstBufferReport(seconds);
}

void FZLogicVodReport::reqBufferReport(float position, const std::string& playUrl, int buffType) {
    if (cloudStream())
        FZVodReportInterface::defaultFZVodReportInterface()->requestBufferReport(position, playUrl, buffType);
}

void FZLogicVodReport::reqPlaySpeedReport(float speed) {
    // Zero, negative and NaN speeds give 0 without reaching the cast; 153.7 gives 153.
    const uint64_t whole = speed > 0 ? static_cast<uint64_t>(speed) : 0;
    FZVodReportInterface::defaultFZVodReportInterface()->requestPlaySpeedReport(
        whole, qe_globalClassObject<FZPlayData>()->strCurrentUrl);
}
