// Word to whoever waits for a data buffer: called on the engine thread each
// time a buffer went back to the pool, so that a receiver that found the pool
// empty can try again at once instead of at its next retry tick.
#pragma once

using DATA_BUFFER_RELEASE_FN = void (*)(void);

// One listener; null removes it.
void data_buffer_set_release_listener(DATA_BUFFER_RELEASE_FN fn);
