/* The log writer: see server/logger_writer.h.
 *
 * A writer is closed (descriptor -1) until it is opened, open until it is
 * released, and keeps its pending lines across a reopen.  The one place
 * that takes an output down is close_output: on release it writes what is
 * pending first, and it never closes descriptor 2.  A reopen leaves the
 * pending lines for the output it opens: a reopen follows a rotation, and
 * lines held in backup mode belong to the new file, not to the one that
 * was moved away (and may be gone). */
#include "server/logger_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "base/platform.h"
#include "base/spawn.h"
#include "base/system_log.h"
#include "base/util.h"

namespace {

constexpr char   syslog_ident[]   = "vantorel";
constexpr int    syslog_priority  = 4;    /* warning */
constexpr size_t block_size       = 4096;
constexpr int    command_grace_ms = 2000; /* for a command to end once its input has */

bool type_is(vantorel_buffer_t *value, const char *name)
{
	return vantorel_buffer_case_cmp(value, name, (cuint_t)strlen(name)) == 0;
}

ret_t open_file(vantorel_logger_writer_t *writer)
{
	int fd = vantorel_file_open_append(writer->filename.buf != NULL ? writer->filename.buf : "");
	if (fd < 0) {
		fprintf(stderr, "Couldn't open '%s' for appending\n",
		        writer->filename.buf != NULL ? writer->filename.buf : "");
		return ret_error;
	}
	writer->fd = fd;
	return vantorel_fd_set_closexec(fd);
}

ret_t open_command(vantorel_logger_writer_t *writer)
{
	const char *command = writer->command.buf != NULL ? writer->command.buf : "";
	int         fd      = -1;
	int         pid     = -1;

	ret_t ret = vantorel_spawn_writer(command, &fd, &pid);
	switch (ret) {
	case ret_ok:
		writer->fd  = fd;
		writer->pid = pid;
		return ret_ok;
	case ret_no_sys:
		fprintf(stderr, "Logger writer (exec): commands are not available on this platform\n");
		return ret_no_sys;
	case ret_deny:
		fprintf(stderr, "Logger writer (exec): '%s' needs a shell; write the command as plain words\n", command);
		return ret_error;
	case ret_not_found:
		fprintf(stderr, "Logger writer (exec): the command is empty\n");
		return ret_error;
	default:
		return ret_error;
	}
}

ret_t open_syslog(vantorel_logger_writer_t *writer)
{
	if (writer->syslog_open)
		return ret_ok;
	if (vantorel_system_log_open(syslog_ident) != ret_ok) {
		fprintf(stderr, "Logger writer (syslog): the system log cannot be reached\n");
		return ret_error;
	}
	writer->syslog_open = true;
	return ret_ok;
}

/* One write of the pending bytes: whole blocks while more than one block
 * is pending, cut after the last line end they hold.  Several processes
 * may append to one file; a write of whole lines is never mixed with
 * another's. */
ret_t flush_descriptor(vantorel_logger_writer_t *writer)
{
	vantorel_buffer_t *buffer = &writer->buffer;
	size_t             amount = buffer->len;
	if (amount > block_size) {
		amount -= amount % block_size;
		size_t line_end = amount;
		while (line_end > 0 && buffer->buf[line_end - 1] != '\n')
			line_end--;
		if (line_end > 0)
			amount = line_end;
	}

	cllong_t written;
	if (writer->type == vantorel_logger_writer_pipe) {
		do {
			written = vantorel_spawn_write(writer->fd, buffer->buf, amount);
		} while (written < 0 && errno == EINTR);
	} else {
		written = vantorel_file_write(writer->fd, buffer->buf, amount);
	}

	if (written <= 0) {
		vantorel_buffer_clean(buffer);
		return ret_error;
	}
	vantorel_buffer_move_to_begin(buffer, (cuint_t)written);
	return buffer->len > 0 ? ret_eagain : ret_ok;
}

/* Flushes until nothing is pending or the output fails. */
ret_t drain(vantorel_logger_writer_t *writer)
{
	ret_t ret;
	do {
		ret = vantorel_logger_writer_flush(writer);
	} while (ret == ret_eagain);
	return ret;
}

/* Writes what is pending (unless told to keep it), then closes whatever
 * the writer holds open.  ret_error when either failed. */
ret_t close_output(vantorel_logger_writer_t *writer, bool write_pending = true)
{
	ret_t ret = ret_ok;
	if (write_pending && (writer->fd != -1 || writer->syslog_open))
		ret = drain(writer);

	if (writer->fd != -1 && !(writer->type == vantorel_logger_writer_stderr && writer->fd == STDERR_FILENO)) {
		if (vantorel_file_close(writer->fd) != 0)
			ret = ret_error;
	}
	writer->fd = -1;

	if (writer->pid > 0) {
		/* The command has seen the end of its input; wait for it. */
		vantorel_spawn_reap(writer->pid, command_grace_ms);
		writer->pid = -1;
	}
	if (writer->syslog_open) {
		vantorel_system_log_close();
		writer->syslog_open = false;
	}
	return ret;
}

} // namespace

ret_t vantorel_logger_writer_init(vantorel_logger_writer_t *writer)
{
	VANTOREL_RETURN_IF_FAIL(writer != NULL, ret_error);

	writer->type        = vantorel_logger_writer_syslog;
	writer->fd          = -1;
	writer->pid         = -1;
	writer->syslog_open = false;
	writer->max_bufsize = VANTOREL_LOGGER_WRITER_DEFAULT_BUFSIZE;
	vantorel_buffer_init(&writer->buffer);
	vantorel_buffer_init(&writer->filename);
	vantorel_buffer_init(&writer->command);
	return vantorel_buffer_ensure_size(&writer->buffer, writer->max_bufsize);
}

