// The configuration-backup log (libveltconf-backup.so.6).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Appends one entry; 0 on success.
int ConfbkpLogSet(int level, int type, unsigned int event, const char* arg1, const char* arg2,
                  const char* arg3, const char* arg4);

#ifdef __cplusplus
}
#endif
