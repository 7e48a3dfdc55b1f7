/* What the service framework and its launcher share inside the base
 * library (base/win32/service.cpp, base/win32/launcher.cpp). */
#ifndef VANTOREL_WIN32_SERVICE_PRIVATE_H
#define VANTOREL_WIN32_SERVICE_PRIVATE_H

#include <windows.h>

#include "base/common.h"

/* The launcher failed: the service stops with an error code even where
 * the failure had no system error code of its own. */
void vantorel_service_mark_failed (void);

/* The instance the service's server carries in its event names. */
#define VANTOREL_SERVICE_INSTANCE VANTOREL_SERVICE_NAME

/* Security attributes followed by their descriptor. */
struct SECURITY_ATTRIBUTES_AND_DESCRIPTOR {
	SECURITY_ATTRIBUTES attributes;
	SECURITY_DESCRIPTOR descriptor;
};

/* Closes `h` unless it is null: the close's success, or true. */
vantorel_boolean_t close_if_open (HANDLE h);

/* Inheritable attributes whose descriptor has an empty access list:
 * everybody has access.  False when the descriptor cannot be set up.
 * Nothing of the service uses it for its own objects. */
vantorel_boolean_t init_security_attributes_allow_all (SECURITY_ATTRIBUTES_AND_DESCRIPTOR *obj);

/* Creates or opens the named event; with `allow_all`, open to everybody
 * (null when that cannot be set up). */
HANDLE create_event (const char *name, vantorel_boolean_t allow_all, vantorel_boolean_t initial_state,
                     vantorel_boolean_t manual_reset);

#endif /* VANTOREL_WIN32_SERVICE_PRIVATE_H */