ret_t vantorel_logger_writer_configure(vantorel_logger_writer_t *writer, vantorel_config_node_t *config)
{
	VANTOREL_RETURN_IF_FAIL(writer != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(config != NULL, ret_error);

	vantorel_buffer_t *type = NULL;
	if (vantorel_config_node_read(config, "type", &type) != ret_ok) {
		fprintf(stderr, "Logger writer type is needed\n");
		return ret_ok;
	}

	vantorel_buffer_t *value = NULL;
	if (type_is(type, "syslog")) {
		writer->type = vantorel_logger_writer_syslog;
	} else if (type_is(type, "stderr")) {
		writer->type = vantorel_logger_writer_stderr;
	} else if (type_is(type, "file")) {
		writer->type = vantorel_logger_writer_file;
		if (vantorel_config_node_read(config, "filename", &value) != ret_ok) {
			fprintf(stderr, "Logger writer (file): Couldn't read the filename\n");
			return ret_error;
		}
		ret_t ret = vantorel_buffer_add_buffer(&writer->filename, value);
		if (ret != ret_ok)
			return ret;
	} else if (type_is(type, "exec")) {
		writer->type = vantorel_logger_writer_pipe;
		if (vantorel_config_node_read(config, "command", &value) != ret_ok) {
			fprintf(stderr, "Logger writer (exec): Couldn't read the command\n");
			return ret_error;
		}
		ret_t ret = vantorel_buffer_add_buffer(&writer->command, value);
		if (ret != ret_ok)
			return ret;
	} else {
		fprintf(stderr, "Unknown logger writer type '%s'\n", type->buf != NULL ? type->buf : "");
		return ret_error;
	}

	cint_t bufsize = 0;
	if (vantorel_config_node_read_int(config, "bufsize", &bufsize) == ret_ok) {
		if (bufsize > VANTOREL_LOGGER_WRITER_MAX_BUFSIZE)
			bufsize = VANTOREL_LOGGER_WRITER_MAX_BUFSIZE;
		if (bufsize < 0)
			bufsize = 0;

		vantorel_buffer_mrproper(&writer->buffer);
		vantorel_buffer_init(&writer->buffer);
		if (vantorel_buffer_ensure_size(&writer->buffer, (size_t)bufsize) != ret_ok) {
			VANTOREL_PRINT_AT("Allocation logger->max_bufsize %d failed !\n", (int)writer->max_bufsize);
			return ret_nomem;
		}
		writer->max_bufsize = (size_t)bufsize;
	}
	return ret_ok;
}

ret_t vantorel_logger_writer_open(vantorel_logger_writer_t *writer)
{
	VANTOREL_RETURN_IF_FAIL(writer != NULL, ret_error);

	switch (writer->type) {
	case vantorel_logger_writer_stderr:
		writer->fd = STDERR_FILENO;
		return ret_ok;
	case vantorel_logger_writer_syslog:
		return open_syslog(writer);
	case vantorel_logger_writer_file:
		if (writer->fd != -1)
			close_output(writer);
		return open_file(writer);
	case vantorel_logger_writer_pipe:
		if (writer->fd != -1)
			close_output(writer);
		return open_command(writer);
	}
	VANTOREL_SHOULDNT_HAPPEN();
	return ret_error;
}

ret_t vantorel_logger_writer_reopen(vantorel_logger_writer_t *writer)
{
	VANTOREL_RETURN_IF_FAIL(writer != NULL, ret_error);

	switch (writer->type) {
	case vantorel_logger_writer_syslog:
		return drain(writer) == ret_error ? ret_error : ret_ok;
	case vantorel_logger_writer_stderr:
	case vantorel_logger_writer_file:
	case vantorel_logger_writer_pipe:
		close_output(writer, false);
		return vantorel_logger_writer_open(writer);
	}
	VANTOREL_SHOULDNT_HAPPEN();
	return ret_error;
}

ret_t vantorel_logger_writer_flush(vantorel_logger_writer_t *writer)
{
	VANTOREL_RETURN_IF_FAIL(writer != NULL, ret_error);

	vantorel_buffer_t *buffer = &writer->buffer;
	if (buffer->len == 0)
		return ret_ok;

	switch (writer->type) {
	case vantorel_logger_writer_stderr: {
		size_t accepted = fwrite(buffer->buf, 1, buffer->len, stderr);
		bool   whole    = accepted == buffer->len;
		vantorel_buffer_clean(buffer);
		return whole ? ret_ok : ret_error;
	}
	case vantorel_logger_writer_file:
	case vantorel_logger_writer_pipe:
		if (writer->fd < 0) {
			/* Nothing to write to: the lines wait for the open. */
			return ret_error;
		}
		return flush_descriptor(writer);
	case vantorel_logger_writer_syslog: {
		ret_t ret = vantorel_syslog(syslog_priority, buffer);
		vantorel_buffer_clean(buffer);
		return ret;
	}
	}
	VANTOREL_SHOULDNT_HAPPEN();
	return ret_error;
}

ret_t vantorel_logger_writer_get_buf(vantorel_logger_writer_t *writer, vantorel_buffer_t **buf)
{
	VANTOREL_RETURN_IF_FAIL(writer != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);

	*buf = &writer->buffer;
	return ret_ok;
}

ret_t vantorel_logger_writer_mrproper(vantorel_logger_writer_t *writer)
{
	VANTOREL_RETURN_IF_FAIL(writer != NULL, ret_error);

	ret_t ret = close_output(writer);
	vantorel_buffer_mrproper(&writer->buffer);
	vantorel_buffer_mrproper(&writer->filename);
	vantorel_buffer_mrproper(&writer->command);
	return ret;
}
