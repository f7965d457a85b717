// Connect manager passes: scoring, retries, speeds and pipe budgets.
#include "engine/kernel/connect_manager_pass.h"

#include <algorithm>

#include "engine/kernel/connect_manager_settings.h"
#include "engine/runtime/errcode.h"

namespace {

// Runs the steps of one connect manager pass over two matching sets of lists, one for servers and
// one for peers. connect_manager_update purges discarded sources, then for each side closes failed
// pipes, sorts the others into connecting and connected, sums their speeds and checks for a slump.
// The filter closes slow pipes from the tail of a ranked list, and the open functions spend an
// allowance worked out from the current pipe counts. A failed source passes through the retry list
// or ends in the discarded one, carrying its score and wait with it. State lives in the
// CONNECT_MANAGER, without locks.
constexpr int32_t kErrServerBusy = 9262;  // HTTP 502 or 503
constexpr int32_t kErrPeerBusy = 11271;   // the peer answered busy
// A failed server waits its retry_wait before it is taken again, at most this
// long: the pauses grow with its failures and its tries stay within minutes.
constexpr uint32_t kMaxServerRetryPauseS = 6;

// Guards a divisor that comes from the settings: a value of 0 divides by 1 instead of trapping.
uint32_t nonzero(uint32_t value) { return value != 0 ? value : 1; }

// One side's lists and counters as pointers into the manager, so a write through speed, best or
// slump_passes changes the manager itself and the same code serves both sides.
struct Side {
    LIST* idle;
    LIST* using_list;
    LIST* parked;
    LIST* retry;
    LIST* discarded;
    LIST* connecting;
    LIST* pipes;
    uint32_t* speed;
    uint32_t* best;
    uint32_t* slump_passes;
    MAP* gone;
};

// The initialisers are positional and must follow the field order of Side. Most fields share the
// type LIST*, so two swapped entries would compile and mix up the lists.
Side side_of(CONNECT_MANAGER* cm, bool server) {
    if (server)
        return Side{&cm->server_idle,       &cm->server_using,        &cm->server_parked, &cm->server_retry,
                    &cm->server_discarded,  &cm->server_connecting,   &cm->server_pipes,  &cm->server_speed,
                    &cm->best_server_speed, &cm->server_slump_passes, &cm->server_gone};
    return Side{&cm->peer_idle,       &cm->peer_using,        &cm->peer_parked, &cm->peer_retry,
                &cm->peer_discarded,  &cm->peer_connecting,   &cm->peer_pipes,  &cm->peer_speed,
                &cm->best_peer_speed, &cm->peer_slump_passes, &cm->peer_gone};
}

// What is left of the allowance after `used`.
uint32_t left(uint32_t n, uint32_t used) { return n > used ? n - used : 0; }

// Sources of a list taken in order while the allowance lasts; `eligible`
// decides whether a source may be taken now. The pipes opened.
template <typename Eligible>
uint32_t take_from(CONNECT_MANAGER* cm, LIST* list, bool server, uint32_t n, Eligible eligible) {
    uint32_t opened = 0;
    for (LIST_NODE* node = list->sentinel.next; node != &list->sentinel && opened < n;) {
        // Read before the take, which moves the source to another list and with it the node the
        // walk stands on.
        LIST_NODE* next = node->next;
        auto* res = static_cast<RESOURCE*>(node->data);
        // A source that yields no pipe does not use up allowance; the walk goes on to the next
        // one.
        if (eligible(res) && cm_take_source(cm, list, res, server)) ++opened;
        node = next;
    }
    return opened;
}

// Signed difference clamped at 0 (an allowance never wraps round).
uint32_t room(uint32_t limit, uint32_t used) { return limit > used ? limit - used : 0; }

// The smallest of four rooms: pipes in total, connects on this side, pipes on this side, and
// connects on both sides. With limits of 6, 4 pipes in total, and 1 connecting and 3 connected
// here, the rooms are 2, 5, 2 and 5 if the other side has no connects, so 2 pipes may open.
uint32_t allowance(CONNECT_MANAGER* cm, uint32_t max_pipes, uint32_t connecting, uint32_t max_connecting_side,
                   uint32_t connected, uint32_t max_side) {
    if (cm->pipe_count >= max_pipes) return 0;
    uint32_t n = max_pipes - cm->pipe_count;
    if (connecting > max_connecting_side) return 0;
    n = std::min(n, room(max_connecting_side, connecting));
    // A pipe still connecting already holds one of the side's places, so a row of slow connects
    // cannot overshoot max_side once they finish.
    n = std::min(n, room(max_side, connecting + connected));
    // The connecting limit is shared, so connects on one side shrink the room of the other.
    const uint32_t total_connecting = list_size(&cm->server_connecting) + list_size(&cm->peer_connecting);
    const uint32_t max_connecting = connect_manager_settings_max_connecting_num();
    if (total_connecting > max_connecting) return 0;
    return std::min(n, room(max_connecting, total_connecting));
}

}  // namespace

