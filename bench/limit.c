/* The per-core limit of an HTTP server on this machine: a minimal
 * responder that does the least any server must do per request and
 * nothing else.  One epoll loop; every readable connection is read once
 * and answered with one write of a fixed 1 KB answer per request head in
 * what was read; nothing is parsed, logged or checked.
 *
 *   limit PORT keepalive   the connection stays open (kept-alive clients)
 *   limit PORT close       the connection is closed after the answer
 *                          (a new connection per request)
 *
 * Listens on 127.0.0.1 only; runs until it is killed. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#define BODY_LENGTH 1024

static char answer[BODY_LENGTH + 256];
static size_t answer_length;

static int heads_in(const char *data, ssize_t n)
{
	int heads = 0;
	for (ssize_t i = 3; i < n; i++) {
		if (data[i] == '\n' && data[i - 1] == '\r' && data[i - 2] == '\n' && data[i - 3] == '\r')
			heads++;
	}
	return heads;
}

int main(int argc, char **argv)
{
	if (argc != 3 || (strcmp(argv[2], "keepalive") != 0 && strcmp(argv[2], "close") != 0)) {
		fprintf(stderr, "usage: limit PORT keepalive|close\n");
		return 2;
	}
	int keep = strcmp(argv[2], "keepalive") == 0;
	char body[BODY_LENGTH];
	memset(body, 'x', sizeof(body));
	answer_length = (size_t)snprintf(answer, sizeof(answer),
	                                 "HTTP/1.1 200 OK\r\nServer: limit\r\nContent-Length: %d\r\n"
	                                 "Content-Type: application/octet-stream\r\n%s\r\n",
	                                 BODY_LENGTH, keep ? "" : "Connection: close\r\n");
	memcpy(answer + answer_length, body, sizeof(body));
	answer_length += sizeof(body);

	int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	int on = 1;
	setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
	struct sockaddr_in sa;
	memset(&sa, 0, sizeof(sa));
	sa.sin_family      = AF_INET;
	sa.sin_port        = htons((unsigned short)atoi(argv[1]));
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (bind(listener, (struct sockaddr *)&sa, sizeof(sa)) != 0 || listen(listener, 4096) != 0) {
		perror("limit: bind");
		return 1;
	}

	int ep = epoll_create1(EPOLL_CLOEXEC);
	struct epoll_event ev = {.events = EPOLLIN, .data.fd = listener};
	epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);

	struct epoll_event events[512];
	char input[8192];
	char output[8 * sizeof(answer)];
	for (;;) {
		int n = epoll_wait(ep, events, 512, -1);
		for (int i = 0; i < n; i++) {
			int fd = events[i].data.fd;
			if (fd == listener) {
				int c;
				while ((c = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
					struct epoll_event cev = {.events = EPOLLIN, .data.fd = c};
					epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
				}
				continue;
			}
			ssize_t got = read(fd, input, sizeof(input));
			if (got <= 0) {
				close(fd);
				continue;
			}
			int heads = heads_in(input, got);
			if (heads > 8)
				heads = 8;
			size_t len = 0;
			for (int h = 0; h < heads; h++) {
				memcpy(output + len, answer, answer_length);
				len += answer_length;
			}
			if (len > 0 && write(fd, output, len) < 0) {
				close(fd);
				continue;
			}
			if (!keep && heads > 0)
				close(fd);
		}
	}
}
