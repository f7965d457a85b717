// libFuzzer harness: FTP control replies as the pipe reads them. The input
// fills the reply buffer (at most its usable size); every line found for
// each last command is checked to lie inside the buffer, and its text goes
// to the 150 size and 227 address readers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/kernel/ftp_pipe.h"

namespace {

void check_line(const char* buf, uint32_t len, const FTP_REPLY_LINE& line) {
    if (line.code > 999) std::abort();
    if (line.end > len || line.end < 5) std::abort();
    if (line.text < buf || line.text + line.text_len > buf + line.end) std::abort();
    for (uint32_t i = 0; i + 1 < line.text_len; ++i)
        if (line.text[i] == '\r' && line.text[i + 1] == '\n') std::abort();  // one line only
    uint64_t size = 0;
    ftp_reply_size_in_parens(line.text, line.text_len, &size);
    char host[128];
    uint16_t port = 0;
    const int32_t ret = ftp_reply_parse_pasv(line.text, line.text_len, host, sizeof(host), &port);
    if (ret == 0 && (std::strlen(host) > 127 || port == 0)) std::abort();
    if (ret != 0 && ret != FTP_ERR_PASV_FORMAT && ret != FTP_ERR_PASV_LONG) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t n = size < FTP_REPLY_BUF_SIZE ? size : FTP_REPLY_BUF_SIZE;
    for (uint32_t cmd = 0; cmd <= FTP_CMD_QUIT + 1; ++cmd) {
        std::vector<char> buf(data, data + n);
        buf.push_back('\0');
        uint32_t len = static_cast<uint32_t>(n);
        // Lines are taken one after another, as replies to consecutive commands.
        for (int rounds = 0; rounds < 64; ++rounds) {
            FTP_REPLY_LINE line{};
            if (ftp_reply_find(buf.data(), &len, cmd, &line) != 0) break;
            if (len > n || buf[len] != '\0') std::abort();
            check_line(buf.data(), len, line);
            std::memmove(buf.data(), buf.data() + line.end, len - line.end + 1);
            len -= line.end;
        }
    }
    uint64_t size_out = 0;
    ftp_reply_size_in_parens(reinterpret_cast<const char*>(data), static_cast<uint32_t>(n), &size_out);
    char host[128];
    uint16_t port = 0;
    ftp_reply_parse_pasv(reinterpret_cast<const char*>(data), static_cast<uint32_t>(n), host, sizeof(host), &port);
    return 0;
}