// Destroys sources that nothing uses any more. The origin stays even when discarded, a source with
// open pipes waits for a later pass, and the owner's filter, when set, can keep one by returning
// 0.
int32_t connect_manager_purge_discarded(CONNECT_MANAGER* cm) {
    for (LIST* list : {&cm->server_discarded, &cm->peer_discarded}) {
        for (LIST_NODE* n = list->sentinel.next; n != &list->sentinel;) {
            LIST_NODE* next = n->next;
            auto* res = static_cast<RESOURCE*>(n->data);
            if (res != cm->origin && res->pipe_count == 0 &&
                (cm->filter == nullptr || cm->filter(cm->owner, res) != 0)) {
                // The node goes first, so that the list does not keep an entry for a destroyed
                // source.
                list_erase(list, n);
                connect_manager_destroy_res(cm, res);
            }
            n = next;
        }
    }
    return 0;
}

// The order within a side matters. Failed pipes are reaped from both lists before promotion,
// because promotion treats each state other than CONNECTING as connected. Speeds are summed after
// it, so that new pipes count, and the slump check then reads the fresh sum.
int32_t connect_manager_update(CONNECT_MANAGER* cm) {
    if (cm->paused != 0) return 0;
    connect_manager_purge_discarded(cm);
    for (const bool server : {true, false}) {
        const Side s = side_of(cm, server);
        connect_manager_reap_pipes(cm, s.pipes, s.using_list, s.retry, s.discarded, false);
        connect_manager_reap_pipes(cm, s.connecting, s.using_list, s.retry, s.discarded, true);
        connect_manager_promote_pipes(cm, s.connecting, s.pipes);
        *s.speed = connect_manager_refresh_speeds(cm, s.pipes);
        connect_manager_slump_check(cm, server);
        if (server) {
            cm->need_server_res =
                list_size(&cm->server_idle) <= connect_manager_settings_need_idle_server_res_num() ? 1 : 0;
        } else {
            cm->other_speed = 0;
            // Peers are wanted only when both stocks are low: with limits of 25 idle and 50 in
            // retry, 10 idle peers and 60 waiting for a retry ask for no more.
            cm->need_peer_res = list_size(&cm->peer_idle) <= connect_manager_settings_need_idle_peer_res_num() &&
                                        list_size(&cm->peer_retry) <= connect_manager_settings_need_retry_peer_res_num()
                                    ? 1
                                    : 0;
        }
    }
    // Widened to 64 bits, since the sum of two 32-bit speeds could wrap and read as slow.
    const uint64_t speed = uint64_t(cm->server_speed) + cm->peer_speed;
    cm->too_fast = speed > connect_manager_settings_refuse_more_res_speed_limit() ? 1 : 0;
    // Counts passes in a row with no speed and no source left to try. One pass that finds either
    // starts the count again, though it leaves the idle flag as it is. With a limit of 150 the
    // flag is set on the 151st such pass.
    if (speed == 0 && cm->best_cdn_speed == 0 && list_size(&cm->server_idle) == 0 && list_size(&cm->peer_idle) == 0 &&
        list_size(&cm->server_retry) == 0 && list_size(&cm->peer_retry) == 0 && cm->all_waiting == 0) {
        ++cm->idle_passes;
        if (cm->idle_passes > connect_manager_settings_status_idle_ticks()) cm->idle = 1;
    } else {
        cm->idle_passes = 0;
    }
    return 0;
}

