/* The workers' share of the connections: see accept_share.h. */
#include "programs/vantorel/accept_share.h"

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "server/server_start.h"
#include "server/thread.h"

struct alignas(64) share_slot {
	std::atomic<uint32_t> held{0};
	std::atomic<uint32_t> accepting{0};
	std::atomic<int32_t>  pid{0};
};

struct vantorel_accept_share {
	size_t                mapped;
	uint32_t              workers;
	std::atomic<int32_t>  accepting_num;
	share_slot            slots[1];
};

namespace {

static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<int32_t>::is_always_lock_free,
              "the counters live in memory shared by processes");

constexpr int paused_wait_ms = 100;

/* In a worker. */
vantorel_accept_share *joined      = NULL;
share_slot            *own         = NULL;
bool                   paused      = false;
int                    usual_wait  = 0;

/* The share grows with the total by an eighth, plus one: a client that
 * connects again and again finds every worker open, and a worker is not
 * paused and resumed at each connection that comes or goes. */
bool has_share(uint32_t mine, uint32_t total, uint32_t workers)
{
	uint32_t mean = (total + workers - 1) / workers;
	return mine >= mean + 1 + mean / 8;
}

/* The nudge only ends a paused worker's wait in its poller. */
constexpr int nudge_signal = SIGURG;

void on_nudge(int)
{
}

/* The last worker accepting has its share too: it hands the accepting
 * over to the paused worker that holds least, and wakes it, since nothing
 * of its own may wake it.  The number of accepting workers stays as it
 * was: the other counts from now on. */
bool hand_over(uint32_t mine, uint32_t total, bool at_max)
{
	share_slot *least = NULL;
	for (uint32_t i = 0; i < joined->workers; i++) {
		share_slot *slot = &joined->slots[i];
		if (slot == own || slot->accepting.load() != 0 || slot->pid.load() <= 0)
			continue;
		if (least == NULL || slot->held.load(std::memory_order_relaxed) < least->held.load(std::memory_order_relaxed))
			least = slot;
	}
	if (least == NULL)
		return false;
	/* One that cannot take a connection more gives way to any with room. */
	uint32_t theirs = least->held.load(std::memory_order_relaxed);
	if (at_max ? theirs >= mine : has_share(theirs, total, joined->workers))
		return false;
	uint32_t was = 0;
	if (!least->accepting.compare_exchange_strong(was, 1))
		return false;
	own->accepting.store(0);
	kill(pid_t(least->pid.load()), nudge_signal);
	return true;
}

bool try_pause()
{
	int32_t n = joined->accepting_num.load();
	do {
		if (n <= 1)
			return false;   /* the last one accepting goes on */
	} while (!joined->accepting_num.compare_exchange_weak(n, n - 1));
	own->accepting.store(0);
	return true;
}

void resume()
{
	if (own->accepting.exchange(1) == 0)
		joined->accepting_num.fetch_add(1);
}

} // namespace

vantorel_accept_share *vantorel_accept_share_new(int workers)
{
	if (workers < 2)
		return NULL;
	size_t size = offsetof(vantorel_accept_share, slots) + sizeof(share_slot) * size_t(workers);
	void  *mem  = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (mem == MAP_FAILED)
		return NULL;
	/* A fresh anonymous mapping is zeroed: nobody accepts, nobody holds. */
	auto *share    = static_cast<vantorel_accept_share *>(mem);
	share->mapped  = size;
	share->workers = uint32_t(workers);
	return share;
}

void vantorel_accept_share_free(vantorel_accept_share *share)
{
	if (share != NULL)
		munmap(share, share->mapped);
}

void vantorel_accept_share_reset(vantorel_accept_share *share, int slot)
{
	if (share == NULL || slot < 0 || uint32_t(slot) >= share->workers)
		return;
	/* A worker polls its listeners from its start. */
	share->slots[slot].held.store(0);
	if (share->slots[slot].accepting.exchange(1) == 0)
		share->accepting_num.fetch_add(1);
}

void vantorel_accept_share_leave(vantorel_accept_share *share, int slot)
{
	if (share == NULL || slot < 0 || uint32_t(slot) >= share->workers)
		return;
	share->slots[slot].held.store(0);
	share->slots[slot].pid.store(0);
	if (share->slots[slot].accepting.exchange(0) == 1)
		share->accepting_num.fetch_sub(1);
}

void vantorel_accept_share_join(vantorel_accept_share *share, int slot)
{
	if (share == NULL || slot < 0 || uint32_t(slot) >= share->workers)
		return;
	joined = share;
	own    = &share->slots[slot];
	paused = false;
	own->pid.store(int32_t(getpid()));
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sigemptyset(&sa.sa_mask);
	sa.sa_handler = on_nudge;
	sa.sa_flags   = SA_RESTART;   /* the poller's wait ends all the same */
	sigaction(nudge_signal, &sa, NULL);
}

void vantorel_accept_share_step(vantorel_server_t *srv)
{
	if (joined == NULL || srv == NULL || srv->main_thread == NULL)
		return;
	cuint_t held = 0;
	vantorel_server_get_conns_num(srv, &held);
	/* Written only when it changed: the other workers read this line at
	 * every step of theirs. */
	if (own->held.load(std::memory_order_relaxed) != uint32_t(held))
		own->held.store(uint32_t(held), std::memory_order_relaxed);

	uint32_t total = 0;
	for (uint32_t i = 0; i < joined->workers; i++)
		total += joined->slots[i].held.load(std::memory_order_relaxed);
	bool at_max = held >= srv->main_thread->conns_max;
	bool full   = at_max || has_share(uint32_t(held), total, joined->workers);

	if (full && !paused) {
		if (!try_pause() && !hand_over(uint32_t(held), total, at_max))
			return;
		if (vantorel_thread_pause_listeners(srv->main_thread, 1) != ret_ok) {
			resume();
			return;
		}
		paused     = true;
		usual_wait = srv->fdwatch_msecs;
		if (srv->fdwatch_msecs > paused_wait_ms)
			srv->fdwatch_msecs = paused_wait_ms;
	} else if (paused && (!full || own->accepting.load() != 0 || joined->accepting_num.load() == 0)) {
		if (vantorel_thread_pause_listeners(srv->main_thread, 0) != ret_ok)
			return;
		resume();
		paused             = false;
		srv->fdwatch_msecs = usual_wait;
	}
}
