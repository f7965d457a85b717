// libFuzzer harness: a VobSub pair in memory (the ".idx" index, the ".sub"
// program stream, the ".ifo" palette), the packets it hands out by time, and
// the sub-picture decoder that assembles and shows them.
//
// Input: a 4-byte little-endian index length, a 4-byte little-endian
// information-file length (0: none), the index, the information file, and
// the program stream (the rest).
#include <cstdint>
#include <cstring>

#include "qiv_sub/qiv_spudec.h"
#include "qiv_sub/qiv_vobsub.h"

namespace {

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void draw(void*, int32_t, int32_t, int32_t, int32_t, uint8_t*, uint8_t*, int32_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8 || size > 1 << 20) return 0;
    size_t idx_size = le32(data);
    size_t ifo_size = le32(data + 4);
    size_t at = 8;
    if (idx_size > size - at) idx_size = size - at;
    if (ifo_size > size - at - idx_size) ifo_size = size - at - idx_size;
    qiv_vobsub_input in{};
    in.idx = qiv_vobsub_part{data + at, idx_size, 1};
    at += idx_size;
    in.ifo = qiv_vobsub_part{data + at, ifo_size, ifo_size > 0 ? 1 : 0};
    at += ifo_size;
    in.sub = qiv_vobsub_part{data + at, size - at, 1};

    vobsub_id = -1;
    qiv_vobsub_configured_id = -2;
    spudec_tag* spu = nullptr;
    vobsub_tag* vob = qiv_vobsub_open_memory(&in, 1, &spu);
    if (vob != nullptr) {
        qiv_vobsub_set_from_lang(vob, "en");
        if (vob->spu_streams_size > 0) vobsub_id = 0;
        const float times[] = {0.0f, 1.0f, 5.0f, 60.0f, 3600.0f};
        for (float t : times) {
            qiv_vobsub_seek(vob, t);
            for (int guard = 0; guard < 32; ++guard) {
                uint8_t* packet = nullptr;
                int32_t ts = 0;
                const int32_t n = qiv_vobsub_get_packet(vob, t, &packet, &ts);
                if (n < 0) break;
                if (spu != nullptr && packet != nullptr && n > 0) {
                    qiv_spudec_assemble(spu, packet, static_cast<uint32_t>(n), ts);
                    qiv_spudec_heartbeat(spu, static_cast<uint32_t>(ts));
                    if (qiv_spudec_visible(spu)) qiv_spudec_draw_scaled(nullptr, spu, 720, 480, draw);
                }
            }
        }
        qiv_vobsub_close(vob);
    }
    qiv_spudec_free(spu);
    vobsub_id = -1;
    return 0;
}