// Closes the pipes that failed or whose source was abandoned, then decides where each source goes.
// `connecting` says which list is being walked, so that connecting_count is lowered just for pipes
// that were still connecting.
int32_t connect_manager_reap_pipes(CONNECT_MANAGER* cm, LIST* pipes, LIST* using_list, LIST* retry, LIST* discarded,
                                   bool connecting) {
    const uint32_t now = cm_now_ms();
    for (LIST_NODE* n = pipes->sentinel.next; n != &pipes->sentinel;) {
        LIST_NODE* next = n->next;
        auto* pipe = static_cast<DATA_PIPE*>(n->data);
        RESOURCE* res = pipe->resource;
        const bool abandoned = res != nullptr && res->state == RESOURCE_STATE_ABANDONED;
        if (pipe->state != PIPE_STATE_FAILED && !abandoned) {
            n = next;
            continue;
        }
        list_erase(pipes, n);
        if (connecting && res != nullptr && res->connecting_count > 0) --res->connecting_count;
        // Closing lowers the source's pipe_count, so the tests for 0 below ask whether this was
        // its last pipe. The pipe is freed here and must not be read afterwards.
        cm_close_pipe(cm, pipe, false);
        n = next;
        if (res == nullptr) continue;
        // An abandoned source gets no score and no retry. It stays in the using list until its
        // last pipe is closed.
        if (abandoned) {
            if (res->pipe_count == 0) cm_list_move(using_list, discarded, res);
            continue;
        }
        if (res->pipe_count == 0) {
            // Compares the count and limit left by earlier failures, since set_retry runs further
            // down. While max_retry is 3, failures that find retry_count at 0, 1 or 2 lead to a
            // retry, and the one that finds 3 discards the source.
            if (res->retry_count < res->max_retry) {
                // Must come before the insert, because the score is derived from the last source
                // already in the list.
                connect_manager_score_res(cm, res, retry);
                if (cm_list_remove(using_list, res)) {
                    LIST_NODE* before = &retry->sentinel;
                    // Keeps the list in ascending score, with equal scores in order of arrival.
                    // take_from walks from the front, so low scores are tried first, and score_res
                    // relies on the highest being last.
                    for (LIST_NODE* r = retry->sentinel.next; r != &retry->sentinel; r = r->next) {
                        if (static_cast<RESOURCE*>(r->data)->score > res->score) {
                            before = r;
                            break;
                        }
                    }
                    list_insert(retry, res, before);
                }
            } else {
                cm_list_move(using_list, discarded, res);
            }
        }
        // Also runs while the source still has other pipes: one failed pipe counts as a failure of
        // the source.
        connect_manager_set_retry(cm, res);
        res->last_fail_time = now;
    }
    return 0;
}

// Starts one above the last score in the list, so that a source without a speed record queues at
// the end, then takes off points for its best speed. With a last score of 2000 and a ratio of
// 2048, a best of 204800 gives 2001 - 100 = 1901, ahead of that source. The result stops at 0.
int32_t connect_manager_score_res(CONNECT_MANAGER* cm, RESOURCE* res, LIST* retry) {
    (void)cm;
    uint32_t start = connect_manager_settings_retry_res_init_score();
    if (list_size(retry) > 0) start = static_cast<RESOURCE*>(retry->sentinel.prev->data)->score + 1;
    const uint32_t cut = res->max_speed / nonzero(connect_manager_settings_retry_res_score_ratio());
    res->score = start > cut ? start - cut : 0;
    return 0;
}

// Sets the wait in seconds and the limit of tries from the source's last error. The open functions
// compare the wait with last_fail_time, and reap_pipes compares the limit at the next failure.
int32_t connect_manager_set_retry(CONNECT_MANAGER* cm, RESOURCE* res) {
    const uint32_t interval = connect_manager_settings_pipe_retry_interval();
    const uint32_t times = connect_manager_settings_max_res_retry_times();
    switch (static_cast<int32_t>(res->err_code)) {
        case kErrServerBusy:
            ++res->retry_count;
            // Worked out afresh from the count: an interval of 2 gives 2, 4, 6 and so on. Such a
            // server is allowed three times the usual tries.
            res->retry_wait = res->retry_count * interval;
            res->max_retry = 3 * times;
            break;
        case kErrPeerBusy:
            // A busy peer keeps its retry_count and a constant wait, so it can be asked again
            // without limit.
            res->retry_wait = interval;
            res->max_retry = RESOURCE_NO_RETRY_LIMIT;
            break;
        default:
            ++res->retry_count;
            // Adds to the wait already there, whichever case set it: a busy peer with a wait of 2
            // that then fails otherwise waits 4.
            res->retry_wait += interval;
            res->max_retry = times;
            break;
    }
    // Comes after the switch so that the origin's own limit replaces the one chosen there,
    // including the unlimited one.
    if (res == cm->origin) res->max_retry = connect_manager_settings_max_orgin_res_retry_times();
    return 0;
}

