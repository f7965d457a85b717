// The device's peer id made from its first usable hardware (link-level)
// address: the six bytes as upper-case hexadecimal followed by "003V", or
// "XXXXXXXXXXXX003V" when the device has no usable address or hides its
// addresses (device facts). Loopback interfaces, addresses whose first three
// bytes are zero and the virtual-machine host adapter 00:50:56:C0:00:01 are
// skipped. The address and the id are found once per process. The socket
// helpers report through the log module (module "qe_peerid"), never on
// standard output. Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The status of a second descriptor-0 answer when opening a socket.
inline constexpr int QE_PEERID_ERR_FD_ZERO = 1734;

// Opens a non-blocking socket into *fd: 0 on success, QE_PEERID_ERR_FD_ZERO
// when the system answers descriptor 0 twice, else the system's error number
// (*fd is then -1).
int qe_peerid_open_socket(int family, int type, int protocol, int* fd);
// Closes the descriptor, again while interrupted; the close's result.
int qe_peerid_close_socket(int fd);
// Writes two upper-case hexadecimal characters for each byte while the output
// position stays below outSize; no terminator. Answers 0.
int qe_peerid_hex_text(const uint8_t* bytes, size_t length, char* out, size_t outSize);
// The six bytes of the first usable hardware address; nothing when there is
// none (and the next call searches again).
std::optional<std::array<uint8_t, 6>> qe_peerid_hardware_address();
// The 16-character peer id; the same for the whole process once made.
std::string qe_peerid_make();
