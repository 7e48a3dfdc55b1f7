/* Shared vocabulary of every vantorel library: the result type, the
 * fixed-width integer names, the export macro and the three diagnostic
 * reports (failed precondition, impossible state, unexpected result).
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_COMMON_H
#define VANTOREL_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
# define VANTOREL_BEGIN_C_DECLS extern "C" {
# define VANTOREL_END_C_DECLS }
#else
# define VANTOREL_BEGIN_C_DECLS
# define VANTOREL_END_C_DECLS
#endif

/* One export macro for every library.  Every vantorel library is compiled
 * with VANTOREL_BUILDING_LIBRARY defined; VANTOREL_EXPORT marks the
 * operations it offers, everything else stays hidden.  On Windows the
 * export attribute only takes effect on definitions, so a library that
 * includes another library's headers exports nothing of it. */
#if defined(_WIN32)
# define VANTOREL_EXPORT_SYMBOL __declspec(dllexport)
# define VANTOREL_IMPORT_SYMBOL __declspec(dllimport)
#else
# define VANTOREL_EXPORT_SYMBOL __attribute__((visibility("default")))
# define VANTOREL_IMPORT_SYMBOL
#endif

#if defined(VANTOREL_BUILDING_LIBRARY)
# define VANTOREL_EXPORT VANTOREL_EXPORT_SYMBOL
#else
# define VANTOREL_EXPORT VANTOREL_IMPORT_SYMBOL
#endif

#if defined(__MINGW32__)
/* The libraries format with MinGW's C99 formatter, not the system one. */
# define VANTOREL_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#elif defined(__GNUC__)
# define VANTOREL_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
# define VANTOREL_PRINTF(fmt, args)
#endif

VANTOREL_BEGIN_C_DECLS

typedef enum {
	ret_no_sys         = -4,
	ret_nomem          = -3,
	ret_deny           = -2,
	ret_error          = -1,
	ret_ok             = 0,
	ret_eof            = 1,
	ret_eof_have_data  = 2,
	ret_not_found      = 3,
	ret_file_not_found = 4,
	ret_eagain         = 5,
	ret_ok_and_sent    = 6
} ret_t;

typedef int vantorel_boolean_t;

typedef int32_t  cint_t;
typedef uint32_t cuint_t;
typedef int32_t  clong_t;
typedef uint32_t culong_t;
typedef int64_t  cllong_t;
typedef uint64_t cullong_t;

#ifndef __cplusplus
# ifndef true
#  define true  1
#  define false 0
# endif
#endif

/* Base name of the source file, for the "%s:%d" of the diagnostics. */
#if defined(__FILE_NAME__)
# define VANTOREL_SOURCE_NAME __FILE_NAME__
#else
# define VANTOREL_SOURCE_NAME __FILE__
#endif

#define VANTOREL_FUNCTION __func__

/* A diagnostic that begins with the source file's base name and the line
 * ("server.cpp:120: "), written to standard error at once, so that no
 * other writer's output comes in between:
 * VANTOREL_PRINT_AT("Couldn't remove fd %d\n", fd).  The _ERRNO_ form
 * also replaces every "${errno}" with the text of the error `err`. */
#define VANTOREL_PRINT_AT(...) vantorel_print_at (VANTOREL_SOURCE_NAME, __LINE__, __VA_ARGS__)
#define VANTOREL_PRINT_ERRNO_AT(err, ...) \
	vantorel_print_errno_at ((err), VANTOREL_SOURCE_NAME, __LINE__, __VA_ARGS__)

/* The operations behind them (base/util.cpp), for a report made on behalf
 * of a caller that passes its own line. */
VANTOREL_EXPORT void vantorel_print_at       (const char *file, int line, const char *format, ...)
	VANTOREL_PRINTF(3, 4);
VANTOREL_EXPORT void vantorel_print_errno_at (int error, const char *file, int line, const char *format, ...)
	VANTOREL_PRINTF(4, 5);

/* Failed precondition (missing argument, failed allocation). */
#define VANTOREL_PRINT_PRECONDITION(expr_text)                                  \
	fprintf(stderr, "file %s: line %d (%s): assertion `%s' failed\n",        \
	        VANTOREL_SOURCE_NAME, __LINE__, VANTOREL_FUNCTION, expr_text)

/* Check a condition; on failure print the report and return `ret`. */
#define VANTOREL_RETURN_IF_FAIL(expr, ret)                                      \
	do {                                                                    \
		if (!(expr)) {                                                  \
			VANTOREL_PRINT_PRECONDITION(#expr);                     \
			return (ret);                                           \
		}                                                               \
	} while (0)

/* Allocation check: report "n != NULL" style and answer ret_nomem. */
#define VANTOREL_RETURN_IF_NOMEM(ptr)                                           \
	do {                                                                    \
		if ((ptr) == NULL) {                                            \
			VANTOREL_PRINT_PRECONDITION(#ptr " != NULL");           \
			return ret_nomem;                                       \
		}                                                               \
	} while (0)

/* An impossible state; processing goes on. */
#define VANTOREL_SHOULDNT_HAPPEN()                                              \
	fprintf(stderr, "file %s:%d (%s): this should not happen\n",              \
	        VANTOREL_SOURCE_NAME, __LINE__, VANTOREL_FUNCTION)

/* A result the caller does not expect. */
#define VANTOREL_RET_UNKNOWN(ret)                                               \
	fprintf(stderr, "file %s:%d (%s): ret code unknown ret=%d\n",             \
	        VANTOREL_SOURCE_NAME, __LINE__, VANTOREL_FUNCTION, (int)(ret))

VANTOREL_END_C_DECLS

#endif /* VANTOREL_COMMON_H */
