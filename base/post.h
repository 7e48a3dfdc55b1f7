/* The request-body store.
 *
 * A vantorel_post_t holds the body of one request while it arrives and
 * lets a consumer read it back into a buffer or pump it into another
 * descriptor, as many times as it likes after a rewind.  Bodies declared
 * up to VANTOREL_POST_MEMORY_LIMIT bytes stay in `info`; larger ones go to
 * a private temporary file, with `info` as a small staging area, so that
 * an upload never needs its whole size in memory.
 *
 * The store never takes or hands out more than the declared `size`: bytes
 * offered beyond it belong to whatever follows the body on the connection
 * and are refused.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_POST_H
#define VANTOREL_POST_H

#include "base/common.h"
#include "base/buffer.h"

VANTOREL_BEGIN_C_DECLS

/* Largest body kept in memory; anything declared larger goes to a file. */
#define VANTOREL_POST_MEMORY_LIMIT 32768

/* Bytes moved from the file per pumping step. */
#define VANTOREL_POST_FILE_CHUNK 8192

/* Template of the temporary file name (the X's become a unique suffix). */
#define VANTOREL_POST_TMP_TEMPLATE "/tmp/vantorel_post_XXXXXX"

typedef enum {
	post_undefined   = 0,
	post_in_memory   = 1,
	post_in_tmp_file = 2
} vantorel_post_type_t;

typedef struct {
	vantorel_post_type_t type;
	cint_t               size;         /* declared length of the body */
	cint_t               received;     /* bytes committed so far */
	cint_t               walk_offset;  /* bytes handed out so far */
	vantorel_buffer_t    info;         /* the body, or the file's staging area */
	vantorel_buffer_t    tmp_file;     /* temporary file name, empty in memory */
	cint_t               tmp_file_fd;  /* -1 when no file is open */
} vantorel_post_t;

VANTOREL_EXPORT ret_t vantorel_post_init          (vantorel_post_t *post);
VANTOREL_EXPORT ret_t vantorel_post_mrproper      (vantorel_post_t *post);

VANTOREL_EXPORT ret_t vantorel_post_set_len       (vantorel_post_t *post, cint_t len);
VANTOREL_EXPORT ret_t vantorel_post_append        (vantorel_post_t *post, const char *str, size_t len);
VANTOREL_EXPORT ret_t vantorel_post_commit_buf    (vantorel_post_t *post, size_t len);
/* Ends a body whose length was not known when it began (a chunked one,
 * declared with the largest length it may reach): the declared length
 * becomes the number of bytes received, so the store reports the body
 * complete and its walks end there. */
VANTOREL_EXPORT ret_t vantorel_post_end_len       (vantorel_post_t *post);

VANTOREL_EXPORT int   vantorel_post_is_empty      (vantorel_post_t *post);
VANTOREL_EXPORT int   vantorel_post_got_all       (vantorel_post_t *post);
VANTOREL_EXPORT ret_t vantorel_post_get_len       (vantorel_post_t *post, cint_t *len);

VANTOREL_EXPORT ret_t vantorel_post_walk_reset    (vantorel_post_t *post);
VANTOREL_EXPORT ret_t vantorel_post_walk_read     (vantorel_post_t *post, vantorel_buffer_t *buf, cuint_t len);
VANTOREL_EXPORT ret_t vantorel_post_walk_to_fd    (vantorel_post_t *post, int fd, int *fd_out, int *mode_out);
VANTOREL_EXPORT ret_t vantorel_post_walk_finished (vantorel_post_t *post);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_POST_H */
