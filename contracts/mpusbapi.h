/* The generic USB driver library's ABI: eleven C entry points, loaded by name, and three
 * optional ones that only our drivers have.
 * Driver libraries implement this header; it depends on nothing of the host. */
#ifndef BRINEHOST_CONTRACTS_MPUSBAPI_H
#define BRINEHOST_CONTRACTS_MPUSBAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define MPUSBAPI_EXPORT __declspec(dllexport)
#else
#define MPUSBAPI_EXPORT __attribute__((visibility("default")))
#endif

/* A device or pipe handle; pointer-sized, as the vendor's HANDLE is. */
typedef void* MPUSB_HANDLE;

/* Open's failure result: all bits set. */
#define MPUSB_INVALID_HANDLE_VALUE ((MPUSB_HANDLE)(intptr_t)-1)
/* Time-out that waits without limit: all 32 bits set. */
#define MPUSB_INFINITE 0xFFFFFFFFu

/* The board's selector, and the names of the pipes of its endpoints 1 and 2. */
#define MPUSB_BOARD_SELECTOR "vid_ffe0&pid_3b5c"
#define MPUSB_ENDPOINT1_PIPE "\\MCHP_EP1"
#define MPUSB_ENDPOINT2_PIPE "\\MCHP_EP2"

/* Directions given to open. */
#define MP_WRITE 0u
#define MP_READ 1u

/* The library's version number. */
MPUSBAPI_EXPORT uint32_t _MPUSBGetDLLVersion(void);
/* Number of attached devices that answer to a selector such as "vid_ffe0&pid_3b5c". */
MPUSBAPI_EXPORT uint32_t _MPUSBGetDeviceCount(const char* selector);
/* Opens the device itself (pipe null) or one pipe of it ("\MCHP_EP1", "\MCHP_EP2") in a
 * direction; gives MPUSB_INVALID_HANDLE_VALUE on failure. */
MPUSBAPI_EXPORT MPUSB_HANDLE _MPUSBOpen(uint32_t instance, const char* selector,
                                        const char* pipeName, uint32_t direction,
                                        uint32_t reserved);
/* Bulk read; nonzero on success, 0 on failure. */
MPUSBAPI_EXPORT uint32_t _MPUSBRead(MPUSB_HANDLE handle, void* buffer, uint32_t length,
                                    uint32_t* transferred, uint32_t timeoutMs);
/* Bulk write; nonzero on success, 0 on failure. */
MPUSBAPI_EXPORT uint32_t _MPUSBWrite(MPUSB_HANDLE handle, const void* buffer, uint32_t length,
                                     uint32_t* transferred, uint32_t timeoutMs);
/* Interrupt read; nonzero on success, 0 on failure. */
MPUSBAPI_EXPORT uint32_t _MPUSBReadInt(MPUSB_HANDLE handle, void* buffer, uint32_t length,
                                       uint32_t* transferred, uint32_t timeoutMs);
/* String descriptor `index` in `languageId`; its byte count goes to *length. */
MPUSBAPI_EXPORT uint32_t _MPUSBGetStringDescriptor(MPUSB_HANDLE handle, uint8_t index,
                                                   uint16_t languageId, void* buffer, uint32_t size,
                                                   uint32_t* length);
/* The 18-byte device descriptor; its byte count goes to *length. */
MPUSBAPI_EXPORT uint32_t _MPUSBGetDeviceDescriptor(MPUSB_HANDLE handle, void* buffer, uint32_t size,
                                                   uint32_t* length);
/* Configuration descriptor `index` with its interfaces and endpoints. */
MPUSBAPI_EXPORT uint32_t _MPUSBGetConfigurationDescriptor(MPUSB_HANDLE handle, uint8_t index,
                                                          void* buffer, uint32_t size,
                                                          uint32_t* length);
/* Selects configuration `configuration`; nonzero on success. */
MPUSBAPI_EXPORT uint32_t _MPUSBSetConfiguration(MPUSB_HANDLE handle, uint16_t configuration);
/* Releases a handle; nonzero on success. */
MPUSBAPI_EXPORT uint32_t _MPUSBClose(MPUSB_HANDLE handle);

/* Optional entry points. Our driver libraries export them; the vendor's DLL does not, and
 * the host then does without what they tell. Every record is plain C: fixed-size fields,
 * texts NUL-terminated within their arrays, no pointers. */

/* Waits at most timeoutMs for a USB device to come or go. MPUSB_CHANGE_SEEN when one may
 * have, MPUSB_CHANGE_TIMEOUT when the time passed without one, MPUSB_CHANGE_UNWATCHED at
 * once when the driver cannot tell. */
#define MPUSB_CHANGE_TIMEOUT 0u
#define MPUSB_CHANGE_SEEN 1u
#define MPUSB_CHANGE_UNWATCHED 2u
MPUSBAPI_EXPORT uint32_t _MPUSBWaitForDeviceChange(uint32_t timeoutMs);

