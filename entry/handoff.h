/* The messages between the CGI front (velt-entry-front) and the entry's
 * template (velt-entry --serve) on the template's unix socket. Both ends are
 * built from this tree, so the layout needs no versioning beyond the mark.
 *
 *   child -> front      kHandoffChild, with the child's pidfd attached, as
 *                       soon as the template has given the connection to a
 *                       spare child: the front sends nothing before it
 *   front -> child      HandoffRequest with standard input, output, error and
 *                       the working folder attached, then the environment
 *   template -> front   kHandoffStatus, the child's wait status (also when
 *                       the child ended before it took the request)
 *
 * A front that has no kHandoffChild within VELT_HANDOFF_PATIENCE_MS closes
 * the connection and runs the request itself: its descriptors never left it,
 * and a child that confirms later reads the end of the stream and ends.
 *
 * C, so that the front links against libc alone. */
#ifndef VELT_ENTRY_HANDOFF_H
#define VELT_ENTRY_HANDOFF_H

#include <stdint.h>

#define VELT_HANDOFF_MARK 0x56454c54u /* "VELT" */
/* Descriptors sent with the request: standard input, output, error, cwd. */
#define VELT_HANDOFF_FDS 4
/* Slots for resource limits; Linux has 16. */
#define VELT_HANDOFF_RLIMITS 16
/* The environment of a CGI request is a few KiB; anything far larger is refused. */
#define VELT_HANDOFF_MAX_ENV (1u << 20)
/* A limit of "no limit" travels as this. */
#define VELT_HANDOFF_UNLIMITED UINT64_MAX
/* How long a front waits for a child to confirm. A spare is forked ahead and
 * confirms within a millisecond or so; far longer means a stuck template. */
#define VELT_HANDOFF_PATIENCE_MS 400
/* How long the template lets a spare it gave a connection take it. One that
 * has not by then (stopped, or stuck) is killed, and its front is told. */
#define VELT_HANDOFF_SPARE_PATIENCE_MS 250

struct HandoffLimit {
  uint64_t soft;
  uint64_t hard;
};

/* What the front tells the child besides its descriptors. */
struct HandoffRequest {
  uint32_t mark;
  uint32_t umask;
  uint32_t env_bytes; /* NUL-terminated NAME=value strings that follow */
  uint32_t limit_count;
  struct HandoffLimit limits[VELT_HANDOFF_RLIMITS];
};

enum HandoffReplyKind {
  kHandoffChild = 1, /* value: the child's pid; its pidfd is attached */
  kHandoffStatus = 2 /* value: the child's wait status */
};

struct HandoffReply {
  int32_t kind;
  int32_t value;
};

#endif /* VELT_ENTRY_HANDOFF_H */
