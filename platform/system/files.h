// Log file service: append-only text files. A write lands whole or not at all: a write cut
// short (full disk) is retried, and when it cannot finish the file is cut back to where the
// write began. A write waiting for a FIFO or terminal that takes no bytes never holds a close:
// the close wakes it and that write fails (ECANCELED); what part of it a FIFO already took
// cannot be taken back.
#pragma once

constexpr int FILE_WRITE_ONLY = 2;
constexpr int FILE_APPEND = 1;
constexpr int FILE_ASCII = 1;

int CVI_OpenFile(const char* path, int readWriteMode, int action, int fileType);
// Bytes written, or -1; GetFmtIOError then tells why.
long CVI_WriteFile(int handle, const char* buffer, long count);
int CVI_CloseFile(int handle);

// The error of this thread's last file operation above, 0 after a success; and its text.
int GetFmtIOError();
const char* GetFmtIOErrorString(int error);