/* What a driver knows of one device that answers to the selector. */
#define MPUSB_TEXT_SIZE 64u
#define MPUSB_PLACE_SIZE 32u
#define MPUSB_SERVER_SIZE 96u
#define MPUSB_REASON_SIZE 256u
/* instance of a device that _MPUSBOpen does not count (MPUSBAPI_DEVICE names another) */
#define MPUSB_NOT_COUNTED 0xFFFFFFFFu
/* state: whether the host can use the device, and if not, why */
#define MPUSB_BOARD_USABLE 0u
#define MPUSB_BOARD_NO_PERMISSION 1u /* the user may not open it */
#define MPUSB_BOARD_BUSY 2u          /* another program holds it */
#define MPUSB_BOARD_NOT_CHOSEN 3u    /* MPUSBAPI_DEVICE names another board */
#define MPUSB_BOARD_FAILED 4u        /* any other failure, worded in reason */
typedef struct MPUSB_BOARD_RECORD {
  uint32_t instance; /* as _MPUSBOpen takes it, or MPUSB_NOT_COUNTED */
  uint32_t state;    /* MPUSB_BOARD_... */
  uint16_t vendorId;
  uint16_t productId;
  char product[MPUSB_TEXT_SIZE];  /* the product text; "" when it cannot be read */
  char serial[MPUSB_TEXT_SIZE];   /* the serial number text; "" when none */
  char place[MPUSB_PLACE_SIZE];   /* port path "1-2.3", or the bus id on a USB/IP server */
  char server[MPUSB_SERVER_SIZE]; /* host:port of the USB/IP server; "" on a local bus */
  char reason[MPUSB_REASON_SIZE]; /* unless usable: why, and what mends it */
} MPUSB_BOARD_RECORD;

/* Every device that answers to the selector, usable or not, in instance order: fills up to
 * `capacity` records and gives how many devices there are. */
MPUSBAPI_EXPORT uint32_t _MPUSBListBoards(const char* selector, MPUSB_BOARD_RECORD* records,
                                          uint32_t capacity);
/* The record of the device that an open handle belongs to; nonzero when filled. */
MPUSBAPI_EXPORT uint32_t _MPUSBDescribeHandle(MPUSB_HANDLE handle, MPUSB_BOARD_RECORD* record);

/* Why the driver's last count or open found no board, as far as it knows. */
#define MPUSB_SCAN_NOTHING 0u    /* nothing to tell: no board there */
#define MPUSB_SCAN_SETTING 1u    /* a malformed setting: waiting does not mend it */
#define MPUSB_SCAN_NO_BUS 2u     /* no USB bus to look on: waiting does not mend it */
#define MPUSB_SCAN_SERVER 3u     /* the server refused, or answered garbage */
#define MPUSB_SCAN_NOT_CHOSEN 4u /* MPUSBAPI_DEVICE names none of the boards seen */
#define MPUSB_SCAN_UNUSABLE 5u   /* boards seen, none of them could be opened */
typedef struct MPUSB_SCAN_NOTE {
  uint32_t kind;                  /* MPUSB_SCAN_... */
  uint32_t boardsSeen;            /* devices that answer to the selector, chosen or not */
  char driver[MPUSB_TEXT_SIZE];   /* the driver's own name: "libusb", "USB/IP" */
  char server[MPUSB_SERVER_SIZE]; /* host:port that a USB/IP driver asks; "" otherwise */
  char text[MPUSB_REASON_SIZE];   /* one line, no line end: why, and what mends it */
} MPUSB_SCAN_NOTE;

/* Fills the note of the last count or open with that selector; nonzero when filled. */
MPUSBAPI_EXPORT uint32_t _MPUSBGetScanNote(const char* selector, MPUSB_SCAN_NOTE* note);

/* The entry points' types, for a loader that looks them up by name. */
typedef uint32_t (*MPUSBGetDLLVersionFn)(void);
typedef uint32_t (*MPUSBGetDeviceCountFn)(const char*);
typedef MPUSB_HANDLE (*MPUSBOpenFn)(uint32_t, const char*, const char*, uint32_t, uint32_t);
typedef uint32_t (*MPUSBReadFn)(MPUSB_HANDLE, void*, uint32_t, uint32_t*, uint32_t);
typedef uint32_t (*MPUSBWriteFn)(MPUSB_HANDLE, const void*, uint32_t, uint32_t*, uint32_t);
typedef uint32_t (*MPUSBReadIntFn)(MPUSB_HANDLE, void*, uint32_t, uint32_t*, uint32_t);
typedef uint32_t (*MPUSBGetStringDescriptorFn)(MPUSB_HANDLE, uint8_t, uint16_t, void*, uint32_t,
                                               uint32_t*);
typedef uint32_t (*MPUSBGetDeviceDescriptorFn)(MPUSB_HANDLE, void*, uint32_t, uint32_t*);
typedef uint32_t (*MPUSBGetConfigurationDescriptorFn)(MPUSB_HANDLE, uint8_t, void*, uint32_t,
                                                      uint32_t*);
typedef uint32_t (*MPUSBSetConfigurationFn)(MPUSB_HANDLE, uint16_t);
typedef uint32_t (*MPUSBCloseFn)(MPUSB_HANDLE);
typedef uint32_t (*MPUSBWaitForDeviceChangeFn)(uint32_t);
typedef uint32_t (*MPUSBListBoardsFn)(const char*, MPUSB_BOARD_RECORD*, uint32_t);
typedef uint32_t (*MPUSBDescribeHandleFn)(MPUSB_HANDLE, MPUSB_BOARD_RECORD*);
typedef uint32_t (*MPUSBGetScanNoteFn)(const char*, MPUSB_SCAN_NOTE*);

#ifdef __cplusplus
}
#endif

#endif
