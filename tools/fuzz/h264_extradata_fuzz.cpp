// libFuzzer harness: the platform H.264 backend's reading of a media's H.264
// extradata. The input is the video codec's extradata: the avcC record is
// taken from it (or built from Annex B parameter sets) and the reference
// frame count read from its sequence parameter set.
#include <cstdint>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "qiv_decoder/ios_h264_dec.h"
#include "qiv_decoder/qiv_sw_dec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return 0;
    AVCodecContext* vc = avcodec_alloc_context3(nullptr);
    if (vc == nullptr) return 0;
    vc->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (vc->extradata == nullptr) {
        avcodec_free_context(&vc);
        return 0;
    }
    if (size > 0) std::memcpy(vc->extradata, data, size);
    vc->extradata_size = static_cast<int>(size);
    qiv_sw_dec_ctx sw{};
    sw.video_codec_ctx = vc;
    auto* d = new (std::nothrow) qiv_hw_decoder{};
    if (d != nullptr) {
        d->sw = &sw;
        qiv_hw_check_extradata(d);
        qiv_hw_avcc_reference_frames(d->avcc, d->avcc_length);
        qiv_hw_avcc_reference_frames(data, static_cast<int32_t>(size));
        std::free(d->avcc);
        delete d;
    }
    avcodec_free_context(&vc);
    return 0;
}
