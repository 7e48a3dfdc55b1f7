/* Facts about the platform that portable modules of the base library
 * read.  Each platform source defines them (base/platform.cpp on POSIX,
 * base/win32/platform.cpp on Windows), so the modules that use them carry
 * no platform conditional.  Not installed. */
#ifndef VANTOREL_PLATFORM_PRIVATE_H
#define VANTOREL_PLATFORM_PRIVATE_H

/* Whether the C runtime takes '\' for a directory separator, as it takes
 * '/': request paths are then split at both when they are shortened. */
extern const bool vantorel_platform_backslash_separates;

/* The instance this process's events carry (empty: none), fixed from the
 * first call on: the events are made with it (base/event_names.cpp).
 * `inherited` tells whether the environment named it (the events then
 * belong to the process that started this one). */
const char *vantorel_events_instance(bool *inherited);

#endif /* VANTOREL_PLATFORM_PRIVATE_H */
