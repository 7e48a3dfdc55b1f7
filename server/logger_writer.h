/* The log writer: a buffered output channel that logger plug-ins embed.
 *
 * Loggers append their lines to the writer's buffer in memory; a flush
 * sends them to the standard error stream, a file, the system log or a
 * command.  A file or command flush writes whole 4096-byte blocks while
 * more than one block is pending and answers ret_eagain for the rest,
 * which goes with the next flush; lines are never reordered.  Closing or
 * reopening a writer first writes everything pending, so no line is lost
 * at stop, reload or log rotation.
 *
 * Configuration keys (children of the node given to
 * vantorel_logger_writer_configure, letter case significant):
 *   "type"      "syslog" (the default), "stderr", "file" or "exec"
 *   "filename"  the file of a "file" writer, opened for appending
 *   "command"   the command of an "exec" writer, fed through its
 *               standard input; written as plain words, started without
 *               a shell (not available on Windows)
 *   "bufsize"   the buffer's size, 0 to 4194304 (default 32768)
 *
 * The system log is opened when the writer is, under the ident
 * "vantorel"; a system log that cannot be reached fails the open.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_LOGGER_WRITER_H
#define VANTOREL_LOGGER_WRITER_H

#include <stddef.h>

#include "base/common.h"
#include "base/buffer.h"
#include "base/config_node.h"

VANTOREL_BEGIN_C_DECLS

typedef enum {
	vantorel_logger_writer_stderr = 0,
	vantorel_logger_writer_file   = 1,
	vantorel_logger_writer_syslog = 2,
	vantorel_logger_writer_pipe   = 3
} vantorel_logger_writer_types_t;

/* The largest buffer "bufsize" can ask for, and the default. */
#define VANTOREL_LOGGER_WRITER_MAX_BUFSIZE     4194304
#define VANTOREL_LOGGER_WRITER_DEFAULT_BUFSIZE 32768

typedef struct {
	vantorel_logger_writer_types_t type;
	int                            fd;            /* -1 when closed */
	size_t                         max_bufsize;
	vantorel_buffer_t              buffer;        /* pending output */
	vantorel_buffer_t              filename;
	vantorel_buffer_t              command;
	int                            pid;           /* the command's process; -1 when none */
	vantorel_boolean_t             syslog_open;   /* this writer holds the system log open */
} vantorel_logger_writer_t;

VANTOREL_EXPORT ret_t vantorel_logger_writer_init      (vantorel_logger_writer_t *writer);
VANTOREL_EXPORT ret_t vantorel_logger_writer_configure (vantorel_logger_writer_t *writer, vantorel_config_node_t *config);

/* ret_error (reported) when the output cannot be opened; ret_no_sys for a
 * command writer where the platform has none. */
VANTOREL_EXPORT ret_t vantorel_logger_writer_open      (vantorel_logger_writer_t *writer);
/* Writes everything pending, closes the output (never the process's
 * standard error) and opens it again. */
VANTOREL_EXPORT ret_t vantorel_logger_writer_reopen    (vantorel_logger_writer_t *writer);

/* ret_ok when nothing is pending any more, ret_eagain when some is left
 * for the next flush, ret_error when the output refused it (the pending
 * lines are then dropped). */
VANTOREL_EXPORT ret_t vantorel_logger_writer_flush     (vantorel_logger_writer_t *writer);

/* The pending-output buffer, for loggers to append their lines to. */
VANTOREL_EXPORT ret_t vantorel_logger_writer_get_buf   (vantorel_logger_writer_t *writer, vantorel_buffer_t **buf);

/* Writes everything pending, closes the output and releases the buffers;
 * ret_error when the last lines or the close failed. */
VANTOREL_EXPORT ret_t vantorel_logger_writer_mrproper  (vantorel_logger_writer_t *writer);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_LOGGER_WRITER_H */
