// Operation routines run by the worker threads.
#include "engine/runtime/device_ops.h"

#include <fcntl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "engine/runtime/errcode.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/pw_socket.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/reactor.h"

namespace {

// Carries out socket and file operations for the worker threads, one run of one message per call.
// asyn_run_device_op picks the routine by operation code; the routine works on the descriptor in
// info.device and reports through *complete whether the message has ended. A run that ends
// incomplete leaves its progress in the request or the descriptor, and the next run continues from
// there. File writes go to the page cache with their write-out started window by window, while a
// separate sync operation makes them durable. The address converters at the end also serve callers
// elsewhere.
constexpr uint32_t kCloseThreadStack = 1024;      // the platform raises it to its minimum
constexpr uint64_t kTargetSlack = 2097152;        // existing file may exceed the target by 2 MiB
constexpr uint64_t kFreeSpaceReserveKib = 10240;  // kept free beside a pre-sized file
// Data goes to the page cache in writes of at most this size. A larger single
// write makes the kernel fill it with large folios, whose first touch can cost
// several times the copy itself (on virtual machines whose host takes back
// free memory); pieces this size keep to small folios at no cost elsewhere.
constexpr uint32_t kWritePiece = 65536;
// Written data is handed to the disk in windows of this size as soon as a
// write completes one (its write-out started, not awaited), so that the sync
// of a checkpoint or of the file's completion finds little left to write.
constexpr uint64_t kWriteOutWindow = 8u << 20;

// Starts the write-out of each whole window that [offset, offset + len) ends.
void start_write_out(int32_t fd, uint64_t offset, uint64_t len) {
    // Example: offset 5 MiB and length 12 MiB end at 17 MiB, so first is 0, last is 2 and the
    // range is 0 to 16 MiB. It starts before offset to pick up what earlier writes left in that
    // unfinished window; the last 1 MiB waits for a later write or the sync.
    const uint64_t end = offset + len;
    const uint64_t first = offset / kWriteOutWindow;
    const uint64_t last = end / kWriteOutWindow;  // windows before this one are whole
    if (last == first) return;
    const uint64_t from = first * kWriteOutWindow;
    const uint64_t to = last * kWriteOutWindow;
    // Advice only: a file system that cannot is synced in full later anyway.
    (void)::sync_file_range(fd, static_cast<off64_t>(from), static_cast<off64_t>(to - from), SYNC_FILE_RANGE_WRITE);
}

// Ends the operation whatever the code is: a failure counts as complete too.
int32_t finish(int32_t* complete, int32_t code) {
    *complete = 1;
    return code;
}

// Asks for another run. Progress must already be in the request by now, because the routine's
// locals are lost.
int32_t later(int32_t* complete) {
    *complete = 0;
    return PW_WOULD_BLOCK;
}

int32_t sock_of(const MSG* msg) { return static_cast<int32_t>(msg->info.device); }

int32_t op_connect_result(MSG* msg, int32_t first_try, int32_t* complete, bool proxy) {
    // Only the first run starts the connect. When that would block, the next run comes once the
    // descriptor is ready and just fetches the outcome from the socket.
    if (first_try) {
        int32_t ret;
        if (proxy) {
            ret = pw_connect_wap_proxy(sock_of(msg));
        } else {
            struct sockaddr_storage sa;
            uint32_t len = 0;
            // The storage has room for either family; len tells the connect call which of the two
            // sizes was filled in.
            pw_sockaddr_to_sys_any(static_cast<const PW_SOCKADDR*>(msg->info.op_param), &sa, &len);
            ret = pw_connect_any(sock_of(msg), reinterpret_cast<const struct sockaddr*>(&sa), len);
        }
        if (ret == PW_WOULD_BLOCK) return later(complete);
        return finish(complete, ret);
    }
    return finish(complete, pw_get_socket_error(sock_of(msg)));
}

int32_t op_accept(MSG* msg, int32_t* complete) {
    ACCEPT_RESULT* res = static_cast<ACCEPT_RESULT*>(msg->info.op_param);
    struct sockaddr_in peer;
    std::memset(&peer, 0, sizeof peer);
    int32_t fd = -1;
    const int32_t ret = pw_accept(sock_of(msg), &fd, &peer);
    if (ret == PW_WOULD_BLOCK) return later(complete);
    if (ret == 0) {
        // Filled in only on success; after an error the caller's result is untouched.
        res->new_socket = fd;
        pw_sockaddr_from_sys(&peer, &res->peer);
    }
    return finish(complete, ret);
}

int32_t op_recv(MSG* msg, int32_t* complete) {
    IO_REQ* req = static_cast<IO_REQ*>(msg->info.op_param);
    // done lives in the request, so a run stopped by PW_WOULD_BLOCK resumes behind the bytes
    // already received. With length 1000 and 600 bytes received, the next run asks for 400 at
    // buffer + 600. A length of 0 finishes at once with code 0.
    while (req->done < req->length) {
        uint32_t n = 0;
        const int32_t ret = pw_recv(sock_of(msg), req->buffer + req->done, req->length - req->done, &n);
        if (ret == PW_WOULD_BLOCK) return later(complete);
        if (ret != 0) return finish(complete, ret);
        // No bytes and no error mean that the stream has ended; done still tells how much arrived
        // before.
        if (n == 0) return finish(complete, ERR_PEER_CLOSED);
        req->done += n;
        reactor_count_bytes(DEVICE_OP_RECV, n);
        // With some set, one successful piece is enough, however short it is.
        if (req->some) break;
    }
    return finish(complete, 0);
}

int32_t op_send(MSG* msg, int32_t* complete) {
    IO_REQ* req = static_cast<IO_REQ*>(msg->info.op_param);
    while (req->done < req->length) {
        uint32_t n = 0;
        const int32_t ret = pw_send(sock_of(msg), req->buffer + req->done, req->length - req->done, &n);
        // A send that accepts nothing is treated as a full socket; looping on it here would keep
        // the worker spinning without progress.
        if (ret == PW_WOULD_BLOCK || (ret == 0 && n == 0)) return later(complete);
        if (ret != 0) return finish(complete, ret);
        req->done += n;
        reactor_count_bytes(DEVICE_OP_SEND, n);
        if (req->some) break;
    }
    return finish(complete, 0);
}

int32_t op_recvfrom(MSG* msg, int32_t* complete) {
    DGRAM_REQ* req = static_cast<DGRAM_REQ*>(msg->info.op_param);
    // A datagram arrives whole in one receive, so there is no loop. A non-zero done means that it
    // is already in the buffer, and another receive would overwrite it.
    if (req->done == 0) {
        struct sockaddr_in from;
        std::memset(&from, 0, sizeof from);
        uint32_t n = 0;
        const int32_t ret = pw_recvfrom(sock_of(msg), req->buffer, req->length, &from, &n);
        if (ret == PW_WOULD_BLOCK) return later(complete);
        if (ret != 0) return finish(complete, ret);
        req->done = n;
        pw_sockaddr_from_sys(&from, &req->address);
        reactor_count_bytes(DEVICE_OP_RECVFROM, n);
    }
    return finish(complete, 0);
}

int32_t op_sendto(MSG* msg, int32_t* complete) {
    DGRAM_REQ* req = static_cast<DGRAM_REQ*>(msg->info.op_param);
    struct sockaddr_in to;
    pw_sockaddr_to_sys(&req->address, &to);
    uint32_t n = 0;
    // The datagram goes out in one call, so a retry sends it from its start instead of resuming at
    // done as op_send does.
    const int32_t ret = pw_sendto(sock_of(msg), req->buffer, req->length, &to, &n);
    if (ret == PW_WOULD_BLOCK) return later(complete);
    if (ret != 0) return finish(complete, ret);
    req->done = n;
    reactor_count_bytes(DEVICE_OP_SENDTO, n);
    return finish(complete, 0);
}

// For failures after the open succeeded. The -1 keeps the message from holding a number that the
// system may soon give to another file.
int32_t fail_open(MSG* msg, int32_t fd, int32_t* complete, int32_t code) {
    pw_close(fd);
    msg->info.device = static_cast<uint32_t>(-1);
    return finish(complete, code);
}

int32_t op_file_open(MSG* msg, int32_t first_try, int32_t* complete) {
    FILE_OPEN_REQ* req = static_cast<FILE_OPEN_REQ*>(msg->info.op_param);
    int32_t fd;
    if (first_try) {
        // Set before the open, so that a failed open leaves no stale descriptor in the message.
        msg->info.device = static_cast<uint32_t>(-1);
        fd = -1;
        int32_t mode = (req->mode & FILE_OPEN_MODE_CREATE) != 0 ? 1 : 0;
        mode |= static_cast<int32_t>(req->mode) & PW_OPEN_NOFOLLOW;
        mode |= PW_OPEN_SHARED;  // the downloaded file itself
        const int32_t ret = pw_open(req->path, mode, &fd);
        if (ret != 0) return finish(complete, ret);
        msg->info.device = static_cast<uint32_t>(fd);
    } else {
        // A later step of a pre-sizing open works on the descriptor opened first.
        fd = static_cast<int32_t>(msg->info.device);
    }
    const uint64_t target = req->target_size;
    // Without a target this is a plain open: the size is not checked and current_size is left
    // alone.
    if (target == 0) return finish(complete, 0);
    uint64_t size = 0;
    int32_t ret = pw_file_size(fd, &size);
    if (ret != 0) return fail_open(msg, fd, complete, ret);
    if (req->current_size != nullptr) *req->current_size = size;
    uint64_t free_kib = 0;
    // Checked only while the file still has to grow, against what is missing now. If the free
    // space cannot be read, the open goes on without this check.
    if (size < target && pw_get_free_space(req->path, &free_kib) == 0) {
        // Example: an empty file with a target of 100 MiB gives need_kib 102400 and with_reserve
        // 112640; with less than that free, the open ends as disk full. A sum beyond 32 bits (4
        // TiB or more) ends the same way.
        const uint64_t need_kib = (target - size) / 1024;
        const uint64_t with_reserve = need_kib + kFreeSpaceReserveKib;
        if (with_reserve > 0xFFFFFFFFull || free_kib < with_reserve)
            return fail_open(msg, fd, complete, ERR_PW_DISK_FULL);
    }
    // A file from target up to target + 2 MiB is accepted as it is, neither cut nor grown.
    if (size > target + kTargetSlack) return fail_open(msg, fd, complete, ERR_FILE_LARGER_THAN_TARGET);
    if (size >= target) return finish(complete, 0);
    ret = pw_file_enlarge(fd, target, &size);
    if (ret != 0) return finish(complete, ret);
    if (req->current_size != nullptr) *req->current_size = size;
    // Growth may take several steps. This one ended without an error but short of the target, so
    // the message is run again with first_try 0 and goes on with the same descriptor.
    if (size < target) {
        *complete = 0;
        return 0;
    }
    return finish(complete, 0);
}

int32_t op_file_read(MSG* msg, int32_t* complete) {
    FILE_IO_REQ* req = static_cast<FILE_IO_REQ*>(msg->info.op_param);
    while (req->done < req->length) {
        uint32_t n = 0;
        const int32_t ret = pw_pread(static_cast<int32_t>(msg->info.device), req->buffer + req->done,
                                     req->length - req->done, req->offset + req->done, &n);
        if (ret != 0) return finish(complete, ret);
        // The file ended before length bytes were read; done keeps the count of those that were.
        if (n == 0) return finish(complete, ERR_END_OF_FILE);
        req->done += n;
    }
    return finish(complete, 0);
}

// Writes one run; *done counts its bytes moved (it starts at what an earlier
// try moved).
int32_t write_run(FILE_IO_REQ* req, int32_t fd, const char* buffer, uint32_t length, uint64_t offset, uint64_t tap_pos,
                  uint32_t* done) {
    // One offset drives the buffer, the file and the tap position together, so a resumed run
    // continues all three at the same byte.
    while (*done < length) {
        uint32_t n = 0;
        // Written without a flush: the owner makes the data durable with a
        // sync before its state file lists it.
        const uint32_t len = std::min(length - *done, kWritePiece);
        const int32_t ret = pw_pwrite_nosync(fd, buffer + *done, len, offset + *done, &n);
        if (ret != 0) return ret;
        // Without this, a write that moves nothing and reports no error would repeat forever.
        if (n == 0) return EIO;
        // Called after the write and with n, not len, so the tap sees just the bytes that were
        // written, in order.
        if (req->tap != nullptr) req->tap(req->tap_user, buffer + *done, n, tap_pos + *done);
        *done += n;
    }
    // Reached only when the whole run is written, so the full range is passed, including bytes
    // that an earlier try moved.
    start_write_out(fd, offset, length);
    return 0;
}

int32_t op_file_write(MSG* msg, int32_t* complete) {
    FILE_IO_REQ* req = static_cast<FILE_IO_REQ*>(msg->info.op_param);
    const int32_t fd = static_cast<int32_t>(msg->info.device);
    if (req->more == nullptr || req->more_count == 0) {
        return finish(complete, write_run(req, fd, req->buffer, req->length, req->offset, req->tap_pos, &req->done));
    }
    // Several runs: done counts through them in order.
    uint64_t before = 0;
    // Example: runs of 100 and 50 bytes with done at 120. The first run ends at 100 and is
    // skipped; the second covers 100 to 150 and resumes with in_run 20. An index of 0 means the
    // request's own run, so more[i - 1] holds the others.
    for (uint32_t i = 0; i <= req->more_count; ++i) {
        const bool first = i == 0;
        const FILE_IO_RUN run = first ? FILE_IO_RUN{req->buffer, req->length, req->offset} : req->more[i - 1];
        // Only the first run has a tap position of its own; the others use their file offset.
        const uint64_t tap_pos = first ? req->tap_pos : run.offset;
        const uint64_t end = before + run.length;
        if (req->done < end) {
            uint32_t in_run = static_cast<uint32_t>(req->done - before);
            const int32_t ret = write_run(req, fd, run.buffer, run.length, run.offset, tap_pos, &in_run);
            // Stored before the error is looked at, so that done also counts what a failing run
            // managed to write.
            req->done = static_cast<uint32_t>(before + in_run);
            if (ret != 0) return finish(complete, ret);
        }
        before = end;
    }
    return finish(complete, 0);
}

int32_t op_file_sync(MSG* msg, int32_t* complete) {
    int32_t code = pw_file_sync(static_cast<int32_t>(msg->info.device));
    const auto* req = static_cast<const FILE_SYNC_REQ*>(msg->info.op_param);
    // Runs after a failed sync too, and gets the code by pointer, so it can change the result that
    // the message ends with.
    if (req != nullptr && req->then != nullptr) req->then(req->arg, &code);
    return finish(complete, code);
}

// Detaches itself because its creator keeps no handle to join it with.
void* close_thread_main(void* arg) {
    pw_ignore_sigpipe();
    pw_detach_self();
    pw_close(static_cast<int32_t>(reinterpret_cast<intptr_t>(arg)));
    return nullptr;
}

int32_t op_file_close(MSG* msg, int32_t* complete) {
    // The descriptor travels inside the pointer value, so no memory has to outlive this routine.
    // The code returned tells whether the thread was created; the result of the close itself is
    // not reported.
    void* arg = reinterpret_cast<void*>(static_cast<intptr_t>(static_cast<int32_t>(msg->info.device)));
    return finish(complete, pw_create_thread(close_thread_main, kCloseThreadStack, arg, nullptr));
}

}  // namespace

