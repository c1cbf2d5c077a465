// The core system library (libveltcore.so.6): processes, the string list and the
// last-error query.
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// A growable list of NUL-terminated strings; nItem is the number of items.
typedef struct VLIBSZLIST {
  int nAlloc;
  int nItem;
  char** ppszItem;
} VLIBSZLIST, *PVLIBSZLIST;

// A list with room for `size` items, or null (with the last error set).
PVLIBSZLIST VLIBCSzListAlloc(int size);
// Appends a copy of `text`; may move the list, so it takes the list's address.
// Index of the new item, or negative on failure (with the last error set).
int VLIBCSzListPush(PVLIBSZLIST* list, const char* text);
// Item `index`, or null when out of range.
const char* VLIBCSzListGet(PVLIBSZLIST list, int index);
void VLIBCSzListFree(PVLIBSZLIST list);

// fork(2) with the child's standard streams on /dev/null. Negative on failure
// (with the last error set), 0 in the child, the child's id in the parent.
pid_t VLIBCProcFork(void);
// Non-zero while process `pid` runs; a zombie and a pid of 0 or below count as gone.
int VLIBCProcAlive(pid_t pid);
// Runs `program` with up to four arguments (the rest null), no shell, and waits.
// Its exit status, or -1 when it could not be run.
int VLIBCExec(const char* program, const char* arg1, const char* arg2, const char* arg3,
              const char* arg4);

// The last error raised by this library in this thread: code, source file, line.
int VLIBCErrGet(void);
const char* VLIBCErrorGetFile(void);
int VLIBCErrorGetLine(void);

#ifdef __cplusplus
}
#endif
