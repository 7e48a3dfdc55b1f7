/* The request-body store: see post.h.
 *
 * The connection fills a store while the body arrives, either by handing
 * bytes to vantorel_post_append or by reading the socket straight into
 * `info` and committing what it read.  Handlers that forward the body and
 * the HTTP client read it back with the walk operations, one read or one
 * write per call, so that they fit an event loop.
 *
 * Three rules keep the bookkeeping honest:
 *  - `received` never exceeds `size`: whatever is offered beyond the
 *    declared length is refused, in memory and in the file alike;
 *  - the file is written and read at explicit places: arriving bytes go
 *    right after the `received` ones, a walk reads at its `walk_offset`,
 *    so a walk begun before the whole body arrived moves neither;
 *  - `info` of a file store is the staging area of one side at a time:
 *    of the filling (bytes not written yet) until the body is complete,
 *    of the pumping walk (bytes read but not handed out yet) after that.
 *    A pump therefore waits for the complete body, and a rewind empties
 *    what a walk staged. */
#include "base/post.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "base/util.h"

namespace {

/* Bytes of the body that may still be taken. */
cint_t room_left(const vantorel_post_t *post)
{
	return post->size > post->received ? post->size - post->received : 0;
}

/* Room for new bytes of a file body while `staged` earlier ones (a write
 * that failed) still wait in `info`: they count as taken. */
size_t room_after_staged(const vantorel_post_t *post, size_t staged)
{
	size_t room = size_t(room_left(post));
	return room > staged ? room - staged : 0;
}

/* Bytes of the body not handed out yet. */
cint_t walk_left(const vantorel_post_t *post)
{
	return post->size > post->walk_offset ? post->size - post->walk_offset : 0;
}

/* Bytes already stored that a walk has not handed out yet. */
cint_t stored_left(const vantorel_post_t *post)
{
	return post->received > post->walk_offset ? post->received - post->walk_offset : 0;
}

bool body_complete(const vantorel_post_t *post)
{
	return post->received >= post->size;
}

/* How a walk step ends: done once the whole declared body went out. */
ret_t walk_result(const vantorel_post_t *post)
{
	return walk_left(post) == 0 ? ret_ok : ret_eagain;
}

ssize_t read_retrying(int fd, char *where, size_t len)
{
	ssize_t n;
	do {
		n = read(fd, where, static_cast<unsigned>(len));
	} while (n < 0 && errno == EINTR);
	return n;
}

ssize_t write_retrying(int fd, const char *what, size_t len)
{
	ssize_t n;
	do {
		n = write(fd, what, static_cast<unsigned>(len));
	} while (n < 0 && errno == EINTR);
	return n;
}

bool would_block(int err)
{
	return err == EAGAIN || err == EWOULDBLOCK;
}

bool seek_to(const vantorel_post_t *post, cint_t offset)
{
	return lseek(post->tmp_file_fd, off_t(offset), SEEK_SET) == off_t(offset);
}

/* Creates the temporary file from the template in `tmp_file`, which then
 * holds the created name.  The utilities create it exclusively (an
 * existing file of that name is never reused), for its owner alone, open
 * for reading and writing and, on Windows, in binary mode. */
ret_t create_tmp_file(vantorel_post_t *post)
{
	int   fd  = -1;
	ret_t ret = vantorel_mkstemp(&post->tmp_file, &fd);
	if (ret != ret_ok || fd < 0)
		return ret_error;
	post->tmp_file_fd = fd;
	return ret_ok;
}

/* Writes the staging area to the file; the written part leaves `info`
 * even when a later write fails, so nothing is written twice. */
ret_t flush_to_file(vantorel_post_t *post)
{
	vantorel_buffer_t *info    = &post->info;
	size_t             written = 0;
	ret_t              ret     = ret_ok;

	if (info->len > 0 && !seek_to(post, post->received))
		return ret_error;

	while (written < info->len) {
		ssize_t n = write_retrying(post->tmp_file_fd, info->buf + written, info->len - written);
		if (n <= 0) {
			ret = ret_error;
			break;
		}
		written += size_t(n);
	}

	vantorel_buffer_move_to_begin(info, static_cast<cuint_t>(written));
	post->received += static_cast<cint_t>(written);
	return ret;
}

/* Hands the staged bytes of a file walk to `buf`. */
ret_t walk_read_staged(vantorel_post_t *post, vantorel_buffer_t *buf, size_t len)
{
	size_t take = std::min<size_t>(len, post->info.len);
	ret_t  ret  = vantorel_buffer_add(buf, post->info.buf, take);
	if (ret != ret_ok)
		return ret;
	vantorel_buffer_move_to_begin(&post->info, static_cast<cuint_t>(take));
	post->walk_offset += static_cast<cint_t>(take);
	return walk_result(post);
}

ret_t walk_read_memory(vantorel_post_t *post, vantorel_buffer_t *buf, size_t len)
{
	size_t end   = std::min<size_t>(post->info.len, size_t(post->size));
	size_t start = std::min<size_t>(size_t(post->walk_offset), end);
	size_t take  = std::min(len, end - start);

	if (take > 0) {
		ret_t ret = vantorel_buffer_add(buf, post->info.buf + start, take);
		if (ret != ret_ok)
			return ret;
		post->walk_offset += static_cast<cint_t>(take);
	}
	return walk_result(post);
}

/* Only committed bytes are read; a file that ends before them lost data
 * and the walk must not pass for complete. */
ret_t walk_read_file(vantorel_post_t *post, vantorel_buffer_t *buf, size_t len)
{
	if (body_complete(post) && post->info.len > 0)
		return walk_read_staged(post, buf, len);

	size_t want = std::min<size_t>(len, size_t(stored_left(post)));
	if (want == 0)
		return walk_result(post);

	ret_t ret = vantorel_buffer_ensure_addlen(buf, want);
	if (ret != ret_ok)
		return ret;

	if (!seek_to(post, post->walk_offset))
		return ret_error;
	ssize_t n = read_retrying(post->tmp_file_fd, buf->buf + buf->len, want);
	if (n <= 0)
		return ret_error;

	buf->len += static_cast<cuint_t>(n);
	buf->buf[buf->len] = '\0';
	post->walk_offset += static_cast<cint_t>(n);
	return walk_result(post);
}

ret_t walk_memory_to_fd(vantorel_post_t *post, int fd)
{
	size_t end   = std::min<size_t>(post->info.len, size_t(post->size));
	size_t start = std::min<size_t>(size_t(post->walk_offset), end);
	if (start == end)
		return walk_result(post);

	ssize_t n = write_retrying(fd, post->info.buf + start, end - start);
	if (n < 0)
		return would_block(errno) ? ret_eagain : ret_error;

	post->walk_offset += static_cast<cint_t>(n);
	return walk_result(post);
}

ret_t walk_file_to_fd(vantorel_post_t *post, int fd, int *fd_out, int *mode_out)
{
	vantorel_buffer_t *info = &post->info;

	/* Until the body is complete `info` stages arriving bytes. */
	if (!body_complete(post))
		return ret_eagain;

	ret_t ret = vantorel_buffer_ensure_size(info, VANTOREL_POST_FILE_CHUNK + 1);
	if (ret != ret_ok)
		return ret;

	if (info->len == 0) {
		size_t want = std::min<size_t>(VANTOREL_POST_FILE_CHUNK, size_t(walk_left(post)));
		if (want == 0)
			return walk_result(post);

		if (!seek_to(post, post->walk_offset))
			return ret_error;
		ssize_t n = read_retrying(post->tmp_file_fd, info->buf, want);
		if (n <= 0)
			return ret_error;
		info->len          = static_cast<cuint_t>(n);
		info->buf[info->len] = '\0';
	}

	ssize_t n = write_retrying(fd, info->buf, info->len);
	if (n < 0) {
		if (!would_block(errno))
			return ret_error;
		if (fd_out != NULL)
			*fd_out = fd;
		if (mode_out != NULL)
			*mode_out = 1; /* wait until the descriptor is writable */
		return ret_eagain;
	}
	if (n == 0)
		return ret_eagain;

	vantorel_buffer_move_to_begin(info, static_cast<cuint_t>(n));
	post->walk_offset += static_cast<cint_t>(n);
	return walk_result(post);
}

} // namespace

