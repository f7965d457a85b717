// A BitTorrent task's DHT search opens the DHT's UDP endpoint. When the
// engine stops, the DHT frees that endpoint without waiting for its
// receive, whose cancellation the stop's drain would deliver: the
// receive's operation record stays allocated. That is the DHT module's own
// matter; it is not reported for these tests.
extern "C" const char* __lsan_default_suppressions() { return "leak:dk.cpp\n"; }