// Port and address are copied without swapping bytes, so PW_SOCKADDR holds them in network order.
// A null input gives port 0 and address 0.0.0.0.
void pw_sockaddr_to_sys(const PW_SOCKADDR* in, struct sockaddr_in* out) {
    std::memset(out, 0, sizeof(*out));
    out->sin_family = AF_INET;
    if (in == nullptr) return;
    out->sin_port = in->port;
    out->sin_addr.s_addr = in->ip;
}

void pw_sockaddr_from_sys(const struct sockaddr_in* in, PW_SOCKADDR* out) {
    out->family = AF_INET;
    out->port = in->sin_port;
    out->ip = in->sin_addr.s_addr;
}

void pw_sockaddr_to_sys_any(const PW_SOCKADDR* in, struct sockaddr_storage* out, uint32_t* len) {
    std::memset(out, 0, sizeof(*out));
    // Everything that is not IPv6, a null address included, takes the IPv4 path below.
    if (in != nullptr && in->family == AF_INET6) {
        auto* sa6 = reinterpret_cast<struct sockaddr_in6*>(out);
        sa6->sin6_family = AF_INET6;
        sa6->sin6_port = in->port;
        std::memcpy(&sa6->sin6_addr, in->ip6, 16);
        *len = sizeof(struct sockaddr_in6);
        return;
    }
    pw_sockaddr_to_sys(in, reinterpret_cast<struct sockaddr_in*>(out));
    *len = sizeof(struct sockaddr_in);
}

