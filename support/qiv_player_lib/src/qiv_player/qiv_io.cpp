// The player's stream layer. Its reading is not built yet (see the header):
// no stream is ever registered, so every query answers for "no stream".
#include "qiv_player/qiv_io.h"

#include <atomic>

namespace {
std::atomic<qiv_io_error_hook> g_on_error{nullptr};
std::atomic<qiv_io_closing_query> g_is_closing{nullptr};
}  // namespace

qiv_stream* qiv_io_open(const char*) { return nullptr; }
void qiv_io_close(qiv_stream*) {}
int32_t qiv_io_read(uint8_t*, int32_t, qiv_stream*) { return -1; }
int64_t qiv_io_seek(uint32_t, uint32_t, qiv_stream*) { return 0; }
int64_t qiv_io_size(qiv_stream*) { return 0; }

qiv_stream* qiv_io_find(const char*) { return nullptr; }
int32_t qiv_io_in_error(qiv_stream*) { return 0; }
int64_t qiv_io_get_data_end(qiv_stream*) { return 0; }
int64_t qiv_io_get_read_pos(qiv_stream*) { return 0; }
int32_t qiv_io_get_bit_rate(qiv_stream*) { return 0; }
int32_t qiv_io_get_rate(qiv_stream*) { return 0; }
int32_t qiv_io_get_buffer_percent(qiv_stream*) { return 100; }
int32_t qiv_io_is_complete(qiv_stream*) { return 1; }
uint32_t qiv_io_get_task_id(qiv_stream*) { return 0; }
void qiv_io_stop(qiv_stream*) {}
void qiv_io_hold_reads(qiv_stream*) {}
void qiv_io_seek_done(qiv_stream*) {}
void qiv_io_buffering_start(qiv_stream*) {}
void qiv_io_wait_seconds(qiv_stream*, int32_t) {}
void qiv_io_set_fetch_size(qiv_stream*, int32_t) {}
void qiv_io_set_buffering_hooks(qiv_stream*, qiv_io_enter_hook, void*, qiv_io_leave_hook, void*) {}
void qiv_io_set_report_info(qiv_stream*, const void*, int32_t) {}

void qiv_io_register_hooks(qiv_io_error_hook on_error, qiv_io_closing_query is_closing) {
    g_on_error.store(on_error, std::memory_order_release);
    g_is_closing.store(is_closing, std::memory_order_release);
}

int32_t qiv_engine_play_start(const char*) { return 1; }
void qiv_engine_play_stop() { qiv_io_register_hooks(nullptr, nullptr); }
