// Log file service: append-only text files, each write one whole write(2).
#pragma once

constexpr int FILE_WRITE_ONLY = 2;
constexpr int FILE_APPEND = 1;
constexpr int FILE_ASCII = 1;

int CVI_OpenFile(const char* path, int readWriteMode, int action, int fileType);
// Bytes written, or -1.
long CVI_WriteFile(int handle, const char* buffer, long count);
int CVI_CloseFile(int handle);