// Brings the two lists in line with the pipe states, in both directions. Failed pipes must have
// been reaped already, or they would land in the connected list.
int32_t connect_manager_promote_pipes(CONNECT_MANAGER* cm, LIST* connecting, LIST* connected) {
    for (LIST_NODE* n = connecting->sentinel.next; n != &connecting->sentinel;) {
        LIST_NODE* next = n->next;
        auto* pipe = static_cast<DATA_PIPE*>(n->data);
        if (pipe->state != PIPE_STATE_CONNECTING) {
            list_erase(connecting, n);
            list_push(connected, pipe);
            RESOURCE* res = pipe->resource;
            if (res != nullptr) {
                // The state set below makes this happen once per source, however many pipes it
                // opens. A source with failures on record is not counted.
                if (res->retry_count == 0 && res->state == RESOURCE_STATE_NEW) cm_count_first_connect(cm, res);
                // Its failures are forgiven once data flows (see the speed
                // refresh), not on a connect: a source that connects and
                // never answers must use up its tries.
                res->state = RESOURCE_STATE_COUNTED;
                if (res->connecting_count > 0) --res->connecting_count;
            }
        }
        n = next;
    }
    for (LIST_NODE* n = connected->sentinel.next; n != &connected->sentinel;) {
        LIST_NODE* next = n->next;
        auto* pipe = static_cast<DATA_PIPE*>(n->data);
        if (pipe->state == PIPE_STATE_CONNECTING) {
            list_erase(connected, n);
            list_push(connecting, pipe);
            // Keeps connecting_count in step with the list: open_extra_server_pipes passes over a
            // server while the count is not 0.
            if (pipe->resource != nullptr) ++pipe->resource->connecting_count;
        }
        n = next;
    }
    return 0;
}

// Returns the side's total speed and sets the rank_speed that sort_pipes orders by. Pipes neither
// choked nor downloading keep their last speed and rank.
uint32_t connect_manager_refresh_speeds(CONNECT_MANAGER* cm, LIST* connected) {
    uint32_t sum = 0;
    for (LIST_NODE* n = connected->sentinel.next; n != &connected->sentinel; n = n->next) {
        auto* pipe = static_cast<DATA_PIPE*>(n->data);
        if (pipe->state == PIPE_STATE_CHOKED) {
            // A choked pipe adds nothing to the sum, but gets a rank from its past so that it is
            // not simply sorted last.
            pipe->speed = 0;
            pipe->rank_speed = connect_manager_choked_rank(cm, pipe);
        } else if (pipe->state == PIPE_STATE_DOWNLOADING) {
            pipe->rank_speed = cm_refresh_pipe_speed(pipe);
        }
        pipe->max_speed = std::max(pipe->max_speed, pipe->speed);
        RESOURCE* res = pipe->resource;
        if (res != nullptr) {
            // The source keeps its best after the pipe is gone; score_res and
            // open_extra_server_pipes read it later.
            res->max_speed = std::max(res->max_speed, pipe->max_speed);
            // A source that delivers is forgiven its earlier failures.
            if (pipe->state == PIPE_STATE_DOWNLOADING && pipe->speed > 0) {
                res->retry_count = 0;
                res->retry_wait = 0;
            }
        }
        sum += pipe->speed;
    }
    return sum;
}

