/* The cost of one poller wait with N registered loopback TCP descriptors
 * of which 1% are ready (a byte waits unread on each of them), for every
 * method that can hold N: N = 100, 1,000 and 10,000; the select-based
 * methods stop at their set size.  Prints the time per wait and the ratio
 * epoll : poll : select for each N. */
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "base/fdpoll.h"

namespace {

/* The connections of one N: N/2 pairs, both ends registered.  One pool
 * lives at a time, so that the descriptors of the small pools stay below
 * the select sets' limit. */
class Pool {
public:
	explicit Pool(int descriptors) : size_(descriptors)
	{
		listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in addr = loopback(0);
		bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
		listen(listen_fd_, 4096);
		socklen_t len = sizeof(addr);
		getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);

		for (int i = 0; i < descriptors / 2; i++) {
			int client = socket(AF_INET, SOCK_STREAM, 0);
			if (client < 0 || connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
				break;
			int server = accept(listen_fd_, NULL, NULL);
			if (server < 0) {
				close(client);
				break;
			}
			fds_.push_back(client);
			fds_.push_back(server);
		}
		/* Every hundredth descriptor gets a byte from its peer. */
		for (size_t i = 0; i < fds_.size(); i += 100) {
			int peer = fds_[i ^ 1];
			if (send(peer, "x", 1, 0) == 1)
				active_++;
		}
	}

	~Pool()
	{
		/* Accepted ends first: TIME_WAIT then holds the listener's
		 * port, not ephemeral ones. */
		for (auto it = fds_.rbegin(); it != fds_.rend(); ++it)
			close(*it);
		close(listen_fd_);
	}

	bool complete() const { return static_cast<int>(fds_.size()) == size_; }
	int size() const { return size_; }
	int active() const { return active_; }
	const std::vector<int> &fds() const { return fds_; }

private:
	static sockaddr_in loopback(uint16_t port)
	{
		sockaddr_in addr;
		memset(&addr, 0, sizeof(addr));
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		addr.sin_port = htons(port);
		return addr;
	}

	int              size_;
	int              listen_fd_ = -1;
	int              active_ = 0;
	std::vector<int> fds_;
};

Pool *current_pool = nullptr;

Pool *pool_of(int descriptors)
{
	if (current_pool == nullptr || current_pool->size() != descriptors) {
		delete current_pool;
		current_pool = new Pool(descriptors);
	}
	return current_pool;
}

/* Nanoseconds per wait of the last run, by (N, method). */
std::map<std::pair<int, int>, double> results;

void bench_wait(benchmark::State &state, vantorel_poll_type_t type, int descriptors)
{
	Pool *pool = pool_of(descriptors);
	if (!pool->complete()) {
		state.SkipWithError("could not open the connections");
		return;
	}

	vantorel_fdpoll_t *fdp = nullptr;
	if (vantorel_fdpoll_new(&fdp, type, 1 << 20, descriptors) != ret_ok) {
		state.SkipWithError("poller not available");
		return;
	}
	for (int fd : pool->fds())
		vantorel_fdpoll_add(fdp, fd, 0);

	int ready = vantorel_fdpoll_watch(fdp, 1000);
	if (ready != pool->active()) {
		vantorel_fdpoll_free(fdp);
		state.SkipWithError("unexpected number of ready descriptors");
		return;
	}

	auto start = std::chrono::steady_clock::now();
	for (auto _ : state)
		benchmark::DoNotOptimize(vantorel_fdpoll_watch(fdp, 0));
	auto took = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();

	results[{ descriptors, type }] = took / static_cast<double>(state.iterations());
	state.counters["ready"] = ready;
	vantorel_fdpoll_free(fdp);
}

const char *name_of(vantorel_poll_type_t type)
{
	vantorel_fdpoll_t probe = {};
	probe.type = type;
	const char *name = "?";
	vantorel_fdpoll_get_method_str(&probe, &name);
	return name;
}

void raise_descriptor_limit(rlim_t wanted)
{
	struct rlimit limit;
	if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted)
		return;
	limit.rlim_cur = wanted < limit.rlim_max ? wanted : limit.rlim_max;
	setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

int main(int argc, char **argv)
{
	const int sizes[] = { 100, 1000, 10000 };
	const vantorel_poll_type_t types[] = { vantorel_poll_epoll, vantorel_poll_poll, vantorel_poll_select, vantorel_poll_win32 };

	raise_descriptor_limit(10000 + 256);

	for (int n : sizes) {
		for (vantorel_poll_type_t type : types) {
			int sys_limit = 0, fd_limit = 0;
			if (vantorel_fdpoll_get_fdlimits(type, &sys_limit, &fd_limit) != ret_ok)
				continue;
			if (fd_limit != 0 && fd_limit < n)
				continue;   /* the method cannot hold N */
			std::string name = std::string("wait/") + name_of(type) + "/" + std::to_string(n);
			benchmark::RegisterBenchmark(name.c_str(), bench_wait, type, n)->MinTime(0.1);
		}
	}

	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	delete current_pool;

	std::printf("\nTime per wait, 1%% of the descriptors ready (epoll : poll : select, win32 alongside):\n");
	for (int n : sizes) {
		auto at = [&](vantorel_poll_type_t type) {
			auto it = results.find({ n, type });
			return it == results.end() ? 0.0 : it->second;
		};
		double epoll = at(vantorel_poll_epoll);
		std::printf("  N = %5d:", n);
		for (vantorel_poll_type_t type : types) {
			if (at(type) > 0)
				std::printf("  %s %.2f us", name_of(type), at(type) / 1000.0);
		}
		if (epoll > 0) {
			std::printf("   ratio 1");
			for (vantorel_poll_type_t type : { vantorel_poll_poll, vantorel_poll_select })
				std::printf(" : %s", at(type) > 0 ? std::to_string(at(type) / epoll).substr(0, 5).c_str() : "-");
		}
		std::printf("\n");
	}
	return 0;
}
