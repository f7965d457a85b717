// The engine stream of the stream layer: a play-while-downloading task of the
// download manager, pulled by a reader thread into a ring buffer ahead of the
// demultiplexer, with the seek handshake, the buffering figures and the stop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qiv_api.h"

// ------------------------------------------------------------ ring buffer --
// Holds capacity - 1 bytes at most. Write copies what fits, read what is
// there (each in at most two pieces). Not thread-safe: the engine stream
// guards its ring with the stream mutex.
struct qiv_ring {
    uint32_t write;
    uint32_t read;
    uint32_t capacity;
    uint8_t* data;
};

constexpr uint32_t QIV_ENGINE_RING_CAPACITY = 2621441;  // 2.5 MB and one byte

// 0, or -1 without memory. The first ring of the engine's capacity that is
// made while no other uses it takes the library's static area.
int32_t qiv_ring_create(qiv_ring* ring, uint32_t capacity);
void qiv_ring_destroy(qiv_ring* ring);
uint32_t qiv_ring_count(const qiv_ring* ring);
uint32_t qiv_ring_room(const qiv_ring* ring);
uint32_t qiv_ring_write(qiv_ring* ring, const uint8_t* data, uint32_t length);  // bytes taken
uint32_t qiv_ring_read(qiv_ring* ring, uint8_t* out, uint32_t length);          // bytes given
void qiv_ring_clear(qiv_ring* ring);

// ---------------------------------------------------------- engine stream --
struct qiv_engine_stream;

// The open request of qiv_open_request (tagLoadParam): its size and the
// offsets of the fields the stream layer reads.
constexpr size_t QIV_REQ_SIZE = QIV_LOAD_PARAM_SIZE;
constexpr size_t QIV_REQ_URL = QIV_LOAD_OFF_URL;  // 1024 bytes
constexpr size_t QIV_REQ_TASK_ID = QIV_LOAD_OFF_TASK_ID;
constexpr size_t QIV_REQ_COOKIE = QIV_LOAD_OFF_COOKIE;  // 1024 bytes
constexpr size_t QIV_REQ_USE_COOKIE = QIV_LOAD_OFF_USE_COOKIE;

// Bytes per engine read: the default, and the size the player core sets
// while a seek is under way.
constexpr int32_t QIV_FETCH_DEFAULT = 131072;
constexpr int32_t QIV_FETCH_SEEK = 16384;

// Opens an engine stream for a URL, or for an open request (QIV_REQ_SIZE
// bytes, copied; its task id, else its URL). NULL when the network is not
// marked ready, without memory, or when no task can be found, started or
// created.
qiv_engine_stream* qiv_engine_stream_open(const char* url);
qiv_engine_stream* qiv_engine_stream_open_request(const char* url, const uint8_t* request);
void qiv_engine_stream_close(qiv_engine_stream* es);

// Consumer read: the count, 0 (nothing; end of the file), -1 (stopped),
// -2 (reads are held while a seek is under way) or -3 (fewer bytes than asked
// and more to come: *count bytes were given).
int32_t qiv_engine_stream_read(qiv_engine_stream* es, uint8_t* buffer, int32_t size, int32_t* count);
// Waits (bounded, see the source) until the ring has data, the stream stops,
// reads are held or `timeout_us` passed.
void qiv_engine_stream_wait_data(qiv_engine_stream* es, int64_t timeout_us);
int64_t qiv_engine_stream_seek(qiv_engine_stream* es, int64_t position);
int64_t qiv_engine_stream_size(qiv_engine_stream* es);  // 1 until the engine reports it

int64_t qiv_engine_stream_data_end(qiv_engine_stream* es);
int64_t qiv_engine_stream_read_pos(qiv_engine_stream* es);
int32_t qiv_engine_stream_bit_rate(qiv_engine_stream* es);
int32_t qiv_engine_stream_rate(qiv_engine_stream* es);
int32_t qiv_engine_stream_buffer_percent(qiv_engine_stream* es);
int32_t qiv_engine_stream_is_complete(qiv_engine_stream* es);
uint32_t qiv_engine_stream_task_id(qiv_engine_stream* es);
int32_t qiv_engine_stream_no_disk(qiv_engine_stream* es);
int32_t qiv_engine_stream_stopped(qiv_engine_stream* es);
void qiv_engine_stream_stop(qiv_engine_stream* es);
void qiv_engine_stream_hold_reads(qiv_engine_stream* es);
void qiv_engine_stream_seek_done(qiv_engine_stream* es);
void qiv_engine_stream_buffering_start(qiv_engine_stream* es);
void qiv_engine_stream_wait_seconds(qiv_engine_stream* es, int32_t seconds);
void qiv_engine_stream_set_fetch_size(qiv_engine_stream* es, int32_t bytes);
void qiv_engine_stream_set_report_info(qiv_engine_stream* es, const void* block, int32_t length);

// The stream-failure hook of the player core, called with the media stream
// that owns the engine stream (set by the stream layer).
typedef void (*qiv_engine_failure_fn)(void* owner);
void qiv_engine_stream_set_owner(qiv_engine_stream* es, void* owner, qiv_engine_failure_fn on_failure);

// The network-ready mark of the engine play support.
void qiv_engine_set_network_ready(int32_t ready);
int32_t qiv_engine_network_ready();
