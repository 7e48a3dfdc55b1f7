/* Library start-up.
 *
 * The program calls vantorel_init() once before anything else: it starts
 * the platform layer, reads the trace selection, sets up the cached clock
 * and records three facts about the machine in the variables below, which
 * the server reads to size its threads and connection limits. */
#ifndef VANTOREL_INIT_H
#define VANTOREL_INIT_H

#include "base/common.h"

VANTOREL_BEGIN_C_DECLS

/* Number of processors, at least 1 after start-up. */
VANTOREL_EXPORT extern cint_t  vantorel_cpu_number;
/* Cache line size in bytes: 32, 64 or 128. */
VANTOREL_EXPORT extern cuint_t vantorel_cacheline_size;
/* Descriptor limit of the process. */
VANTOREL_EXPORT extern cuint_t vantorel_fdlimit;

/* Start-up; later calls answer ret_ok at once. */
VANTOREL_EXPORT ret_t vantorel_init      (void);
/* Releases what start-up set up. */
VANTOREL_EXPORT ret_t vantorel_mrproper  (void);

/* The cache line size, from the processor's identification instruction. */
VANTOREL_EXPORT ret_t vantorel_cacheline_size_get (cuint_t *size);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_INIT_H */
