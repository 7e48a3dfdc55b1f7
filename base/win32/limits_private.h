/* Limits of the Windows build that more than one module keeps to.  Inside
 * the base library only. */
#ifndef VANTOREL_WIN32_LIMITS_PRIVATE_H
#define VANTOREL_WIN32_LIMITS_PRIVATE_H

/* The most sockets one poller watches, and so the highest descriptor
 * limit a server may ask for.  Winsock's select takes sets of any size
 * (they are arrays of handles, and only their used part is copied per
 * wait); this bounds the sets' memory, about 16 bytes per socket. */
#define VANTOREL_WIN32_SOCKETS_MAX 4096

/* The descriptor limit a process starts with. */
#define VANTOREL_WIN32_FDLIMIT_DEFAULT 1024

#endif /* VANTOREL_WIN32_LIMITS_PRIVATE_H */
