/* The messages between the CGI front (velt-entry-front) and the entry's
 * template (velt-entry --serve) on the template's unix socket. Both ends are
 * built from this tree, so the layout needs no versioning beyond the mark.
 *
 *   front -> child      HandoffRequest with standard input, output, error and
 *                       the working folder attached, then the environment
 *                       (the template passes the connection to a spare child)
 *   child -> front      kHandoffChild, with the child's pidfd attached, before
 *                       the child does anything of the request
 *   template -> front   kHandoffStatus, the child's wait status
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
