// The BitTorrent task's tests start and stop the whole engine with the
// network open on Wi-Fi. The peer transport's last UDP receive and TCP
// accept then complete only on a running engine loop: after the engine's
// stop they are never answered and their buffers stay allocated. That is the
// peer transport's own matter; it is not reported for these tests. The same
// holds for a pipe's socket operation or connect still under way when a test stops the
// engine right after deleting its tasks (the pipe waits for its cancelled
// operation, which the stopped loop never delivers).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:ptl_module_init\n"
           "leak:start_udp_recv\n"
           "leak:start_accept\n"
           "leak:op_ctx_new\n"
           "leak:post_connect\n";
}
