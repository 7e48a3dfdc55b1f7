/* Storage for handler records, reused from one request to the next.
 *
 * A handler lives for one request; a kept-alive connection makes one per
 * request.  Records taken here come from a slab of fixed slots that each
 * thread keeps, and go back to it when vantorel_handler_free releases the
 * handler, so that steady traffic takes nothing from the C heap for them.
 * A record larger than a slot, or one asked for when the slab is full,
 * comes from the C heap; vantorel_handler_free tells the two apart by the
 * address, so records a plug-in allocated itself are released as before.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_HANDLER_STORAGE_H
#define VANTOREL_HANDLER_STORAGE_H

#include <stddef.h>

#include "base/common.h"

VANTOREL_BEGIN_C_DECLS

/* Slots of the slab: the records of the usual handlers fit one. */
#define VANTOREL_HANDLER_SLOT_SIZE  512
#define VANTOREL_HANDLER_SLOT_COUNT 256

/* `size` zeroed bytes for a handler record (the record begins with
 * vantorel_handler_t); NULL when there is no memory.  Released only by
 * vantorel_handler_free, or by vantorel_handler_storage_release for a
 * record that never became a handler. */
VANTOREL_EXPORT void *vantorel_handler_storage_take    (size_t size);
VANTOREL_EXPORT void  vantorel_handler_storage_release (void *record);

/* Slots of this thread's slab that are in use now; for tests. */
VANTOREL_EXPORT cuint_t vantorel_handler_storage_in_use (void);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_HANDLER_STORAGE_H */