uint32_t connect_manager_choked_rank(CONNECT_MANAGER* cm, DATA_PIPE* pipe) {
    (void)cm;
    const uint32_t span = connect_manager_settings_choke_res_speed_span();
    const uint32_t standard = connect_manager_settings_choke_res_level_standard();
    const uint32_t time_span = nonzero(connect_manager_settings_choke_res_time_span());
    uint32_t level = 0;
    // A type without is_unchoked counts as unchoked, so its pipes are ranked by their own best
    // speed.
    bool unchoked = true;
    const PIPE_TYPE_OPS* type = pipe->ops;
    if (type != nullptr && type->is_unchoked != nullptr) {
        level = type->choke_level != nullptr ? type->choke_level(pipe, standard) : 0;
        unchoked = type->is_unchoked(pipe) != 0;
    }
    // The division comes first on purpose: it rounds the best speed down to a whole number of
    // spans. A pipe that is still choked starts from the fixed setting instead.
    const uint32_t base =
        unchoked ? pipe->max_speed / nonzero(span) * span : connect_manager_settings_excellent_choke_res_speed();
    const uint32_t elapsed = cm_elapsed_ms(cm_now_ms(), pipe->test_start);
    if (level >= standard || unchoked) {
        // 64 bits, because a long wait times the span can exceed 32 bits and would then give a
        // high rank again.
        const uint64_t cut = uint64_t(elapsed / time_span) * span;
        return base > cut ? static_cast<uint32_t>(base - cut) : 0;
    }
    // Choked and below the standard level: one span of rank during the first time span, then none.
    return elapsed < time_span ? span : 0;
}

// Looks for a side that stays far below its best speed, then clears its `gone` map and may reopen
// discarded sources. The best is not lowered here, so a lasting slump triggers this again and
// again.
int32_t connect_manager_slump_check(CONNECT_MANAGER* cm, bool server) {
    const Side s = side_of(cm, server);
    *s.best = std::max(*s.best, *s.speed);
    // With a ratio of 4 and a best of 400000, a speed of 100000 is still fine and 99999 is a
    // slump. The product is 64-bit so that a high speed cannot wrap. A best of 0 never counts as a
    // slump.
    if (uint64_t(connect_manager_settings_clear_hash_map_speed_ratio()) * *s.speed >= *s.best) {
        *s.slump_passes = 0;
        return 0;
    }
    ++*s.slump_passes;
    // With 10 ticks the 11th slump pass in a row goes on.
    if (*s.slump_passes <= connect_manager_settings_clear_hash_map_ticks()) return 0;
    map_clear(s.gone);
    *s.slump_passes = 0;
    // The map is cleared by now; only the reopening depends on having few sources.
    if (cm->res_count >= connect_manager_settings_discard_res_use_limit()) return 0;
    // Revived sources are opened as any other: within the pipe allowance,
    // and only the origin while the manager keeps to it.
    if (!server && cm->origin_only != 0) return 0;
    const uint32_t n = std::min(connect_manager_settings_discard_res_max_use_num(),
                                server ? connect_manager_server_allowance(cm) : connect_manager_peer_allowance(cm));
    // An abandoned source (bad data) is never used again.
    take_from(cm, s.discarded, server, n, [cm](RESOURCE* res) {
        return res->state != RESOURCE_STATE_ABANDONED && (cm->origin_only == 0 || res == cm->origin);
    });
    return 0;
}

int32_t connect_manager_sort_pipes(LIST* pipes) {
    // Stable insertion sort by rank_speed, fastest first, relinking the nodes.
    LIST_NODE* sentinel = &pipes->sentinel;
    // Begins at the second node, as a single node is already in order; an empty list goes straight
    // to the sentinel.
    LIST_NODE* n = sentinel->next != sentinel ? sentinel->next->next : sentinel;
    while (n != sentinel) {
        // Saved before relinking changes n->next.
        LIST_NODE* next = n->next;
        const uint32_t rank = static_cast<DATA_PIPE*>(n->data)->rank_speed;
        LIST_NODE* at = n->prev;
        while (at != sentinel && static_cast<DATA_PIPE*>(at->data)->rank_speed < rank) at = at->prev;
        // The node is unlinked first and then put after `at`, which is the sentinel when it is the
        // fastest so far. The old at->next must be read before at->next is overwritten. Ranks 30,
        // 10, 20 become 30, 20, 10.
        if (at != n->prev) {
            n->prev->next = n->next;
            n->next->prev = n->prev;
            n->prev = at;
            n->next = at->next;
            at->next->prev = n;
            at->next = n;
        }
        n = next;
    }
    return 0;
}

