// Crash safety of the tree file: a child process adds and removes nodes and
// reports every change whose call returned through a pipe; it is killed at
// random moments, and each reload must hold every reported change.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "engine/runtime/treefile.h"

namespace {

char g_dir[512];
const char* data_dir() { return g_dir; }

// One pipe record: a change begun ('a' add under `a`, 'r' removal of `a`) or
// returned ('A' add under `a` gave node `b`, 'R' removal of `a` done).
struct Note {
    char kind;
    uint32_t a;
    uint32_t b;
};

void send(int fd, char kind, uint32_t a, uint32_t b) {
    const Note n{kind, a, b};
    if (write(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) _exit(3);
}

// id -> parent id (0 for a child of the root) of every node of the file.
std::map<uint32_t, uint32_t> read_tree(uint32_t f) {
    std::map<uint32_t, uint32_t> tree;
    std::vector<uint32_t> pending{f};
    while (!pending.empty()) {
        const uint32_t p = pending.back();
        pending.pop_back();
        uint32_t c = 0;
        if (treefile_get_first_child(f, p, &c) != 0) break;
        while (c != 0) {
            tree[c] = p == f ? 0 : p;
            pending.push_back(c);
            if (treefile_get_next_sibling(f, c, &c) != 0) break;
        }
    }
    return tree;
}

// The child: changes until killed, flushing now and then as the task-manager
// thread does.
[[noreturn]] void run_child(int fd, uint32_t seed) {
    std::mt19937 rng(seed);
    if (treefile_module_init() != 0) _exit(2);
    uint32_t f = 0;
    if (treefile_open("crash.data", 1, &f) != 0) _exit(2);
    std::map<uint32_t, uint32_t> tree = read_tree(f);
    std::vector<uint32_t> ids;
    for (const auto& [id, parent] : tree) ids.push_back(id);
    send(fd, 'S', 0, 0);  // loaded: the kill may come from now on
    const char payload[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (;;) {
        const uint32_t pick = rng() % 10;
        if (pick < 6 || ids.size() < 4) {
            const uint32_t parent = ids.empty() || rng() % 3 == 0 ? 0 : ids[rng() % ids.size()];
            send(fd, 'a', parent, 0);
            uint32_t id = 0;
            if (treefile_add_node(f, parent == 0 ? f : parent, "n", 1, payload, 1 + rng() % 30, &id) != 0) _exit(4);
            send(fd, 'A', parent, id);
            ids.push_back(id);
        } else if (pick < 9) {
            const size_t at = rng() % ids.size();
            const uint32_t id = ids[at];
            send(fd, 'r', id, 0);
            if (treefile_remove_node(f, id) != 0) _exit(5);
            send(fd, 'R', id, 0);
            // the subtree went with it: the child's list is refreshed
            ids.clear();
            for (const auto& [n, parent] : read_tree(f)) ids.push_back(n);
        } else {
            treefile_flush_all();
        }
    }
}

// The changes reported by one child, applied to the tree known before it ran.
struct Expectation {
    std::map<uint32_t, uint32_t> tree;  // nodes that must be there, with their parents
    bool add_open = false;              // an add was begun and not reported
    uint32_t add_parent = 0;
    bool remove_open = false;  // a removal was begun and not reported
    uint32_t remove_id = 0;
};

void remove_from(std::map<uint32_t, uint32_t>* tree, uint32_t id) {
    std::vector<uint32_t> gone{id};
    for (size_t i = 0; i < gone.size(); ++i)
        for (const auto& [n, parent] : *tree)
            if (parent == gone[i]) gone.push_back(n);
    for (uint32_t n : gone) tree->erase(n);
}

void apply(Expectation* e, const Note& n) {
    switch (n.kind) {
        case 'a':
            e->add_open = true;
            e->add_parent = n.a;
            break;
        case 'A':
            e->add_open = false;
            e->tree[n.b] = n.a;
            break;
        case 'r':
            e->remove_open = true;
            e->remove_id = n.a;
            break;
        case 'R':
            e->remove_open = false;
            remove_from(&e->tree, n.a);
            break;
        default:
            break;
    }
}

// Checks the reloaded tree against the expectation: every reported change is
// there; the change in flight is there whole or not at all.
void check(const Expectation& e, const std::map<uint32_t, uint32_t>& got, int round) {
    std::map<uint32_t, uint32_t> want = e.tree;
    if (e.remove_open && got.count(e.remove_id) == 0) remove_from(&want, e.remove_id);
    for (const auto& [id, parent] : want) {
        auto it = got.find(id);
        ASSERT_NE(it, got.end()) << "round " << round << ": node " << id << " lost";
        ASSERT_EQ(it->second, parent) << "round " << round << ": node " << id << " moved";
    }
    size_t extra = 0;
    for (const auto& [id, parent] : got) {
        if (want.count(id) != 0) continue;
        ++extra;
        ASSERT_TRUE(e.add_open && parent == e.add_parent) << "round " << round << ": unexpected node " << id;
    }
    ASSERT_LE(extra, 1u) << "round " << round;
}

TEST(TreeFileCrashE2E, EveryReturnedChangeSurvivesRandomKills) {
    // A process kill leaves the page cache as it was: memory-backed files show
    // the same as a disk, without the syncs' waits.
    char shm_dir[] = "/dev/shm/treefile_crash_XXXXXX";
    const std::string dir =
        mkdtemp(shm_dir) != nullptr ? std::string(shm_dir) : test_util::make_temp_dir("treefile_crash");
    ASSERT_FALSE(dir.empty());
    std::snprintf(g_dir, sizeof(g_dir), "%s", dir.c_str());
    treefile_set_path_source(data_dir);
    std::mt19937 rng(20240611);
    std::map<uint32_t, uint32_t> known;
    constexpr int kKills = 1000;
    int rounds = 0;
    size_t returned = 0;  // changes reported as returned, over all rounds
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(400);
    for (int round = 0; round < kKills && std::chrono::steady_clock::now() < deadline; ++round) {
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            run_child(fds[1], static_cast<uint32_t>(rng() + round));
        }
        close(fds[1]);
        // The kill comes at a random moment after one or two changes have
        // returned (each change syncs, so a clock alone would often kill the
        // child before it did anything on a busy machine).
        Expectation e;
        e.tree = known;
        Note n{};
        bool loaded = false;
        int wanted = 1 + static_cast<int>(rng() % 2);
        while (wanted > 0 && read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) {
            apply(&e, n);
            if (n.kind == 'S') loaded = true;
            if (n.kind == 'A' || n.kind == 'R') {
                ++returned;
                --wanted;
            }
        }
        usleep(static_cast<useconds_t>(rng() % 3000));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        ASSERT_TRUE(loaded) << "round " << round;
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": child ended with " << WEXITSTATUS(status);
        while (read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) {
            apply(&e, n);
            if (n.kind == 'A' || n.kind == 'R') ++returned;
        }
        ++rounds;
        close(fds[0]);

        ASSERT_EQ(0, treefile_module_init());
        uint32_t f = 0;
        ASSERT_EQ(0, treefile_open("crash.data", 1, &f));
        const std::map<uint32_t, uint32_t> got = read_tree(f);
        treefile_module_uninit();
        ASSERT_NO_FATAL_FAILURE(check(e, got, round));
        known = got;
        // Keep the file small: start over now and then.
        if (known.size() > 300) {
            ASSERT_EQ(0, treefile_module_init());
            treefile_remove("crash.data");
            treefile_module_uninit();
            known.clear();
        }
    }
    EXPECT_EQ(kKills, rounds);
    EXPECT_GE(returned, static_cast<size_t>(kKills));
    EXPECT_TRUE(test_util::remove_dir(dir));
}

}  // namespace