/* ------------------------------------------------------------ life cycle */

ret_t vantorel_post_init(vantorel_post_t *post)
{
	VANTOREL_RETURN_IF_FAIL(post != NULL, ret_error);

	post->type        = post_undefined;
	post->size        = 0;
	post->received    = 0;
	post->walk_offset = 0;
	post->tmp_file_fd = -1;
	vantorel_buffer_init(&post->info);
	vantorel_buffer_init(&post->tmp_file);
	return ret_ok;
}

ret_t vantorel_post_mrproper(vantorel_post_t *post)
{
	VANTOREL_RETURN_IF_FAIL(post != NULL, ret_error);

	post->type        = post_undefined;
	post->size        = 0;
	post->received    = 0;
	post->walk_offset = 0;

	if (post->tmp_file_fd >= 0) {
		close(post->tmp_file_fd);
		post->tmp_file_fd = -1;
	}

	/* The error printer puts the system's reason where "${errno}" stands. */
	if (post->tmp_file.len > 0 && unlink(post->tmp_file.buf) != 0) {
		vantorel_print_errno(errno, "Couldn't remove temporal post file '%s': ${errno}\n",
		                     post->tmp_file.buf);
	}

	vantorel_buffer_mrproper(&post->info);
	vantorel_buffer_mrproper(&post->tmp_file);
	return ret_ok;
}

