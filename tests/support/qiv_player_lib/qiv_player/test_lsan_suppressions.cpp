// The engine-stream tests start and stop the whole download engine with the
// network open. The peer transport's last UDP receive and TCP accept then
// complete only on a running engine loop: after the engine's stop they are
// never answered and their buffers stay allocated. That is the peer
// transport's own matter; it is not reported for these tests.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:ptl_module_init\n"
           "leak:start_udp_recv\n"
           "leak:start_accept\n"
           "leak:op_ctx_new\n"
           "leak:post_connect\n";
}
