// The engine runtime's allocator as the application side uses it: the same
// functions as the engine's own (the application links the engine), with
// their answers.
//   pw_malloc(size, &p): 0 and memory that is not zeroed; size 0 gives a null
//     pointer and 0; PW_ERR_OUT_OF_MEMORY (p null) when out of memory.
//   pw_free(p): 0; accepts null.
//   pw_memset(p, c, n): fills n bytes; 0.
// Callable from any thread (one mutex inside the engine).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t PW_ERR_OUT_OF_MEMORY = 1025;

int32_t pw_malloc(size_t size, void** out);
int32_t pw_free(void* ptr);
int32_t pw_memset(void* p, int c, uint32_t n);
