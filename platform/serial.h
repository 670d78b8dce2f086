// RS-232 service for the MCU link. Port n is the device named by SOURCEBENCH_COM<n> when set,
// else /dev/ttyS<n-1>. Writes are safe from any thread and never wait for the main thread;
// the receive callback runs on the main thread from its event loop.
#pragma once

constexpr int COM_EVENT_CHAR_RECEIVED = 0x0002;
constexpr int COM_EVENT_OUTPUT_EMPTY = 0x0004;
constexpr int COM_EVENT_NOTIFY_COUNT = 0x8000;

// Negative results.
constexpr int COM_ERROR_NOT_OPEN = -3;
constexpr int COM_ERROR_BAD_PORT = -2;
constexpr int COM_ERROR_OPEN_FAILED = -1;
constexpr int COM_ERROR_BAD_SETTINGS = -4;
constexpr int COM_ERROR_IO = -5;

using ComCallbackPtr = void (*)(int port, int eventMask, void* callbackData);

int OpenComConfig(int port, const char* deviceName, long baudRate, int parity, int dataBits,
                  int stopBits, int inputQueueSize, int outputQueueSize);
int InstallComCallback(int port, int eventMask, int notifyCount, int eventCharacter,
                       ComCallbackPtr callback, void* callbackData);
// Bytes written, or a negative error.
int ComWrt(int port, const char* buffer, int count);
// Bytes stored, or a negative error.
int ComRdTerm(int port, char* buffer, int count, int terminationByte);
int CloseCom(int port);
