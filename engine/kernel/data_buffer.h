// Data buffer pool: the receive buffers of every task (P2SP, BitTorrent,
// eMule). Buffers are whole data units in size classes of min_block to
// max_block units; each class keeps a free list (a free buffer holds the
// next one's address in its first word) while the bytes taken from the
// allocator stay below the cache cap. No buffer is made once a new one
// would pass the hard cap; at two thirds of it a buffer is still given but
// the caller is asked to flush.
//
// One pool per engine, used on the engine thread only; no lock.
#pragma once

#include <cstdint>

// Settings (read by data_buffer_load_settings):
//   "data_buffer.min_block" (1), "data_buffer.max_block" (16): units per buffer;
//   "data_buffer.max_alloc_buffer_size" (33554432): hard cap, bytes;
//   "data_buffer.max_cache_buffer_size" (16777216): cache cap, bytes.
// The soft limit is never reported on a device whose model text holds "MI 2".
int32_t data_buffer_load_settings(void);
// The free-list table; 0 or 1025. Before it exists no buffer is given (6146).
int32_t data_buffer_pool_create(void);
// Frees every cached buffer and the table (buffers in use are not touched).
int32_t data_buffer_pool_destroy(void);

// len in: bytes wanted, out: the buffer's size (units x unit) whenever a
// buffer is given. *buf := null first. 0; 6164 given, flush advised; 6145
// length outside the classes; 6146 hard cap reached (or no pool); 1025 the
// allocator failed (len unchanged).
int32_t data_buffer_alloc(uint32_t* len, char** buf);
// Returns a buffer of len bytes; *buf := null. 6145 for a length outside the
// classes (nothing freed). Without a pool (before its creation or after its
// destruction, when buffers in use come back) the buffer goes straight back
// to the allocator.
int32_t data_buffer_free(uint32_t len, char** buf);
// The largest buffer class, in units (the "data_buffer.max_block" in force):
// a receiver never asks for more units in one buffer.
uint32_t data_buffer_max_units(void);
