/*
 * Wraps the system's socket calls so that callers get 0, PW_WOULD_BLOCK or an error number instead
 * of reading errno. Unless an override makes the socket, new ones from pw_socket, pw_accept and
 * pw_socket_set_family pass through set_nonblocking and then call_hook. Connecting, accepting and
 * transferring repeat when a signal interrupts them; closing does not. Transfers set their count
 * to 0 before the system call, so it is valid when that call fails.
 */
#include "engine/runtime/pw_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/runtime/errcode.h"
#include "engine/runtime/pw_file.h"

namespace {

int32_t set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return 0;
}

int32_t call_hook(int32_t sock, int32_t type) {
    // Looked up for each socket rather than kept. A non-zero answer refuses the socket.
    auto hook = reinterpret_cast<PW_SOCKET_HOOK_FUNC>(pw_get_override(PW_SLOT_SOCKET_HOOK));
    return hook != nullptr ? hook(sock, type) : 0;
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

int32_t pw_socket(int32_t family, int32_t type, int32_t protocol, int32_t* sock) {
    if (sock == nullptr) return ERR_INVALID_ARGUMENT;
    // An override replaces the whole call: neither set_nonblocking nor call_hook runs here for its
    // sockets.
    if (auto f = reinterpret_cast<PW_SOCKET_FUNC>(pw_get_override(PW_SLOT_SOCKET))) {
        return f(family, type, protocol, sock);
    }
    *sock = -1;
    int fd = ::socket(family, type, protocol);
    if (fd < 0) return errno;
    // Zero is not handed out. The second socket is opened while 0 is still occupied, so the system
    // must pick another number; only then is 0 closed.
    if (fd == 0) {
        int second = ::socket(family, type, protocol);
        ::close(0);
        if (second < 0) return errno;
        fd = second;
        if (fd == 0) {
            ::close(fd);
            return ERR_PW_SOCKET_ZERO;
        }
    }
    int32_t rc = set_nonblocking(fd);
    if (rc == 0) rc = call_hook(fd, type);
    if (rc != 0) {
        pw_close_socket(fd);
        return rc;
    }
    *sock = fd;
    return 0;
}

int32_t pw_close_socket(int32_t sock) {
    if (auto f = reinterpret_cast<PW_CLOSE_SOCKET_FUNC>(pw_get_override(PW_SLOT_CLOSE_SOCKET))) {
        return f(sock);
    }
    // close() releases the descriptor even when interrupted; repeating it could
    // close a descriptor that another thread has just been given.
    if (::close(sock) != 0 && errno != EINTR) return errno;
    return 0;
}

int32_t pw_bind(int32_t sock, const struct sockaddr_in* addr) {
    if (addr == nullptr) return ERR_INVALID_ARGUMENT;
    int type = 0;
    socklen_t len = sizeof(type);
    // Reuse lets a listener bind again while old connections on the port linger in TIME_WAIT, and
    // it has to be set before bind. On Linux, datagram sockets that set it could share a port.
    if (::getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM) {
        int on = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    }
    if (::bind(sock, reinterpret_cast<const sockaddr*>(addr), sizeof(*addr)) != 0) return errno;
    return 0;
}

int32_t pw_listen(int32_t sock, int32_t backlog) { return ::listen(sock, backlog) == 0 ? 0 : errno; }

int32_t pw_accept(int32_t sock, int32_t* new_sock, struct sockaddr_in* peer) {
    if (new_sock == nullptr) return ERR_INVALID_ARGUMENT;
    *new_sock = -1;
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    int fd;
    do {
        fd = ::accept(sock, reinterpret_cast<sockaddr*>(&from), &len);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return would_block(errno) ? PW_WOULD_BLOCK : errno;
    // On Linux an accepted socket does not inherit O_NONBLOCK from the listener.
    int32_t rc = set_nonblocking(fd);
    if (rc == 0) rc = call_hook(fd, 1);
    if (rc != 0) {
        pw_close_socket(fd);
        return rc;
    }
    if (peer != nullptr) *peer = from;
    *new_sock = fd;
    return 0;
}

int32_t pw_connect(int32_t sock, const struct sockaddr_in* addr) {
    if (addr == nullptr) return ERR_INVALID_ARGUMENT;
    return pw_connect_any(sock, reinterpret_cast<const sockaddr*>(addr), sizeof(*addr));
}

int32_t pw_connect_any(int32_t sock, const struct sockaddr* addr, uint32_t len) {
    if (addr == nullptr) return ERR_INVALID_ARGUMENT;
    int rc;
    do {
        rc = ::connect(sock, addr, len);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return 0;
    // In progress is not a failure: the caller waits until the socket is writable and then reads
    // pw_get_socket_error. EALREADY is what a repeated connect gets while the first is still
    // running.
    if (errno == EINPROGRESS || errno == EALREADY || would_block(errno)) return PW_WOULD_BLOCK;
    return errno;
}

int32_t pw_socket_set_family(int32_t sock, int32_t family) {
    int domain = 0, type = 0;
    socklen_t len = sizeof(domain);
    if (::getsockopt(sock, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return errno;
    if (domain == family) return 0;
    len = sizeof(type);
    if (::getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return errno;
    const int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int32_t rc = 0;
    // dup3 closes the old socket and puts the new one under its number in one step, so no other
    // thread can be given that number in between. Options or a binding set on the old socket are
    // lost.
    if (::dup3(fd, sock, O_CLOEXEC) < 0) rc = errno;
    ::close(fd);
    if (rc == 0) rc = set_nonblocking(sock);
    // A refusal here leaves the replacement open under sock; closing it is up to the caller.
    if (rc == 0) rc = call_hook(sock, type);
    return rc;
}

int32_t pw_getpeername_any(int32_t sock, struct sockaddr_storage* addr) {
    if (addr == nullptr) return ERR_INVALID_ARGUMENT;
    socklen_t len = sizeof(*addr);
    return ::getpeername(sock, reinterpret_cast<sockaddr*>(addr), &len) == 0 ? 0 : errno;
}

int32_t pw_recv(int32_t sock, void* buffer, uint32_t length, uint32_t* n) {
    if (n == nullptr || (buffer == nullptr && length > 0)) return ERR_INVALID_ARGUMENT;
    *n = 0;
    ssize_t rc;
    do {
        rc = ::recv(sock, buffer, length, 0);
    } while (rc < 0 && errno == EINTR);
    // A return of 0 with *n at 0 means that a stream's peer has closed, or that length was 0.
    if (rc < 0) return would_block(errno) ? PW_WOULD_BLOCK : errno;
    *n = static_cast<uint32_t>(rc);
    return 0;
}

int32_t pw_send(int32_t sock, const void* data, uint32_t length, uint32_t* n) {
    if (n == nullptr || (data == nullptr && length > 0)) return ERR_INVALID_ARGUMENT;
    *n = 0;
    ssize_t rc;
    do {
        // MSG_NOSIGNAL turns a broken connection into EPIPE instead of a SIGPIPE, which by default
        // ends the process. The system may take only part of the data; the caller sends the rest
        // from *n on.
        rc = ::send(sock, data, length, MSG_NOSIGNAL);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return would_block(errno) ? PW_WOULD_BLOCK : errno;
    *n = static_cast<uint32_t>(rc);
    return 0;
}

int32_t pw_recvfrom(int32_t sock, void* buffer, uint32_t length, struct sockaddr_in* from, uint32_t* n) {
    if (n == nullptr || (buffer == nullptr && length > 0)) return ERR_INVALID_ARGUMENT;
    *n = 0;
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    ssize_t rc;
    do {
        // A datagram longer than length is cut and the rest is discarded; an empty one gives *n 0
        // and is no sign of closing.
        rc = ::recvfrom(sock, buffer, length, 0, reinterpret_cast<sockaddr*>(&addr), &len);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return would_block(errno) ? PW_WOULD_BLOCK : errno;
    if (from != nullptr) *from = addr;
    *n = static_cast<uint32_t>(rc);
    return 0;
}

int32_t pw_sendto(int32_t sock, const void* data, uint32_t length, const struct sockaddr_in* to, uint32_t* n) {
    if (n == nullptr || to == nullptr || (data == nullptr && length > 0)) {
        return ERR_INVALID_ARGUMENT;
    }
    *n = 0;
    ssize_t rc;
    do {
        rc = ::sendto(sock, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(to), sizeof(*to));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return would_block(errno) ? PW_WOULD_BLOCK : errno;
    *n = static_cast<uint32_t>(rc);
    return 0;
}

int32_t pw_getpeername(int32_t sock, struct sockaddr_in* addr) {
    if (addr == nullptr) return ERR_INVALID_ARGUMENT;
    // Room for IPv4 only: a longer address is cut, so an IPv6 socket needs pw_getpeername_any.
    socklen_t len = sizeof(*addr);
    return ::getpeername(sock, reinterpret_cast<sockaddr*>(addr), &len) == 0 ? 0 : errno;
}

int32_t pw_getsockname(int32_t sock, struct sockaddr_in* addr) {
    if (addr == nullptr) return ERR_INVALID_ARGUMENT;
    socklen_t len = sizeof(*addr);
    return ::getsockname(sock, reinterpret_cast<sockaddr*>(addr), &len) == 0 ? 0 : errno;
}

int32_t pw_get_socket_error(int32_t sock) {
    int err = 0;
    socklen_t len = sizeof(err);
    // Reading SO_ERROR also clears it, so a second call answers 0 unless a new error came up.
    if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}