int32_t pw_sockaddr_from_sys_any(const struct sockaddr* in, PW_SOCKADDR* out) {
    // All checks come before *out is cleared, so a refused address leaves it unchanged.
    if (in == nullptr || out == nullptr) return ERR_GENERIC;
    if (in->sa_family == AF_INET) {
        *out = PW_SOCKADDR{};
        pw_sockaddr_from_sys(reinterpret_cast<const struct sockaddr_in*>(in), out);
        return 0;
    }
    if (in->sa_family != AF_INET6) return ERR_GENERIC;
    const auto* sa6 = reinterpret_cast<const struct sockaddr_in6*>(in);
    *out = PW_SOCKADDR{};
    out->family = AF_INET6;
    out->port = sa6->sin6_port;
    std::memcpy(out->ip6, &sa6->sin6_addr, 16);
    return 0;
}

// first_try matters only to the two connects and the file open; the other routines tell from the
// request how far they got.
int32_t asyn_run_device_op(MSG* msg, int32_t first_try, int32_t* complete) {
    int32_t dummy = 0;
    if (complete == nullptr) complete = &dummy;
    if (msg == nullptr) return finish(complete, ERR_INVALID_ARGUMENT);
    switch (msg->info.operation) {
        case DEVICE_OP_PROXY_CONNECT:
            return op_connect_result(msg, first_try, complete, true);
        case DEVICE_OP_ACCEPT:
            return op_accept(msg, complete);
        case DEVICE_OP_RECV:
            return op_recv(msg, complete);
        case DEVICE_OP_SEND:
            return op_send(msg, complete);
        case DEVICE_OP_RECVFROM:
            return op_recvfrom(msg, complete);
        case DEVICE_OP_SENDTO:
            return op_sendto(msg, complete);
        case DEVICE_OP_CONNECT:
            return op_connect_result(msg, first_try, complete, false);
        case DEVICE_OP_FILE_OPEN:
            return op_file_open(msg, first_try, complete);
        case DEVICE_OP_FILE_READ:
            return op_file_read(msg, complete);
        case DEVICE_OP_FILE_WRITE:
            return op_file_write(msg, complete);
        case DEVICE_OP_FILE_CLOSE:
            return op_file_close(msg, complete);
        case DEVICE_OP_FILE_SYNC:
            return op_file_sync(msg, complete);
        // An unknown code still ends the message, so it is not run again and again.
        default:
            return finish(complete, ERR_ASYN_BAD_OPERATION);
    }
}
