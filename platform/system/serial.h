// RS-232 service for the MCU link, on POSIX termios. Port n is the device named by
// SOURCEBENCH_COM<n> when set, else /dev/ttyS<n-1>; a non-empty device name overrides both.
// Writes are safe from any thread and never wait for the main thread; the receive callback runs
// on the main thread from its event loop, at most 256 calls a turn of that loop, so a board
// that sends without pause never holds it. Not implemented: queue sizes (the input queue holds
// 1 MiB and, when full, gives up the oldest bytes of an unfinished line first, then the oldest
// lines; output goes straight to the driver), break, modem lines, flow control.
#pragma once

#include <string>

constexpr int COM_EVENT_CHAR_RECEIVED = 0x0002;
constexpr int COM_EVENT_OUTPUT_EMPTY = 0x0004;
constexpr int COM_EVENT_NOTIFY_COUNT = 0x8000;

// Negative results.
constexpr int COM_ERROR_NOT_OPEN = -3;
constexpr int COM_ERROR_BAD_PORT = -2;
constexpr int COM_ERROR_OPEN_FAILED = -1;
constexpr int COM_ERROR_BAD_SETTINGS = -4;
constexpr int COM_ERROR_IO = -5;
constexpr int COM_ERROR_BUSY = -6;
constexpr int COM_ERROR_TIMEOUT = -7;

using ComCallbackPtr = void (*)(int port, int eventMask, void* callbackData);

// Opening a port that is already open closes it first, so a device that went away and came
// back can be opened again by number.
int OpenComConfig(int port, const char* deviceName, long baudRate, int parity, int dataBits,
                  int stopBits, int inputQueueSize, int outputQueueSize);
// Events: 0x0002 once per event character that arrives (a character the callback leaves queued
// is not announced again, unless a read takes part of its line), 0x8000 when the input queue
// reaches the notify count, 0x0004 when the output has drained after a write.
int InstallComCallback(int port, int eventMask, int notifyCount, int eventCharacter,
                       ComCallbackPtr callback, void* callbackData);
// Bytes written, or a negative error. Whole calls go out in call order, never interleaved.
int ComWrt(int port, const char* buffer, int count);
// Bytes stored (the termination byte included), or a negative error. Never waits: takes what
// is queued or ready on the device, up to and including the termination byte or count bytes.
int ComRdTerm(int port, char* buffer, int count, int terminationByte);
int CloseCom(int port);
// Why an open port's device has gone (hang-up, I/O error), for the operator; empty while the
// port works or is not open. A lost port stays lost until it is opened again.
std::string ComLostCause(int port);

const char* com_error_text(int status);
// The device a port opens: the given name when not empty, else the port's own.
std::string com_device_path(int port, const char* deviceName);
// Why an open failed, for the operator: the device, the reason and what to do about it.
std::string com_open_failure_text(int port, const char* deviceName, int status);