// Walks from the tail, so the list must have been sorted by connect_manager_sort_pipes for the
// slowest to come first.
int32_t connect_manager_filter_slow(CONNECT_MANAGER* cm, bool server) {
    const Side s = side_of(cm, server);
    const uint32_t now = cm_now_ms();
    const uint32_t test_time = connect_manager_settings_pipe_speed_test_time();
    for (LIST_NODE* n = s.pipes->sentinel.prev; n != &s.pipes->sentinel;) {
        LIST_NODE* prev = n->prev;
        // Tested again for each pipe, because every close lowers pipe_count; the filter stops at
        // the low limit.
        if (cm->pipe_count <= connect_manager_settings_pipes_num_low_limit()) break;
        auto* pipe = static_cast<DATA_PIPE*>(n->data);
        // Passed over without ending the walk: a pipe still in its test time says nothing about
        // the faster ones ahead of it.
        if (pipe->state != PIPE_STATE_DOWNLOADING || cm_elapsed_ms(now, pipe->test_start) < test_time) {
            n = prev;
            continue;
        }
        // The pipes further ahead rank at least as high, so the first that is not slow ends the
        // walk.
        if (!connect_manager_is_slow(cm, pipe)) break;
        *s.speed = *s.speed > pipe->speed ? *s.speed - pipe->speed : 0;
        RESOURCE* res = pipe->resource;
        list_erase(s.pipes, n);
        cm_close_pipe(cm, pipe, false);
        // Parked rather than put in retry: being slow is no failure, so no try is used up and the
        // source can be opened again after the idle ones.
        if (res != nullptr && res->pipe_count == 0) cm_list_move(s.using_list, s.parked, res);
        n = prev;
    }
    return 0;
}

// A pipe is a candidate when its speed is within filt_speed and it is either silent or
// dispensable, meaning that budget.total without it still exceeds keep_share. With a total of
// 100000 and a share of 90000, a pipe at 2000 leaves 98000 and qualifies.
bool connect_manager_is_slow(CONNECT_MANAGER* cm, DATA_PIPE* pipe) {
    const uint32_t others = cm->budget.total > pipe->speed ? cm->budget.total - pipe->speed : 0;
    const bool candidate =
        (pipe->speed == 0 || others > cm->budget.keep_share) && pipe->speed <= connect_manager_settings_filt_speed();
    if (!candidate) {
        // Starts the grace count again, so earlier slow spells do not add up.
        pipe->slow_passes = 0;
        return false;
    }
    // A pipe that was never fast is slow at once. One with a better past gets filt_max_speed_time
    // passes first: with 3, it is kept three times and given up on the fourth.
    if (pipe->max_speed <= connect_manager_settings_filt_max_speed() ||
        pipe->slow_passes >= connect_manager_settings_filt_max_speed_time())
        return true;
    ++pipe->slow_passes;
    return false;
}

uint32_t connect_manager_server_allowance(CONNECT_MANAGER* cm) {
    return allowance(cm, connect_manager_settings_max_pipe_num(), list_size(&cm->server_connecting),
                     connect_manager_settings_max_connecting_server_pipe_num(), list_size(&cm->server_pipes),
                     connect_manager_settings_max_server_pipe_num());
}

// A BT metadata pipe kind uses its own, separate total limit; the connecting and per-side limits
// are the same as otherwise.
uint32_t connect_manager_peer_allowance(CONNECT_MANAGER* cm) {
    const uint32_t max_pipes = cm->iface.kind == PIPE_KIND_BT_METADATA ? connect_manager_settings_magnet_max_pipe_num()
                                                                       : connect_manager_settings_max_pipe_num();
    return allowance(cm, max_pipes, list_size(&cm->peer_connecting),
                     connect_manager_settings_max_connecting_peer_pipe_num(), list_size(&cm->peer_pipes),
                     connect_manager_settings_max_peer_pipe_num());
}