/* --------------------------------------------------------------- filling */

ret_t vantorel_post_set_len(vantorel_post_t *post, cint_t len)
{
	VANTOREL_RETURN_IF_FAIL(post != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(len >= 0, ret_error);
	/* A second declaration would orphan the first file. */
	VANTOREL_RETURN_IF_FAIL(post->type == post_undefined, ret_error);

	post->size = len;
	if (len <= VANTOREL_POST_MEMORY_LIMIT) {
		post->type = post_in_memory;
		return ret_ok;
	}

	post->type = post_in_tmp_file;
	vantorel_buffer_clean(&post->tmp_file);
	ret_t ret = vantorel_buffer_add(&post->tmp_file, VANTOREL_POST_TMP_TEMPLATE,
	                                sizeof(VANTOREL_POST_TMP_TEMPLATE) - 1);
	if (ret == ret_ok)
		ret = create_tmp_file(post);
	if (ret != ret_ok) {
		/* No file was made: the template must not be taken for one when
		 * the store is released. */
		vantorel_buffer_clean(&post->tmp_file);
	}
	return ret;
}

ret_t vantorel_post_commit_buf(vantorel_post_t *post, size_t len)
{
	VANTOREL_RETURN_IF_FAIL(post != NULL, ret_error);
	if (len == 0)
		return ret_ok;
	VANTOREL_RETURN_IF_FAIL(len <= post->info.len, ret_error);

	switch (post->type) {
	case post_in_memory: {
		/* Whatever lies beyond the declared length is not this body. */
		size_t taken = std::min<size_t>(len, size_t(room_left(post)));
		vantorel_buffer_drop_ending(&post->info, static_cast<cuint_t>(len - taken));
		post->received += static_cast<cint_t>(taken);
		return ret_ok;
	}
	case post_in_tmp_file: {
		if (post->tmp_file_fd < 0)
			return ret_error;
		size_t taken = std::min(len, room_after_staged(post, post->info.len - len));
		vantorel_buffer_drop_ending(&post->info, static_cast<cuint_t>(len - taken));
		/* A complete body takes nothing more, and what `info` still holds
		 * then is a walk's, not the file's. */
		if (room_left(post) == 0)
			return ret_ok;
		return flush_to_file(post);
	}
	case post_undefined:
		return ret_error;
	}
	return ret_error;
}

ret_t vantorel_post_append(vantorel_post_t *post, const char *str, size_t len)
{
	VANTOREL_RETURN_IF_FAIL(post != NULL, ret_error);
	if (len == 0)
		return ret_ok;
	VANTOREL_RETURN_IF_FAIL(str != NULL, ret_error);

	size_t room;
	switch (post->type) {
	case post_in_memory:
		room = size_t(room_left(post));
		break;
	case post_in_tmp_file:
		room = room_after_staged(post, post->info.len);
		break;
	default:
		return ret_error;
	}

	size_t taken = std::min(len, room);
	if (taken == 0)
		return ret_ok;

	/* A body kept in memory is filled by many small appends: reserve it
	 * whole once instead of growing at every piece. */
	ret_t ret = ret_ok;
	if (post->type == post_in_memory)
		ret = vantorel_buffer_ensure_size(&post->info, size_t(post->size) + 1);
	if (ret == ret_ok)
		ret = vantorel_buffer_add(&post->info, str, taken);
	if (ret != ret_ok)
		return ret;
	return vantorel_post_commit_buf(post, taken);
}

ret_t vantorel_post_end_len(vantorel_post_t *post)
{
	VANTOREL_RETURN_IF_FAIL(post != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(post->type != post_undefined, ret_error);

	/* Bytes still staged for the file (a write that failed) are not part
	 * of what was received: the body ends before them, and they go. */
	if (post->type == post_in_tmp_file)
		vantorel_buffer_clean(&post->info);
	post->size = post->received;
	return ret_ok;
}

/* --------------------------------------------------------------- queries */

int vantorel_post_is_empty(vantorel_post_t *post)
{
	VANTOREL_RETURN_IF_FAIL(post != NULL, 1);
	return post->size <= 0;
}

int vantorel_post_got_all(vantorel_post_t *post)
{
	VANTOREL_RETURN_IF_FAIL(post != NULL, 0);
	return post->received >= post->size;
}

ret_t vantorel_post_get_len(vantorel_post_t *post, cint_t *len)
{
	VANTOREL_RETURN_IF_FAIL(post != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(len != NULL, ret_error);
	*len = post->size;
	return ret_ok;
}

/* --------------------------------------------------------------- walking */

ret_t vantorel_post_walk_reset(vantorel_post_t *post)
{
	VANTOREL_RETURN_IF_FAIL(post != NULL, ret_error);

	post->walk_offset = 0;
	if (post->type != post_in_tmp_file)
		return ret_ok;

	/* Staged bytes of a complete body belong to the previous walk. */
	if (body_complete(post))
		vantorel_buffer_clean(&post->info);
	if (post->tmp_file_fd >= 0 && lseek(post->tmp_file_fd, 0, SEEK_SET) != 0)
		return ret_error;
	return ret_ok;
}

ret_t vantorel_post_walk_read(vantorel_post_t *post, vantorel_buffer_t *buf, cuint_t len)
{
	VANTOREL_RETURN_IF_FAIL(post != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);

	switch (post->type) {
	case post_in_memory:
		return walk_read_memory(post, buf, len);
	case post_in_tmp_file:
		if (post->tmp_file_fd < 0)
			return ret_error;
		return walk_read_file(post, buf, len);
	case post_undefined:
		break;
	}
	VANTOREL_SHOULDNT_HAPPEN();
	return ret_error;
}

ret_t vantorel_post_walk_to_fd(vantorel_post_t *post, int fd, int *fd_out, int *mode_out)
{
	VANTOREL_RETURN_IF_FAIL(post != NULL, ret_error);
	if (fd < 0)
		return ret_error;

	switch (post->type) {
	case post_in_memory:
		return walk_memory_to_fd(post, fd);
	case post_in_tmp_file:
		if (post->tmp_file_fd < 0)
			return ret_error;
		return walk_file_to_fd(post, fd, fd_out, mode_out);
	case post_undefined:
		break;
	}
	VANTOREL_SHOULDNT_HAPPEN();
	return ret_error;
}

ret_t vantorel_post_walk_finished(vantorel_post_t *post)
{
	VANTOREL_RETURN_IF_FAIL(post != NULL, ret_error);

	switch (post->type) {
	case post_in_memory:
	case post_in_tmp_file:
		return walk_result(post);
	case post_undefined:
		break;
	}
	return ret_error;
}