// Spends the allowance in order of preference: idle servers, further pipes on connected ones,
// parked servers, then failed ones.
int32_t connect_manager_open_server_pipes(CONNECT_MANAGER* cm) {
    const uint32_t n = connect_manager_server_allowance(cm);
    if (n == 0) return 0;
    auto usable = [cm](RESOURCE* res) { return cm->origin_only == 0 || res == cm->origin; };
    uint32_t opened = take_from(cm, &cm->server_idle, true, n, usable);
    // Further pipes are opened only if what remains would cover the idle sources of both sides.
    // With 4 left, 3 idle peers allow it and 5 do not.
    if (opened < n && n - opened >= list_size(&cm->server_idle) + list_size(&cm->peer_idle))
        opened += static_cast<uint32_t>(connect_manager_open_extra_server_pipes(cm, n - opened));
    opened += take_from(cm, &cm->server_parked, true, left(n, opened), usable);
    // A failed server is taken again at a later pass, never in a burst of
    // passes: at least a second after its failure; one that failed otherwise
    // than busy after a pause that grows with its failures (its retry_wait,
    // at most kMaxServerRetryPauseS).
    const uint32_t now = cm_now_ms();
    take_from(cm, &cm->server_retry, true, left(n, opened), [&](RESOURCE* res) {
        const uint32_t wait_s = static_cast<int32_t>(res->err_code) == kErrServerBusy
                                    ? 0
                                    : std::min(res->retry_wait, kMaxServerRetryPauseS);
        const uint64_t pause = std::max<uint64_t>(uint64_t(wait_s) * 1000, CM_MIN_RETRY_PAUSE_MS);
        return usable(res) && cm_elapsed_ms(now, res->last_fail_time) >= pause;
    });
    return 0;
}

// Opens second and later pipes on servers that already have one connected, up to the limit per
// server, and returns how many were opened.
int32_t connect_manager_open_extra_server_pipes(CONNECT_MANAGER* cm, uint32_t n) {
    const uint32_t per_server = connect_manager_settings_max_pipe_num_each_server();
    uint32_t opened = 0;
    // New pipes join the connecting list, so the walk over the connected list is stable.
    for (LIST_NODE* node = cm->server_pipes.sentinel.next; node != &cm->server_pipes.sentinel && opened < n;
         node = node->next) {
        auto* pipe = static_cast<DATA_PIPE*>(node->data);
        RESOURCE* res = pipe->resource;
        if (res == nullptr || res->pipe_count >= per_server || res->connecting_count != 0) continue;
        if (cm->origin_only != 0 && res != cm->origin) continue;
        // A pipe that delivers nothing on a server that never reached 1024 is no reason to open
        // another there.
        if (pipe->speed == 0 && res->max_speed < 1024) continue;
        const PIPE_TYPE_OPS* type = cm_pipe_type(res->type);
        // The type must confirm that the source accepts ranges; a missing type or function counts
        // as a no.
        if (type == nullptr || type->accepts_ranges == nullptr || type->accepts_ranges(res) == 0) continue;
        if (connect_manager_open_server_pipe(cm, res) == 0) ++opened;
    }
    return static_cast<int32_t>(opened);
}

// Unlike the server side, keeping to the origin stops this entirely.
int32_t connect_manager_open_peer_pipes(CONNECT_MANAGER* cm) {
    if (cm->origin_only != 0) return 0;
    const uint32_t n = connect_manager_peer_allowance(cm);
    if (n == 0) return 0;
    auto any = [](RESOURCE*) { return true; };
    uint32_t opened = take_from(cm, &cm->peer_idle, false, n, any);
    // Idle sources of both sides come before parked and failed peers, so servers waiting for a
    // pipe are not crowded out.
    if (opened >= n || n - opened < list_size(&cm->server_idle) + list_size(&cm->peer_idle)) return 0;
    opened += take_from(cm, &cm->peer_parked, false, n - opened, any);
    const uint32_t now = cm_now_ms();
    // Peers wait their full retry_wait, without the cap used for servers: 8 means 8000 ms, and 0
    // still means the minimum pause. A peer not yet due is skipped, and later ones in the list may
    // still be taken.
    take_from(cm, &cm->peer_retry, false, left(n, opened), [now](RESOURCE* res) {
        const uint64_t wait = std::max<uint64_t>(uint64_t(res->retry_wait) * 1000, CM_MIN_RETRY_PAUSE_MS);
        return cm_elapsed_ms(now, res->last_fail_time) >= wait;
    });
    return 0;
}
